#include "internal/http/detail/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "internal/await/await.hpp"

namespace kit::http {

const Err& ErrTimeout = NewSharedErr("i/o timeout");
const Err& ErrWouldBlock = NewSharedErr("resource temporarily unavailable");
const Err& ErrConnectionCut = NewSharedErr("http: connection closed by the server");

Deadline coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Deadline(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Deadline deadlineAfter(std::chrono::nanoseconds d) { return d.count() > 0 ? coarseNow() + d : noDeadline; }

namespace {
Err sysErr(const char* op, int e) { return NewErr(std::string(op) + ": " + ErrnoText(e)); }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
}  // namespace

deadlineSocket::deadlineSocket(int fd, socketWaiter& waiter) : fd_(fd), waiter_(waiter) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Replies go out in one write each; holding back a small one only adds latency.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::pair<std::size_t, Err> deadlineSocket::ReadSome(char* buf, std::size_t n, Deadline deadline) {
  for (;;) {
    auto [got, err] = ReadNow(buf, n);
    if (err != ErrWouldBlock) return {got, err};
    if (Err waitErr = waiter_.WaitSocket(await::Readable, deadline)) return {0, waitErr};
  }
}

std::pair<std::size_t, Err> deadlineSocket::ReadNow(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return {std::size_t(got), nullptr};
    if (got == 0) return {0, ErrEOF};
    int e = errno;
    if (e == EINTR) continue;
    if (wouldBlock(e)) return {0, ErrWouldBlock};
    return {0, sysErr("read", e)};
  }
}

namespace {

// Bytes the socket holds that the client has not acknowledged; -1 when that cannot be told.
int unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// When one write's wait for room must end. Bound by progress, the bound starts again whenever
// the client acknowledges bytes: a client reading more slowly than the socket's buffer fills
// keeps its reply going, though the socket may not say it has room for a long time, and bytes
// the socket merely takes into its buffer are no progress of the client's. As the socket tells
// of acknowledgements only when asked, a wait looks again every so often, so that a client that
// stops is cut about the bound after its last byte, not after the first look that saw it.
class writeClock {
 public:
  writeClock(int fd, writeBound bound) : fd_(fd), bound_(bound), until_(bound.ForWait()) {
    if (bound_.idle.count() > 0) acked_ = -std::int64_t(unacknowledged(fd_));
  }
  // The socket took n bytes.
  void Took(std::size_t n) { written_ += std::int64_t(n); }
  // The socket has no room now: the deadline of the wait, or earlier, of a look.
  Deadline Waiting() {
    if (bound_.idle.count() == 0) return until_;
    progressed();
    return std::min(until_, deadlineAfter(bound_.idle / looksPerBound));
  }
  // A wait reached its deadline: true when the client took bytes meanwhile, and the wait
  // goes on to the deadline that Waiting now gives.
  bool Progressed() { return progressed(); }

 private:
  static constexpr int looksPerBound = 8;

  bool progressed() {
    if (bound_.idle.count() == 0) return false;
    int held = unacknowledged(fd_);
    // Where the socket cannot tell, what it took counts.
    std::int64_t acked = held >= 0 ? written_ - held : written_;
    if (acked <= acked_) return false;
    acked_ = acked;
    until_ = bound_.ForWait();
    return true;
  }

  int fd_;
  writeBound bound_;
  Deadline until_;
  std::int64_t written_ = 0;  // bytes the socket took in this write
  std::int64_t acked_ = 0;    // of those, acknowledged at the last look (less what it held before)
};

// Waits until the socket may have room, for as long as the clock allows.
Err waitForRoom(socketWaiter& waiter, writeClock& clock) {
  for (;;) {
    Err err = waiter.WaitSocket(await::Writable, clock.Waiting());
    if (err != ErrTimeout || !clock.Progressed()) return err;
  }
}

}  // namespace

Err deadlineSocket::WriteAll(iovec* pieces, int count, writeBound bound) {
  writeClock clock(fd_, bound);
  while (count > 0) {
    if (pieces->iov_len == 0) {
      ++pieces, --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = std::size_t(count);
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (!wouldBlock(e)) return sysErr("write", e);
      if (Err err = waitForRoom(waiter_, clock)) return err;
      continue;
    }
    clock.Took(std::size_t(sent));
    auto left = std::size_t(sent);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces, --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return nullptr;
}

Err deadlineSocket::WriteAll(std::string_view data, writeBound bound) {
  iovec piece{const_cast<char*>(data.data()), data.size()};
  return WriteAll(&piece, 1, bound);
}

Err deadlineSocket::SendFile(int file, std::uint64_t offset, std::uint64_t length, writeBound bound) {
  auto at = off_t(offset);
  writeClock clock(fd_, bound);
  while (length > 0) {
    ssize_t sent = ::sendfile(fd_, file, &at, std::min<std::uint64_t>(length, 1 << 30));
    if (sent > 0) {
      length -= std::uint64_t(sent);
      clock.Took(std::size_t(sent));
      continue;
    }
    if (sent == 0) return ErrUnexpectedEOF;  // the file is shorter than promised
    int e = errno;
    if (e == EINTR) continue;
    if (!wouldBlock(e)) return sysErr("sendfile", e);
    if (Err err = waitForRoom(waiter_, clock)) return err;
  }
  return nullptr;
}

std::pair<std::size_t, Err> deadlineSocket::AwaitRoom(std::size_t most, writeBound bound) {
  int unsentBound = int(std::min<std::size_t>(most, 1 << 30));
  if (unsentBound_ != unsentBound &&
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBound, sizeof unsentBound) == 0)
    unsentBound_ = unsentBound;
  writeClock clock(fd_, bound);
  for (;;) {
    // Asking also has the socket tell of room when it comes, as a refused write would.
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0) break;  // room, or a failure the next write tells of
    if (Err err = waitForRoom(waiter_, clock)) return {0, err};
  }
  // Room before the bound on what is not yet sent, and in the send buffer, about half of which
  // carries data (the rest is what the kernel keeps beside it).
  int unsent = 0, buffer = 0;
  socklen_t len = sizeof buffer;
  int held = unacknowledged(fd_);
  if (::ioctl(fd_, SIOCOUTQNSD, &unsent) != 0 || held < 0 ||
      ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, &len) != 0)
    return {most, nullptr};
  return {std::size_t(std::max(std::min(unsentBound - unsent, buffer / 2 - held), 1)), nullptr};
}

bool deadlineSocket::WriteNow(std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(std::size_t(sent));
  }
  return true;
}

std::string socketAddrText(const void* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  auto family = static_cast<const sockaddr*>(sa)->sa_family;
  if (family == AF_INET) {
    auto* in = static_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (family == AF_INET6) {
    auto* in6 = static_cast<const sockaddr_in6*>(sa);
    int port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string(ip) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(port);
  }
  return {};
}

std::string localAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return socketAddrText(&ss);
}

}  // namespace kit::http
