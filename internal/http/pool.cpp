#include "internal/http/pool.hpp"

#include <pthread.h>
#include <signal.h>

#include "internal/http/waiting.hpp"

namespace kit::http {

namespace {
constexpr int pollBatch = 64;
}  // namespace

workerPool::workerPool(std::shared_ptr<waitingSet> waiting, int maxWorkers)
    : waiting_(std::move(waiting)), slots_(std::size_t(std::max(1, maxWorkers))) {}

workerPool::~workerPool() {
  for (trackedConn* c : buried_) delete c;
}

void workerPool::work(slot& s) {
  // A peer that went away must not end the process: writes report it as an error instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (trackedConn* c = next()) {
    s.taken.fetch_add(1, std::memory_order_relaxed);
    s.busy.store(true, std::memory_order_relaxed);
    c->Resume();
    s.busy.store(false, std::memory_order_relaxed);
  }
}

trackedConn* workerPool::next() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return nullptr;
    if (!ready_.empty()) {
      trackedConn* c = ready_.front();
      ready_.pop_front();
      return c;
    }
    if (polling_) {
      ++waitingWorkers_;
      free_.wait(lock);
      --waitingWorkers_;
      continue;
    }
    polling_ = true;
    lock.unlock();
    trackedConn* batch[pollBatch];
    int n = waiting_->Poll(batch, pollBatch);
    int claimed = 0;
    for (int i = 0; i < n; ++i)
      if (batch[i]->Wake()) batch[claimed++] = batch[i];
    lock.lock();
    polling_ = false;
    if (n < 0) stopped_ = true;
    ready_.insert(ready_.end(), batch, batch + claimed);
    // Every event of this batch has been looked at, and no later poll can name a connection that
    // left the set before it: what was buried until now is free to go.
    std::vector<trackedConn*> freed;
    freed.swap(buried_);
    // One waiting worker for each connection but the one this worker takes, and one to poll.
    for (int wake = std::min<int>(waitingWorkers_, int(ready_.size())); wake > 0; --wake) free_.notify_one();
    if (stopped_) free_.notify_all();
    lock.unlock();
    for (trackedConn* c : freed) delete c;
    lock.lock();
  }
}

void workerPool::Bury(trackedConn* c) {
  std::lock_guard lock(mu_);
  buried_.push_back(c);
}

void workerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  free_.notify_all();
  waiting_->Stop();
}

Err workerPool::Grow(int n) {
  // Small stacks: handlers need little, and a pool at its bound stays cheap.
  static constexpr std::size_t stackSize = 512 * 1024;
  std::lock_guard lock(growing_);
  n = std::min<int>(n, int(slots_.size()));
  while (size_.load() < n) {
    struct start {
      std::shared_ptr<workerPool> pool;
      slot* s;
    };
    auto* arg = new start{shared_from_this(), &slots_[std::size_t(size_.load())]};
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
    size_.fetch_add(1);
  }
  return nullptr;
}

Err workerPool::GrowIfStuck() {
  int size = size_.load();
  bool stuck = size > 0;
  for (int i = 0; i < size; ++i) {
    slot& s = slots_[std::size_t(i)];
    std::uint64_t taken = s.taken.load(std::memory_order_relaxed);
    // Free, or on to another connection since the last look: this one is not stuck.
    if (!s.busy.load(std::memory_order_relaxed) || taken != s.takenAtLastLook) stuck = false;
    s.takenAtLastLook = taken;
  }
  if (!stuck || size >= int(slots_.size())) return nullptr;
  return Grow(size + 1);
}

}  // namespace kit::http
