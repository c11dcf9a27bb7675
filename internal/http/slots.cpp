#include "internal/http/slots.hpp"

#include <algorithm>

namespace kit::http {

bool handlerSlots::Take(trackedConn* c) {
  std::lock_guard lock(mu_);
  if (inUse_ < max_ && waiting_.empty()) {
    ++inUse_;
    return true;
  }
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
  return false;
}

void handlerSlots::Give() {
  std::lock_guard lock(mu_);
  if (waiting_.empty()) {
    --inUse_;
    return;
  }
  trackedConn* next = waiting_.front();
  waiting_.pop_front();
  // Woken under the lock: until it has been, its owner cannot pass Cancel and end it.
  wake_(next);
}

std::size_t handlerSlots::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

}  // namespace kit::http
