#include "hearthpanel/internal/rcon/rcon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace hearthpanel::rcon {

const kit::Err& ErrUnreachable = kit::NewSharedErr("rcon: nothing answers");
const kit::Err& ErrLoginRefused = kit::NewSharedErr("rcon: the game refused the password");
const kit::Err& ErrClosed = kit::NewSharedErr("rcon: the game closed the connection");
const kit::Err& ErrProtocol = kit::NewSharedErr("rcon: the game's answer is not RCON");
const kit::Err& ErrCommand = kit::NewSharedErr("rcon: a command the protocol cannot carry");

namespace {

// The length field counts the id, the type and the two NULs besides the body.
constexpr std::size_t fixedBytes = 10;
constexpr std::int32_t refusedID = -1;

kit::Err failure(const kit::Err& kind, std::string text) { return std::make_shared<Error>(kind, std::move(text)); }

void appendInt32(std::string& out, std::int32_t v) {
  auto u = std::uint32_t(v);
  for (int i = 0; i < 4; ++i) out += char((u >> (8 * i)) & 0xff);
}

std::int32_t int32At(const char* p) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return std::int32_t(u);
}

std::string hostPort(const std::string& host, std::uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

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

// The error of a wait that failed: its deadline passed, or the request it serves is going away.
kit::Err waitFailure(const kit::Err& err, const std::string& what) {
  if (err == kit::await::ErrTimeout) return failure(kit::await::ErrTimeout, "rcon: " + what + " did not come in time");
  if (err == kit::await::ErrCancelled) return failure(kit::await::ErrCancelled, "rcon: " + err->Text());
  return failure(ErrClosed, "rcon: " + err->Text());
}

}  // namespace

kit::Err KindOf(const kit::Err& err) {
  if (auto* e = dynamic_cast<const Error*>(err.get())) return e->Kind;
  return err;
}

std::string Encode(const Packet& p) {
  std::string out;
  out.reserve(4 + fixedBytes + p.Body.size());
  appendInt32(out, std::int32_t(fixedBytes + p.Body.size()));
  appendInt32(out, p.ID);
  appendInt32(out, p.Type);
  out += p.Body;
  out.append(2, '\0');
  return out;
}

std::pair<std::optional<Packet>, kit::Err> PacketReader::Next() {
  if (failed_) return {std::nullopt, failed_};
  if (Buffered() < 4) return {};
  const std::int32_t length = int32At(buf_.data() + pos_);
  if (length < std::int32_t(fixedBytes) || std::size_t(length) > maxBody_ + fixedBytes) {
    failed_ = failure(ErrProtocol, "rcon: a packet length of " + std::to_string(length) + " bytes, outside " +
                                       std::to_string(fixedBytes) + " to " + std::to_string(maxBody_ + fixedBytes));
    return {std::nullopt, failed_};
  }
  if (Buffered() < 4 + std::size_t(length)) {
    // Keep what is held small: the part of a packet moves to the front once the rest was taken.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return {};
  }
  const char* p = buf_.data() + pos_ + 4;
  const std::size_t bodyBytes = std::size_t(length) - fixedBytes;
  if (p[8 + bodyBytes] != '\0' || p[9 + bodyBytes] != '\0') {
    failed_ = failure(ErrProtocol, "rcon: a packet not ended by two NUL bytes");
    return {std::nullopt, failed_};
  }
  Packet packet{int32At(p), int32At(p + 4), std::string(p + 8, bodyBytes)};
  pos_ += 4 + std::size_t(length);
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return {std::move(packet), nullptr};
}

Client::Client(std::string host, std::uint16_t port, std::string password)
    : host_(std::move(host)), port_(port), password_(std::move(password)) {}

kit::Err Client::fail(kit::Err err) {
  Close();
  return err;
}

std::int32_t Client::nextID() {
  lastID_ = lastID_ == INT32_MAX ? 1 : lastID_ + 1;
  return lastID_;
}

kit::Err Client::send(const Packet& p, kit::await::Deadline deadline) {
  const std::string bytes = Encode(p);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::send(conn_.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(std::size_t(n));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (kit::Err err = kit::await::Ready(conn_.Get(), kit::await::Writable, deadline)) {
        return fail(waitFailure(err, "room to send"));
      }
    } else {
      return fail(failure(ErrClosed, "rcon: send: " + kit::ErrnoText(errno)));
    }
  }
  return nullptr;
}

std::pair<Packet, kit::Err> Client::receive(kit::await::Deadline deadline) {
  char buf[16384];
  for (;;) {
    auto [packet, err] = reader_.Next();
    if (err) return {Packet(), fail(err)};
    if (packet) return {std::move(*packet), nullptr};
    ssize_t n = ::recv(conn_.Get(), buf, sizeof buf, 0);
    if (n > 0) {
      reader_.Append(std::string_view(buf, std::size_t(n)));
    } else if (n == 0) {
      if (reader_.Buffered() > 0) {
        return {Packet(), fail(failure(ErrProtocol, "rcon: the game closed the connection in the middle of a packet"))};
      }
      return {Packet(), fail(failure(ErrClosed, "rcon: the game closed the connection"))};
    } else if (errno == EAGAIN || errno == EINTR) {
      const char* what = reader_.Buffered() > 0 ? "the rest of the game's packet" : "the game's answer";
      if (kit::Err waitErr = kit::await::Ready(conn_.Get(), kit::await::Readable, deadline)) {
        return {Packet(), fail(waitFailure(waitErr, what))};
      }
    } else {
      return {Packet(), fail(failure(ErrClosed, "rcon: receive: " + kit::ErrnoText(errno)))};
    }
  }
}

kit::Err Client::Open(kit::await::Deadline deadline) {
  if (Connected()) return nullptr;
  if (password_.size() > MaxCommandBytes) {
    return failure(ErrCommand, "rcon: the password is longer than the " + std::to_string(MaxCommandBytes) +
                                   " bytes the game takes");
  }
  const std::string where = hostPort(host_, port_);
  sockaddr_storage addr;
  socklen_t addrLen = 0;
  if (!socketAddress(host_, port_, addr, addrLen)) {
    return failure(ErrUnreachable, "rcon: \"" + host_ + "\" is not an IP address");
  }
  conn_.Reset(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (conn_.Get() < 0) return failure(ErrUnreachable, "rcon: socket: " + kit::ErrnoText(errno));
  if (::connect(conn_.Get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    if (errno != EINPROGRESS) return fail(failure(ErrUnreachable, "connect to " + where + ": " + kit::ErrnoText(errno)));
    if (kit::Err err = kit::await::Ready(conn_.Get(), kit::await::Writable, deadline)) {
      if (err == kit::await::ErrTimeout) return fail(failure(ErrUnreachable, "connect to " + where + ": no answer in time"));
      return fail(waitFailure(err, "the connection"));
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(conn_.Get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError) return fail(failure(ErrUnreachable, "connect to " + where + ": " + kit::ErrnoText(soError)));
  }
  // Each packet is one small write that waits for its answer: sent at once, not held back.
  int on = 1;
  ::setsockopt(conn_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  reader_ = PacketReader();

  const std::int32_t id = nextID();
  if (kit::Err err = send({id, TypeLogin, password_}, deadline)) return err;
  for (;;) {
    auto [p, err] = receive(deadline);
    if (err) return err;
    if (p.Type == TypeLoginReply && p.ID == id) return nullptr;
    if (p.Type == TypeLoginReply && p.ID == refusedID) return fail(failure(ErrLoginRefused, ErrLoginRefused->Text()));
    // Some servers send an empty reply before the login's answer.
    if (p.Type == TypeReply && p.ID == id) continue;
    return fail(failure(ErrProtocol, "rcon: an answer to the login of type " + std::to_string(p.Type) + " and id " +
                                         std::to_string(p.ID)));
  }
}

bool Client::closedByGame() {
  char c;
  ssize_t n = ::recv(conn_.Get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing waiting is the one healthy answer: an end, an error or bytes no request asked for
  // all mean this connection is done.
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

std::pair<std::string, kit::Err> Client::Run(std::string_view command, kit::await::Deadline deadline) {
  if (command.empty()) return {{}, failure(ErrCommand, "rcon: an empty command")};
  if (command.size() > MaxCommandBytes) {
    return {{}, failure(ErrCommand, "rcon: a command of " + std::to_string(command.size()) + " bytes, longer than the " +
                                        std::to_string(MaxCommandBytes) + " the game takes")};
  }
  if (command.find('\0') != std::string_view::npos) return {{}, failure(ErrCommand, "rcon: a command holding a NUL byte")};
  if (Connected() && closedByGame()) Close();
  if (kit::Err err = Open(deadline)) return {{}, err};

  const std::int32_t id = nextID();
  if (kit::Err err = send({id, TypeCommand, std::string(command)}, deadline)) return {{}, err};
  std::string reply;
  std::int32_t marker = 0;
  for (;;) {
    auto [p, err] = receive(deadline);
    if (err && marker != 0 && KindOf(err) == ErrClosed) {
      // The game ended right after its reply, as it does for "stop": the reply is whole, for the
      // game sends all of it before it reads the next request.
      return {std::move(reply), nullptr};
    }
    if (err) return {{}, err};
    if (p.ID == id && p.Type == TypeReply) {
      if (reply.size() + p.Body.size() > MaxReplyBytes) {
        return {{}, fail(failure(ErrProtocol, "rcon: a reply longer than " + std::to_string(MaxReplyBytes >> 20) + " MiB"))};
      }
      reply += p.Body;
      if (marker == 0) {
        // Only now, with the command read by the game, may the next packet follow it.
        marker = nextID();
        if (kit::Err sendErr = send({marker, TypeReply, {}}, deadline)) {
          if (KindOf(sendErr) == ErrClosed) return {std::move(reply), nullptr};  // as above
          return {{}, sendErr};
        }
      }
    } else if (marker != 0 && p.ID == marker) {
      return {std::move(reply), nullptr};
    } else {
      return {{}, fail(failure(ErrProtocol, "rcon: a packet of type " + std::to_string(p.Type) + " and id " +
                                                std::to_string(p.ID) + " that answers no request"))};
    }
  }
}

}  // namespace hearthpanel::rcon
