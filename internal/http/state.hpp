#pragma once
// Inside the server: what its parts share. Not for handlers.
//
// The road of a connection: the listener accepts it and adds it to the waiting set, where it
// rests without a thread. When its socket changes, the pool's poller hands it to a free worker,
// which runs its next step: it reads what arrived, and once a request's header block is whole
// it serves the request on that worker, with the handler, body reader and reply writer, then
// lets the connection rest again. The sweeper cuts connections that wait past their deadline or
// hold too much of an unfinished header block; a cut wakes them, and they end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/http/server.hpp"
#include "internal/http/socket.hpp"

namespace kit::http {

class workerPool;

// The settings a connection is served with, fixed when serving starts.
struct serveSettings {
  Server* owner;
  Handler handler;
  std::chrono::nanoseconds readTimeout;
  std::chrono::nanoseconds writeTimeout;
  std::size_t maxHeaderBytes;
  std::size_t maxHeaderFields;

  ErrorLogFunc errorLog;
  void logLine(std::string_view line, kit::Caller where = kit::Caller::Here()) const;
};

// A connection's phase and the moment that phase must end, in one word, so that a cut by the
// sweeper or by Shutdown and the connection's own next step can never both win.
class connPhase {
 public:
  enum kind : std::uint8_t {
    fresh,      // accepted, no request yet
    idle,       // between requests
    reading,    // a request's header block has begun
    serving,    // a handler runs; the socket's own deadlines apply
    lingering,  // the reply is out and the write side closed; what the client still sends is read away
    cut,        // told to end by the sweeper or the server
  };

  kind Phase() const { return kindOf(word_.load()); }
  // Moves from the given phase to another; false when the connection was cut meanwhile.
  bool Advance(kind from, kind to, Deadline until = noDeadline);
  // Cuts a connection in one of the phases (a bit mask of kinds) whose deadline has passed;
  // true when this call cut it.
  bool CutIfExpired(unsigned phases, Deadline now);
  // Cuts a connection in one of the phases, whatever its deadline; true when this call cut it.
  bool CutIn(unsigned phases);

  static constexpr unsigned mask(kind k) { return 1u << k; }

 private:
  static constexpr std::uint64_t noDeadlineMs = (std::uint64_t(1) << 56) - 1;
  static kind kindOf(std::uint64_t w) { return kind(w & 0xff); }
  // A deadline in whole milliseconds of the steady clock, rounded up.
  static std::uint64_t millisOf(Deadline t);
  static std::uint64_t wordOf(kind k, Deadline until);
  static bool expired(std::uint64_t w, Deadline now);
  bool cutIf(unsigned phases, bool onlyExpired, Deadline now);

  std::atomic<std::uint64_t> word_{noDeadlineMs << 8 | fresh};
};

// A connection as the rest of the server sees it. Its own thread of control is Resume, run by
// one worker at a time; the others touch only the atomics and the socket's fd, and only while
// the connection is tracked.
class trackedConn {
 public:
  explicit trackedConn(int fd) : fd_(fd) {}
  virtual ~trackedConn() = default;
  // The connection's next step, run by the worker that owns it.
  virtual void Resume() = 0;

  int Fd() const { return fd_; }
  connPhase& Phase() { return phase_; }
  // Bytes of an unfinished header block the connection holds.
  std::size_t Unfinished() const { return unfinished_.load(std::memory_order_relaxed); }

  // A connection rests in the waiting set, or is owned by one worker (queued or running). An
  // event while it is owned is kept, so that its owner reads again before it rests.
  // For an event on the socket: true when the connection was resting and the caller now owns it.
  bool Wake();
  // By the owner, done for now: true when the connection rests; false when an event came
  // meanwhile and the owner must look at the socket again.
  bool Rest();

  unsigned shard = 0;  // the pool's shard it belongs to, set once as it is added

 protected:
  std::atomic<std::size_t> unfinished_{0};

 private:
  enum : int { resting, owned, ownedAndWoken };
  const int fd_;
  connPhase phase_;
  std::atomic<int> sched_{resting};
};

struct Server::state {
  ~state();

  std::mutex mu;
  std::condition_variable connEnded;  // a connection ended, or the server began closing
  std::condition_variable sweepNow;   // the sweeper has work before its next round
  std::vector<int> listeners;
  std::string boundAddr;
  std::unordered_set<trackedConn*> conns;
  std::vector<std::function<void()>> onShutdown;
  std::atomic<bool> closing{false};
  std::atomic<bool> keepAlives{true};

  // Made when serving first starts; it lives as long as this state.
  std::shared_ptr<workerPool> pool;
  std::size_t maxConns = 0;  // accepting pauses at this many connections
  std::size_t maxUnfinishedBytes = 0;
  std::atomic<std::size_t> unfinishedBytes{0};  // held by all connections' unfinished header blocks

  // False when the server is closing: the caller then drops the connection.
  bool track(trackedConn* c);
  // After this no one but the connection's own worker touches it.
  void untrack(trackedConn* c);
  // Changes what a connection's unfinished header block holds, by delta bytes.
  void chargeUnfinished(std::size_t before, std::size_t after);
  // Cuts, under mu, the connections in the phases, and wakes them so they end.
  void cutAll(unsigned phases);
};

// Takes an accepted socket, which then waits in the waiting set for its first request; when
// the server is closing it is closed at once instead.
void startConnection(std::shared_ptr<Server::state> server, std::shared_ptr<const serveSettings> settings, int fd,
                     std::string remoteAddr);

}  // namespace kit::http
