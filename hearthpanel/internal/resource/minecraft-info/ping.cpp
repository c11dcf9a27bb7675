#include "hearthpanel/internal/resource/minecraft-info/ping.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "internal/fd/fd.hpp"
#include "internal/json/decode.hpp"
#include "internal/tcp/tcp.hpp"

namespace hearthpanel::resource::minecraft_info {

namespace {

constexpr std::int32_t handshakeId = 0x00, statusRequestId = 0x00, statusReplyId = 0x00;
// The protocol version of a client that does not know the server's; status is answered anyway.
constexpr std::int32_t anyVersion = -1;
constexpr std::int32_t statusState = 1;
kit::Err pingError(const std::string& what) { return kit::NewErr("ping: " + what); }

// One packet: its length, then its id and fields.
std::string packet(std::int32_t id, std::string_view fields) {
  // The body is built first because the length in front counts the id as well as the fields. With
  // no fields and id 0 the body is the byte 00 and the packet is 01 00.
  std::string body;
  AppendVarInt(body, id);
  body.append(fields);
  std::string out;
  AppendVarInt(out, std::int32_t(body.size()));
  return out + body;
}

std::string handshakeAndRequest(const std::string& host, std::uint16_t port) {
  std::string fields;
  AppendVarInt(fields, anyVersion);
  AppendVarInt(fields, std::int32_t(host.size()));
  fields.append(host);
  fields += char(port >> 8);
  fields += char(port & 0xff);
  AppendVarInt(fields, statusState);
  return packet(handshakeId, fields) + packet(statusRequestId, {});
}

// The body of the first packet that arrives (its id and fields), read as it comes.
std::pair<std::string, kit::Err> readPacket(int fd, kit::await::Deadline deadline) {
  std::string in;
  std::optional<std::size_t> length;
  std::size_t lengthBytes = 0;
  char buf[16384];
  for (;;) {
    if (!length) {
      // Parses a copy of the view, so the buffer keeps the length bytes and the next round can
      // start over if the VarInt is still incomplete. For a body of 300 bytes the prefix is ac 02,
      // lengthBytes becomes 2 and the packet is whole at 302 bytes.
      std::string_view rest = in;
      auto [value, err] = ReadVarInt(rest);
      if (err) return {{}, err};
      if (value) {
        // The sign is checked before the cast, which would turn a negative length into a huge one.
        // Refusing here, before the body is collected, keeps a peer from making the buffer grow
        // without bound.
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
  // Each ReadVarInt moves body past what it read, so the string's length is compared with the
  // bytes that really follow it. The result is a view into the caller's packet.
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
  // Unsigned, so that the shift brings in zeros and the loop ends for negative values too: -1
  // takes five bytes. 300 gives ac (its low seven bits, 2c, with the high bit set), then 02.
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
    // Fails on the fifth byte's high bit without waiting for a sixth, so readPacket does not go on
    // receiving for a length that can no longer be valid.
    if (i == 4) return {std::nullopt, pingError("VarInt longer than five bytes")};
  }
  return {std::nullopt, nullptr};
}

std::pair<GameStatus, kit::Err> ParseStatus(std::string_view json) {
  std::string version;
  std::int64_t online = -1, max = -1;
  std::optional<std::deque<std::string>> sample;  // a deque: a name's place stays while more come
  kit::json::Fields fields{
      {"version", kit::json::Fields{{"name", &version}}},
      {"players", kit::json::Fields{{"online", &online},
                                    {"max", &max},
                                    {"sample", kit::json::Each{[&sample]() -> kit::json::Fields {
                                       if (!sample) sample.emplace();
                                       return {{"name", &sample->emplace_back()}};
                                     }}}}},
  };
  if (kit::Err err = kit::json::DecodeFields(json, fields)) return {GameStatus(), pingError("status: " + err->Text())};
  GameStatus game;
  if (!version.empty()) game.Version = version;
  if (online >= 0) game.PlayersOnline = online;
  if (max >= 0) game.PlayersMax = max;
  if (online == 0) {
    game.Players = std::vector<std::string>();
  } else if (online > 0 && sample && sample->size() == std::size_t(online)) {
    game.Players = std::vector<std::string>(sample->begin(), sample->end());
  }
  return {game, nullptr};
}

std::pair<GameStatus, kit::Err> Ping(const std::string& host, std::uint16_t port, kit::await::Deadline deadline) {
  auto [conn, err] = kit::tcp::Dial(host, port, deadline);
  if (err) return {GameStatus(), err};
  if (kit::Err sendErr = kit::tcp::SendAll(conn.Get(), handshakeAndRequest(host, port), deadline)) return {GameStatus(), sendErr};
  auto [body, readErr] = readPacket(conn.Get(), deadline);
  if (readErr) return {GameStatus(), readErr};
  auto [text, textErr] = statusText(body);
  if (textErr) return {GameStatus(), textErr};
  return ParseStatus(text);
}

}  // namespace hearthpanel::resource::minecraft_info
