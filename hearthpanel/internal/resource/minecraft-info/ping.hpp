#pragma once
// Asks the game server on this host what it is doing, the way a game client does before it
// joins: the Server List Ping. A handshake that names the status state, a status request, and
// one reply packet holding a JSON document; every packet is a VarInt length, a VarInt packet id
// and its fields. The client is a non-blocking socket that waits through kit::await::Ready, so
// under an engine that parks a request's waits it holds no thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/await/await.hpp"
#include "internal/errors/errors.hpp"

namespace hearthpanel::resource::minecraft_info {

// What the game says of itself; a figure it did not give stays empty.
struct GameStatus {
  std::optional<std::string> Version = std::nullopt;  // "1.20.4", or what a modified server calls itself
  std::optional<std::int64_t> PlayersOnline = std::nullopt;
  std::optional<std::int64_t> PlayersMax = std::nullopt;
  std::optional<std::vector<std::string>> Players = std::nullopt;  // the names of those online
  bool operator==(const GameStatus&) const = default;
};

// A status reply longer than this is refused: the game's own replies stay far below it.
inline constexpr std::size_t MaxStatusBytes = 2 << 20;

// Pings the game listening at host (an IP address) and port and reads its status, within the
// deadline. Errors: the connection's ("connect to 127.0.0.1:25565: connection refused"),
// kit::await::ErrTimeout, or a reply that is not a status ("ping: ...").
std::pair<GameStatus, kit::Err> Ping(const std::string& host, std::uint16_t port, kit::await::Deadline deadline);

// The packet framing, for the client and its tests. A VarInt is an int32 in groups of seven
// bits, least significant first, the high bit of a byte saying another follows; at most five.
void AppendVarInt(std::string& out, std::int32_t value);
// Reads a VarInt from the front of in and removes it; nullopt when in ends inside one (nothing
// removed then). A sixth byte makes it fail with an error.
std::pair<std::optional<std::int32_t>, kit::Err> ReadVarInt(std::string_view& in);

// The figures of a status document: version.name, players.online and players.max, and the
// names in players.sample when it names everyone online (the game lists a few at most, and
// none when it hides them).
std::pair<GameStatus, kit::Err> ParseStatus(std::string_view json);

}  // namespace hearthpanel::resource::minecraft_info
