#include "internal/tcp/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace kit::tcp {

namespace {

// The socket address of an IP literal and port; false when host is no address.
bool socketAddress(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

std::string HostPort(const std::string& host, std::uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::pair<fd::Unique, Err> Dial(const std::string& host, std::uint16_t port, await::Deadline deadline) {
  sockaddr_storage addr;
  socklen_t addrLen = 0;
  if (!socketAddress(host, port, addr, addrLen)) return {fd::Unique(), NewErr("\"" + host + "\" is not an IP address")};
  fd::Unique conn(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (conn.Get() < 0) return {fd::Unique(), SystemErr("socket", errno)};
  auto refused = [&](int errnum) {
    return std::pair<fd::Unique, Err>{fd::Unique(), NewErr("connect to " + HostPort(host, port) + ": " + ErrnoText(errnum))};
  };
  if (::connect(conn.Get(), reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) return {std::move(conn), nullptr};
  if (errno != EINPROGRESS) return refused(errno);
  if (Err err = await::Ready(conn.Get(), await::Writable, deadline)) return {fd::Unique(), err};
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(conn.Get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
  if (soError) return refused(soError);
  return {std::move(conn), nullptr};
}

Err SendAll(int fd, std::string_view data, await::Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(std::size_t(n));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (Err err = await::Ready(fd, await::Writable, deadline)) return err;
    } else {
      return NewErr("send: " + ErrnoText(errno));
    }
  }
  return nullptr;
}

}  // namespace kit::tcp
