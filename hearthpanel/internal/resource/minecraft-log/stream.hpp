#pragma once
// The log as server-sent events: the lines added to the file, pushed as the game writes them.
//
// Each event carries whole lines, one "data:" line per log line, and its id is the byte offset
// just after its last line; a line still without its line feed waits until it is whole. A client
// that sends Last-Event-ID goes on from that offset, so a reconnect misses nothing and gets
// nothing twice; without it the stream starts at the end of the file's last whole line. When the
// file is replaced or truncated the stream sends the event "rotated" (id 0) and goes on from the
// start of the new file. A comment line after 15 s of quiet keeps proxies from closing it.
//
// A stream waits for inotify on the file and its folder, and for the stop signal, through
// kit::await::Ready on an epoll set of its own, never in a blocking read or a sleep.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "internal/fd/fd.hpp"
#include "internal/http/handler.hpp"

namespace hearthpanel::resource::minecraft_log {

inline constexpr std::chrono::seconds HeartbeatEvery{15};
// Streams that may run at once; one more is answered 503.
inline constexpr std::size_t MaxStreams = 64;

// The streams of one log file: how many run, and the signal that ends them.
class Streams {
 public:
  explicit Streams(std::size_t max = MaxStreams);

  // Serves one stream of the file at path until the client goes, Stop is called or the request
  // is cancelled. 503 "too many log streams" past the bound, "the panel is stopping" once
  // stopped, "cannot watch the log: ..." when inotify is not to be had; 500 with the file-error
  // text when the file cannot be opened.
  void Serve(kit::http::ResponseWriter& w, kit::http::Request& r, const std::string& path);

  // Ends every stream within moments, and refuses new ones. Safe from any thread.
  void Stop();

 private:
  const std::size_t max_;
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> stopped_{false};
  kit::fd::Unique stop_;  // an eventfd, readable once stopped
};

}  // namespace hearthpanel::resource::minecraft_log
