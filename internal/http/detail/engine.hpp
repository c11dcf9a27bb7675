#pragma once
// Inside the server: what its parts share. The listener hands each accepted socket to a share
// (share.hpp), whose thread alone runs the connection made of it (connection.hpp) to its end.
// The README's section for contributors tells a connection's road through these parts, its
// phases, who moves it from which to which, who closes it, the lock order and why freeing is
// safe.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/fd/fd.hpp"
#include "internal/http/detail/blocking.hpp"
#include "internal/http/detail/settings.hpp"
#include "internal/http/detail/share.hpp"
#include "internal/http/detail/slots.hpp"
#include "internal/http/detail/stats.hpp"

namespace kit::http {

class connection;
class handedOverSocket;

// The limits the engine is started with.
struct engineLimits {
  int shares;                  // one thread each
  std::size_t blockingThreads;  // for work that blocks its thread
  std::size_t maxHandlers;     // handlers running at once
  std::size_t maxConnections;  // zero: as many as the open-file limit leaves room for
  std::size_t maxUnfinishedHeaderBytes;
};

class engine : public std::enable_shared_from_this<engine> {
 public:
  // Closes and cuts everything, waits for the connections to end and joins the threads.
  ~engine();

  // Makes the shares and starts their threads, once; later calls do nothing. Serving goes on
  // with the shares whose thread started, and fails only when none did.
  Err Start(const engineLimits& limits, const logSink& errorLog);
  // Accepts on the listening socket, which the engine now owns, and hands each connection to a
  // share, until the server closes; pauses at the connection cap.
  Err Accept(int listener, std::shared_ptr<const serveSettings> settings);

  // Stops accepting, has the connections between requests end once they served what arrived,
  // and waits until every connection ended or the deadline passed (false then).
  bool Shutdown(std::chrono::steady_clock::time_point deadline);
  // Stops accepting and cuts every connection.
  void Close();
  // Closes and cuts everything, waits for the connections to end and joins the threads; those
  // handed over may still be held, and are shut down.
  void Stop();
  void SetKeepAlives(bool enabled);
  void OnShutdown(std::function<void()> f);
  std::string BoundAddr();
  std::size_t OpenConnections();
  // Share threads running a step now, requests being served (waiting ones included), and
  // requests waiting for a handler slot.
  std::size_t Busy() const;
  std::size_t Serving() const;
  std::size_t Waiting() const;  // for a handler slot

  // For connections, on their share's thread.
  // Whether the server stops, or takes no more requests on a connection.
  bool Closing() const { return closing_.load(std::memory_order_relaxed); }
  bool KeepAlives() const { return keepAlives_.load(std::memory_order_relaxed); }
  handlerSlots& Slots() { return *slots_; }
  blockingPool& Blocking() { return *blocking_; }
  // Takes the connection out: no one but its share names it afterwards.
  void Untrack(connection* c);
  // Gives a copy of a connection's socket to its handler, counted with the connections until
  // the holder lets it go.
  std::unique_ptr<HandedOver> HandOver(fd::Unique socket, bool chunked);
  // Changes what a connection's unfinished header block holds; past the bound on them, cuts
  // those holding the most (the caller among them, perhaps).
  void ChargeUnfinished(std::size_t before, std::size_t after);

  engineCounters counters;
  boundReports reports;
  logSink errorLog;  // for what the engine reports itself

 private:
  friend class handedOverSocket;
  // Under mu_: no more connections are taken, and the listeners are shut so that accepting ends.
  bool stopAccepting();
  // Under mu_: wakes the connections in the phases (a bit mask), so they look at the server's state.
  void wakeIn(unsigned phases);
  // Under mu_: the connections held, those handed over included, for the bound on them.
  std::size_t held() const { return conns_.size() + handedOver_.size(); }
  // Closes a socket handed over, once its holder let it go.
  void letGo(fd::Unique& socket);
  // Makes a connection of an accepted socket and hands it to its share; false when the server
  // is closing, and the socket is closed.
  void adopt(int fd, const sockaddr_storage& peer, const std::shared_ptr<const serveSettings>& settings);

  // Lock order: budgetMu_, then mu_, then the slots' lock, then a share's inbox lock; a bound's
  // report and the read buffers' pool lock nothing under them. None is held while a connection runs.
  std::mutex mu_;
  std::condition_variable changed_;  // a connection ended, or the server began closing
  std::vector<int> listeners_;
  int accepting_ = 0;  // Accept calls not yet returned, which the stop waits for
  std::string boundAddr_;
  std::unordered_set<connection*> conns_;
  // Sockets whose handlers took them over: closed under mu_, so that a cut never shuts down a
  // socket that a number names later.
  std::unordered_set<int> handedOver_;
  bool cut_ = false;  // under mu_: every connection was cut
  std::vector<std::function<void()>> onShutdown_;
  std::vector<std::jthread> hooks_;  // running the functions above
  std::atomic<bool> closing_{false};
  std::atomic<bool> keepAlives_{true};

  std::vector<std::unique_ptr<share>> shares_;  // those whose thread runs
  std::atomic<unsigned> nextShare_{0};
  std::unique_ptr<handlerSlots> slots_;
  std::unique_ptr<blockingPool> blocking_;
  std::size_t maxConns_ = 0;
  std::size_t maxUnfinishedBytes_ = 0;
  std::atomic<std::size_t> unfinishedBytes_{0};
  std::mutex budgetMu_;  // the one cutting blocks past the bound
  std::atomic<std::chrono::steady_clock::time_point> nextBudgetCut_{};
};

}  // namespace kit::http
