#pragma once
// Inside the server: the workers, a bounded set of threads that run the next step of ready
// connections. One worker at a time polls the waiting set; the connections its events name go
// into a queue that every free worker takes from, so a batch of events costs one poll and no
// connection waits behind another's handler while a worker is free. A handler may block its
// worker (a child process, a slow reader); the pool then grows, up to its bound. Past the bound
// ready connections wait their turn in the queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/http/state.hpp"

namespace kit::http {

class workerPool : public std::enable_shared_from_this<workerPool> {
 public:
  using Clock = std::chrono::steady_clock;

  workerPool(std::shared_ptr<waitingSet> waiting, int maxWorkers);
  ~workerPool();

  // Starts workers until there are n (at most the bound); the error of a thread that could not
  // be started, or null.
  Err Grow(int n);
  // Adds a worker when every one is on the same connection as at the last call, which the
  // sweeper makes every round.
  Err GrowIfStuck();
  int Size() const { return size_.load(); }

  // Takes a connection that has left the waiting set and frees it once no event fetched
  // before it left can still name it.
  void Bury(trackedConn* c);
  // Ends every worker once it is free.
  void Stop();

 private:
  // What each worker is doing: whether it runs a connection now, and how many it has taken.
  struct slot {
    std::atomic<bool> busy{false};
    std::atomic<std::uint64_t> taken{0};
    std::uint64_t takenAtLastLook = 0;  // read and written by GrowIfStuck alone
  };
  void work(slot& s);
  // The next ready connection, polling for one when no other worker is; null once stopped.
  trackedConn* next();

  std::shared_ptr<waitingSet> waiting_;
  std::vector<slot> slots_;
  std::atomic<int> size_{0};
  std::mutex growing_;

  std::mutex mu_;
  std::condition_variable free_;  // a ready connection, or the poller's place, for a free worker
  std::deque<trackedConn*> ready_;
  bool polling_ = false;
  bool stopped_ = false;
  int waitingWorkers_ = 0;
  std::vector<trackedConn*> buried_;
};

}  // namespace kit::http
