#include "internal/http/pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <vector>

#include "internal/http/waiting.hpp"

namespace kit::http {

namespace {
constexpr int pollBatch = 64;
}  // namespace

// A part of the pool with its own waiting set, queue of ready connections and workers.
struct workerPool::shard {
  waitingSet waiting;
  std::mutex mu;
  std::condition_variable free;  // a ready connection, or the poller's place, for a free worker
  std::vector<trackedConn*> ready;  // taken from readyAt on, so that taking costs no allocation
  std::size_t readyAt = 0;
  bool polling = false;
  bool stopped = false;
  int waitingWorkers = 0;
  int workers = 0;     // under growing_
  int maxWorkers = 1;  // its share of the pool's bound
  std::vector<trackedConn*> buried;

  ~shard() {
    for (trackedConn* c : buried) delete c;
  }

  // The next ready connection, polling for one when no other worker is; null once stopped.
  trackedConn* next() {
    std::unique_lock lock(mu);
    for (;;) {
      if (stopped) return nullptr;
      if (readyAt < ready.size()) {
        trackedConn* c = ready[readyAt++];
        if (readyAt == ready.size()) ready.clear(), readyAt = 0;
        return c;
      }
      if (polling) {
        ++waitingWorkers;
        free.wait(lock);
        --waitingWorkers;
        continue;
      }
      polling = true;
      lock.unlock();
      trackedConn* batch[pollBatch];
      int n = waiting.Poll(batch, pollBatch);
      int claimed = 0;
      for (int i = 0; i < n; ++i)
        if (batch[i]->Wake()) batch[claimed++] = batch[i];
      lock.lock();
      polling = false;
      if (n < 0) stopped = true;
      if (readyAt > ready.size() / 2) ready.erase(ready.begin(), ready.begin() + std::ptrdiff_t(readyAt)), readyAt = 0;
      ready.insert(ready.end(), batch, batch + claimed);
      // Every event of this batch has been looked at, and no later poll can name a connection
      // that left the set before it: what was buried until now is free to go.
      std::vector<trackedConn*> freed;
      freed.swap(buried);
      // One waiting worker for each connection but the one this worker takes, and one to poll.
      for (int wake = std::min<int>(waitingWorkers, int(ready.size() - readyAt)); wake > 0; --wake) free.notify_one();
      if (stopped) free.notify_all();
      lock.unlock();
      for (trackedConn* c : freed) delete c;
      lock.lock();
    }
  }
};

workerPool::workerPool(int shards, int maxWorkers) : slots_(std::size_t(std::max(1, maxWorkers))) {
  int bound = int(slots_.size());
  shards = std::clamp(shards, 1, bound);
  for (int i = 0; i < shards; ++i) {
    shards_.push_back(std::make_unique<shard>());
    shards_.back()->maxWorkers = bound / shards + (i < bound % shards ? 1 : 0);
  }
}

workerPool::~workerPool() = default;

bool workerPool::Ok() const {
  for (const auto& s : shards_)
    if (!s->waiting.Ok()) return false;
  return true;
}

void workerPool::work(slot& s) {
  // A peer that went away must not end the process: writes report it as an error instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (trackedConn* c = shards_[s.home]->next()) {
    s.taken.fetch_add(1, std::memory_order_relaxed);
    s.busy.store(true, std::memory_order_relaxed);
    c->Resume();
    s.busy.store(false, std::memory_order_relaxed);
  }
}

bool workerPool::Add(trackedConn* c) {
  c->shard = nextShard_.fetch_add(1, std::memory_order_relaxed) % unsigned(shards_.size());
  return shards_[c->shard]->waiting.Add(c);
}

void workerPool::Remove(trackedConn* c) { shards_[c->shard]->waiting.Remove(c); }

void workerPool::Bury(trackedConn* c) {
  shard& s = *shards_[c->shard];
  std::lock_guard lock(s.mu);
  s.buried.push_back(c);
}

void workerPool::Stop() {
  for (auto& s : shards_) {
    {
      std::lock_guard lock(s->mu);
      s->stopped = true;
    }
    s->free.notify_all();
    s->waiting.Stop();
  }
}

Err workerPool::startWorker(std::size_t home) {
  // Small stacks: handlers need little, and a pool at its bound stays cheap.
  static constexpr std::size_t stackSize = 512 * 1024;
  shard& s = *shards_[home];
  if (s.workers >= s.maxWorkers) return nullptr;
  slot& sl = slots_[std::size_t(size_.load())];
  sl.home = home;
  struct start {
    std::shared_ptr<workerPool> pool;
    slot* s;
  };
  auto* arg = new start{shared_from_this(), &sl};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<start> st(static_cast<start*>(p));
        st->pool->work(*st->s);
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return NewErr("cannot start a worker: " + ErrnoText(rc));
  }
  ++s.workers;
  size_.fetch_add(1);
  return nullptr;
}

Err workerPool::Start() {
  std::lock_guard lock(growing_);
  for (std::size_t k = 0; k < shards_.size(); ++k)
    if (shards_[k]->workers == 0)
      if (Err err = startWorker(k)) return err;
  return nullptr;
}

Err workerPool::GrowIfStuck() {
  std::lock_guard lock(growing_);
  // A shard is stuck when each of its workers is busy and on the same connection as before.
  std::vector<bool> moving(shards_.size(), false);
  for (int i = 0; i < size_.load(); ++i) {
    slot& sl = slots_[std::size_t(i)];
    std::uint64_t taken = sl.taken.load(std::memory_order_relaxed);
    if (!sl.busy.load(std::memory_order_relaxed) || taken != sl.takenAtLastLook) moving[sl.home] = true;
    sl.takenAtLastLook = taken;
  }
  // A shard whose first worker could not be started looks stuck too, and gets another try.
  for (std::size_t k = 0; k < shards_.size(); ++k)
    if (!moving[k])
      if (Err err = startWorker(k)) return err;
  return nullptr;
}

}  // namespace kit::http
