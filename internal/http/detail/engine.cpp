#include "internal/http/detail/engine.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "internal/http/detail/connection.hpp"

namespace kit::http {

namespace {

using Clock = std::chrono::steady_clock;

// Lets the process open as many files as it may: each connection is one.
rlim_t raiseFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return l.rlim_cur;
}

// Connections the open-file limit has room for, past what the rest of the process may need:
// listeners, logs, and for the requests being served a file, a child's pipes or a stream's
// watches each. A quarter of the files is kept for those.
std::size_t connectionCap(rlim_t files) {
  std::size_t reserve = 64 + std::size_t(files) / 4;
  return files > reserve + 16 ? std::size_t(files) - reserve : 16;
}

}  // namespace

engine::~engine() { Stop(); }

Err engine::Start(const engineLimits& limits, const logSink& log) {
  std::unique_lock lock(mu_);
  if (!shares_.empty()) return nullptr;
  errorLog = log;
  slots_ = std::make_unique<handlerSlots>(std::max<std::size_t>(1, limits.maxHandlers),
                                          [](resident* r) { static_cast<connection*>(r)->Home().Wake(r); });
  blocking_ = std::make_unique<blockingPool>(limits.blockingThreads);
  maxConns_ = limits.maxConnections > 0 ? limits.maxConnections : connectionCap(raiseFileLimit());
  maxUnfinishedBytes_ = limits.maxUnfinishedHeaderBytes;
  Err failed;
  for (int i = 0; i < std::max(1, limits.shares); ++i) {
    auto s = std::make_unique<share>();
    failed = s->Ok() ? s->Start() : SystemErr("cannot make a waiting set", errno);
    if (failed) break;
    shares_.push_back(std::move(s));
    engineCounters::Add(counters.workersStarted);
  }
  if (shares_.empty()) return NewErr("http: " + failed->Text());
  lock.unlock();
  // Fewer threads serve all the same; what failed is said once.
  if (failed && errorLog)
    errorLog("http: serving with " + std::to_string(shares_.size()) + " of " + std::to_string(limits.shares) +
                 " threads: " + failed->Text(),
             kit::Caller::Here());
  return nullptr;
}

Err engine::Accept(int listener, std::shared_ptr<const serveSettings> settings) {
  {
    std::lock_guard lock(mu_);
    if (closing_.load()) {
      ::close(listener);
      return nullptr;
    }
    listeners_.push_back(listener);
    if (boundAddr_.empty()) boundAddr_ = localAddrText(listener);
    ++accepting_;
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    {
      // At the cap, new connections wait in the kernel's backlog until one here ends.
      std::unique_lock lock(mu_);
      std::size_t open = held();
      if (!closing_.load() && open >= maxConns_) {
        engineCounters::Add(counters.pausedAtCap);
        lock.unlock();
        reports.Reached(bound::connections, errorLog, [&] { return std::to_string(open) + " connections"; });
        lock.lock();
      }
      changed_.wait(lock, [&] { return closing_.load() || held() < maxConns_; });
      if (closing_.load()) break;
    }
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      backoff = backoff.zero();
      adopt(fd, peer, settings);
      continue;
    }
    int e = errno;
    if (closing_.load()) break;
    if (e == EINTR || e == ECONNABORTED) continue;
    // Out of descriptors or memory: wait for some to be freed rather than spin.
    backoff = std::min<std::chrono::milliseconds>(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::seconds(1));
    try {
      if (errorLog)
        errorLog("http: Accept error: " + ErrnoText(e) + "; retrying in " + std::to_string(backoff.count()) + "ms",
                 kit::Caller::Here());
    } catch (const std::bad_alloc&) {
      // The line is lost; the wait is not.
    }
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, backoff, [&] { return closing_.load(); });
  }
  ::close(listener);
  {
    std::lock_guard lock(mu_);
    std::erase(listeners_, listener);
    --accepting_;
  }
  changed_.notify_all();
  return nullptr;
}

void engine::adopt(int fd, const sockaddr_storage& peer, const std::shared_ptr<const serveSettings>& settings) {
  share& home = *shares_[nextShare_.fetch_add(1, std::memory_order_relaxed) % shares_.size()];
  connection* c = nullptr;
  try {
    c = new connection(*this, home, settings, fd, socketAddrText(&peer));
    std::lock_guard lock(mu_);
    if (!closing_.load()) {
      conns_.insert(c);
      engineCounters::Add(counters.accepted);
      // Under the lock, as every wake-up from outside the share: until its share has run it,
      // nothing else can end it.
      home.Wake(c);
      return;
    }
  } catch (const std::bad_alloc&) {
    // No memory for the connection: it is told so at once, and the server goes on.
    engineCounters::Add(counters.shed);
    char reply[shedReplyMax];
    [[maybe_unused]] ssize_t n = ::send(fd, reply, shedReply(reply).size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Never made into a connection, or not taken: this socket is the accepting thread's to close.
  delete c;
  ::close(fd);
}

void engine::Untrack(connection* c) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  changed_.notify_all();
}

class handedOverSocket final : public HandedOver {
 public:
  handedOverSocket(std::shared_ptr<engine> server, fd::Unique socket, bool chunked)
      : server_(std::move(server)), socket_(std::move(socket)), chunked_(chunked) {}
  ~handedOverSocket() override { server_->letGo(socket_); }
  int Fd() const override { return socket_.Get(); }
  bool Chunked() const override { return chunked_; }

 private:
  // Kept alive while held, so the holder may outlive the server.
  std::shared_ptr<engine> server_;
  fd::Unique socket_;
  const bool chunked_;
};

std::unique_ptr<HandedOver> engine::HandOver(fd::Unique socket, bool chunked) {
  std::lock_guard lock(mu_);
  handedOver_.insert(socket.Get());
  // Handed over as the server was cut: the holder finds it hung up at once.
  if (cut_) ::shutdown(socket.Get(), SHUT_RDWR);
  return std::make_unique<handedOverSocket>(shared_from_this(), std::move(socket), chunked);
}

void engine::letGo(fd::Unique& socket) {
  {
    std::lock_guard lock(mu_);
    handedOver_.erase(socket.Get());
    socket.Close();
  }
  changed_.notify_all();
}

namespace {

// Under the server's lock: cuts the connections holding the most unfinished header bytes until
// what all of them hold is within the bound. Connections cut already still count, as their
// memory goes only when they next run, and a flood grows others meanwhile; they are not cut
// again. Each connection's holding is read once and the bound compared with the sum of those
// readings, not with the server's running total: a connection that ends meanwhile must not
// count in one and not in the other.
std::vector<connection*> cutLargestUnfinished(const std::unordered_set<connection*>& conns, std::size_t bound) {
  std::vector<std::pair<std::size_t, connection*>> holders;
  std::size_t kept = 0;  // held by the connections, less those this cuts
  for (connection* c : conns) {
    std::size_t held = c->Unfinished();
    if (held == 0) continue;
    kept += held;
    if (!c->CutFor(cutCause::headerBudget)) holders.emplace_back(held, c);
  }
  std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<connection*> cut;
  for (const auto& [held, c] : holders) {
    if (kept <= bound) break;
    // One that is no longer reading has its block whole and gives its bytes back at once.
    if (c->Phase() == connPhase::reading && c->Cut(cutCause::headerBudget)) cut.push_back(c);
    kept -= held;
  }
  return cut;
}

}  // namespace

void engine::ChargeUnfinished(std::size_t before, std::size_t after) {
  if (after == before) return;
  std::size_t total = after > before ? unfinishedBytes_.fetch_add(after - before) + (after - before)
                                     : unfinishedBytes_.fetch_sub(before - after) - (before - after);
  if (after < before || total <= maxUnfinishedBytes_) return;
  // A flood grows many blocks at once, and a cut looks at every connection: one thread cuts at a
  // time, once a millisecond at most, and what grows meanwhile waits for the next.
  auto now = Clock::now();
  if (now < nextBudgetCut_.load()) return;
  std::unique_lock cutting(budgetMu_, std::try_to_lock);
  if (!cutting || now < nextBudgetCut_.load()) return;
  nextBudgetCut_.store(now + std::chrono::milliseconds(1));
  std::size_t held = 0;
  {
    std::lock_guard lock(mu_);
    std::vector<connection*> cut = cutLargestUnfinished(conns_, maxUnfinishedBytes_);
    if (cut.empty()) return;
    for (connection* c : cut) c->Home().Wake(c);
    held = conns_.size();
  }
  reports.Reached(bound::headerBudget, errorLog, [&] {
    return std::to_string(unfinishedBytes_.load() >> 20) + " MiB held by " + std::to_string(held) + " connections";
  });
}

bool engine::stopAccepting() {
  bool first = !closing_.exchange(true);
  for (int l : listeners_) ::shutdown(l, SHUT_RDWR);
  return first;
}

void engine::wakeIn(unsigned phases) {
  for (connection* c : conns_)
    if (phases & maskOf(c->Phase())) c->Home().Wake(c);
}

bool engine::Shutdown(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  std::vector<std::function<void()>> inline_;  // hooks no thread could be started for
  if (stopAccepting())
    for (auto& hook : onShutdown_) {
      try {
        hooks_.emplace_back(hook);
      } catch (const std::system_error&) {
        inline_.push_back(hook);
      }
    }
  if (!inline_.empty()) {
    lock.unlock();
    for (auto& hook : inline_) hook();
    lock.lock();
  }
  changed_.notify_all();
  // Connections waiting for a request look once more for one that arrived, and end; the
  // others end after their reply, and those handed over when their holders let them go (the
  // shutdown functions tell them to).
  wakeIn(maskOf(connPhase::fresh) | maskOf(connPhase::idle));
  return changed_.wait_until(lock, deadline, [&] { return held() == 0; });
}

void engine::Close() {
  {
    std::lock_guard lock(mu_);
    stopAccepting();
    cut_ = true;
    for (int fd : handedOver_) ::shutdown(fd, SHUT_RDWR);
    for (connection* c : conns_)
      if (c->Cut(cutCause::closed)) c->Home().Wake(c);
  }
  changed_.notify_all();
}

void engine::SetKeepAlives(bool enabled) {
  keepAlives_.store(enabled);
  if (enabled) return;
  // Idle connections would never carry another request now.
  std::lock_guard lock(mu_);
  wakeIn(maskOf(connPhase::idle));
}

void engine::OnShutdown(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onShutdown_.push_back(std::move(f));
}

std::string engine::BoundAddr() {
  std::lock_guard lock(mu_);
  return boundAddr_;
}

std::size_t engine::OpenConnections() {
  std::lock_guard lock(mu_);
  return held();
}

std::size_t engine::Busy() const {
  std::size_t n = 0;
  for (const auto& s : shares_) n += s->Busy();
  return n;
}

std::size_t engine::Serving() const {
  int n = 0;
  for (const auto& s : shares_) n += s->Serving();
  return std::size_t(std::max(0, n));
}

std::size_t engine::Waiting() const { return slots_ ? slots_->WaitingCount() : 0; }

void engine::Stop() {
  Close();
  {
    // Each ends on its share's thread: a request set aside finds its waits failing, and returns.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return conns_.empty() && accepting_ == 0; });
  }
  hooks_.clear();     // joins them
  blocking_.reset();  // joins its threads, which wake connections on their shares
  for (auto& s : shares_) s->Stop();
  shares_.clear();
}

}  // namespace kit::http
