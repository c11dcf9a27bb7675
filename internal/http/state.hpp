#pragma once
// Inside the server: what its parts share. Not for handlers. The README's section for
// contributors tells a connection's road through these parts, its phases, who moves it from
// which to which, who closes it, the lock order and why freeing is safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/fd/fd.hpp"
#include "internal/http/server.hpp"
#include "internal/http/socket.hpp"
#include "internal/http/stats.hpp"
#include "internal/http/timers.hpp"

namespace kit::http {

class workerPool;
class handlerSlots;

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

// A connection's phase, changed with one exchange, so that a cut from outside (the server
// closing, the bound on unfinished header blocks) and the connection's own next step can never
// both win.
class connPhase {
 public:
  enum kind : std::uint8_t {
    fresh,      // accepted, no request yet
    idle,       // between requests
    reading,    // a request's header block has begun
    serving,    // a handler runs on the connection's fiber
    lingering,  // the reply is out and the write side closed; what the client still sends is read away
    cut,        // told to end from outside
  };
  enum cause : std::uint8_t { none, closed, headerBudget };

  kind Phase() const { return kind(word_.load() & 0xff); }
  cause Cause() const { return cause(word_.load() >> 8); }
  // Moves from the given phase to another; false when the connection was cut meanwhile.
  bool Advance(kind from, kind to);
  // Cuts a connection in one of the phases (a bit mask of kinds) unless it is cut already; true
  // when this call cut it.
  bool CutIn(unsigned phases, cause why);

  static constexpr unsigned mask(kind k) { return 1u << k; }

 private:
  std::atomic<std::uint16_t> word_{fresh};
};

// A connection as the rest of the server sees it. Its own thread of control is Resume, run by
// one worker at a time, the one that owns it; the others touch only the atomics below and its
// socket's descriptor, and only while the connection is tracked or its share's round holds it.
class trackedConn {
 public:
  // A new connection is owned by whoever made it, until it first rests.
  trackedConn(int fd, unsigned share) : share(share), fd_(fd) { timer.owner = this; }
  virtual ~trackedConn() = default;
  // The connection's next step, run by the worker that owns it.
  virtual void Resume() = 0;

  int Fd() const { return fd_; }
  connPhase& Phase() { return phase_; }
  // Bytes of an unfinished header block the connection holds.
  std::size_t Unfinished() const { return unfinished_.load(std::memory_order_relaxed); }

  // A connection rests (in its waiting set, or waiting for a handler), or is owned: queued or
  // running. An event while it is owned is kept, so that its owner looks again before it rests.
  // For an event: true when the connection was resting and the caller now owns it.
  bool Wake();
  // By the owner, done for now: true when the connection rests; false when an event came
  // meanwhile and the owner must look again.
  bool Rest();

  // The share it belongs to, for its life: its waiting set, its timer, its burial.
  const unsigned share;
  // The worker whose fiber holds a request of this connection set aside, or -1. Written by the
  // owner, read by whoever wakes it (after Wake, which orders the two).
  std::atomic<int> runner{-1};
  // When the owner wants to be woken to look at its deadlines, and when its share's timer is
  // set to wake it (never: not armed). The timer may be earlier than the deadline, never later.
  std::atomic<millis> deadline{never};
  std::atomic<millis> armedAt{never};
  timerNode timer;  // under its share's lock
  // Set by a poller for a descriptor other than the socket that the connection waits on.
  std::atomic<bool> foreignReady{false};
  // The client closed its side or the socket failed: no event will tell of it again.
  std::atomic<bool> hungUp{false};
  // An event came for the socket since the owner last looked.
  std::atomic<bool> socketEvent{false};

 protected:
  std::atomic<std::size_t> unfinished_{0};

 private:
  enum : int { resting, owned, ownedAndWoken };
  const int fd_;
  connPhase phase_;
  std::atomic<int> sched_{owned};
};

struct Server::state : std::enable_shared_from_this<Server::state> {
  ~state();

  // Lock order: mu, then a share's lock, then a worker's queue lock; none is held while a
  // connection runs.
  std::mutex mu;
  std::condition_variable connEnded;  // a connection ended, or the server began closing
  std::vector<int> listeners;
  int serving = 0;  // Serve calls not yet returned, which stop waits for
  std::string boundAddr;
  std::unordered_set<trackedConn*> conns;
  // Sockets of connections whose handlers took them over: counted like connections until their
  // holders let them go, and shut down by a cut.
  std::unordered_set<int> handedOver;
  std::vector<std::function<void()>> onShutdown;
  std::vector<std::jthread> hooks;  // running the functions above
  std::atomic<bool> closing{false};
  bool cut = false;  // under mu: every connection was cut (Close, or the server's end)
  std::atomic<bool> keepAlives{true};

  // Made when serving first starts; the pool's threads are joined when this state ends.
  std::unique_ptr<workerPool> pool;
  std::unique_ptr<handlerSlots> slots;
  std::size_t maxConns = 0;  // accepting pauses at this many connections
  std::size_t maxUnfinishedBytes = 0;
  std::atomic<std::size_t> unfinishedBytes{0};  // held by all connections' unfinished header blocks
  std::mutex budgetMu;  // the one cutting blocks past the bound, taken before mu
  std::atomic<std::chrono::steady_clock::time_point> nextBudgetCut{};
  engineCounters counters;
  boundReports reports;
  ErrorLogFunc errorLog;  // the server's, for what the engine reports itself

  // False when the server is closing: the caller then drops the connection.
  bool track(trackedConn* c);
  // After this no one but the connection's owner touches it through the server.
  void untrack(trackedConn* c);
  // Under mu: the connections held, those handed over included, for the bound on them.
  std::size_t held() const { return conns.size() + handedOver.size(); }
  // Gives a copy of a connection's socket to its handler, counted until the holder lets it go.
  std::unique_ptr<HandedOver> handOver(fd::Unique socket, bool chunked);
  // Changes what a connection's unfinished header block holds; past the server's bound on them,
  // cuts those holding the most (the caller among them, perhaps).
  void chargeUnfinished(std::size_t before, std::size_t after);
  // Under mu: the server takes no more connections, and its accepting threads are woken to
  // close their listeners; true the first time.
  bool stopAccepting();
  // Under mu: stops accepting, and cuts every connection, waking it so that it ends.
  void cutEverything();
  // Under mu: wakes every connection in the phases, so it looks at the server's state.
  void wakeAll(unsigned phases);
  // Closes and cuts everything, waits for the connections to end and joins the threads.
  void stop();
};

// Takes an accepted socket, which then waits in the waiting set for its first request; when
// the server is closing it is closed at once instead.
void startConnection(Server::state& server, std::shared_ptr<const serveSettings> settings, int fd,
                     std::string remoteAddr);

}  // namespace kit::http
