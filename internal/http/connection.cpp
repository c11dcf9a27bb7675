#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>

#include "internal/await/await.hpp"
#include "internal/fd/fd.hpp"
#include "internal/http/body.hpp"
#include "internal/http/fiber.hpp"
#include "internal/http/parse.hpp"
#include "internal/http/pool.hpp"
#include "internal/http/readbuffer.hpp"
#include "internal/http/response.hpp"
#include "internal/http/slots.hpp"
#include "internal/http/state.hpp"

namespace kit::http {

namespace {

using Clock = std::chrono::steady_clock;
using phase = connPhase::kind;

// How long, and for how many bytes, a connection closing after its reply reads what the client
// still sends, so that closing with unread data does not reset the connection before the
// client has read the reply.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::size_t lingerMax = 256 * 1024;
// How much of a header block a connection reads in one turn of its worker.
constexpr std::size_t readShare = 64 * 1024;
// What a client told 503 is asked to wait before it tries again, in seconds.
constexpr std::string_view retryAfter = "1";

millis millisOf(Deadline d) {
  if (d == noDeadline) return never;
  return std::chrono::ceil<std::chrono::milliseconds>(d.time_since_epoch()).count();
}

// Takes a connection out of the server for good and closes its socket. Once untracked, the
// server may stop; its pool waits for the calling worker before it goes. An event or timer
// fetched just before the removal may still name the connection, so its share frees it later.
void retire(Server::state& server, trackedConn* c) {
  workerPool& pool = *server.pool;
  pool.Remove(c);
  server.untrack(c);
  ::close(c->Fd());
  pool.Bury(c);
}

// One accepted socket, from its first request to its close. Its steps between requests run on
// whichever worker runs it; a request runs on a fiber of the worker that started it, which sets
// it aside whenever it must wait (for the client, its body, room to write, a child) and goes on
// with others. Waiting holds no thread.
class connection final : public trackedConn, private socketWaiter, private await::Parker, private response::pipeline {
 public:
  connection(Server::state& server, std::shared_ptr<const serveSettings> settings, int fd, std::string remoteAddr)
      : trackedConn(fd, server.pool->NextShare()),
        server_(server),
        settings_(std::move(settings)),
        sock_(fd, *this),
        accepted_(Clock::now()),
        remoteAddr_(std::move(remoteAddr)) {}

  // Joins the waiting set to wait for the first request; false when it could not.
  bool Begin() {
    phaseDeadline_ = deadlineFrom(accepted_);
    wakeAt(phaseDeadline_);
    if (!server_.pool->Add(this)) return false;
    // Bytes may have come already, and their event found it owned by its maker.
    if (!Rest()) server_.pool->Queue(this);
    return true;
  }

  void Resume() override {
    // Woken while its request waits: the request goes on.
    if (fiber_) resumeServing();
    for (;;) {
      if (fiber_) {
        if (!fiber_->Done()) {
          // The request waits; whatever wakes the connection resumes it on this worker.
          if (Rest()) return;
          resumeServing();
          continue;
        }
        outcome done = finishServing();
        if (!done.keep || !Phase().Advance(phase::serving, phase::idle)) return close(done.keep ? ending::quiet : done.how);
        phaseDeadline_ = deadlineFrom(coarseNow());
        wakeAt(phaseDeadline_);
      }
      next n = next::end;
      try {
        n = step();
      } catch (const std::exception& e) {
        settings_->logLine("http: panic serving " + remoteAddr_ + ": " + e.what());
        end_ = ending::abort;
      }
      if (n == next::rest) return;
      if (n == next::later) {
        // Still owned, it goes to the back of its queue to go on reading. Nothing here
        // touches it after that: another worker may take it at once.
        socketEvent.store(true);
        server_.pool->Queue(this);
        return;
      }
      if (n == next::end) return close(end_);
      startServing();
    }
  }

 private:
  enum class ending { quiet, graceful, abort, handedOver };
  enum class next { rest, later, serve, end };  // later: its turn is used up
  struct outcome {
    bool keep;    // the connection carries on with its next request
    ending how;   // else how it ends
  };

  // The most a header block may take, with some slack for the request line.
  std::size_t headerLimit() const { return settings_->maxHeaderBytes + 4096; }

  Deadline deadlineFrom(Clock::time_point start) const {
    return settings_->readTimeout.count() > 0 ? start + settings_->readTimeout : noDeadline;
  }
  // Has the connection woken at the time, to look at its deadlines.
  void wakeAt(Deadline d) { server_.pool->SetDeadline(this, millisOf(d)); }
  static bool passed(Deadline d) { return d != noDeadline && Clock::now() >= d; }

  // Runs the connection between requests until it must wait for bytes or a handler (rest),
  // has a request to serve (serve) or must end (end, how in end_).
  next step() {
    lookAgainIfTold();
    bool lookedBeforeEnding = false;
    const std::size_t readBefore = in_.Size();
    for (;;) {
      phase now = Phase().Phase();
      if (now == phase::cut) return cutShort();
      if (now == phase::lingering) return linger();

      if (now == phase::fresh || now == phase::idle) {
        if (in_.Empty()) {
          // A hang-up is told once, so the socket is read to its end rather than trusted drained.
          if (!in_.Drained() || hungUp.load()) {
            Err err = in_.FillNow(sock_);
            if (err && err != ErrWouldBlock) return endWith(ending::quiet);
            if (!in_.Empty()) continue;
          }
          // Nothing has come: the request never started. A server that stops serves what has
          // arrived, so the socket is read once more before the connection ends.
          bool stopping = server_.closing.load() || (now == phase::idle && !server_.keepAlives.load());
          if (stopping && !lookedBeforeEnding) {
            lookedBeforeEnding = true;
            in_.MayHaveMore();
            continue;
          }
          if (stopping || passed(phaseDeadline_)) return endWith(ending::quiet);
          in_.Trim();
          wakeAt(phaseDeadline_);
          if (rest()) return next::rest;
          continue;
        }
        // The first bytes of a request start its read deadline; a connection's first request
        // counts from the accept.
        started_ = now == phase::fresh ? accepted_ : coarseNow();
        if (!Phase().Advance(now, phase::reading)) continue;
        phaseDeadline_ = deadlineFrom(started_);
        wakeAt(phaseDeadline_);
        continue;
      }

      // Reading a request's header block, or waiting for a handler to serve it.
      if (waitsForSlot_) {
        if (server_.slots->Waiting(this)) {
          if (passed(phaseDeadline_)) {
            waitsForSlot_ = false;
            if (server_.slots->Cancel(this)) server_.slots->Give();
            return shed();
          }
          if (rest()) return next::rest;
          continue;
        }
        waitsForSlot_ = false;
        return beginServing();
      }
      headerBlock block = findHeaderBlock(in_, headerLimit(), scanned_);
      if (block.state == headerBlock::incomplete) {
        if (in_.Drained() && !hungUp.load()) {
          if (passed(phaseDeadline_)) {
            engineCounters::Add(server_.counters.cutReading);
            return endWith(ending::quiet);
          }
          holdUnfinished(in_.Capacity());
          if (rest()) return next::rest;
          continue;
        }
        // A sender of a large block takes its turn like the others: past a share of the
        // worker, it goes to the back of the queue with the rest still to read.
        if (in_.Size() >= readBefore + readShare) {
          return next::later;
        }
        // A client that closed inside its header block is gone at once.
        if (Err err = in_.FillNow(sock_); err && err != ErrWouldBlock) return endWith(ending::quiet);
        // Counted as it grows, so the server's bound holds while a fast sender is being read.
        holdUnfinished(in_.Capacity());
        continue;
      }
      holdUnfinished(0);
      scanned_ = 0;
      refusal_ = block.state == headerBlock::tooLarge ? refusal::tooLarge : refusal::none;
      blockLength_ = block.length;
      if (!server_.slots->Take(this)) {
        waitsForSlot_ = true;
        server_.reports.Reached(bound::handlers, settings_->errorLog,
                                [&] { return std::to_string(server_.slots->Max()) + " requests being served"; });
        continue;
      }
      return beginServing();
    }
  }

  // Done for now: true when the connection rests until it is woken. False when it was woken
  // meanwhile, and must look again.
  bool rest() {
    if (Rest()) return true;
    lookAgainIfTold();
    return false;
  }
  // After an event on the socket the buffer's last read cannot be trusted to have taken all.
  void lookAgainIfTold() {
    if (socketEvent.exchange(false)) in_.MayHaveMore();
  }

  next endWith(ending how) {
    end_ = how;
    return next::end;
  }

  // A connection cut from outside ends; one cut to keep unfinished header blocks within their
  // bound is told so first.
  next cutShort() {
    if (Phase().Cause() != connPhase::headerBudget) return endWith(ending::quiet);
    engineCounters::Add(server_.counters.cutForHeaderBudget);
    return shed();
  }

  // Answers 503 without waiting for the client, and ends.
  next shed() {
    engineCounters::Add(server_.counters.shed);
    sock_.WriteNow(protocolErrorText(503, {}, retryAfter));
    return endWith(ending::graceful);
  }

  // With a handler slot held: the request is served next, on a fiber.
  next beginServing() {
    holdsSlot_ = true;
    if (Phase().Advance(phase::reading, phase::serving)) return next::serve;
    holdsSlot_ = false;
    server_.slots->Give();
    return cutShort();
  }

  void startServing() {
    fiber_ = fiber::Take();
    if (!fiber_) {
      // No stack could be mapped: the system is out of memory for now.
      Phase().Advance(phase::serving, phase::reading);
      holdsSlot_ = false;
      server_.slots->Give();
      shed();
      return close(end_);
    }
    runner.store(workerPool::CurrentWorker(), std::memory_order_release);
    workerPool::NoteFiber(1);
    await::Parker* before = await::SetParker(this);
    fiber_->Start([](void* self) { static_cast<connection*>(self)->serve(); }, this);
    await::SetParker(before);
  }

  void resumeServing() {
    await::Parker* before = await::SetParker(this);
    fiber_->Resume();
    await::SetParker(before);
  }

  outcome finishServing() {
    fiber::Give(fiber_);
    fiber_ = nullptr;
    workerPool::NoteFiber(-1);
    runner.store(-1, std::memory_order_release);
    holdsSlot_ = false;
    server_.slots->Give();
    return outcome_;
  }

  // The request, on its fiber.
  void serve() {
    outcome_ = {false, ending::abort};
    try {
      outcome_ = refusal_ != refusal::none ? refuse(refusal_) : serveRequest(blockLength_);
    } catch (const std::exception& e) {
      settings_->logLine("http: panic serving " + remoteAddr_ + ": " + e.what());
    } catch (...) {
      settings_->logLine("http: panic serving " + remoteAddr_ + ": unknown exception");
    }
  }

  // Handles and answers the request whose header block of blockLength bytes is at the front of
  // the buffer; says whether the connection carries on, and how it ends if not.
  outcome serveRequest(std::size_t blockLength) {
    Request req;
    parser p(req, settings_->maxHeaderFields);
    if (refusal r = parseHeader(p, in_, blockLength, req); r != refusal::none)
      return refuse(r, p.TooManyFields());
    // What a big header block left in the buffer is not needed while the handler runs.
    in_.Trim();
    req.RemoteAddr = remoteAddr_;
    // Contexts never change, so every request on the connection shares one, made when the
    // first request is whole.
    if (!baseCtx_.Value(&ServerContextKey))
      baseCtx_ = Context().With(&ServerContextKey, settings_->owner).With(&LocalAddrContextKey, localAddrText(Fd()));
    req.Ctx = baseCtx_;

    bool http11 = req.ProtoMinor >= 1;
    bool wantsContinue = false;
    if (std::string expect = req.Headers.Get("Expect"); !expect.empty()) {
      if (!EqualFold(expect, "100-continue")) return refuse(refusal::badExpectation);
      wantsContinue = http11 && !p.is_done();
    }
    // One reader serves every request on the connection, unless a handler kept the last one.
    if (!body_ || body_.use_count() > 1) body_ = std::make_shared<bodyReader>(in_, sock_);
    std::shared_ptr<bodyReader> body = body_;
    body->Begin(p, deadlineFrom(started_), wantsContinue);
    req.Body = body;
    response w(sock_, *settings_, deadlineAfter(settings_->writeTimeout),
               {req.Method == "HEAD", http11, p.keep_alive(), &server_, this}, head_);
    serving_ = &p;
    body->Attach(&w);

    struct detachOnExit {
      bodyReader& b;
      parser*& serving;
      ~detachOnExit() {
        b.Detach();
        serving = nullptr;
      }
    } detach{*body, serving_};
    settings_->handler(w, req);
    // The socket is the handler's now: nothing more goes out or comes in here, and the
    // connection ends without a word, closing only its own descriptor.
    if (w.TakenOver()) return {false, ending::handedOver};
    bool consumed = !w.Cut() && body->Drain();
    bool keep = w.Finish(consumed);
    if (body->TimedOut()) engineCounters::Add(server_.counters.cutBody);
    if (body->TooLarge()) engineCounters::Add(server_.counters.refusedBody);
    // A cut reply ends in a reset: nothing more can reach the client, and a close-delimited
    // reply would otherwise look whole.
    if (w.Cut()) {
      if (w.TimedOut()) engineCounters::Add(server_.counters.cutWriting);
      return {false, ending::abort};
    }
    return {keep, keep ? ending::quiet : ending::graceful};
  }

  outcome refuse(refusal r, bool tooManyFields = false) {
    auto& c = server_.counters;
    engineCounters::Add(r == refusal::tooLarge ? (tooManyFields ? c.refusedFields : c.refusedHeaderBlock)
                                               : c.refusedMalformed);
    Err err = writeProtocolError(sock_, refusalStatus(r), {deadlineAfter(settings_->writeTimeout), {}}, head_,
                                 refusalText(r));
    return {false, err ? ending::abort : ending::graceful};
  }

  // The request being served has been read to its end, and the next one's header block is
  // whole behind it.
  bool NextRequestWaits() override {
    if (!serving_ || !serving_->is_done()) return false;
    std::size_t scanned = 0;
    return findHeaderBlock(in_, headerLimit(), scanned).state == headerBlock::whole;
  }

  // Waits on the fiber for the socket; see socketWaiter.
  Err WaitSocket(unsigned, Deadline until) override {
    if (Phase().Phase() == phase::cut) return ErrConnectionCut;
    if (passed(until)) return ErrTimeout;
    wakeAt(until);
    fiber_->Suspend();
    return Phase().Phase() == phase::cut ? ErrConnectionCut : nullptr;
  }

  // Waits on the fiber for a descriptor of the handler's; see await::Ready.
  Err Park(int fd, unsigned interest, await::Deadline until) override {
    foreignReady.store(false);
    // Several requests may wait for one descriptor; each then watches a copy of it, which the
    // waiting set tells apart.
    fd::Unique copy;
    if (!server_.pool->WatchForeign(this, fd, interest)) {
      if (errno != EEXIST) return NewErr("epoll_ctl: " + ErrnoText(errno));
      copy.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (copy.Get() < 0 || !server_.pool->WatchForeign(this, copy.Get(), interest))
        return NewErr("epoll_ctl: " + ErrnoText(errno));
      fd = copy.Get();
    }
    Err result;
    for (;;) {
      if (foreignReady.exchange(false)) break;
      if (Phase().Phase() == phase::cut) {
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
    server_.pool->UnwatchForeign(this, fd);
    return result;
  }

  // Reads away what the client still sends after the reply, without waiting; rests while more
  // may come.
  next linger() {
    char scratch[16384];
    while (lingered_ < lingerMax && !passed(phaseDeadline_)) {
      auto [n, err] = sock_.ReadNow(scratch, sizeof scratch);
      lingered_ += n;
      if (err && err != ErrWouldBlock) break;
      if (err == ErrWouldBlock && Rest()) return next::rest;
    }
    return endWith(ending::quiet);
  }

  // Records the memory this connection's unfinished header block holds, its buffer's whole
  // capacity, for the server's bound.
  void holdUnfinished(std::size_t bytes) {
    server_.chargeUnfinished(unfinished_.exchange(bytes, std::memory_order_relaxed), bytes);
  }

  void close(ending end) {
    // Nothing read is wanted now; a connection that lingers keeps none of its memory.
    in_.Discard();
    holdUnfinished(0);
    if (waitsForSlot_ && server_.slots->Cancel(this)) server_.slots->Give();
    waitsForSlot_ = false;
    if (end == ending::graceful) {
      ::shutdown(Fd(), SHUT_WR);
      phase now = Phase().Phase();
      if (now != phase::cut && Phase().Advance(now, phase::lingering)) {
        phaseDeadline_ = Clock::now() + lingerTime;
        wakeAt(phaseDeadline_);
        if (linger() == next::rest) return;  // resting, to read the rest away later
      }
    }
    if (end == ending::abort) {
      // Reset rather than close, so a reply cut short cannot pass for a whole one.
      struct ::linger l{1, 0};
      ::setsockopt(Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    retire(server_, this);
  }

  Server::state& server_;
  std::shared_ptr<const serveSettings> settings_;
  deadlineSocket sock_;
  Clock::time_point accepted_;
  Clock::time_point started_;  // when the current request's first bytes arrived
  Deadline phaseDeadline_ = noDeadline;  // of waiting for a request, its header block, or lingering
  std::string remoteAddr_;
  readBuffer in_{headerLimit() + 4096};
  std::size_t scanned_ = 0;  // of the unfinished header block, searched for its end
  std::size_t lingered_ = 0;
  Context baseCtx_;
  std::shared_ptr<bodyReader> body_;
  std::string head_;  // the header block of a reply on its way out
  parser* serving_ = nullptr;  // the request being answered, while it is

  fiber* fiber_ = nullptr;  // the request being served, while it runs or waits
  bool holdsSlot_ = false, waitsForSlot_ = false;
  refusal refusal_ = refusal::none;
  std::size_t blockLength_ = 0;
  outcome outcome_{false, ending::abort};
  ending end_ = ending::quiet;
};

}  // namespace

void startConnection(Server::state& server, std::shared_ptr<const serveSettings> settings, int fd,
                     std::string remoteAddr) {
  auto* c = new connection(server, std::move(settings), fd, std::move(remoteAddr));
  if (!server.track(c)) {
    delete c;
    ::close(fd);
    return;
  }
  engineCounters::Add(server.counters.accepted);
  if (!c->Begin()) retire(server, c);
}

}  // namespace kit::http
