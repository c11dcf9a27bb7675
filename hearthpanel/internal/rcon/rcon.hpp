#pragma once
// The game's remote console (RCON): commands sent to the game server over TCP, its replies read
// back. Used by the panel's console and by command-line programs such as the backup program.
//
// The wire format: every packet is a little-endian int32 length of what follows, then an int32
// request id, an int32 type, the body and two NUL bytes. The client logs in with a packet of
// type 3 holding the password, answered with type 2 and the same id (id -1: refused); then each
// command goes as type 2 and is answered with type 0 and the same id, in several packets of at
// most 4,096 body bytes when it is long. No packet says it is the last, so after the first
// packet of a reply the client sends a second, harmless request (a packet of a type the game
// does not serve, which it answers with a note): the game answers requests in order, so every
// packet of the reply comes before that answer. The game reads one packet per read and closes a
// connection that sends two at once or more than 1,460 bytes, so the client never has more than
// one packet in flight and refuses commands longer than 1,446 bytes.
//
// Every wait goes through kit::await::Ready: inside the HTTP engine it parks the request and
// holds no thread; anywhere else it is a plain poll().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/await/await.hpp"
#include "internal/errors/errors.hpp"
#include "internal/fd/fd.hpp"

namespace hearthpanel::rcon {

// The port the game's RCON listens on unless server.properties says otherwise.
inline constexpr std::uint16_t DefaultPort = 25575;
// The longest command (and password) the game takes: its 1,460-byte read less the packet's
// length, id, type and two NULs.
inline constexpr std::size_t MaxCommandBytes = 1446;
// The most body bytes the game puts in one reply packet.
inline constexpr std::size_t MaxReplyPacketBytes = 4096;
// The most reply bytes the client takes for one command; a longer reply is an error.
inline constexpr std::size_t MaxReplyBytes = 1 << 20;

// The kinds of error the client gives; an error's kind is its Cause (see KindOf).
extern const kit::Err& ErrUnreachable;   // nothing answers at the address, or it is no address
extern const kit::Err& ErrLoginRefused;  // the game refused the password
extern const kit::Err& ErrClosed;        // the game closed the connection before its reply was whole
extern const kit::Err& ErrProtocol;      // what the game sent is not RCON: garbage, a length out of
                                         // bounds, a packet for another request, a reply over MaxReplyBytes
extern const kit::Err& ErrCommand;       // a command (or password) the protocol cannot carry
// A wait that ran past the caller's deadline has kind kit::await::ErrTimeout; one given up because
// the request being served is going away, kit::await::ErrCancelled.

// An error of the client: its text says what happened (never the password), its Cause the kind.
class Error final : public kit::error, public kit::causer {
 public:
  Error(kit::Err kind, std::string text) : Kind(std::move(kind)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  kit::Err Cause() const override { return Kind; }
  kit::Err Kind;

 private:
  std::string text_;
};

// The kind of an error of the client: one of the kinds above, or the error itself when it has
// none; null for none.
kit::Err KindOf(const kit::Err& err);

// Packet types.
inline constexpr std::int32_t TypeReply = 0;      // from the game: (part of) a command's reply
inline constexpr std::int32_t TypeCommand = 2;    // to the game: a command
inline constexpr std::int32_t TypeLoginReply = 2; // from the game: the answer to a login
inline constexpr std::int32_t TypeLogin = 3;      // to the game: the password

struct Packet {
  std::int32_t ID = 0;
  std::int32_t Type = 0;
  std::string Body;
  bool operator==(const Packet&) const = default;
};

// The packet's bytes on the wire.
std::string Encode(const Packet& p);

// Reads packets out of the bytes a connection brings, as they come. A length below the
// smallest packet or above the bound, or a packet not ended by two NULs, is an error, after
// which the reader is done (the stream cannot be resynchronised).
class PacketReader {
 public:
  // maxBody: the most body bytes a packet may hold.
  explicit PacketReader(std::size_t maxBody = MaxReplyPacketBytes) : maxBody_(maxBody) {}
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // The next whole packet, taken out of what was appended; none while only part of one is in.
  std::pair<std::optional<Packet>, kit::Err> Next();
  // Bytes appended and not yet taken: part of a packet, when not zero.
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::size_t maxBody_;
  std::string buf_;
  std::size_t pos_ = 0;
  kit::Err failed_;
};

// A client of one game's RCON: one connection, logged in once and kept for the next command.
// Not for concurrent use: one command at a time.
class Client {
 public:
  // host: an IPv4 or IPv6 address (a name is not looked up). The password stays inside.
  Client(std::string host, std::uint16_t port, std::string password);

  // Connects and logs in, unless connected already. Errors: ErrUnreachable, ErrLoginRefused,
  // ErrCommand (a password over MaxCommandBytes), ErrClosed, ErrProtocol, a timeout.
  kit::Err Open(kit::await::Deadline deadline);
  // Runs the command and gives the game's whole reply, which may be empty. Opens the
  // connection first when none is open; a kept connection that the game has closed meanwhile
  // (a restart, say) is opened and logged in once again: when the close is seen before the
  // command is sent, or when it comes before any answer to it (the game answers a command
  // before it reads another or closes the connection). The command must be non-empty, within
  // MaxCommandBytes and hold no NUL (ErrCommand). Any error but ErrCommand closes the
  // connection, so the next call starts afresh.
  std::pair<std::string, kit::Err> Run(std::string_view command, kit::await::Deadline deadline);
  // Whether a logged-in connection is kept.
  bool Connected() const { return conn_.Get() >= 0; }
  void Close() { conn_.Close(); }

  const std::string& Host() const { return host_; }
  std::uint16_t Port() const { return port_; }

 private:
  // Sends the command on the open connection and reads its reply; answered tells whether any
  // of the game's answer came.
  std::pair<std::string, kit::Err> exchange(std::string_view command, kit::await::Deadline deadline, bool& answered);
  kit::Err fail(kit::Err err);
  kit::Err send(const Packet& p, kit::await::Deadline deadline);
  std::pair<Packet, kit::Err> receive(kit::await::Deadline deadline);
  bool closedByGame();
  std::int32_t nextID();

  std::string host_;
  std::uint16_t port_;
  std::string password_;
  kit::fd::Unique conn_;
  PacketReader reader_;
  std::int32_t lastID_ = 0;
};

}  // namespace hearthpanel::rcon
