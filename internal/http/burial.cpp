#include "internal/http/burial.hpp"

namespace kit::http {

burial::~burial() {
  for (trackedConn* c : buried_) delete c;
}

void burial::BeginRound() {
  std::lock_guard lock(mu_);
  ++rounds_;
}

void burial::EndRound() {
  std::vector<trackedConn*> freed;
  {
    std::lock_guard lock(mu_);
    if (--rounds_ == 0) freed.swap(buried_);
  }
  for (trackedConn* c : freed) delete c;
}

bool burial::Bury(trackedConn* c) {
  {
    std::lock_guard lock(mu_);
    if (rounds_ > 0) {
      buried_.push_back(c);
      return true;
    }
  }
  delete c;
  return false;
}

}  // namespace kit::http
