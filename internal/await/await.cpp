#include "internal/await/await.hpp"

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <climits>

namespace kit::await {

const Err& ErrTimeout = NewSharedErr("i/o timeout");
const Err& ErrCancelled = NewSharedErr("wait cancelled: the connection is closing");

namespace {

// Each thread has its own, so installing a parker on one does not change how others wait.
thread_local Parker* current = nullptr;

Err pollFor(int fd, unsigned interest, Deadline deadline) {
  pollfd p{fd, short(((interest & Readable) ? POLLIN : 0) | ((interest & Writable) ? POLLOUT : 0)), 0};
  for (;;) {
    int ms = -1;
    if (deadline != NoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ErrTimeout;
      ms = left > INT_MAX ? INT_MAX : int(left);
    }
    int n = ::poll(&p, 1, ms);
    if (n > 0) return nullptr;
    if (n < 0 && errno != EINTR) return SystemErr("poll", errno);
  }
}

}  // namespace

Err Ready(int fd, unsigned interest, Deadline deadline) {
  if (current) return current->Park(fd, interest, deadline);
  return pollFor(fd, interest, deadline);
}

void Offload(const std::function<void()>& work) {
  if (current) return current->Offload(work);
  work();
}

Set::Set() : set_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (set_.Get() < 0) failed_ = SystemErr("epoll", errno);
}

Err Set::Add(int fd) {
  if (failed_) return failed_;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(set_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) return SystemErr("epoll", errno);
  return nullptr;
}

void Set::Remove(int fd) { ::epoll_ctl(set_.Get(), EPOLL_CTL_DEL, fd, nullptr); }

Parker* SetParker(Parker* p) {
  Parker* before = current;
  current = p;
  return before;
}

}  // namespace kit::await
