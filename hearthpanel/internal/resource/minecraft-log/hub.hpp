#pragma once
// One reader for every stream of the log. The hub follows the file (one inotify, one read of
// each new block), makes the text of each event once and publishes it to its fan-outs
// (fanout.hpp), the threads that write it to the streams, each to its share of them. It places
// each new stream (where in which file it starts) and hands it to the fan-out with the fewest.
//
// The hub runs on a thread of its own, started with the first stream, and ends with the last
// one, its fan-outs and watches with it, so a panel that no one follows holds no thread and no
// watch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hearthpanel/internal/resource/minecraft-log/fanout.hpp"
#include "hearthpanel/internal/resource/minecraft-log/file.hpp"
#include "internal/errors/errors.hpp"
#include "internal/fd/fd.hpp"
#include "internal/http/handler.hpp"

namespace hearthpanel::resource::minecraft_log {

// A stream for the hub: its connection, the log as its handler opened it, and the offset its
// client asked to go on from (Last-Event-ID), when it gave a number.
struct Arrival {
  std::unique_ptr<kit::http::HandedOver> Conn;
  LogFile File;
  std::optional<std::uint64_t> From;
};

class Hub {
 public:
  // Watches the log at path and starts the hub's thread; the error text when either cannot be
  // had. The hub ends once open, the count of streams admitted and not yet ended (those still
  // with their handlers included), is zero with no arrival left. lock guards that decision, the
  // arrivals and the stop; the caller holds it for Add and Ended, and never for Stop. A client
  // that takes no byte for idle is cut.
  static std::pair<std::unique_ptr<Hub>, kit::Err> Start(std::string path, std::mutex& lock,
                                                         std::atomic<std::size_t>& open, std::chrono::nanoseconds idle);
  // Stops the hub and waits for its thread.
  ~Hub();

  // Under lock: hands the stream to the hub, which takes a.Conn; false, a left as it was, when
  // the hub has ended or stops.
  bool Add(Arrival& a);
  // Under lock: whether the hub has ended, and another must follow the log for new streams.
  bool Ended() const { return ended_; }
  // Has the hub look whether it should end: a stream ended, or a handler gave its admission
  // back.
  void Wake();
  // Ends every stream, as EndStream does, and the hub. Not under lock.
  void Stop();

  struct state;

 private:
  Hub(std::string path, std::mutex& lock, std::atomic<std::size_t>& open, std::chrono::nanoseconds idle);
  void run();

  std::mutex& lock_;
  std::vector<Arrival> arrivals_;  // under lock_
  bool stopping_ = false;          // under lock_
  bool ended_ = false;             // under lock_
  kit::fd::Unique wake_;           // an eventfd
  std::unique_ptr<state> state_;   // the hub thread's own
  std::thread thread_;
};

}  // namespace hearthpanel::resource::minecraft_log
