#pragma once
// The game server's current log file, read again on every request. It is returned inside a JSON
// object; to a client that prefers text/plain, as the file's own bytes with byte ranges, so that
// a page can fetch the tail and then only what was added; and to one that prefers
// text/event-stream, as the lines added to it, pushed as they are written (stream.hpp). With a
// "search" in its query, the lines of the whole file that hold a text (search.hpp).

#include <memory>
#include <string>

#include "hearthpanel/internal/resource/minecraft-log/stream.hpp"
#include "internal/http/handler.hpp"

namespace kit::log {
class Logger;  // only held here, never used
}

namespace hearthpanel::resource::minecraft_log {

// Where the game server writes its log.
inline constexpr const char* LogPath = "/srv/minecraft/logs/latest.log";

struct Resource {
  Resource(std::shared_ptr<kit::log::Logger> logger, std::string path)
      : Logger(std::move(logger)), Path(std::move(path)) {}

  std::shared_ptr<kit::log::Logger> Logger;  // the service's logger; the handler replies, it does not log
  std::string Path;                          // the file read on each request

  // 200 with {"log":"<the file's bytes>"}; with an Accept that weighs text/plain above
  // application/json, the raw bytes as text/plain; with one that weighs text/event-stream above
  // both, the event stream; with ?search=TEXT, whatever the Accept, the search's matches. A
  // file that cannot be read gives 500 with the platform's file-error text ("open <path>: no
  // such file or directory").
  void Get(kit::http::ResponseWriter& w, kit::http::Request& r);

  // Ends the event streams and refuses new ones; for the service's graceful stop.
  void StopStreams() { streams_.Stop(); }
  // The event streams open now, for the metrics.
  std::size_t OpenStreams() const { return streams_.Open(); }

 private:
  Streams streams_;
};

}  // namespace hearthpanel::resource::minecraft_log
