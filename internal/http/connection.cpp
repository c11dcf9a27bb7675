#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <optional>

#include "internal/http/body.hpp"
#include "internal/http/parse.hpp"
#include "internal/http/pool.hpp"
#include "internal/http/readbuffer.hpp"
#include "internal/http/response.hpp"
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

// One accepted socket, from its first request to its close. Its steps run on whichever worker
// the waiting set hands it to; between steps it holds no thread.
class connection final : public trackedConn {
 public:
  connection(std::shared_ptr<Server::state> server, std::shared_ptr<const serveSettings> settings, int fd,
             std::string remoteAddr)
      : trackedConn(fd),
        server_(std::move(server)),
        settings_(std::move(settings)),
        sock_(fd),
        accepted_(Clock::now()),
        remoteAddr_(std::move(remoteAddr)) {}

  // Joins the waiting set to wait for the first request; false when it could not.
  bool Begin() {
    Phase().Advance(phase::fresh, phase::fresh, deadlineFrom(accepted_));
    return server_->pool->Add(this);
  }

  void Resume() override {
    ending end = ending::abort;
    try {
      std::optional<ending> next = step();
      if (!next) return;  // resting in the waiting set
      end = *next;
    } catch (const std::exception& e) {
      settings_->logLine("http: panic serving " + remoteAddr_ + ": " + e.what());
    } catch (...) {
      settings_->logLine("http: panic serving " + remoteAddr_ + ": unknown exception");
    }
    close(end);
  }

 private:
  enum class ending { quiet, graceful, abort };

  // The most a header block may take, with some slack for the request line.
  std::size_t headerLimit() const { return settings_->maxHeaderBytes + 4096; }

  Deadline deadlineFrom(Clock::time_point start) const {
    return settings_->readTimeout.count() > 0 ? start + settings_->readTimeout : noDeadline;
  }

  // Runs the connection until it must wait for bytes (none: it rests in the waiting set) or
  // end (how).
  std::optional<ending> step() {
    in_.MayHaveMore();
    for (;;) {
      phase now = Phase().Phase();
      if (now == phase::cut) return ending::quiet;
      if (now == phase::lingering) return linger();

      // The first bytes of a request start its read deadline; a connection's first request
      // counts from the accept.
      if ((now == phase::fresh || now == phase::idle) && !in_.Empty()) {
        started_ = now == phase::fresh ? accepted_ : coarseNow();
        if (!Phase().Advance(now, phase::reading, deadlineFrom(started_))) return ending::quiet;
        now = phase::reading;
      }
      headerBlock block{headerBlock::incomplete};
      if (now == phase::reading) block = findHeaderBlock(in_, headerLimit(), scanned_);
      if (block.state == headerBlock::incomplete) {
        if (in_.Drained()) {
          // All that arrived is read: rest until more comes.
          holdUnfinished(now == phase::reading ? in_.Size() : 0);
          in_.Trim();
          if (Rest()) return std::nullopt;
          in_.MayHaveMore();
          continue;
        }
        if (Err err = in_.FillNow(sock_); err && err != ErrWouldBlock) return ending::quiet;
        // Counted as it grows, so the server's bound holds while a fast sender is being read.
        if (now == phase::reading) holdUnfinished(in_.Size());
        continue;
      }
      holdUnfinished(0);
      scanned_ = 0;
      if (block.state == headerBlock::tooLarge) return refuse(refusal::tooLarge);
      if (!Phase().Advance(phase::reading, phase::serving)) return ending::quiet;

      auto [keep, how] = serveRequest(block.length);
      if (!keep) return how;
      if (!Phase().Advance(phase::serving, phase::idle, deadlineFrom(coarseNow()))) return ending::quiet;
      if (server_->closing.load()) return ending::quiet;
    }
  }

  // Handles and answers the request whose header block of blockLength bytes is at the front of
  // the buffer; says whether the connection carries on, and how it ends if not.
  std::pair<bool, ending> serveRequest(std::size_t blockLength) {
    Request req;
    parser p(req, settings_->maxHeaderFields);
    if (refusal r = parseHeader(p, in_, blockLength, req); r != refusal::none) return {false, refuse(r)};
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
      if (!EqualFold(expect, "100-continue")) return {false, refuse(refusal::badExpectation)};
      wantsContinue = http11 && !p.is_done();
    }
    // One reader serves every request on the connection, unless a handler kept the last one.
    if (!body_ || body_.use_count() > 1) body_ = std::make_shared<bodyReader>(in_, sock_);
    std::shared_ptr<bodyReader> body = body_;
    body->Begin(p, deadlineFrom(started_), wantsContinue);
    req.Body = body;
    response w(sock_, *settings_, deadlineAfter(settings_->writeTimeout),
               {req.Method == "HEAD", http11, p.keep_alive(), server_.get()});
    body->Attach(&w);

    struct detachOnExit {
      bodyReader& b;
      ~detachOnExit() { b.Detach(); }
    } detach{*body};
    settings_->handler(w, req);
    bool consumed = !w.Cut() && body->Drain();
    bool keep = w.Finish(consumed) && !server_->closing.load();
    // A cut reply ends in a reset: nothing more can reach the client, and a close-delimited
    // reply would otherwise look whole.
    if (w.Cut()) return {false, ending::abort};
    return {keep, keep ? ending::quiet : ending::graceful};
  }

  ending refuse(refusal r) {
    writeProtocolError(sock_, refusalStatus(r), deadlineAfter(settings_->writeTimeout));
    return ending::graceful;
  }

  // Reads away what the client still sends after the reply, without waiting; none while more
  // may come.
  std::optional<ending> linger() {
    char scratch[16384];
    while (lingered_ < lingerMax) {
      auto [n, err] = sock_.ReadNow(scratch, sizeof scratch);
      lingered_ += n;
      if (err && err != ErrWouldBlock) break;
      if ((err == ErrWouldBlock || n < sizeof scratch) && Rest()) return std::nullopt;
    }
    return ending::quiet;
  }

  // Records what this connection's unfinished header block holds, for the server's bound.
  void holdUnfinished(std::size_t bytes) {
    server_->chargeUnfinished(unfinished_.exchange(bytes, std::memory_order_relaxed), bytes);
  }

  void close(ending end) {
    holdUnfinished(0);
    if (end == ending::graceful) {
      ::shutdown(Fd(), SHUT_WR);
      phase now = Phase().Phase();
      if (now != phase::cut && Phase().Advance(now, phase::lingering, Clock::now() + lingerTime) && !linger())
        return;  // resting, to read the rest away later
    }
    if (end == ending::abort) {
      // Reset rather than close, so a reply cut short cannot pass for a whole one.
      struct ::linger l{1, 0};
      ::setsockopt(Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    server_->pool->Remove(this);
    server_->untrack(this);
    ::close(Fd());
    // An event fetched just before the removal may still name this connection, so the pool
    // frees it later; it keeps nothing of the server meanwhile.
    std::shared_ptr<workerPool> pool = server_->pool;
    server_.reset();
    pool->Bury(this);
  }

  std::shared_ptr<Server::state> server_;
  std::shared_ptr<const serveSettings> settings_;
  deadlineSocket sock_;
  Clock::time_point accepted_;
  Clock::time_point started_;  // when the current request's first bytes arrived
  std::string remoteAddr_;
  readBuffer in_{headerLimit() + 4096};
  std::size_t scanned_ = 0;  // of the unfinished header block, searched for its end
  std::size_t lingered_ = 0;
  Context baseCtx_;
  std::shared_ptr<bodyReader> body_;
};

}  // namespace

void startConnection(std::shared_ptr<Server::state> server, std::shared_ptr<const serveSettings> settings, int fd,
                     std::string remoteAddr) {
  auto* c = new connection(server, std::move(settings), fd, std::move(remoteAddr));
  if (!server->track(c)) {
    delete c;
    ::close(fd);
    return;
  }
  if (!c->Begin()) {
    server->untrack(c);
    delete c;
    ::close(fd);
  }
}

}  // namespace kit::http
