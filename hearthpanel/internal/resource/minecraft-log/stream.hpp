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
// The handler admits a stream, sends the reply's header and hands the connection to the log's
// hub (hub.hpp), which follows the file once for all the streams; the connection then holds no
// handler, stack or thread of the server's.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "hearthpanel/internal/resource/minecraft-log/hub.hpp"
#include "internal/http/handler.hpp"

namespace hearthpanel::resource::minecraft_log {

// Streams that may run at once; one more is answered 503 with Retry-After.
inline constexpr std::size_t MaxStreams = 10000;

// The streams of one log file: how many run, the hub that serves them, and the stop.
class Streams {
 public:
  // idle bounds how long a client may take no byte (IdleBound).
  explicit Streams(std::size_t max = MaxStreams, std::chrono::nanoseconds idle = IdleBound) : max_(max), idle_(idle) {}
  // Ends every stream.
  ~Streams() { Stop(); }

  // Serves one stream of the file at path, until the client goes or Stop is called. 503 "too
  // many log streams" past the bound, "the panel is stopping" once stopped, "cannot watch the
  // log: ..." when inotify or the hub's thread is not to be had; 500 with the file-error text
  // when the file cannot be opened.
  void Serve(kit::http::ResponseWriter& w, kit::http::Request& r, const std::string& path);

  // Ends every stream within moments, and refuses new ones. Safe from any thread.
  void Stop();

  // The streams open now, those being started included.
  std::size_t Open() const { return open_.load(); }

 private:
  const std::size_t max_;
  const std::chrono::nanoseconds idle_;
  std::atomic<std::size_t> open_{0};
  std::mutex mu_;  // stopped_, hub_, and the hub's own decisions (see Hub::Start)
  bool stopped_ = false;
  std::unique_ptr<Hub> hub_;
};

}  // namespace hearthpanel::resource::minecraft_log
