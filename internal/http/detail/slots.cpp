#include "internal/http/detail/slots.hpp"

#include <algorithm>

namespace kit::http {

bool handlerSlots::Take(resident* c) {
  if (waitingCount_.load() == 0) {
    if (inUse_.fetch_add(1) < max_) return true;
    inUse_.fetch_sub(1);
  }
  std::lock_guard lock(mu_);
  // Against Give: this counts itself waiting and then tries for a slot; Give frees one and then
  // looks for waiting ones. One of them sees the other.
  waitingCount_.fetch_add(1);
  if (!head_ && inUse_.fetch_add(1) < max_) {
    waitingCount_.fetch_sub(1);
    return true;
  }
  if (!head_) inUse_.fetch_sub(1);
  c->inSlotQueue_ = true;
  c->slotNext_ = nullptr;
  c->slotPrev_ = tail_;
  (tail_ ? tail_->slotNext_ : head_) = c;
  tail_ = c;
  return false;
}

bool handlerSlots::Waiting(resident* c) {
  std::lock_guard lock(mu_);
  return c->inSlotQueue_;
}

void handlerSlots::unlink(resident* c) {
  (c->slotPrev_ ? c->slotPrev_->slotNext_ : head_) = c->slotNext_;
  (c->slotNext_ ? c->slotNext_->slotPrev_ : tail_) = c->slotPrev_;
  c->slotPrev_ = c->slotNext_ = nullptr;
  c->inSlotQueue_ = false;
  waitingCount_.fetch_sub(1);
}

bool handlerSlots::Cancel(resident* c) {
  std::lock_guard lock(mu_);
  if (!c->inSlotQueue_) return true;
  unlink(c);
  return false;
}

void handlerSlots::Give() {
  inUse_.fetch_sub(1);
  if (waitingCount_.load() == 0) return;
  std::lock_guard lock(mu_);
  handOn();
}

void handlerSlots::handOn() {
  while (head_) {
    if (inUse_.fetch_add(1) >= max_) {
      inUse_.fetch_sub(1);
      return;
    }
    resident* next = head_;
    unlink(next);
    // Woken under the lock: until it has been, its owner cannot pass Cancel and end it.
    wake_(next);
  }
}

std::size_t handlerSlots::InUse() const { return std::min(inUse_.load(), max_); }

}  // namespace kit::http
