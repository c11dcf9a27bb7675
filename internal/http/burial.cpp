#include "internal/http/burial.hpp"

namespace kit::http {

burial::~burial() {
  for (trackedConn* c : buried_) delete c;
}

void burial::BeginRound() { rounds_.fetch_add(1); }

void burial::EndRound() {
  // Against Bury: this ends the round and then looks for what waits; Bury looks at the rounds
  // and then counts what it leaves. What a last round misses, the next one's end frees.
  if (rounds_.fetch_sub(1) != 1 || pending_.load() == 0) return;
  std::vector<trackedConn*> freed;
  {
    std::lock_guard lock(mu_);
    if (rounds_.load() > 0) return;  // another began: its end frees them
    freed.swap(buried_);
    pending_.store(0);
  }
  for (trackedConn* c : freed) delete c;
}

bool burial::Bury(trackedConn* c) {
  {
    std::lock_guard lock(mu_);
    if (rounds_.load() > 0) {
      buried_.push_back(c);
      pending_.fetch_add(1);
      return true;
    }
  }
  delete c;
  return false;
}

}  // namespace kit::http
