#include "hearthpanel/internal/resource/minecraft-log/stream.hpp"

#include <charconv>
#include <optional>

#include "hearthpanel/internal/resource/minecraft-log/file.hpp"

namespace hearthpanel::resource::minecraft_log {

namespace {

// What a client refused for want of room is asked to wait: streams are long, and the panel's
// own page polls meanwhile, asking again after as long.
constexpr std::string_view retryAfter = "30";

std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void Streams::Stop() {
  std::unique_ptr<Hub> hub;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    hub = std::move(hub_);
  }
  // Ends its streams and waits for its thread.
  hub.reset();
}

void Streams::Serve(kit::http::ResponseWriter& w, kit::http::Request& r, const std::string& path) {
  // Counted before anything is opened, so a flood of streams costs no descriptors past the bound.
  // Given back unless the hub takes the stream; the hub may be waiting to see whether to end.
  struct admission {
    Streams& streams;
    bool kept = false;
    ~admission() {
      if (kept) return;
      streams.open_.fetch_sub(1);
      std::lock_guard lock(streams.mu_);
      if (streams.hub_) streams.hub_->Wake();
    }
  } held{*this};
  if (open_.fetch_add(1) >= max_) {
    w.Headers().Set("Retry-After", std::string(retryAfter));
    return ReplyText(w, 503, "too many log streams");
  }
  auto [file, err] = OpenLog(path);
  if (err) return ReplyText(w, 500, err->Text());
  {
    std::unique_ptr<Hub> ended;  // let go of after the lock, since its end takes it
    std::lock_guard lock(mu_);
    if (stopped_) return ReplyText(w, 503, "the panel is stopping");
    if (!hub_ || hub_->Ended()) {
      ended = std::move(hub_);
      auto [hub, watchErr] = Hub::Start(path, mu_, open_, idle_);
      if (watchErr) return ReplyText(w, 503, "cannot watch the log: " + watchErr->Text());
      hub_ = std::move(hub);
    }
  }

  w.Headers().Set("Content-Type", "text/event-stream");
  // A proxy in front (nginx) would otherwise hold the events back to fill its buffer.
  w.Headers().Set("X-Accel-Buffering", "no");
  Arrival a{w.HandOver(), std::move(file), std::nullopt};
  // A HEAD request ends with the header; a connection that could not be handed over, there.
  if (!a.Conn) return;
  if (r.Headers.Has("Last-Event-ID")) a.From = decimal(r.Headers.Get("Last-Event-ID"));
  {
    std::lock_guard lock(mu_);
    if (hub_ && hub_->Add(a)) {
      held.kept = true;
      return;
    }
  }
  // The panel began to stop meanwhile: this stream ends as the others did.
  EndStream(std::move(a.Conn));
}

}  // namespace hearthpanel::resource::minecraft_log
