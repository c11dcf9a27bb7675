#pragma once
// The writing side of the log's hub: a thread that writes to its share of the streams. Each
// stream is a small record, its connection and how far it has got. A stream up to date is sent
// each piece the hub publishes, straight from the one text the hub made, without waiting; one
// that cannot take all of it keeps where it stopped and, once its client can take more, goes on
// from the pieces the fan-out still holds or else from the file, never from a copy of its own.
//
// What comes while the thread writes waits for its next round. A round comes at most every
// roundGap, and while the log outpaces the rounds, the fan-outs' rounds together take about one
// processor's time at most: under a flood of lines each stream gets one larger write a round
// instead of one per line, while a line now and then goes out at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "hearthpanel/internal/resource/minecraft-log/edition.hpp"
#include "internal/errors/errors.hpp"
#include "internal/fd/fd.hpp"
#include "internal/http/handler.hpp"

namespace hearthpanel::resource::minecraft_log {

inline constexpr std::chrono::seconds HeartbeatEvery{15};

// What the hub sends every stream up to date: a piece of an event of File, or, once the log has
// moved on from File (Rotated), the event "rotated".
struct Publication {
  EditionPtr File;
  Piece Part;
  bool Rotated = false;
  FramedText Text;
};
using PublicationPtr = std::shared_ptr<const Publication>;

// A stream as the hub hands it to a fan-out: its connection, and where in which file it starts.
struct Joining {
  std::unique_ptr<kit::http::HandedOver> Conn;
  EditionPtr File;
  std::uint64_t Offset = 0;
  // Its client named no line of the file: it is sent "rotated" first, then the file from its
  // start.
  bool Restart = false;
};

// What a hub's fan-outs share with it: the count of streams not yet ended and what to call
// whenever one that ends leaves it at zero, the progress bound (a client that takes no byte for
// Idle is cut), and how many fan-outs run.
struct FanOutTies {
  std::atomic<std::size_t>& Open;
  std::function<void()> LastGone;
  std::chrono::nanoseconds Idle;
  std::atomic<std::size_t> Running{0};
};

// Ends a stream between two events: a chunked reply gets its last chunk, if the socket takes it
// now, and the connection closes.
void EndStream(std::unique_ptr<kit::http::HandedOver> conn);

class FanOut {
 public:
  // Starts a fan-out with the log at published in file; the error when its thread or waiting
  // set cannot be had. The ties outlive it.
  static std::pair<std::unique_ptr<FanOut>, kit::Err> Start(EditionPtr file, std::uint64_t published, FanOutTies& ties);
  // Ends its streams, as Stop does, and waits for its thread.
  ~FanOut();

  // In the order they are given, after every piece published before: a piece for the streams
  // up to date, a stream to serve.
  void Publish(PublicationPtr p) { post(std::move(p)); }
  void Join(Joining j);
  // Ends every stream: between two events as EndStream does, else cut.
  void Stop();
  // The streams it serves now, those handed to it included.
  std::size_t Streams() const { return streams_.load(); }

  struct state;

 private:
  using message = std::variant<PublicationPtr, Joining>;
  FanOut();
  void post(message m);
  void wake();
  void run();

  std::mutex mu_;
  std::vector<message> inbox_;  // under mu_
  bool stopping_ = false;       // under mu_
  std::atomic<std::size_t> streams_{0};
  kit::fd::Unique wake_;  // an eventfd
  std::unique_ptr<state> state_;
  std::thread thread_;
};

}  // namespace hearthpanel::resource::minecraft_log
