#pragma once
// The game server's current log file, returned whole inside a JSON object on every request.

#include <memory>
#include <string>

#include "internal/http/handler.hpp"
#include "internal/json/encode.hpp"

namespace kit::log {
class Logger;  // only held here, never used
}

namespace hearthpanel::resource::minecraft_log {

// Where the game server writes its log.
inline constexpr const char* LogPath = "/srv/minecraft/logs/latest.log";

// The reply: the file's bytes unchanged, as one JSON string.
struct Response {
  std::string Log;
};
void WriteJSON(kit::json::Writer& w, const Response& r);

struct Resource {
  Resource(std::shared_ptr<kit::log::Logger> logger, std::string path)
      : Logger(std::move(logger)), Path(std::move(path)) {}

  std::shared_ptr<kit::log::Logger> Logger;  // the service's logger; the handler replies, it does not log
  std::string Path;                          // the file read on each request

  void Get(kit::http::ResponseWriter& w, kit::http::Request& r);
};

}  // namespace hearthpanel::resource::minecraft_log
