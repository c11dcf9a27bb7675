#include "internal/http/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace kit::http {

const Err& ErrTimeout = NewSharedErr("i/o timeout");
const Err& ErrWouldBlock = NewSharedErr("resource temporarily unavailable");

Deadline coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Deadline(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Deadline deadlineAfter(std::chrono::nanoseconds d) { return d.count() > 0 ? coarseNow() + d : noDeadline; }

namespace {
Err sysErr(const char* op, int e) { return NewErr(std::string(op) + ": " + ErrnoText(e)); }
}  // namespace

deadlineSocket::deadlineSocket(int fd) : fd_(fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Replies go out in one write each; holding back a small one only adds latency.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool deadlineSocket::arm(int option, long long& armedMs, Deadline deadline) {
  long long ms = 0;  // no limit
  if (deadline != noDeadline) {
    auto left = deadline - coarseNow();
    if (left <= left.zero()) return false;
    // Round up, so a wait never ends just before its deadline.
    ms = std::max<long long>(1, std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
  }
  // The time-out already set will do when it ends at most a little after the deadline and not
  // long before it (ending early only means waiting again): so each reply's deadline, about as
  // far off as the last one's, costs no system call.
  constexpr long long lateMs = 10;
  bool fits = ms == 0 ? armedMs == 0 : armedMs != 0 && armedMs <= ms + lateMs && armedMs >= ms / 2;
  if (fits) return true;
  timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
  if (::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv) != 0) return false;
  armedMs = ms;
  return true;
}

std::pair<std::size_t, Err> deadlineSocket::ReadSome(char* buf, std::size_t n, Deadline deadline) {
  for (;;) {
    if (!arm(SO_RCVTIMEO, recvMs_, deadline)) return {0, ErrTimeout};
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return {std::size_t(got), nullptr};
    if (got == 0) return {0, ErrEOF};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the deadline decides
    return {0, sysErr("read", errno)};
  }
}

std::pair<std::size_t, Err> deadlineSocket::ReadNow(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got > 0) return {std::size_t(got), nullptr};
    if (got == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, ErrWouldBlock};
    return {0, sysErr("read", errno)};
  }
}

Err deadlineSocket::WriteAll(iovec* pieces, int count, Deadline deadline) {
  while (count > 0) {
    if (pieces->iov_len == 0) {
      ++pieces, --count;
      continue;
    }
    if (!arm(SO_SNDTIMEO, sendMs_, deadline)) return ErrTimeout;
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = std::size_t(count);
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sysErr("write", errno);
    }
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

Err deadlineSocket::WriteAll(std::string_view data, Deadline deadline) {
  iovec piece{const_cast<char*>(data.data()), data.size()};
  return WriteAll(&piece, 1, deadline);
}

Err deadlineSocket::SendFile(int file, std::uint64_t offset, std::uint64_t length, Deadline deadline) {
  auto at = off_t(offset);
  while (length > 0) {
    if (!arm(SO_SNDTIMEO, sendMs_, deadline)) return ErrTimeout;
    ssize_t sent = ::sendfile(fd_, file, &at, std::min<std::uint64_t>(length, 1 << 30));
    if (sent > 0) {
      length -= std::uint64_t(sent);
      continue;
    }
    if (sent == 0) return ErrUnexpectedEOF;  // the file is shorter than promised
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return sysErr("sendfile", errno);
  }
  return nullptr;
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

std::string peerAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return socketAddrText(&ss);
}

}  // namespace kit::http
