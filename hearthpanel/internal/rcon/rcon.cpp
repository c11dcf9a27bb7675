#include "hearthpanel/internal/rcon/rcon.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/tcp/tcp.hpp"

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
  kit::Err err = kit::tcp::SendAll(conn_.Get(), Encode(p), deadline);
  if (err == kit::await::ErrTimeout || err == kit::await::ErrCancelled) return fail(waitFailure(err, "room to send"));
  if (err) return fail(failure(ErrClosed, "rcon: " + err->Text()));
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
  auto [conn, dialErr] = kit::tcp::Dial(host_, port_, deadline);
  if (dialErr == kit::await::ErrTimeout) {
    return failure(ErrUnreachable, "connect to " + kit::tcp::HostPort(host_, port_) + ": no answer in time");
  }
  if (dialErr == kit::await::ErrCancelled) return waitFailure(dialErr, "the connection");
  if (dialErr) return failure(ErrUnreachable, dialErr->Text());
  conn_ = std::move(conn);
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
  bool kept = Connected() && !closedByGame();
  if (!kept) Close();
  for (;;) {
    if (kit::Err err = Open(deadline)) return {{}, err};
    bool answered = false;
    auto [reply, err] = exchange(command, deadline, answered);
    // A kept connection the game closed before a byte of the answer came: it went while idle,
    // just before the command (the close had not arrived when it was looked for), as a restart
    // closes it. The game answers a command before it reads the next or closes the connection,
    // so the command is sent once more, on a new connection.
    if (err && kept && !answered && KindOf(err) == ErrClosed) {
      kept = false;
      continue;
    }
    return {std::move(reply), std::move(err)};
  }
}

std::pair<std::string, kit::Err> Client::exchange(std::string_view command, kit::await::Deadline deadline, bool& answered) {
  const std::int32_t id = nextID();
  if (kit::Err err = send({id, TypeCommand, std::string(command)}, deadline)) return {{}, err};
  std::string reply;
  std::int32_t marker = 0;
  for (;;) {
    auto [p, err] = receive(deadline);
    if (err && answered && KindOf(err) == ErrClosed) {
      // The game ended right after its reply, as it does for "stop": the reply is whole, for the
      // game sends all of it before it reads the next request.
      return {std::move(reply), nullptr};
    }
    if (err) return {{}, err};
    if (p.ID == id && p.Type == TypeReply) {
      answered = true;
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
      answered = true;  // something came: the game did not simply go
      return {{}, fail(failure(ErrProtocol, "rcon: a packet of type " + std::to_string(p.Type) + " and id " +
                                                std::to_string(p.ID) + " that answers no request"))};
    }
  }
}

}  // namespace hearthpanel::rcon
