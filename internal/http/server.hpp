#pragma once
// The HTTP/1.1 server: listeners, connections that wait without a thread, a thread for each
// share of the connections that runs their requests, deadlines on every read and write,
// keep-alive and pipelining, and graceful shutdown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/caller/caller.hpp"
#include "internal/errors/errors.hpp"
#include "internal/http/handler.hpp"

namespace kit::http {

class engine;

// Receives the server's own diagnostics, one line each, with the place that wrote it.
using ErrorLogFunc = std::function<void(std::string_view line, kit::Caller where)>;

// Returned by the serving operations once Shutdown or Close was called.
extern const Err& ErrServerClosed;
// Returned by Shutdown when connections were still active at its deadline.
extern const Err& ErrDeadlineExceeded;

// Opens a listening TCP socket. The address is "host:port"; an empty host (":8080") means
// every interface, IPv6 and IPv4 alike; port 0 picks a free port. The error text reads like
// "listen tcp :8080: bind: address already in use".
std::pair<int, Err> Listen(std::string_view addr);

// Counts of what a server has done since it started, and what it holds now.
struct ServerStats {
  std::uint64_t OpenConnections = 0;
  std::uint64_t AcceptedConnections = 0;
  std::uint64_t WorkersBusy = 0;     // running a step now
  std::uint64_t WorkersStarted = 0;  // since the start
  std::uint64_t HandlersRunning = 0;  // requests being served, waiting ones included
  std::uint64_t HandlersWaiting = 0;  // requests whose turn for a handler slot has not come
  // Connections closed because a deadline passed: waiting for a request or its header block,
  // reading a body, writing a reply.
  std::uint64_t CutReading = 0, CutBody = 0, CutWriting = 0;
  // Requests the server refused itself: a body past its reader's limit, a header block too
  // large, too many fields, other malformed requests; and the times accepting paused at the
  // connection cap, connections cut to keep unfinished header blocks within their bound.
  std::uint64_t RefusedBody = 0, RefusedHeaderBlock = 0, RefusedFields = 0, RefusedMalformed = 0;
  std::uint64_t PausedAtConnectionCap = 0, CutForHeaderBudget = 0;
  // Requests answered 503 because no handler could start before their deadline, or the
  // server was out of memory for them (a stack, a buffer).
  std::uint64_t Shed = 0;
};

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  Server(std::string addr, Handler handler);
  // Closes listeners and connections, waits for the handlers still running to end (each of
  // their waits fails at once) and joins every thread the server started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings, read when serving starts; change them only before.
  std::string Addr;
  Handler Handle;
  // Reading one request, headers and body, from its first byte; also how long a keep-alive
  // connection may wait for its next request. Zero means no limit.
  std::chrono::nanoseconds ReadTimeout{0};
  // Writing the reply, counted from the end of the request headers. Zero means no limit.
  std::chrono::nanoseconds WriteTimeout{0};
  std::size_t MaxHeaderBytes = 1 << 20;
  // More fields than this in one request are refused like an oversized header block.
  std::size_t MaxHeaderFields = 10000;
  // The memory unfinished header blocks may hold across all connections, their read buffers'
  // whole size; past it the connections holding the most are told 503 and closed first.
  std::size_t MaxUnfinishedHeaderBytes = 64 << 20;
  // Workers, each the one thread of its own share of the connections: zero means one per
  // processor, and at least two. A worker only computes: a request that waits (for the client,
  // a body, a child) is set aside on a stack of its own and the worker goes on with others.
  // Work that blocks its thread goes to kit::await::Offload's pool, else it holds up its share.
  int Workers = 0;
  // Handlers running at once; a request waiting for its client does not count. Past it a
  // request whose header block arrived waits for one to finish, and gets 503 if none does
  // before its read deadline.
  std::size_t MaxHandlers = 4096;
  // Accepting pauses at this many connections, those handed over included; zero means as many
  // as the open-file limit leaves room for.
  std::size_t MaxConnections = 0;
  // Where diagnostics go; unset means they are dropped.
  ErrorLogFunc ErrorLog;

  // Listens on Addr and serves until Shutdown or Close; then returns ErrServerClosed.
  Err ListenAndServe();
  // Serves connections accepted on a listening socket, which the server now owns. The first
  // call raises the process's soft open-file limit to its hard limit and starts the workers (it
  // fails when none could start, and goes on with those that did); accepting pauses while the
  // server holds as many connections as that limit leaves room for, and the kernel's backlog
  // holds the rest meanwhile.
  Err Serve(int listener);

  // Stops accepting at once, serves every request whose bytes have arrived (each reply then
  // closes its connection), closes idle connections and waits until active ones have finished
  // and those handed over (ResponseWriter::HandOver) are let go, or until the deadline; then
  // ErrDeadlineExceeded, and what is left keeps running.
  Err Shutdown(Clock::time_point deadline);
  // Closes listeners and cuts every connection at once: a reply still being written ends in a
  // reset, every wait of a handler still running fails, and the sockets handed over are shut
  // down.
  Err Close();
  void SetKeepAlivesEnabled(bool enabled);
  // Runs the function on its own thread when Shutdown begins.
  void RegisterOnShutdown(std::function<void()> f);

  // The address the first listener is bound to ("127.0.0.1:40123"), empty before listening.
  std::string BoundAddr() const;

  // What the server has done and holds now, for monitoring.
  ServerStats Stats() const;

 private:
  std::shared_ptr<engine> engine_;
};

}  // namespace kit::http
