#include "hearthpanel/internal/resource/minecraft-log/stream.hpp"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "hearthpanel/internal/resource/minecraft-log/file.hpp"
#include "internal/await/await.hpp"

namespace hearthpanel::resource::minecraft_log {

namespace {

using Clock = kit::await::Clock;

// Log bytes are read, and events sent, in pieces of at most this size, so a stream holds about
// twice this much however long the lines it sends.
constexpr std::size_t blockSize = 64 * 1024;

constexpr std::string_view replacementChar = "\xef\xbf\xbd";
constexpr std::string_view rotatedEvent = "event: rotated\nid: 0\ndata:\n\n";
constexpr std::string_view heartbeat = ":\n";

constexpr std::uint32_t fileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t folderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

// One event: its id, one "data:" line per log line, and the blank line that ends it. Log text is
// outside input, and in an event stream a carriage return ends a line as a line feed does, so
// the text after it would be read as a field of its own. A carriage return right before a line
// feed is that line's ending and is dropped; any other carriage return, and every NUL, is sent as
// U+FFFD, so no log text can end a data line or start a field.
class eventText {
 public:
  explicit eventText(std::uint64_t id) : out_("id: " + std::to_string(id) + "\n") {}

  void Add(std::string_view bytes) {
    for (char c : bytes) {
      if (heldReturn_ && c != '\n') append(replacementChar);
      heldReturn_ = false;
      if (c == '\n') {
        if (!inLine_) out_ += "data:";
        out_ += '\n';
        inLine_ = false;
      } else if (c == '\r') {
        heldReturn_ = true;
      } else if (c == '\0') {
        append(replacementChar);
      } else {
        append(std::string_view(&c, 1));
      }
    }
  }

  // Ends the event; a last line without its line feed counts as whole.
  std::string& End() {
    if (heldReturn_) append(replacementChar);
    if (inLine_) out_ += '\n';
    out_ += '\n';
    return out_;
  }

  // What is built so far, for sending a long event in parts.
  std::string& Text() { return out_; }

 private:
  void append(std::string_view s) {
    if (!inLine_) out_ += "data: ";
    inLine_ = true;
    out_.append(s);
  }

  std::string out_;
  bool inLine_ = false;
  bool heldReturn_ = false;
};

std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One stream: the file it follows, how far it has sent it, and what it waits on.
class follower {
 public:
  follower(kit::http::ResponseWriter& w, const std::string& path, LogFile file, const std::atomic<bool>& stopped)
      : w_(w), path_(path), file_(std::move(file)), stopped_(stopped) {}

  // The inotify watches on the file and its folder and the set they are waited on with;
  // the error text when they cannot be had.
  kit::Err Watch(int stop) {
    inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify_.Get() < 0) return kit::NewErr("inotify: " + kit::ErrnoText(errno));
    std::string folder = std::filesystem::path(path_).parent_path().string();
    if (::inotify_add_watch(inotify_.Get(), folder.empty() ? "." : folder.c_str(), folderEvents) < 0) {
      return kit::NewErr("inotify " + folder + ": " + kit::ErrnoText(errno));
    }
    if (kit::Err err = watchFile()) return err;
    for (int fd : {inotify_.Get(), stop})
      if (kit::Err err = waits_.Add(fd)) return err;
    return nullptr;
  }

  // Where the stream starts: at Last-Event-ID when it names the end of a line of this file, at
  // the start of the file (after "rotated") when it cannot, else after the last whole line.
  kit::Err Start(const kit::http::Request& r) {
    const auto size = std::uint64_t(file_.status.st_size);
    std::optional<std::uint64_t> last;
    if (r.Headers.Has("Last-Event-ID")) last = decimal(r.Headers.Get("Last-Event-ID"));
    if (!last) {
      offset_ = lastLineEnd(size);
      return nullptr;
    }
    if (*last <= size && endsLine(*last)) {
      offset_ = *last;
      return nullptr;
    }
    return restart();
  }

  // Sends what the file gains until the client goes or the stream is stopped.
  void Run() {
    for (;;) {
      if (catchUp()) return;
      kit::Err err = waits_.Wait(lastSent_ + HeartbeatEvery);
      if (err == kit::await::ErrTimeout) {
        if (send(heartbeat)) return;
        continue;
      }
      if (err || stopped_.load()) return;
      drainWatches();
    }
  }

 private:
  kit::Err watchFile() {
    if (fileWatch_ >= 0) ::inotify_rm_watch(inotify_.Get(), fileWatch_);
    fileWatch_ = ::inotify_add_watch(inotify_.Get(), path_.c_str(), fileEvents);
    if (fileWatch_ < 0) return kit::NewErr("inotify " + path_ + ": " + kit::ErrnoText(errno));
    return nullptr;
  }

  // What the watches say is only that something changed; catchUp looks at what.
  void drainWatches() {
    alignas(inotify_event) char buf[4096];
    while (::read(inotify_.Get(), buf, sizeof buf) > 0) {
    }
  }

  // The bytes of [from, from + n), fewer at the end of the file; empty on a read error.
  std::string readAt(std::uint64_t from, std::size_t n) {
    std::string buf(n, '\0');
    ssize_t got = ::pread(file_.fd.Get(), buf.data(), n, off_t(from));
    buf.resize(got > 0 ? std::size_t(got) : 0);
    return buf;
  }

  // Whether offset is where a line of the file begins.
  bool endsLine(std::uint64_t offset) { return offset == 0 || readAt(offset - 1, 1) == "\n"; }

  // The offset after the last line feed within the file's last block; the end when the last line
  // is longer than a block.
  std::uint64_t lastLineEnd(std::uint64_t size) {
    const std::uint64_t from = size > blockSize ? size - blockSize : 0;
    std::string tail = readAt(from, std::size_t(size - from));
    auto lf = tail.rfind('\n');
    if (lf != std::string::npos) return from + lf + 1;
    return from == 0 ? 0 : size;
  }

  // Looks at the file, and sends what is new: the end of a file that was replaced, then the new
  // one from its start; a file that shrank or changed before the offset from its start again.
  kit::Err catchUp() {
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 &&
        (named.st_ino != file_.status.st_ino || named.st_dev != file_.status.st_dev)) {
      auto [next, err] = OpenLog(path_);
      // One that cannot be opened yet is looked at again on the next change.
      if (!err) {
        // The game may have written its last lines to the old file just before it moved on.
        struct stat old {};
        if (::fstat(file_.fd.Get(), &old) == 0) {
          if (kit::Err sendErr = sendLines(std::uint64_t(old.st_size), true)) return sendErr;
        }
        file_ = std::move(next);
        if (kit::Err watchErr = watchFile()) return watchErr;
        if (kit::Err sendErr = restart()) return sendErr;
      }
    }
    struct stat now {};
    if (::fstat(file_.fd.Get(), &now) != 0) return FileError("read", path_, errno);
    const auto size = std::uint64_t(now.st_size);
    if (size < offset_ || !endsLine(offset_)) {
      if (kit::Err err = restart()) return err;
    }
    return sendLines(size, false);
  }

  kit::Err restart() {
    offset_ = scanned_ = 0;
    return send(rotatedEvent);
  }

  // Sends the whole lines of [offset, limit) as events; with lastLineEnds also the bytes after
  // the last line feed, as a line (the end of a replaced file, which will never get one).
  kit::Err sendLines(std::uint64_t limit, bool lastLineEnds) {
    while (offset_ < limit) {
      std::string block = readAt(offset_, std::size_t(std::min<std::uint64_t>(blockSize, limit - offset_)));
      auto end = eventEnd(block, limit, lastLineEnds);
      if (!end) return nullptr;
      if (kit::Err err = sendEvent(block, *end)) return err;
    }
    return nullptr;
  }

  // Where the next event ends: after the last line feed in the block from the offset, or, for a
  // line longer than a block, after its line feed; none while the last line is still open.
  // scanned keeps how far the open line was searched, so a long one growing is not read again.
  std::optional<std::uint64_t> eventEnd(std::string_view block, std::uint64_t limit, bool lastLineEnds) {
    auto lf = block.rfind('\n');
    if (lf != std::string::npos) return offset_ + lf + 1;
    for (std::uint64_t at = std::max(scanned_, offset_ + block.size()); at < limit;) {
      std::string more = readAt(at, std::size_t(std::min<std::uint64_t>(blockSize, limit - at)));
      if (more.empty()) break;
      auto found = more.find('\n');
      if (found != std::string::npos) return at + found + 1;
      at += more.size();
      scanned_ = at;
    }
    if (lastLineEnds) return limit;
    return std::nullopt;
  }

  // Sends [offset, end) as one event, in parts of about a block; first is the block from the
  // offset, read already.
  kit::Err sendEvent(std::string_view first, std::uint64_t end) {
    eventText event(end);
    std::string_view piece = first.substr(0, std::size_t(std::min<std::uint64_t>(first.size(), end - offset_)));
    std::string more;
    for (std::uint64_t at = offset_; at < end;) {
      if (piece.empty()) piece = more = readAt(at, std::size_t(std::min<std::uint64_t>(blockSize, end - at)));
      // The file shrank meanwhile; the client goes on from the last whole event it got.
      if (piece.empty()) return kit::NewErr("read " + path_ + ": the file shrank while it was read");
      event.Add(piece);
      at += piece.size();
      piece = {};
      if (event.Text().size() >= blockSize && at < end) {
        if (kit::Err err = w_.Write(event.Text())) return err;
        event.Text().clear();
      }
    }
    offset_ = scanned_ = end;
    return send(event.End());
  }

  // Writes and flushes, so the client sees it now.
  kit::Err send(std::string_view text) {
    if (kit::Err err = w_.Write(text)) return err;
    lastSent_ = Clock::now();
    return w_.Flush();
  }

  kit::http::ResponseWriter& w_;
  const std::string& path_;
  LogFile file_;
  const std::atomic<bool>& stopped_;
  std::uint64_t offset_ = 0;   // the end of the last line sent
  std::uint64_t scanned_ = 0;  // no line feed in [offset_, scanned_)
  kit::fd::Unique inotify_;
  kit::await::Set waits_;  // the watches and the stop
  int fileWatch_ = -1;
  Clock::time_point lastSent_ = Clock::now();
};

}  // namespace

Streams::Streams(std::size_t max) : max_(max), stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Streams::Stop() {
  stopped_.store(true);
  const std::uint64_t one = 1;
  (void)!::write(stop_.Get(), &one, sizeof one);  // never read: it stays readable for every stream
}

void Streams::Serve(kit::http::ResponseWriter& w, kit::http::Request& r, const std::string& path) {
  if (stopped_.load()) return ReplyText(w, 503, "the panel is stopping");
  // Counted before anything is opened, so a flood of streams costs no descriptors past the bound.
  const std::size_t before = running_.fetch_add(1);
  struct slot {
    std::atomic<std::size_t>& running;
    ~slot() { running.fetch_sub(1); }
  } held{running_};
  if (before >= max_) return ReplyText(w, 503, "too many log streams");
  auto [file, err] = OpenLog(path);
  if (err) return ReplyText(w, 500, err->Text());
  follower stream(w, path, std::move(file), stopped_);
  if (kit::Err watchErr = stream.Watch(stop_.Get())) return ReplyText(w, 503, "cannot watch the log: " + watchErr->Text());

  w.Headers().Set("Content-Type", "text/event-stream");
  // A proxy in front (nginx) would otherwise hold the events back to fill its buffer.
  w.Headers().Set("X-Accel-Buffering", "no");
  w.BoundByProgress(IdleBound);
  w.WriteHeader(200);
  if (w.Flush() || stream.Start(r)) return;
  stream.Run();
}

}  // namespace hearthpanel::resource::minecraft_log
