#include "internal/http/detail/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <exception>
#include <new>

#include "internal/fd/fd.hpp"
#include "internal/http/detail/engine.hpp"

namespace kit::http {

namespace {

using Clock = std::chrono::steady_clock;
using phase = connPhase;

// How long, and for how many bytes, a connection closing after its reply reads what the client
// still sends, so that closing with unread data does not reset the connection before the
// client has read the reply.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::size_t lingerMax = 256 * 1024;
// How much of a header block a connection reads in one turn of its share's thread.
constexpr std::size_t readShare = 64 * 1024;

millis millisOf(Deadline d) {
  if (d == noDeadline) return never;
  return std::chrono::ceil<std::chrono::milliseconds>(d.time_since_epoch()).count();
}

bool passed(Deadline d) { return d != noDeadline && Clock::now() >= d; }

constexpr std::uint8_t bit(cutCause c) { return std::uint8_t(1u << unsigned(c)); }

}  // namespace

bool allowed(connPhase from, connPhase to) {
  // The moves of the README's table, and no others.
  switch (from) {
    case phase::fresh:
    case phase::idle: return to == phase::reading || to == phase::lingering || to == phase::ended;
    case phase::reading: return to == phase::serving || to == phase::lingering || to == phase::ended;
    case phase::serving: return to == phase::idle || to == phase::lingering || to == phase::ended;
    case phase::lingering: return to == phase::ended;
    case phase::ended: return false;
  }
  return false;
}

connection::connection(engine& server, share& home, std::shared_ptr<const serveSettings> settings, int fd,
                       std::string remoteAddr)
    : server_(server),
      home_(home),
      settings_(std::move(settings)),
      sock_(fd, *this),
      remoteAddr_(std::move(remoteAddr)),
      accepted_(Clock::now()),
      in_(settings_->maxHeaderBytes + 8192) {}

connection::~connection() { assert(!fiber_ && !holdsSlot_ && !waitsForSlot_); }

void connection::moveTo(connPhase to) {
  assert(allowed(Phase(), to));
  phase_.store(to, std::memory_order_relaxed);
}

bool connection::Cut(cutCause why) { return !(cuts_.fetch_or(bit(why)) & bit(why)); }

bool connection::CutFor(cutCause why) const { return cuts_.load(std::memory_order_relaxed) & bit(why); }

Deadline connection::deadlineFrom(Clock::time_point start) const {
  return settings_->readTimeout.count() > 0 ? start + settings_->readTimeout : noDeadline;
}

void connection::wakeAt(Deadline d) { home_.SetDeadline(this, millisOf(d)); }

void connection::Run() {
  // After an event on the socket the buffer's last read cannot be trusted to have taken all.
  if (socketEvent) {
    socketEvent = false;
    in_.MayHaveMore();
  }
  readThisTurn_ = 0;
  lookedBeforeEnding_ = false;
  try {
    next n = !begun_ ? begin() : fiber_ ? resumeServing() : next::go;
    while (n == next::go) {
      switch (Phase()) {
        case phase::fresh:
        case phase::idle: n = awaitRequest(); break;
        case phase::reading: n = waitsForSlot_ ? awaitSlot() : readHeader(); break;
        case phase::serving: n = startServing(); break;
        case phase::lingering: n = linger(); break;
        case phase::ended: return;
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for this connection's next step (a buffer to read into): it is told so and
    // let go, and the server goes on. Nothing outside the fiber allocates while one runs.
    assert(!fiber_);
    server_.reports.Reached(bound::memory, server_.errorLog, [] { return std::string("a buffer to read into"); });
    if (Phase() != phase::ended) shed();
  }
}

connection::next connection::begin() {
  begun_ = true;
  // Without its place in the waiting set the connection would never hear of its request.
  added_ = home_.Add(this, sock_.fd());
  if (!added_) return shed();
  phaseDeadline_ = deadlineFrom(accepted_);
  wakeAt(phaseDeadline_);
  return next::go;
}

// Between requests: waits for the next one's first bytes, or ends.
connection::next connection::awaitRequest() {
  if (CutFor(cutCause::closed)) return close(ending::quiet);
  if (!in_.Empty()) {
    // The first bytes of a request start its read deadline; a connection's first request
    // counts from the accept.
    started_ = Phase() == phase::fresh ? accepted_ : coarseNow();
    moveTo(phase::reading);
    phaseDeadline_ = deadlineFrom(started_);
    wakeAt(phaseDeadline_);
    return next::go;
  }
  // A hang-up is told once, so the socket is read to its end rather than trusted drained.
  if (!in_.Drained() || hungUp) {
    Err err = in_.FillNow(sock_);
    if (err && err != ErrWouldBlock) return close(ending::quiet);
    if (!in_.Empty()) return next::go;
  }
  // Nothing has come: the request never started. A server that stops serves what has arrived,
  // so the socket is read once more before the connection ends.
  bool stopping = server_.Closing() || (Phase() == phase::idle && !server_.KeepAlives());
  if (stopping && !lookedBeforeEnding_) {
    lookedBeforeEnding_ = true;
    in_.MayHaveMore();
    return next::go;
  }
  if (stopping || passed(phaseDeadline_)) return close(ending::quiet);
  in_.Trim();
  wakeAt(phaseDeadline_);
  return next::rest;
}

// Reads a request's header block until it is whole, then has a handler slot taken for it.
connection::next connection::readHeader() {
  if (CutFor(cutCause::closed)) return close(ending::quiet);
  if (CutFor(cutCause::headerBudget)) {
    engineCounters::Add(server_.counters.cutForHeaderBudget);
    return shed();
  }
  headerBlock block = findHeaderBlock(in_, headerLimit(), scanned_);
  if (block.state == headerBlock::incomplete) {
    if (in_.Drained() && !hungUp) {
      if (passed(phaseDeadline_)) {
        engineCounters::Add(server_.counters.cutReading);
        return close(ending::quiet);
      }
      holdUnfinished(in_.Capacity());
      return next::rest;
    }
    // A sender of a large block takes its turn like the others: past a share of the thread, it
    // goes to the back of the queue with the rest still to read.
    if (readThisTurn_ >= readShare) {
      socketEvent = true;
      home_.Requeue(this);
      return next::rest;
    }
    std::size_t before = in_.Size();
    // A client that closed inside its header block is gone at once.
    Err err = in_.FillNow(sock_);
    readThisTurn_ += in_.Size() - before;
    if (err && err != ErrWouldBlock) return close(ending::quiet);
    // Counted as it grows, so the server's bound holds while a fast sender is being read.
    holdUnfinished(in_.Capacity());
    return next::go;
  }
  holdUnfinished(0);
  scanned_ = 0;
  refusal_ = block.state == headerBlock::tooLarge ? refusal::tooLarge : refusal::none;
  blockLength_ = block.length;
  if (!server_.Slots().Take(this)) {
    waitsForSlot_ = true;
    server_.reports.Reached(bound::handlers, server_.errorLog,
                            [&] { return std::to_string(server_.Slots().Max()) + " handlers running"; });
    return next::go;
  }
  holdsSlot_ = true;
  return beginServing();
}

// A whole header block waits for a handler slot until its read deadline, then gets 503.
connection::next connection::awaitSlot() {
  if (CutFor(cutCause::closed)) return close(ending::quiet);
  if (server_.Slots().Waiting(this)) {
    if (!passed(phaseDeadline_)) return next::rest;
    waitsForSlot_ = false;
    // Handed one just as it gave up: that one goes on to the next.
    if (server_.Slots().Cancel(this)) server_.Slots().Give();
    return shed();
  }
  waitsForSlot_ = false;
  holdsSlot_ = true;
  return beginServing();
}

connection::next connection::beginServing() {
  // The block is whole: a cut for the memory of unfinished ones no longer applies.
  cuts_.fetch_and(std::uint8_t(~bit(cutCause::headerBudget)));
  moveTo(phase::serving);
  return next::go;
}

connection::next connection::startServing() {
  fiber_ = fiber::Take();
  if (!fiber_) {
    // No stack could be mapped: the system is out of memory for now.
    giveSlot();
    server_.reports.Reached(bound::memory, server_.errorLog, [] { return std::string("a stack for a request"); });
    return shed();
  }
  home_.NoteServing(1);
  await::Parker* before = await::SetParker(this);
  fiber_->Start([](void* self) { static_cast<connection*>(self)->serve(); }, this);
  await::SetParker(before);
  return fiber_->Done() ? finishServing() : next::rest;
}

connection::next connection::resumeServing() {
  if (waitsOnClient_ && !retakeSlot()) return next::rest;
  await::Parker* before = await::SetParker(this);
  fiber_->Resume();
  await::SetParker(before);
  return fiber_->Done() ? finishServing() : next::rest;
}

bool connection::retakeSlot() {
  if (holdsSlot_) return true;
  // A wait that failed goes on without one: the request is ending.
  bool failed = CutFor(cutCause::closed) || passed(clientDeadline_);
  handlerSlots& slots = server_.Slots();
  if (waitsForSlot_) {
    if (slots.Waiting(this) && !failed) return false;
    waitsForSlot_ = false;
    holdsSlot_ = slots.Cancel(this);  // handed one as it gave up
    return true;
  }
  if (failed) return true;
  if (slots.Take(this)) return holdsSlot_ = true;
  waitsForSlot_ = true;
  return false;
}

void connection::giveSlot() {
  if (!holdsSlot_) return;
  holdsSlot_ = false;
  server_.Slots().Give();
}

connection::next connection::finishServing() {
  fiber::Give(fiber_);
  fiber_ = nullptr;
  home_.NoteServing(-1);
  giveSlot();
  if (!outcome_.keep) return close(outcome_.how);
  moveTo(phase::idle);
  phaseDeadline_ = deadlineFrom(coarseNow());
  wakeAt(phaseDeadline_);
  return next::go;
}

// The request, on its fiber.
void connection::serve() {
  outcome_ = {false, ending::abort};
  replyBegun_ = false;
  try {
    outcome_ = refusal_ != refusal::none ? refuse(refusal_) : serveRequest(blockLength_);
  } catch (const std::bad_alloc&) {
    // Out of memory for the request: the client is told so while nothing of the reply went out.
    server_.reports.Reached(bound::memory, server_.errorLog, [] { return std::string("a request"); });
    if (!replyBegun_) {
      engineCounters::Add(server_.counters.shed);
      char reply[shedReplyMax];
      sock_.WriteNow(shedReply(reply));
      outcome_ = {false, ending::graceful};
    }
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
}

void connection::panic(const char* what) {
  try {
    settings_->logLine("http: panic serving " + remoteAddr_ + ": " + what);
  } catch (const std::bad_alloc&) {
    // Out of memory for the line: the reply is cut all the same.
  }
}

connection::outcome connection::serveRequest(std::size_t blockLength) {
  Request req;
  parser p(req, settings_->maxHeaderFields);
  if (refusal r = parseHeader(p, in_, blockLength, req); r != refusal::none) return refuse(r, p.TooManyFields());
  // What a big header block left in the buffer is not needed while the handler runs.
  in_.Trim();
  req.RemoteAddr = remoteAddr_;
  // Contexts never change, so every request on the connection shares one, made when the first
  // request is whole.
  if (!baseCtx_.Value(&ServerContextKey))
    baseCtx_ = Context().With(&ServerContextKey, settings_->owner).With(&LocalAddrContextKey, localAddrText(sock_.fd()));
  req.Ctx = baseCtx_;

  bool http11 = req.ProtoMinor >= 1;
  bool wantsContinue = false;
  if (std::string_view expect = req.Headers.Find("Expect"); !expect.empty()) {
    if (!EqualFold(expect, "100-continue")) return refuse(refusal::badExpectation);
    wantsContinue = http11 && !p.is_done();
  }
  // One reader serves every request on the connection, unless a handler kept the last one.
  if (!body_ || body_.use_count() > 1) body_ = std::make_shared<bodyReader>(in_, sock_);
  std::shared_ptr<bodyReader> body = body_;
  body->Begin(p, deadlineFrom(started_), wantsContinue);
  req.Body = body;
  response w(sock_, *settings_, deadlineAfter(settings_->writeTimeout), {req.Method == "HEAD", http11, p.keep_alive(), this},
             head_);
  serving_ = &p;
  body->Attach(&w);
  struct detachOnExit {
    bodyReader& b;
    parser*& serving;
    const response& w;
    bool& begun;
    ~detachOnExit() {
      b.Detach();
      serving = nullptr;
      begun = w.Started();
    }
  } detach{*body, serving_, w, replyBegun_};
  settings_->handler(w, req);
  // The socket is the handler's now: nothing more goes out or comes in here, and the connection
  // ends without a word, closing only its own descriptor.
  if (w.TakenOver()) return {false, ending::quiet};
  bool consumed = !w.Cut() && body->Drain();
  bool keep = w.Finish(consumed);
  if (body->TimedOut()) engineCounters::Add(server_.counters.cutBody);
  if (body->TooLarge()) engineCounters::Add(server_.counters.refusedBody);
  // A cut reply ends in a reset: nothing more can reach the client, and a close-delimited reply
  // would otherwise look whole.
  if (w.Cut()) {
    if (w.TimedOut()) engineCounters::Add(server_.counters.cutWriting);
    return {false, ending::abort};
  }
  return {keep, keep ? ending::quiet : ending::graceful};
}

connection::outcome connection::refuse(refusal r, bool tooManyFields) {
  auto& c = server_.counters;
  engineCounters::Add(r == refusal::tooLarge ? (tooManyFields ? c.refusedFields : c.refusedHeaderBlock) : c.refusedMalformed);
  Err err = writeProtocolError(sock_, refusalStatus(r), {deadlineAfter(settings_->writeTimeout), {}}, head_, refusalText(r));
  return {false, err ? ending::abort : ending::graceful};
}

bool connection::KeepAfterReply() {
  if (!server_.KeepAlives()) return false;
  if (!server_.Closing()) return true;
  // A server that stops still serves the requests that had arrived: the connection stays when
  // the client's next request is here, whole, behind this one.
  if (!serving_ || !serving_->is_done()) return false;
  std::size_t scanned = 0;
  return findHeaderBlock(in_, headerLimit(), scanned).state == headerBlock::whole;
}

std::unique_ptr<HandedOver> connection::HandOver(fd::Unique socket, bool chunked) {
  return server_.HandOver(std::move(socket), chunked);
}

// On the fiber: waits for the socket; see socketWaiter. Waiting on the client holds no handler
// slot: the request takes one again before it goes on.
Err connection::WaitSocket(unsigned, Deadline until) {
  assert(fiber::Current() == fiber_);
  if (CutFor(cutCause::closed)) return ErrConnectionCut;
  if (passed(until)) return ErrTimeout;
  wakeAt(until);
  giveSlot();
  waitsOnClient_ = true;
  clientDeadline_ = until;
  fiber_->Suspend();
  waitsOnClient_ = false;
  return CutFor(cutCause::closed) ? ErrConnectionCut : nullptr;
}

// On the fiber: waits for a descriptor of the handler's; see await::Ready. The request keeps its
// slot: it waits for work of its own.
Err connection::Park(int fd, unsigned interest, await::Deadline until) {
  assert(fiber::Current() == fiber_);
  foreignReady = false;
  // Several requests may wait for one descriptor; each then watches a copy of it, which the
  // waiting set tells apart.
  fd::Unique copy;
  if (!home_.WatchForeign(this, fd, interest)) {
    if (errno != EEXIST) return SystemErr("epoll_ctl", errno);
    copy.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.Get() < 0) return SystemErr("dup", errno);
    if (!home_.WatchForeign(this, copy.Get(), interest)) return SystemErr("epoll_ctl", errno);
    fd = copy.Get();
  }
  // Watched no more however this ends: an event after would name a request that is gone.
  struct unwatchOnExit {
    share& home;
    int fd;
    ~unwatchOnExit() { home.UnwatchForeign(fd); }
  } unwatch{home_, fd};
  Err result;
  for (;;) {
    if (foreignReady) break;
    if (CutFor(cutCause::closed)) {
      result = await::ErrCancelled;
      break;
    }
    if (passed(until)) {
      result = await::ErrTimeout;
      break;
    }
    wakeAt(until);
    fiber_->Suspend();
  }
  foreignReady = false;
  return result;
}

// On the fiber: runs the work on the server's pool for it, and waits for its end whatever
// happens meanwhile, since the work may use what the handler holds; the request keeps its slot.
void connection::Offload(const std::function<void()>& work) {
  assert(fiber::Current() == fiber_);
  // What the work throws is thrown here, on the fiber, as if it had run here.
  std::exception_ptr thrown;
  std::function<void()> guarded = [&] {
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  workDone = false;
  if (!server_.Blocking().Post(guarded, home_, this)) return work();
  while (!workDone) fiber_->Suspend();
  workDone = false;
  if (thrown) std::rethrow_exception(thrown);
}

// Reads away what the client still sends after the reply, without waiting; rests while more may
// come.
connection::next connection::linger() {
  char scratch[16384];
  while (!CutFor(cutCause::closed) && lingered_ < lingerMax && !passed(phaseDeadline_)) {
    auto [n, err] = sock_.ReadNow(scratch, sizeof scratch);
    lingered_ += n;
    if (err == ErrWouldBlock) return next::rest;
    if (err) break;
  }
  return close(ending::quiet);
}

// Answers 503 without waiting for the client, and ends.
connection::next connection::shed() {
  engineCounters::Add(server_.counters.shed);
  char reply[shedReplyMax];
  sock_.WriteNow(shedReply(reply));
  return close(ending::graceful);
}

// Records the memory this connection's unfinished header block holds, its buffer's whole
// capacity, for the server's bound.
void connection::holdUnfinished(std::size_t bytes) {
  server_.ChargeUnfinished(unfinished_.exchange(bytes, std::memory_order_relaxed), bytes);
}

connection::next connection::close(ending how) {
  // Nothing read is wanted now; a connection that lingers keeps none of its memory.
  in_.Discard();
  holdUnfinished(0);
  if (waitsForSlot_) {
    waitsForSlot_ = false;
    if (server_.Slots().Cancel(this)) server_.Slots().Give();
  }
  assert(!fiber_ && !holdsSlot_);
  // Only a connection in its share's waiting set hears what the client still sends.
  if (how == ending::graceful && added_ && Phase() != phase::lingering) {
    ::shutdown(sock_.fd(), SHUT_WR);
    moveTo(phase::lingering);
    phaseDeadline_ = Clock::now() + lingerTime;
    wakeAt(phaseDeadline_);
    return linger();
  }
  if (how == ending::abort) {
    // Reset rather than close, so a reply cut short cannot pass for a whole one.
    struct ::linger l{1, 0};
    ::setsockopt(sock_.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  moveTo(phase::ended);
  // Out of the share's waiting set and timers, then out of the server, then closed; freed once
  // the share can no longer name it.
  home_.Retire(this, sock_.fd(), added_);
  server_.Untrack(this);
  ::close(sock_.fd());
  return next::gone;
}

}  // namespace kit::http
