#pragma once
// The game server's state: GET tells whether the systemd unit is active, POST starts or stops
// it. Both run the host's systemctl with fixed arguments; nothing is remembered between requests.
// Each start or stop asked for is recorded in the service's log, with who asked and the outcome.

#include <memory>
#include <string_view>

#include "internal/http/handler.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/encode.hpp"
#include "internal/metrics/metrics.hpp"

namespace kit::log {
class Logger;
}

namespace hearthpanel::resource::minecraft_status {

// The tool that drives the game server's systemd unit, and the unit, for every route that asks.
inline constexpr std::string_view Tool = "systemctl";
inline constexpr std::string_view Unit = "minecraft";

// The body POST accepts: true asks for the unit to run, false (or no key) for it to stop.
struct Request {
  bool Status = false;
};
inline kit::json::Fields JSONFields(Request& r) { return {{"status", &r.Status}}; }

// The body GET returns.
struct Response {
  bool Status = false;
};
inline void WriteJSON(kit::json::Writer& w, const Response& r) { w.BeginObject().Key("status").Bool(r.Status).EndObject(); }

// The count of the tool's runs by verb and outcome ("success" or "failure": it could not run,
// or it exited non-zero, as is-active does for a unit that is not active), added to the
// registry as <program>_systemctl_runs_total.
std::shared_ptr<kit::metrics::CounterFamily> NewRuns(kit::metrics::Registry& registry);

struct Resource {
  Resource(std::shared_ptr<kit::log::Logger> logger, std::shared_ptr<kit::metrics::CounterFamily> runs)
      : Logger(std::move(logger)), Runs(std::move(runs)) {}

  // The service's logger. Failures are answered, not logged; only starts and stops are recorded.
  std::shared_ptr<kit::log::Logger> Logger;
  std::shared_ptr<kit::metrics::CounterFamily> Runs;  // from NewRuns

  void Get(kit::http::ResponseWriter& w, kit::http::Request& r);
  // Logs "Game server action asked" before running systemctl and "Game server action ended"
  // after it, at info, with the action, the client's address, the user name while credentials
  // are set, and then the outcome ("done" or the reply's error text) and the seconds it took.
  void Post(kit::http::ResponseWriter& w, kit::http::Request& r);
};

}  // namespace hearthpanel::resource::minecraft_status
