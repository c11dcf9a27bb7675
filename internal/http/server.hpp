#pragma once
// The HTTP/1.1 server: listeners, connections that wait without a thread, a bounded pool of
// workers that serve requests whose header block is whole, deadlines on every read and write,
// keep-alive and pipelining, and graceful shutdown.

#include <chrono>
#include <functional>
#include <memory>
#include "internal/caller/caller.hpp"
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/http/handler.hpp"

namespace kit::http {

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

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  Server(std::string addr, Handler handler);
  // Closes listeners and connections; handlers still running finish on their own.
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
  // What unfinished header blocks may hold across all connections; past it the connections
  // holding the most are closed first.
  std::size_t MaxUnfinishedHeaderBytes = 64 << 20;
  // Threads serving requests; handlers may block, so this bounds how many run at once.
  // Connections waiting for bytes hold none.
  int MaxWorkers = 64;
  // Workers at the start, each the first of its share of the pool; zero means one per
  // processor, and at least two.
  int StartWorkers = 0;
  // Accepting pauses at this many connections; zero means as many as the open-file limit
  // leaves room for.
  std::size_t MaxConnections = 0;
  // Where diagnostics go; unset means they are dropped.
  ErrorLogFunc ErrorLog;

  // Listens on Addr and serves until Shutdown or Close; then returns ErrServerClosed.
  Err ListenAndServe();
  // Serves connections accepted on a listening socket, which the server now owns. The first
  // call raises the process's soft open-file limit to its hard limit; accepting pauses while the
  // server holds as many connections as that limit leaves room for (or while no worker thread can
  // be started), and the kernel's backlog holds the rest meanwhile.
  Err Serve(int listener);

  // Stops accepting at once, closes idle connections and waits until active ones have
  // finished their current request, or until the deadline; then ErrDeadlineExceeded.
  Err Shutdown(Clock::time_point deadline);
  // Closes listeners and every connection at once.
  Err Close();
  void SetKeepAlivesEnabled(bool enabled);
  // Runs the function on its own thread when Shutdown begins.
  void RegisterOnShutdown(std::function<void()> f);

  // The address the first listener is bound to ("127.0.0.1:40123"), empty before listening.
  std::string BoundAddr() const;

  struct state;

 private:
  Err startEngine();
  std::shared_ptr<state> state_;
};

}  // namespace kit::http
