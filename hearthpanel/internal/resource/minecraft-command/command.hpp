#pragma once
// POST /minecraft-command: {"command":"say hello"} is sent to the game's console and answered
// with 200 {"output":"..."}, the game's whole reply. Refusals are plain text with a reason an
// operator can act on. Every command that is decoded goes to the activity record, whatever came
// of it, before the reply.

#include <memory>
#include <optional>
#include <string>

#include "hearthpanel/internal/activity/activity.hpp"
#include "hearthpanel/internal/resource/minecraft-command/console.hpp"
#include "internal/http/handler.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/encode.hpp"

namespace kit::log {
class Logger;
}

namespace hearthpanel::resource::minecraft_command {

// The body POST accepts.
struct Request {
  std::optional<std::string> Command;  // none: the key missing or null
};
kit::json::Fields JSONFields(Request& r);

// The body of a success.
struct Response {
  std::string Output;
};
inline void WriteJSON(kit::json::Writer& w, const Response& r) { w.BeginObject().Key("output").String(r.Output).EndObject(); }

// Why a command is refused before it is sent: none given, empty, holding a control character
// or a line break, or longer than RCON carries; none for one that may go.
std::optional<std::string> Refusal(const std::optional<std::string>& command);

struct Resource {
  Resource(std::shared_ptr<kit::log::Logger> logger, std::shared_ptr<Console> console,
           std::shared_ptr<activity::Log> activity)
      : Logger(std::move(logger)), Console(std::move(console)), Activity(std::move(activity)) {}

  std::shared_ptr<kit::log::Logger> Logger;  // the service's; the handler replies, it does not log
  std::shared_ptr<minecraft_command::Console> Console;
  std::shared_ptr<activity::Log> Activity;

  // 200 {"output":...}; 400 for a body that does not decode (415 for one that is not JSON) or
  // a refused command; the console's refusals (503, with Retry-After when too many wait; 502;
  // 504).
  void Post(kit::http::ResponseWriter& w, kit::http::Request& r);
};

}  // namespace hearthpanel::resource::minecraft_command
