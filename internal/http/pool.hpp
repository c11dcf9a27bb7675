#pragma once
// Inside the server: the workers, a bounded set of threads that run the next step of ready
// connections.
//
// The pool is cut into shards, one for each worker it starts with, and a connection belongs to
// one shard for its life, as a socket to a worker process: it stays on the same processor's
// caches, and no two shards share a lock. A shard has its own waiting set; one of its workers at
// a time polls it, and the connections its events name go into the shard's queue, which every
// free worker of the shard takes from. A handler may block its worker (a child process, a slow
// reader); when every worker of a shard is stuck so, the shard gains a worker, up to its share
// of the pool's bound. Past that its ready connections wait their turn in its queue.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/http/state.hpp"

namespace kit::http {

class workerPool : public std::enable_shared_from_this<workerPool> {
 public:
  // A pool of the given shards (at most maxWorkers), which share maxWorkers between them.
  workerPool(int shards, int maxWorkers);
  ~workerPool();
  // Whether every shard's waiting set could be made (each needs two descriptors).
  bool Ok() const;

  // Starts a worker in every shard that has none; the error of a thread that could not be
  // started, or null.
  Err Start();
  // Adds a worker to each shard whose workers are all on the same connection as at the last
  // call (or that has none), which the sweeper makes every round.
  Err GrowIfStuck();
  int Size() const { return size_.load(); }

  // Gives an accepted connection a shard and adds it to the shard's waiting set; once this
  // returns true, it may run on any of the shard's workers.
  bool Add(trackedConn* c);
  // Takes the connection out of its waiting set for good, before its socket is closed.
  void Remove(trackedConn* c);
  // Takes a removed connection and frees it once no event fetched before it left the waiting
  // set can still name it.
  void Bury(trackedConn* c);
  // Ends every worker once it is free.
  void Stop();

 private:
  struct shard;
  // What a worker is doing: whether it runs a connection now, and how many it has taken.
  struct slot {
    std::size_t home = 0;  // the shard it serves
    std::atomic<bool> busy{false};
    std::atomic<std::uint64_t> taken{0};
    std::uint64_t takenAtLastLook = 0;  // read and written by GrowIfStuck alone
  };
  // Starts a worker in the shard, unless it has its share already; the error when it cannot.
  Err startWorker(std::size_t home);
  void work(slot& s);

  std::vector<std::unique_ptr<shard>> shards_;
  std::vector<slot> slots_;
  std::atomic<int> size_{0};
  std::atomic<unsigned> nextShard_{0};
  std::mutex growing_;
};

}  // namespace kit::http
