#pragma once
// Inside the server: the workers, a few threads that run the steps of connections whose socket
// changed or whose deadline came.
//
// The connections are cut into shares, one for each worker, and a connection belongs to one
// share for its life: it stays on one processor's caches, and no two shares share a lock. A
// share has its own waiting set, timers and queue of ready connections, and its worker sleeps
// in its waiting set until an event or the earliest deadline. A request is served on a fiber,
// which belongs to the worker that started it, so a connection whose request waits is resumed
// by that worker alone.
//
// Workers only compute, but a step can still hold one up (a handler computing long, a slow
// disk). The pool's watchdog, which wakes only while some worker is busy, notices a share
// whose worker has not come back to its waiting set for a while, and lends it another: an idle
// worker, or a spare started for the purpose, which polls that share, runs its timers and its
// ready connections, while the share's own worker is away. Spares end after a while with
// nothing to do; every thread is joined when the pool stops.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/http/state.hpp"

namespace kit::http {

class workerPool {
 public:
  // Shares of the connections, each with its worker, and at most spares workers more.
  workerPool(int shares, int spares, Server::state& server, const ErrorLogFunc& errorLog);
  // Stops the workers and joins every thread.
  ~workerPool();
  // Whether every share's waiting set could be made (each needs two descriptors).
  bool Ok() const;
  // Starts each share's worker and the watchdog; the error of a thread that could not start.
  Err Start();

  // The share for the next accepted connection.
  unsigned NextShare();
  // Adds an accepted connection to its share's waiting set; once this returns true, it may run
  // on any worker.
  bool Add(trackedConn* c);
  // Takes the connection out of its waiting set for good, and its timer, before its socket is
  // closed.
  void Remove(trackedConn* c);
  // Frees a removed connection once no poll or timer round of its share that could still name
  // it is running.
  void Bury(trackedConn* c);

  // Wakes a resting connection from any thread, as an event does: it is queued for the worker
  // that must run it.
  void Wake(trackedConn* c);
  // Queues a connection the caller owns for the worker that must run it.
  void Queue(trackedConn* c) { dispatch(c); }
  // Arranges for the connection to be woken at the time (never: not at all), by the caller,
  // who owns it.
  void SetDeadline(trackedConn* c, millis at);
  // Has the connection woken when the descriptor is ready; true when it is being watched.
  bool WatchForeign(trackedConn* c, int fd, unsigned interest);
  void UnwatchForeign(trackedConn* c, int fd);

  // The index of the worker the calling thread is, or -1.
  static int CurrentWorker();
  // Counts a fiber started (1) or ended (-1) on the calling worker, which stays until its
  // fibers have ended.
  static void NoteFiber(int delta);
  // Workers running a step now, and started since the start.
  int Busy() const;

  struct share;
  struct worker;

 private:
  void dispatch(trackedConn* c);
  void runShareWorker(worker& w);
  void runSpare(worker& w);
  void runWatchdog();
  // Runs the work handed to the worker: its own fibers' connections, then its share's ready ones.
  bool runQueued(worker& w, share* s);
  // One round over a share: its due timers and its events, each woken connection queued for
  // whoever must run it. Blocks in the waiting set up to timeoutMs.
  void serviceRound(worker& w, share& s, int timeoutMs);
  // Lends the worker to a share whose own worker is held up.
  void lend(worker& w, share& s);
  // Starts a spare in a free place, lent to the share at once; false when none is free.
  bool startSpare(unsigned lendTo);
  void noteBusy(bool busy);

  Server::state& server_;
  ErrorLogFunc errorLog_;
  std::vector<std::unique_ptr<share>> shares_;
  std::vector<std::unique_ptr<worker>> workers_;  // the shares' workers, then the spares' places
  int maxSpares_;
  std::atomic<unsigned> nextShare_{0};
  std::atomic<int> busy_{0};  // workers running a step; the watchdog sleeps while it is zero
  std::atomic<bool> stopping_{false};
  std::mutex spareMu_;  // starting and ending spares
  std::thread watchdog_;
  std::mutex watchdogMu_;
  std::condition_variable watchdogStop_;
};

}  // namespace kit::http
