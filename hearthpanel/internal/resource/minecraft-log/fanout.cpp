#include "hearthpanel/internal/resource/minecraft-log/fanout.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <system_error>

namespace hearthpanel::resource::minecraft_log {

namespace {

using Clock = std::chrono::steady_clock;

// The least time between two rounds of writing what the hub published: a stream is written at
// most this often however fast the game logs, so that a flood costs few, larger writes.
constexpr auto roundGap = std::chrono::milliseconds(4);
// The most pieces one write takes.
constexpr std::size_t maxRun = 64;
// What a stream that is behind may be sent in one round, so that one far behind (a client that
// went on from the start of a large log) does not hold up the others.
constexpr std::size_t catchUpShare = 4 * BlockSize;
// The pieces kept after they were published, for the streams that could not take them at
// once: the last few, and no more text than this in all.
constexpr std::size_t keptPieces = 16;
constexpr std::size_t keptBytes = 2 << 20;
// How often the streams that wait for their clients are held to the progress bound.
constexpr auto sweepEvery = std::chrono::seconds(1);

enum class sending : std::uint8_t { nothing, lines, rotated, heartbeat };
// Up to date (sent each piece as it is published), behind (sent from what was kept or the file),
// waiting for its client to take more, or dropped.
enum class place : std::uint8_t { live, behind, waiting, gone };

// One stream: a few words, whatever it is in the middle of.
struct stream {
  std::unique_ptr<kit::http::HandedOver> conn;
  bool chunked = true;
  place where = place::live;
  sending what = sending::nothing;
  std::uint32_t sent = 0;  // of the text of what it is sending, the bytes its client took
  EditionPtr file;
  std::uint64_t offset = 0;  // where its next event begins: all before went out
  Piece piece;               // while sending lines
  Clock::time_point since;   // when its client last took a byte
  stream* prev = nullptr;
  stream* next = nullptr;
};

// Streams in order, linked through themselves, so that moving one costs no allocation.
class streamList {
 public:
  bool empty() const { return !head_; }
  std::size_t size() const { return size_; }
  stream* front() const { return head_; }
  void push(stream* s) {
    s->prev = tail_;
    s->next = nullptr;
    (tail_ ? tail_->next : head_) = s;
    tail_ = s;
    ++size_;
  }
  void remove(stream* s) {
    (s->prev ? s->prev->next : head_) = s->next;
    (s->next ? s->next->prev : tail_) = s->prev;
    s->prev = s->next = nullptr;
    --size_;
  }

 private:
  stream* head_ = nullptr;
  stream* tail_ = nullptr;
  std::size_t size_ = 0;
};

enum class outcome { whole, waits, gone };
// How a stream ends: between events (a chunked reply gets its last chunk), its client gone, or
// cut short (reset, so that the client cannot take what it got for a whole reply).
enum class ending { between, gone, cut };

// The tag of the fan-out's wake-up in its waiting set; any other tag is a stream's address.
constexpr std::uint64_t wakeTag = 0;

// The processor time the calling thread has used.
std::chrono::nanoseconds cpuTime() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

void EndStream(std::unique_ptr<kit::http::HandedOver> conn) {
  if (conn->Chunked()) (void)!::send(conn->Fd(), LastChunk.data(), LastChunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// What the fan-out's thread alone touches.
struct FanOut::state {
  state(EditionPtr file, std::uint64_t published, FanOutTies& ties, std::atomic<std::size_t>& mine)
      : ties(ties), mine(mine), current(std::move(file)), published(published) {}

  FanOutTies& ties;
  std::atomic<std::size_t>& mine;
  kit::fd::Unique epoll;

  // The log as far as the pieces taken so far tell: the file, and the end of its last event.
  EditionPtr current;
  std::uint64_t published;
  streamList live, behind, waiting;
  std::vector<stream*> dropped;  // freed after the round, since an event of theirs may be in hand
  std::deque<PublicationPtr> kept;  // the last pieces published, oldest first
  std::size_t keptSize = 0;
  // The last piece made again from the file for a stream behind.
  EditionPtr remadeFile;
  Piece remadePiece;
  FramedText remade;
  EditionReader reader;
  Clock::time_point now = Clock::now(), nextSweep, nextRound;

  // How long the thread may sleep: until the next round when pieces wait for one, a quiet
  // stream is due its comment or the waiting ones their look; not at all while streams are
  // behind.
  int timeout(bool pending) const {
    if (!behind.empty()) return 0;
    auto due = Clock::time_point::max();
    if (pending) due = nextRound;
    if (!live.empty()) due = std::min(due, live.front()->since + HeartbeatEvery);
    if (!waiting.empty()) due = std::min(due, nextSweep);
    if (due == Clock::time_point::max()) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return int(std::clamp<long long>(ms, 0, INT_MAX));
  }

  streamList& listOf(place p) { return p == place::live ? live : p == place::behind ? behind : waiting; }

  // To the back of the place's list.
  void moveTo(stream& s, place p) {
    listOf(s.where).remove(&s);
    s.where = p;
    listOf(p).push(&s);
  }

  void drop(stream& s, ending how) {
    listOf(s.where).remove(&s);
    s.where = place::gone;
    if (how == ending::between) {
      EndStream(std::move(s.conn));
    } else {
      if (how == ending::cut) {
        struct ::linger reset{1, 0};
        ::setsockopt(s.conn->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      s.conn.reset();
    }
    s.file.reset();
    dropped.push_back(&s);
    ended();
  }

  // One stream fewer, of this fan-out's and of all.
  void ended() {
    mine.fetch_sub(1);
    if (ties.Open.fetch_sub(1) == 1) ties.LastGone();
  }

  void bury() {
    for (stream* s : dropped) delete s;
    dropped.clear();
  }

  void onSocket(stream& s, std::uint32_t events) {
    if (s.where == place::gone) return;
    // A client that closed its side, or a socket that failed or was cut: gone at once.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return drop(s, ending::gone);
    if ((events & EPOLLOUT) && s.where == place::waiting) moveTo(s, place::behind);
  }

  // Takes what the hub sent, in order: pieces published, written to the streams up to date a
  // run at a time, and new streams between them.
  void take(std::vector<message>& batch) {
    std::vector<const Publication*> run;
    for (message& m : batch) {
      if (auto* p = std::get_if<PublicationPtr>(&m)) {
        if (run.size() == maxRun) deliver(run);
        note(*p);
        run.push_back(p->get());
      } else {
        deliver(run);
        admit(std::get<Joining>(std::move(m)));
      }
    }
    deliver(run);
  }

  // Where the log is after the piece, and the piece kept for the streams behind.
  void note(const PublicationPtr& p) {
    if (p->Rotated) {
      current = p->File->Next;
      published = 0;
      return;
    }
    if (p->Part.Last()) published = p->Part.End;
    while (!kept.empty() && (kept.size() >= keptPieces || keptSize > keptBytes)) {
      keptSize -= kept.front()->Text.Size();
      kept.pop_front();
    }
    kept.push_back(p);
    keptSize += p->Text.Size();
  }

  // Writes the run to every stream up to date, in one write each; a client that cannot take all
  // of it now waits, and gets the rest when it can.
  void deliver(std::vector<const Publication*>& run) {
    iovec pieces[maxRun];
    stream* s = live.front();
    for (std::size_t n = run.empty() ? 0 : live.size(); n > 0; --n) {
      stream* after = s->next;
      for (std::size_t i = 0; i < run.size(); ++i) {
        std::string_view text = run[i]->Text.For(s->chunked);
        pieces[i] = {const_cast<char*>(text.data()), text.size()};
      }
      msghdr msg{};
      msg.msg_iov = pieces;
      msg.msg_iovlen = run.size();
      ssize_t sent;
      do sent = ::sendmsg(s->conn->Fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      while (sent < 0 && errno == EINTR);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        drop(*s, ending::gone);
      } else {
        deliverTaken(*s, run, pieces, sent < 0 ? 0 : std::size_t(sent));
      }
      s = after;
    }
    run.clear();
  }

  // Moves s on by what its client took of the run, and to where it is now.
  void deliverTaken(stream& s, const std::vector<const Publication*>& run, const iovec* pieces, std::size_t took) {
    if (took > 0) s.since = now;
    for (std::size_t i = 0; i < run.size(); ++i) {
      const Publication& p = *run[i];
      // A stream in the middle of an event the file lost the rest of cannot end it whole.
      if (p.Rotated && s.what == sending::lines) return drop(s, ending::cut);
      s.what = p.Rotated ? sending::rotated : sending::lines;
      if (!p.Rotated) s.piece = p.Part;
      if (took < pieces[i].iov_len) {
        s.sent = std::uint32_t(took);
        return moveTo(s, place::waiting);
      }
      took -= pieces[i].iov_len;
      if (p.Rotated) {
        s.file = p.File->Next;
        s.offset = 0;
        s.what = sending::nothing;
      } else {
        sentWhole(s);
      }
    }
    moveTo(s, place::live);
  }

  // Sends s what its socket takes now of the text it is sending.
  outcome offer(stream& s, std::string_view text) {
    std::string_view rest = text.substr(s.sent);
    ssize_t n;
    do n = ::send(s.conn->Fd(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? outcome::waits : outcome::gone;
    if (n > 0) s.since = now;
    s.sent += std::uint32_t(n);
    return s.sent == text.size() ? outcome::whole : outcome::waits;
  }

  // s's client took all of what it was sending: on to what follows.
  void sentWhole(stream& s) {
    s.sent = 0;
    if (s.what == sending::lines && !s.piece.Last()) {
      s.piece.At += BlockSize;
      return;
    }
    if (s.what == sending::lines) s.offset = s.piece.End;
    if (s.what == sending::rotated) {
      // The log has moved on from its file since; a client that named no line of it starts it
      // again.
      if (s.file != current) s.file = s.file->Next;
      s.offset = 0;
    }
    s.what = sending::nothing;
  }

  // A comment to each stream that has been quiet for the heartbeat's time.
  void beat() {
    while (!live.empty() && live.front()->since + HeartbeatEvery <= now) {
      stream& s = *live.front();
      // Never inside an event, whose next piece the hub is still reading.
      if (s.what != sending::nothing) {
        s.since = now;
        moveTo(s, place::live);
        continue;
      }
      s.what = sending::heartbeat;
      s.sent = 0;
      switch (offer(s, HeartbeatText().For(s.chunked))) {
        case outcome::whole:
          sentWhole(s);
          moveTo(s, place::live);
          break;
        case outcome::waits:
          moveTo(s, place::waiting);
          break;
        case outcome::gone:
          drop(s, ending::gone);
          break;
      }
    }
  }

  // Cuts the streams whose clients took no byte for the bound.
  void sweep() {
    if (waiting.empty() || now < nextSweep) return;
    nextSweep = now + sweepEvery;
    for (stream* s = waiting.front(); s;) {
      stream* after = s->next;
      if (s->since + ties.Idle <= now) drop(*s, ending::cut);
      s = after;
    }
  }

  void admit(Joining j) {
    auto* s = new stream;
    s->conn = std::move(j.Conn);
    s->chunked = s->conn->Chunked();
    s->file = std::move(j.File);
    s->offset = j.Offset;
    s->what = j.Restart ? sending::rotated : sending::nothing;
    s->since = now;
    live.push(s);
    epoll_event ev{EPOLLOUT | EPOLLRDHUP | EPOLLET, {.u64 = reinterpret_cast<std::uintptr_t>(s)}};
    if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, s->conn->Fd(), &ev) != 0) return drop(*s, ending::cut);
    if (s->what != sending::nothing || s->file != current || s->offset != published) moveTo(*s, place::behind);
  }

  const Publication* keptPiece(const EditionPtr& f, const Piece& piece, bool startOnly) const {
    for (const PublicationPtr& k : kept)
      if (k->File == f && k->Part.Start == piece.Start && (startOnly ? k->Part.First() : k->Part == piece)) return k.get();
    return nullptr;
  }

  // Chooses what the stream behind sends next: the event at its offset as the hub published it,
  // if kept, else one made from the file; "rotated" at the end of a file the log has left. False
  // when it has nothing to send and is up to date now, or it was cut.
  bool chooseNext(stream& s) {
    std::uint64_t limit = published;
    const bool left = s.file != current;
    if (left) {
      if (s.offset >= *s.file->End) {
        s.what = sending::rotated;
        return true;
      }
      limit = *s.file->End;
    } else if (s.offset >= published) {
      moveTo(s, place::live);
      return false;
    }
    s.what = sending::lines;
    if (const Publication* k = keptPiece(s.file, Piece{s.offset, 0, s.offset}, true)) {
      s.piece = k->Part;
      return true;
    }
    std::uint64_t searched = 0;
    auto end = reader.EventEnd(*s.file, s.offset, limit, left, searched);
    if (!end) {
      drop(s, ending::cut);
      return false;
    }
    s.piece = Piece{s.offset, *end, s.offset};
    return true;
  }

  // The text of what s sends: fixed, kept, or made from the file again; null when its bytes are
  // gone.
  const FramedText* textOf(const stream& s) {
    if (s.what == sending::rotated) return &RotatedText();
    if (s.what == sending::heartbeat) return &HeartbeatText();
    if (const Publication* k = keptPiece(s.file, s.piece, false)) return &k->Text;
    if (remadeFile == s.file && remadePiece == s.piece) return &remade;
    if (s.file != current && s.piece.End > *s.file->End) return nullptr;
    if (!reader.Make(*s.file, s.piece, remade)) return nullptr;
    remadeFile = s.file;
    remadePiece = s.piece;
    return &remade;
  }

  // Sends a stream behind what it lacks, until its client can take no more, it is up to date or
  // it has had its share of the round.
  void bringUp(stream& s) {
    for (std::size_t share = catchUpShare;;) {
      if (s.what == sending::nothing && !chooseNext(s)) return;
      const FramedText* text = textOf(s);
      if (!text) return drop(s, ending::cut);
      std::string_view view = text->For(s.chunked);
      const std::size_t before = s.sent;
      switch (offer(s, view)) {
        case outcome::gone:
          return drop(s, ending::gone);
        case outcome::waits:
          return moveTo(s, place::waiting);
        case outcome::whole:
          break;
      }
      sentWhole(s);
      const std::size_t took = view.size() - before;
      if (took >= share) return moveTo(s, place::behind);
      share -= took;
    }
  }

  void catchUp() {
    stream* s = behind.front();
    for (std::size_t n = behind.size(); n > 0; --n) {
      stream* after = s->next;
      bringUp(*s);
      s = after;
    }
  }

  // At the stop: each stream between two events ends as a whole reply, the others are cut; so
  // do those not yet taken in.
  void endAll(std::vector<message>& untaken) {
    for (message& m : untaken)
      if (auto* j = std::get_if<Joining>(&m)) {
        EndStream(std::move(j->Conn));
        ended();
      }
    for (streamList* l : {&live, &behind, &waiting})
      while (!l->empty()) {
        stream& s = *l->front();
        drop(s, s.what == sending::nothing ? ending::between : ending::cut);
      }
    bury();
  }
};

FanOut::FanOut() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

std::pair<std::unique_ptr<FanOut>, kit::Err> FanOut::Start(EditionPtr file, std::uint64_t published, FanOutTies& ties) {
  std::unique_ptr<FanOut> f(new FanOut());
  f->state_ = std::make_unique<state>(std::move(file), published, ties, f->streams_);
  f->state_->epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{EPOLLIN, {.u64 = wakeTag}};
  if (f->wake_.Get() < 0 || f->state_->epoll.Get() < 0 ||
      ::epoll_ctl(f->state_->epoll.Get(), EPOLL_CTL_ADD, f->wake_.Get(), &ev) != 0)
    return {nullptr, kit::NewErr("epoll: " + kit::ErrnoText(errno))};
  try {
    f->thread_ = std::thread([p = f.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return {nullptr, kit::NewErr(std::string("cannot start a thread: ") + e.what())};
  }
  return {std::move(f), nullptr};
}

FanOut::~FanOut() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void FanOut::Join(Joining j) {
  streams_.fetch_add(1);
  post(std::move(j));
}

void FanOut::post(message m) {
  bool first;
  {
    std::lock_guard lock(mu_);
    first = inbox_.empty();
    inbox_.push_back(std::move(m));
  }
  // The thread takes the whole inbox a round; it needs telling only of the first.
  if (first) wake();
}

void FanOut::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

void FanOut::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
}

void FanOut::run() {
  state& s = *state_;
  s.ties.Running.fetch_add(1);
  epoll_event events[256];
  std::vector<message> batch;
  for (;;) {
    bool pending;
    {
      std::lock_guard lock(mu_);
      pending = !inbox_.empty() || stopping_;
    }
    int n = ::epoll_wait(s.epoll.Get(), events, int(std::size(events)), s.timeout(pending));
    s.now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == wakeTag) {
        std::uint64_t count;
        (void)!::read(wake_.Get(), &count, sizeof count);
      } else {
        s.onSocket(*reinterpret_cast<stream*>(tag), events[i].events);
      }
    }
    bool stop;
    {
      std::lock_guard lock(mu_);
      stop = stopping_;
      if (stop || s.now >= s.nextRound) batch.swap(inbox_);
    }
    if (stop) {
      s.endAll(batch);
      break;
    }
    if (!batch.empty()) {
      const auto before = cpuTime();
      // Several pieces waiting for one round: the log outpaces the rounds.
      const bool flood = batch.size() > 1;
      s.take(batch);
      batch.clear();
      // A round comes at most every gap. In a flood the next waits until the rounds of all
      // the fan-outs take about one processor at most, so that the flood is sent in fewer,
      // larger writes; a line now and then goes out at once. What a round cost is its
      // processor time, so that a busy host, which makes it last longer, does not make lines
      // wait longer too.
      const auto took = cpuTime() - before;
      s.nextRound = s.now + (flood ? std::max<Clock::duration>(roundGap, took * std::int64_t(s.ties.Running.load()))
                                   : Clock::duration(roundGap));
    }
    s.catchUp();
    s.beat();
    s.sweep();
    s.bury();
  }
  s.ties.Running.fetch_sub(1);
  // The waiting set goes with the thread.
  state_.reset();
}

}  // namespace hearthpanel::resource::minecraft_log
