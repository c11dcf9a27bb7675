#include "internal/http/detail/blocking.hpp"

#include <system_error>

namespace kit::http {

blockingPool::~blockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  posted_.notify_all();
  for (auto& t : threads_) t.join();
}

bool blockingPool::Post(const std::function<void()>& work, share& home, resident* r) {
  std::unique_lock lock(mu_);
  if (idle_ <= tasks_.size() && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Those already started take it, in turn.
    }
  }
  if (threads_.empty()) return false;
  tasks_.push_back({&work, &home, r});
  lock.unlock();
  posted_.notify_one();
  return true;
}

void blockingPool::run() {
  blockServerSignals();
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    posted_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;
    task t = tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    (*t.work)();
    t.home->WakeDone(t.r);
    lock.lock();
  }
}

}  // namespace kit::http
