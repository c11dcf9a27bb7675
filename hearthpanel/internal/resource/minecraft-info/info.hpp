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
#include "internal/await/await.hpp"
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
// After a ping that got no answer in time, readings leave the game out without pinging it, so
// that a port that accepts and never answers does not hold every reading for PingTimeout; the
// game is pinged again this long after, or at once when the unit's main process changes.
inline constexpr std::chrono::seconds PingRetryAfter{30};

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
  // so at most one systemctl show runs at a time however many pages and scrapes ask. The reading
  // runs on a thread of its own, so a caller that stops waiting leaves it to finish for the next.
  Info Read();

  struct Reading {
    Info Figures;
    bool Fresh = false;  // false: the reading under way did not finish before the deadline
  };
  // Read, waiting only until deadline: past it, the last reading that finished (nothing when
  // none has), not fresh.
  Reading ReadBy(kit::await::Deadline deadline);

  // 200 with the Info as JSON; what cannot be read is left out, so there is no failure reply.
  void Get(kit::http::ResponseWriter& w, kit::http::Request& r);

 private:
  struct flight;
  Info readNow();
  std::unique_ptr<flight> flight_;
};

}  // namespace hearthpanel::resource::minecraft_info
