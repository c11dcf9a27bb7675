#include "hearthpanel/internal/resource/minecraft-info/ping.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fd/fd.hpp"
#include "internal/json/decode.hpp"

namespace hearthpanel::resource::minecraft_info {

namespace {

constexpr std::int32_t handshakeId = 0x00, statusRequestId = 0x00, statusReplyId = 0x00;
// The protocol version of a client that does not know the server's; status is answered anyway.
constexpr std::int32_t anyVersion = -1;
constexpr std::int32_t statusState = 1;
constexpr std::string_view host = "127.0.0.1";

kit::Err pingError(const std::string& what) { return kit::NewErr("ping: " + what); }

// One packet: its length, then its id and fields.
std::string packet(std::int32_t id, std::string_view fields) {
  std::string body;
  AppendVarInt(body, id);
  body.append(fields);
  std::string out;
  AppendVarInt(out, std::int32_t(body.size()));
  return out + body;
}

std::string handshakeAndRequest(std::uint16_t port) {
  std::string fields;
  AppendVarInt(fields, anyVersion);
  AppendVarInt(fields, std::int32_t(host.size()));
  fields.append(host);
  fields += char(port >> 8);
  fields += char(port & 0xff);
  AppendVarInt(fields, statusState);
  return packet(handshakeId, fields) + packet(statusRequestId, {});
}

kit::Err connectTo(int fd, std::uint16_t port, kit::await::Deadline deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return nullptr;
  if (errno != EINPROGRESS) return kit::NewErr("connect: " + kit::ErrnoText(errno));
  if (kit::Err err = kit::await::Ready(fd, kit::await::Writable, deadline)) return err;
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
  return soError ? kit::NewErr("connect: " + kit::ErrnoText(soError)) : nullptr;
}

kit::Err sendAll(int fd, std::string_view data, kit::await::Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(std::size_t(n));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (kit::Err err = kit::await::Ready(fd, kit::await::Writable, deadline)) return err;
    } else {
      return kit::NewErr("write: " + kit::ErrnoText(errno));
    }
  }
  return nullptr;
}

// The body of the first packet that arrives (its id and fields), read as it comes.
std::pair<std::string, kit::Err> readPacket(int fd, kit::await::Deadline deadline) {
  std::string in;
  std::optional<std::size_t> length;
  std::size_t lengthBytes = 0;
  char buf[16384];
  for (;;) {
    if (!length) {
      std::string_view rest = in;
      auto [value, err] = ReadVarInt(rest);
      if (err) return {{}, err};
      if (value) {
        if (*value < 0 || std::size_t(*value) > MaxStatusBytes) return {{}, pingError("status reply too large")};
        length = std::size_t(*value);
        lengthBytes = in.size() - rest.size();
      }
    }
    if (length && in.size() >= lengthBytes + *length) return {in.substr(lengthBytes, *length), nullptr};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, std::size_t(n));
    } else if (n == 0) {
      return {{}, pingError("connection closed before the status")};
    } else if (errno == EAGAIN || errno == EINTR) {
      if (kit::Err err = kit::await::Ready(fd, kit::await::Readable, deadline)) return {{}, err};
    } else {
      return {{}, kit::NewErr("read: " + kit::ErrnoText(errno))};
    }
  }
}

// The JSON text of a status reply packet: its id, then a string.
std::pair<std::string_view, kit::Err> statusText(std::string_view body) {
  auto [id, err] = ReadVarInt(body);
  if (err || !id || *id != statusReplyId) return {{}, pingError("not a status reply")};
  auto [length, lengthErr] = ReadVarInt(body);
  if (lengthErr || !length || *length < 0 || std::size_t(*length) > body.size()) {
    return {{}, pingError("status reply cut short")};
  }
  return {body.substr(0, std::size_t(*length)), nullptr};
}

}  // namespace

void AppendVarInt(std::string& out, std::int32_t value) {
  auto v = std::uint32_t(value);
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out += char(b);
  } while (v);
}

std::pair<std::optional<std::int32_t>, kit::Err> ReadVarInt(std::string_view& in) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < in.size() && i < 5; ++i) {
    auto b = static_cast<unsigned char>(in[i]);
    v |= std::uint32_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      in.remove_prefix(i + 1);
      return {std::int32_t(v), nullptr};
    }
    if (i == 4) return {std::nullopt, pingError("VarInt longer than five bytes")};
  }
  return {std::nullopt, nullptr};
}

std::pair<GameStatus, kit::Err> ParseStatus(std::string_view json) {
  std::string version;
  std::int64_t online = -1, max = -1;
  kit::json::Fields fields{
      {"version", kit::json::Fields{{"name", &version}}},
      {"players", kit::json::Fields{{"online", &online}, {"max", &max}}},
  };
  if (kit::Err err = kit::json::DecodeFields(json, fields)) return {GameStatus(), pingError("status: " + err->Text())};
  GameStatus game;
  if (!version.empty()) game.Version = version;
  if (online >= 0) game.PlayersOnline = online;
  if (max >= 0) game.PlayersMax = max;
  return {game, nullptr};
}

std::pair<GameStatus, kit::Err> Ping(std::uint16_t port, kit::await::Deadline deadline) {
  kit::fd::Unique fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return {GameStatus(), kit::SystemErr("socket", errno)};
  if (kit::Err err = connectTo(fd.Get(), port, deadline)) return {GameStatus(), err};
  if (kit::Err err = sendAll(fd.Get(), handshakeAndRequest(port), deadline)) return {GameStatus(), err};
  auto [body, err] = readPacket(fd.Get(), deadline);
  if (err) return {GameStatus(), err};
  auto [text, textErr] = statusText(body);
  if (textErr) return {GameStatus(), textErr};
  return ParseStatus(text);
}

}  // namespace hearthpanel::resource::minecraft_info
