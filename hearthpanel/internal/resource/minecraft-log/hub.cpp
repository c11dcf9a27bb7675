#include "hearthpanel/internal/resource/minecraft-log/hub.hpp"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace hearthpanel::resource::minecraft_log {

namespace {

constexpr std::uint32_t fileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t folderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

// Tags of the hub's descriptors in its waiting set.
constexpr std::uint64_t wakeTag = 0, watchTag = 1;

// A fan-out more is started once each has this many streams, up to one a processor and at
// most maxFanOuts: writing to a thousand streams takes some milliseconds of one thread's time,
// and a line should reach the last of them as soon as the first.
constexpr std::size_t streamsPerFanOut = 128;
constexpr std::size_t maxFanOuts = 4;

std::size_t fanOutsAllowed() {
  cpu_set_t set;
  std::size_t cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::size_t(CPU_COUNT(&set)) : 1;
  return std::clamp<std::size_t>(cpus, 1, maxFanOuts);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

}  // namespace

// What the hub's thread alone touches: the file as it follows it, and the fan-outs.
struct Hub::state {
  state(std::string path, std::atomic<std::size_t>& open, std::function<void()> wakeHub, std::chrono::nanoseconds idle)
      : path(std::move(path)), open(open), ties{open, std::move(wakeHub), idle} {}

  const std::string path;
  std::atomic<std::size_t>& open;
  FanOutTies ties;  // before the fan-outs, which it outlives
  kit::fd::Unique epoll, inotify;
  int fileWatch = -1;

  EditionPtr current;           // none until the first stream comes
  std::uint64_t published = 0;  // the end of the last line published
  std::uint64_t searched = 0;   // no line feed in [published, searched): a long line still open
  // The byte before published, to tell whether what was published is still there: a line feed,
  // unless the first stream started inside a last line longer than a block.
  char before = '\n';
  EditionReader reader;
  const std::size_t fanOutsMax = fanOutsAllowed();
  std::vector<std::unique_ptr<FanOut>> fanOuts;

  // The watches on the file and its folder, and the set the hub waits on.
  kit::Err watch(int wake) {
    inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.Get() < 0) return kit::NewErr("inotify: " + kit::ErrnoText(errno));
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (::inotify_add_watch(inotify.Get(), folder.empty() ? "." : folder.c_str(), folderEvents) < 0)
      return kit::NewErr("inotify " + folder + ": " + kit::ErrnoText(errno));
    if (!watchFile()) return kit::NewErr("inotify " + path + ": " + kit::ErrnoText(errno));
    epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll.Get() < 0) return kit::NewErr("epoll: " + kit::ErrnoText(errno));
    for (auto [fd, tag] : {std::pair{inotify.Get(), watchTag}, std::pair{wake, wakeTag}}) {
      epoll_event ev{EPOLLIN, {.u64 = tag}};
      if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) return kit::NewErr("epoll: " + kit::ErrnoText(errno));
    }
    return nullptr;
  }

  // Watches the file the path names now. Should that fail after a rotation, the folder's watch
  // still tells of the next file.
  bool watchFile() {
    int added = ::inotify_add_watch(inotify.Get(), path.c_str(), fileEvents);
    // The same file keeps its watch; another one's goes.
    if (fileWatch >= 0 && added != fileWatch) ::inotify_rm_watch(inotify.Get(), fileWatch);
    fileWatch = added;
    return added >= 0;
  }

  // What the watches say is only that something changed; look() sees what.
  void drainWatches() {
    alignas(inotify_event) char buf[4096];
    while (::read(inotify.Get(), buf, sizeof buf) > 0) {
    }
  }

  void publish(const PublicationPtr& p) {
    for (auto& f : fanOuts) f->Publish(p);
  }

  // Publishes the event [start, end) of the log, piece by piece, each made once. False when its
  // bytes are gone meanwhile: the file was cut, and the rest of an event begun will never come,
  // so the log starts again from the top.
  bool publishEvent(std::uint64_t start, std::uint64_t end) {
    for (Piece piece{start, end, start};; piece.At += BlockSize) {
      auto p = std::make_shared<Publication>();
      p->File = current;
      p->Part = piece;
      if (!reader.Make(*current, piece, p->Text, true)) {
        if (!piece.First()) moveOn(current->File, 0);
        return false;
      }
      publish(p);
      if (piece.Last()) return true;
    }
  }

  // Publishes the whole lines from published up to limit; with openEnd (the end of a file the
  // log has left) also the bytes after its last line feed, as a line.
  void publishLines(std::uint64_t limit, bool openEnd) {
    while (published < limit) {
      auto end = reader.EventEnd(*current, published, limit, openEnd, searched);
      if (!end || !publishEvent(published, *end)) return;
      published = searched = *end;
      before = '\n';
    }
  }

  // The log has moved on, to another file or to the start of this one cut shorter: the streams
  // still reading the old one go on to its end (oldEnd), then all of them start the new one
  // after the event "rotated".
  void moveOn(std::shared_ptr<const LogFile> file, std::uint64_t oldEnd) {
    auto next = std::make_shared<Edition>(std::move(file));
    current->End = oldEnd;
    current->Next = next;
    auto p = std::make_shared<Publication>();
    p->File = current;
    p->Rotated = true;
    p->Text = RotatedText();
    current = next;
    published = searched = 0;
    publish(p);
  }

  // Looks at the file, and publishes what is new: the end of a file that was replaced, then the
  // new one from its start; a file cut shorter, or changed before the last line published, from
  // its start again.
  void look() {
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && !sameFile(named, current->File->status)) {
      auto [next, err] = OpenLog(path);
      // One that cannot be opened yet is looked at again on the next change.
      if (!err) {
        // The game may have written its last lines to the old file just before it moved on.
        struct stat old {};
        if (::fstat(current->File->fd.Get(), &old) == 0) publishLines(std::uint64_t(old.st_size), true);
        moveOn(std::make_shared<const LogFile>(std::move(next)), published);
        watchFile();
      }
    }
    struct stat now {};
    if (::fstat(current->File->fd.Get(), &now) != 0) return;
    const auto size = std::uint64_t(now.st_size);
    if (size < published || (published > 0 && reader.ByteBefore(*current, published) != before)) moveOn(current->File, 0);
    publishLines(size, false);
  }

  // The fan-out with the fewest streams, or a new one when each has its share; null when none
  // can be had.
  FanOut* fanOutFor() {
    FanOut* fewest = nullptr;
    for (auto& f : fanOuts)
      if (!fewest || f->Streams() < fewest->Streams()) fewest = f.get();
    if (fewest && (fewest->Streams() < streamsPerFanOut || fanOuts.size() >= fanOutsMax)) return fewest;
    auto [f, err] = FanOut::Start(current, published, ties);
    if (err) return fewest;
    fanOuts.push_back(std::move(f));
    return fanOuts.back().get();
  }

  // A new stream, placed once the hub caught up with the file: at its client's Last-Event-ID
  // when that names the end of a line of the file (from the start, after "rotated", when it does
  // not), else after the last line the file held when the stream was asked for.
  void admit(Arrival a) {
    const struct stat asked = a.File.status;
    const auto askedAt = std::uint64_t(asked.st_size);
    const bool first = !current;
    if (first) {
      current = std::make_shared<Edition>(std::make_shared<const LogFile>(std::move(a.File)));
      published = searched = reader.LastLineEnd(*current, askedAt);
      before = reader.ByteBefore(*current, published).value_or('\n');
    } else {
      look();
    }
    Joining j{std::move(a.Conn), current, published, false};
    if (!a.From) {
      if (!first && sameFile(asked, current->File->status))
        j.Offset = std::min(published, reader.LastLineEnd(*current, askedAt));
    } else if (*a.From <= published && reader.EndsLine(*current, *a.From)) {
      j.Offset = *a.From;
    } else {
      j.Restart = true;
    }
    if (FanOut* f = fanOutFor()) {
      f->Join(std::move(j));
    } else {
      // No thread to be had for it: cut, so that its client tries again.
      j.Conn.reset();
      if (open.fetch_sub(1) == 1) ties.LastGone();
    }
    // What was written since the first stream was asked for.
    if (first) look();
  }
};

Hub::Hub(std::string path, std::mutex& lock, std::atomic<std::size_t>& open, std::chrono::nanoseconds idle)
    : lock_(lock),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      state_(std::make_unique<state>(std::move(path), open, [this] { Wake(); }, idle)) {}

std::pair<std::unique_ptr<Hub>, kit::Err> Hub::Start(std::string path, std::mutex& lock, std::atomic<std::size_t>& open,
                                                     std::chrono::nanoseconds idle) {
  std::unique_ptr<Hub> hub(new Hub(std::move(path), lock, open, idle));
  if (hub->wake_.Get() < 0) return {nullptr, kit::NewErr("eventfd: " + kit::ErrnoText(errno))};
  if (kit::Err err = hub->state_->watch(hub->wake_.Get())) return {nullptr, err};
  try {
    hub->thread_ = std::thread([h = hub.get()] { h->run(); });
  } catch (const std::system_error& e) {
    return {nullptr, kit::NewErr(std::string("cannot start a thread: ") + e.what())};
  }
  return {std::move(hub), nullptr};
}

Hub::~Hub() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

bool Hub::Add(Arrival& a) {
  if (stopping_ || ended_) return false;
  arrivals_.push_back(std::move(a));
  Wake();
  return true;
}

void Hub::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

void Hub::Stop() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  Wake();
}

void Hub::run() {
  state& s = *state_;
  epoll_event events[8];
  std::vector<Arrival> arrived;
  for (;;) {
    int n = ::epoll_wait(s.epoll.Get(), events, int(std::size(events)), -1);
    bool changed = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == watchTag) {
        changed = true;
      } else {
        std::uint64_t count;
        (void)!::read(wake_.Get(), &count, sizeof count);
      }
    }
    bool stop;
    {
      std::lock_guard lock(lock_);
      arrived.swap(arrivals_);
      stop = stopping_;
    }
    if (stop) {
      for (Arrival& a : arrived) {
        EndStream(std::move(a.Conn));
        s.open.fetch_sub(1);
      }
      break;
    }
    if (changed) {
      s.drainWatches();
      if (s.current) s.look();
    }
    for (Arrival& a : arrived) s.admit(std::move(a));
    arrived.clear();
    std::lock_guard lock(lock_);
    if (s.open.load() == 0 && arrivals_.empty()) {
      ended_ = true;
      break;
    }
  }
  // The fan-outs end their streams and threads; the watches and the waiting set go too.
  state_.reset();
}

}  // namespace hearthpanel::resource::minecraft_log
