#include "internal/http/waiting.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/await/await.hpp"

namespace kit::http {

namespace {
// An event's tag: the connection's address, with the low bit set for its foreign descriptor,
// and zero for the wake-up.
constexpr std::uint64_t foreignBit = 1;
}  // namespace

waitingSet::waitingSet() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
}

waitingSet::~waitingSet() {
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

bool waitingSet::Add(trackedConn* c) {
  // Edge-triggered, for reading and writing at once: one event for each change, so a
  // connection is registered once for its life instead of once per wait, and a reply that
  // must wait for room costs no system call to say so. Bytes already there count as a change.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<std::uintptr_t>(c);
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->Fd(), &ev) == 0;
}

void waitingSet::Remove(trackedConn* c) {
  // Closing the socket would do this too, but not while a child being started still holds a
  // copy of the descriptor.
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->Fd(), nullptr);
}

bool waitingSet::AddForeign(trackedConn* c, int fd, unsigned interest) {
  epoll_event ev{};
  ev.events = EPOLLONESHOT | ((interest & await::Readable) ? EPOLLIN : 0u) | ((interest & await::Writable) ? EPOLLOUT : 0u);
  ev.data.u64 = reinterpret_cast<std::uintptr_t>(c) | foreignBit;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void waitingSet::RemoveForeign(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

int waitingSet::Poll(event* out, int max, int timeoutMs, bool drainWake) {
  constexpr int batch = 64;
  epoll_event events[batch];
  for (;;) {
    int n = ::epoll_wait(epoll_, events, std::min(max, batch), timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    int named = 0;
    for (int i = 0; i < n; ++i) {
      std::uint64_t tag = events[i].data.u64;
      if (tag == 0) {
        if (drainWake) {
          std::uint64_t count;
          [[maybe_unused]] ssize_t got = ::read(wake_, &count, sizeof count);
        }
        continue;
      }
      out[named++] = {reinterpret_cast<trackedConn*>(tag & ~foreignBit), (tag & foreignBit) != 0, events[i].events};
    }
    return named;
  }
}

void waitingSet::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

}  // namespace kit::http
