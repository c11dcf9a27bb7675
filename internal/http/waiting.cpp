#include "internal/http/waiting.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace kit::http {

waitingSet::waitingSet() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return;
  // Level-triggered and never read: once written, it wakes every poll, now and later.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
}

waitingSet::~waitingSet() {
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

bool waitingSet::Add(trackedConn* c) {
  // Edge-triggered: one event for each change, so a connection is registered once for its
  // life instead of once per wait. Bytes already there when it joins count as a change.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->Fd(), &ev) == 0;
}

void waitingSet::Remove(trackedConn* c) {
  // Closing the socket would do this too, but not while a child being started still holds a
  // copy of the descriptor.
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->Fd(), nullptr);
}

int waitingSet::Poll(trackedConn** out, int max) {
  constexpr int batch = 64;
  epoll_event events[batch];
  for (;;) {
    int n = ::epoll_wait(epoll_, events, std::min(max, batch), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    int named = 0;
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<trackedConn*>(events[i].data.ptr);
      if (!c) return -1;  // stopped
      out[named++] = c;
    }
    if (named > 0) return named;
  }
}

void waitingSet::Stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

}  // namespace kit::http
