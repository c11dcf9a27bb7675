#pragma once
// What the game server is doing: systemd's word on the unit (its state, since when, the memory
// and CPU time it has used, its main process) and the game's own (version and players, by the
// Server List Ping). A figure that cannot be read is left out, never made up.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hearthpanel/internal/resource/minecraft-info/ping.hpp"
#include "internal/http/handler.hpp"
#include "internal/json/json.hpp"

namespace kit::log {
class Logger;
}

namespace hearthpanel::resource::minecraft_info {

// The port the game listens on unless server.properties says otherwise.
inline constexpr std::uint16_t DefaultGamePort = 25565;
// How long the game may take to answer its ping.
inline constexpr std::chrono::seconds PingTimeout{1};

struct Info {
  std::optional<std::string> State = std::nullopt;              // systemd's word: active, activating, failed, ...
  std::optional<std::int64_t> Since = std::nullopt;             // when it took that state, in seconds since 1970
  std::optional<std::uint64_t> MemoryBytes = std::nullopt;      // what the unit's processes hold now
  std::optional<std::uint64_t> CPUNanoseconds = std::nullopt;   // CPU time they have used since the unit started
  std::optional<std::int64_t> MainPID = std::nullopt;
  std::optional<GameStatus> Game = std::nullopt;                // when the game answered its ping
  bool operator==(const Info&) const = default;
};

// {"state":"active","since":"2026-12-25T03:00:00Z","memoryBytes":..,"cpuNanoseconds":..,
// "mainPid":..,"game":{"version":..,"playersOnline":..,"playersMax":..}}, each member only when
// known.
void WriteJSON(kit::json::Writer& w, const Info& info);

// The unit's figures in what `systemctl show` prints, one "Key=Value" line each. Only whole lines
// count; "[not set]", a PID of 0 and an empty or unreadable value leave their figure out. The
// timestamp, printed in the host's local time with its zone's abbreviation, is read back in the
// same zone, which this process shares with its child.
Info ParseShow(std::string_view out);

// The game's port as server.properties at path gives it ("server-port=25565"); DefaultGamePort
// when the file cannot be read or holds no valid port.
std::uint16_t GamePort(const std::string& path);

struct Resource {
  // logPath: the game's log; its server.properties sits in the folder above the log's folder.
  Resource(std::shared_ptr<kit::log::Logger> logger, const std::string& logPath);
  ~Resource();

  std::shared_ptr<kit::log::Logger> Logger;  // the service's logger; the handler replies, it does not log
  std::string PropertiesPath;

  // Runs `systemctl show` (with the status route's limits on its child) and pings the game. Calls
  // at the same time share one reading: a call that comes while one runs waits for its result,
  // so at most one systemctl show runs at a time however many pages and scrapes ask. The error
  // when there is no reading to give: the service is out of what one takes (a resource error:
  // descriptors, processes), or the caller's wait was cut.
  std::pair<Info, kit::Err> Read();

  // 200 with the Info as JSON; what cannot be read is left out. 503 with the error's text when
  // Read gives none.
  void Get(kit::http::ResponseWriter& w, kit::http::Request& r);

 private:
  struct flight;
  std::unique_ptr<flight> flight_;
};

}  // namespace hearthpanel::resource::minecraft_info
