#pragma once
// What the game server is doing: systemd's word on the unit (its state, since when, the memory
// and CPU time it has used, its main process) and the game's own (version and players, by the
// Server List Ping). A figure that cannot be read is left out, never made up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hearthpanel/internal/properties/properties.hpp"
#include "hearthpanel/internal/resource/minecraft-info/ping.hpp"
#include "internal/await/await.hpp"
#include "internal/http/handler.hpp"
#include "internal/json/json.hpp"

namespace kit::log {
class Logger;
}

namespace hearthpanel::resource::minecraft_info {

// How long the game may take to answer its ping, and its console to list the players.
inline constexpr std::chrono::seconds PingTimeout{1};
// After a ping that got no answer in time, readings leave the game out without pinging it, so
// that a port that accepts and never answers does not hold every reading for PingTimeout; the
// game is pinged again this long after, or at once when the unit's main process changes.
inline constexpr std::chrono::seconds PingRetryAfter{30};

// Whether the game's console can be used, and why not when it cannot.
struct ConsoleState {
  bool Enabled = false;
  std::string Reason;
  bool operator==(const ConsoleState&) const = default;
};

// What the console says for a reading, by the deadline: why it cannot be used (none when it
// can), and the players its "list" names (none when it does not say).
struct ConsoleReading {
  std::optional<std::string> Unavailable;
  std::optional<std::vector<std::string>> Players;
};
using ConsoleReader = std::function<ConsoleReading(kit::await::Deadline deadline)>;

struct Info {
  std::optional<std::string> State = std::nullopt;              // systemd's word: active, activating, failed, ...
  std::optional<std::int64_t> Since = std::nullopt;             // when it took that state, in seconds since 1970
  std::optional<std::uint64_t> MemoryBytes = std::nullopt;      // what the unit's processes hold now
  std::optional<std::uint64_t> CPUNanoseconds = std::nullopt;   // CPU time they have used since the unit started
  std::optional<std::int64_t> MainPID = std::nullopt;
  std::optional<GameStatus> Game = std::nullopt;                // when the game answered its ping
  std::optional<ConsoleState> Console = std::nullopt;           // when the panel has a console
  bool operator==(const Info&) const = default;
};

// {"state":"active","since":"2026-12-25T03:00:00Z","memoryBytes":..,"cpuNanoseconds":..,
// "mainPid":..,"game":{"version":..,"playersOnline":..,"playersMax":..,"players":[..]},
// "console":{"enabled":false,"reason":".."}}, each member only when known.
void WriteJSON(kit::json::Writer& w, const Info& info);

// The unit's figures in what `systemctl show` prints, one "Key=Value" line each. Only whole lines
// count; "[not set]", a PID of 0 and an empty or unreadable value leave their figure out. The
// timestamp, printed in the host's local time with its zone's abbreviation, is read back in the
// same zone, which this process shares with its child.
Info ParseShow(std::string_view out);

struct Resource {
  // settings: the game's server.properties, which says where the game listens; console, when
  // given, is asked too, and its players replace those of the ping.
  Resource(std::shared_ptr<kit::log::Logger> logger, std::shared_ptr<properties::File> settings,
           ConsoleReader console = {});
  ~Resource();

  std::shared_ptr<kit::log::Logger> Logger;  // the service's logger; the handler replies, it does not log
  std::shared_ptr<properties::File> Settings;
  ConsoleReader Console;

  // Runs `systemctl show` (with the status route's limits on its child), pings the game where
  // server.properties says it listens and asks the console. Calls at the same time share one
  // reading: a call that comes while one runs waits for its result, so at most one systemctl
  // show runs at a time however many pages and scrapes ask. The reading runs on a thread of its
  // own, so a caller that stops waiting leaves it to finish for the next. The error when there
  // is no reading to give: the service is out of what one takes (a resource error: descriptors,
  // processes).
  std::pair<Info, kit::Err> Read();

  struct Reading {
    Info Figures;
    bool Fresh = false;  // false: the reading under way did not finish before the deadline
    kit::Err Err;        // the service was out of what a reading takes; no figures then
  };
  // Read, waiting only until deadline: past it, the last reading that finished (nothing when
  // none has), not fresh.
  Reading ReadBy(kit::await::Deadline deadline);

  // 200 with the Info as JSON; what cannot be read is left out. 503 with the error's text when
  // Read gives none.
  void Get(kit::http::ResponseWriter& w, kit::http::Request& r);

 private:
  struct flight;
  std::pair<Info, kit::Err> readNow();
  std::unique_ptr<flight> flight_;
};

}  // namespace hearthpanel::resource::minecraft_info
