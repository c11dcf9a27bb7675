#include "internal/http/slots.hpp"

#include <algorithm>

namespace kit::http {

bool handlerSlots::Take(trackedConn* c) {
  if (waitingCount_.load() == 0) {
    if (inUse_.fetch_add(1) < max_) return true;
    inUse_.fetch_sub(1);
  }
  std::lock_guard lock(mu_);
  // Against Give: this counts itself waiting and then tries for a slot; Give frees one and then
  // looks for waiting ones. One of them sees the other.
  waitingCount_.fetch_add(1);
  if (waiting_.empty() && inUse_.fetch_add(1) < max_) {
    waitingCount_.fetch_sub(1);
    return true;
  }
  if (!waiting_.empty()) {
    waiting_.push_back(c);
    return false;
  }
  inUse_.fetch_sub(1);
  waiting_.push_back(c);
  return false;
}

bool handlerSlots::Waiting(trackedConn* c) {
  std::lock_guard lock(mu_);
  return std::find(waiting_.begin(), waiting_.end(), c) != waiting_.end();
}

bool handlerSlots::Cancel(trackedConn* c) {
  std::lock_guard lock(mu_);
  auto it = std::find(waiting_.begin(), waiting_.end(), c);
  if (it == waiting_.end()) return true;
  waiting_.erase(it);
  waitingCount_.fetch_sub(1);
  return false;
}

void handlerSlots::Give() {
  inUse_.fetch_sub(1);
  if (waitingCount_.load() == 0) return;
  std::lock_guard lock(mu_);
  handOn();
}

void handlerSlots::handOn() {
  while (!waiting_.empty()) {
    if (inUse_.fetch_add(1) >= max_) {
      inUse_.fetch_sub(1);
      return;
    }
    trackedConn* next = waiting_.front();
    waiting_.pop_front();
    waitingCount_.fetch_sub(1);
    // Woken under the lock: until it has been, its owner cannot pass Cancel and end it.
    wake_(next);
  }
}

std::size_t handlerSlots::InUse() const { return std::min(inUse_.load(), max_); }

}  // namespace kit::http
