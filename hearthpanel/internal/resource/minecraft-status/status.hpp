#pragma once
// The game server's state: GET tells whether the systemd unit is active, POST starts or stops
// it. Both run the host's systemctl with fixed arguments; nothing is remembered between requests.
// Each start or stop asked for is told in the service's log, with who asked and the outcome, and
// kept in the activity record.

#include <memory>
#include <string_view>

#include "hearthpanel/internal/activity/activity.hpp"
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
  Resource(std::shared_ptr<kit::log::Logger> logger, std::shared_ptr<kit::metrics::CounterFamily> runs,
           std::shared_ptr<activity::Log> activity)
      : Logger(std::move(logger)), Runs(std::move(runs)), Activity(std::move(activity)) {}

  // The service's logger. Failures are answered, not logged; only starts and stops are told.
  std::shared_ptr<kit::log::Logger> Logger;
  std::shared_ptr<kit::metrics::CounterFamily> Runs;  // from NewRuns
  std::shared_ptr<activity::Log> Activity;           // where each start and stop is recorded

  void Get(kit::http::ResponseWriter& w, kit::http::Request& r);
  // Logs "Game server action asked" before running systemctl and "Game server action ended"
  // after it, at info, with the action, the client the credential check believes, the user name
  // while credentials are set, and then the outcome ("done" or the reply's error text) and the
  // seconds it took; the same goes to the activity record before the reply.
  void Post(kit::http::ResponseWriter& w, kit::http::Request& r);
};

}  // namespace hearthpanel::resource::minecraft_status
