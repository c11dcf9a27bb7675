#include "internal/service/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "internal/fd/fd.hpp"

namespace kit::service {

Err Manager::Notify(std::string_view state) const {
  if (!Watching()) return nullptr;
  auto fail = [&](const std::string& why) { return NewErr("notify " + socket_ + ": " + why); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_.size() > sizeof addr.sun_path - (socket_[0] == '@' ? 0 : 1)) return fail("name too long");
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // An abstract name starts with a NUL byte, and its length is all it has for an end.
  if (socket_[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + socket_.size() + (socket_[0] == '@' ? 0 : 1));

  fd::Unique s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.Get() < 0) return fail("socket: " + ErrnoText(errno));
  if (::sendto(s.Get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) < 0)
    return fail("send: " + ErrnoText(errno));
  return nullptr;
}

}  // namespace kit::service
