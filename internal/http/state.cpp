#include "internal/http/state.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "internal/http/pool.hpp"
#include "internal/http/slots.hpp"

namespace kit::http {

void serveSettings::logLine(std::string_view line, kit::Caller where) const {
  if (errorLog) errorLog(line, where);
}

bool connPhase::Advance(kind from, kind to) {
  std::uint16_t w = word_.load();
  if ((w & 0xff) != from) return false;
  // Only the connection itself leaves a phase other than by a cut, so a failed exchange means
  // it was cut.
  return word_.compare_exchange_strong(w, to);
}

bool connPhase::CutIn(unsigned phases, cause why) {
  phases &= ~mask(cut);  // cut once, for one cause
  std::uint16_t w = word_.load();
  for (;;) {
    if (!(phases & mask(kind(w & 0xff)))) return false;
    if (word_.compare_exchange_weak(w, std::uint16_t(why << 8 | cut))) return true;
  }
}

bool trackedConn::Wake() {
  int s = sched_.load(std::memory_order_acquire);
  for (;;) {
    if (s == ownedAndWoken) return false;
    int next = s == resting ? owned : ownedAndWoken;
    // Acquire: an owner that rested released what it did to the connection.
    if (sched_.compare_exchange_weak(s, next, std::memory_order_acq_rel)) return s == resting;
  }
}

bool trackedConn::Rest() {
  int s = owned;
  if (sched_.compare_exchange_strong(s, resting, std::memory_order_release)) return true;
  // Woken meanwhile; only the owner leaves that state.
  sched_.store(owned, std::memory_order_relaxed);
  return false;
}

Server::state::~state() { stop(); }

bool Server::state::track(trackedConn* c) {
  std::lock_guard lock(mu);
  if (closing.load()) return false;
  conns.insert(c);
  return true;
}

void Server::state::untrack(trackedConn* c) {
  {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  connEnded.notify_all();
}

namespace {

class handedOverSocket final : public HandedOver {
 public:
  handedOverSocket(std::shared_ptr<Server::state> server, fd::Unique socket, bool chunked)
      : server_(std::move(server)), socket_(std::move(socket)), chunked_(chunked) {}
  ~handedOverSocket() override {
    {
      // Closed under the lock, so that a cut never shuts down a socket this number names later.
      std::lock_guard lock(server_->mu);
      server_->handedOver.erase(socket_.Get());
      socket_.Close();
    }
    server_->connEnded.notify_all();
  }
  int Fd() const override { return socket_.Get(); }
  bool Chunked() const override { return chunked_; }

 private:
  // Kept alive while held, so the holder may outlive the server.
  std::shared_ptr<Server::state> server_;
  fd::Unique socket_;
  const bool chunked_;
};

}  // namespace

std::unique_ptr<HandedOver> Server::state::handOver(fd::Unique socket, bool chunked) {
  std::lock_guard lock(mu);
  handedOver.insert(socket.Get());
  // Handed over as the server was cut: the holder finds it hung up at once.
  if (cut) ::shutdown(socket.Get(), SHUT_RDWR);
  return std::make_unique<handedOverSocket>(shared_from_this(), std::move(socket), chunked);
}

namespace {

// Under the server's lock: cuts the connections holding the most unfinished header bytes until
// what all of them hold is within the bound. Connections cut already still count, as their
// memory goes only when they next run, and a flood grows others meanwhile; they are not cut
// again. Each connection's holding is read once and the bound compared with the sum of those
// readings, not with the server's running total: a connection that ends meanwhile must not
// count in one and not in the other.
std::vector<trackedConn*> cutLargestUnfinished(Server::state& s) {
  std::vector<std::pair<std::size_t, trackedConn*>> holders;
  std::size_t kept = 0;  // held by the connections, less those this cuts
  for (trackedConn* c : s.conns) {
    std::size_t held = c->Unfinished();
    if (held == 0) continue;
    kept += held;
    if (c->Phase().Phase() != connPhase::cut) holders.emplace_back(held, c);
  }
  std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<trackedConn*> cut;
  for (const auto& [held, c] : holders) {
    if (kept <= s.maxUnfinishedBytes) break;
    // One that is no longer reading has its block whole and gives its bytes back at once.
    if (c->Phase().CutIn(connPhase::mask(connPhase::reading), connPhase::headerBudget)) cut.push_back(c);
    kept -= held;
  }
  return cut;
}

}  // namespace

void Server::state::chargeUnfinished(std::size_t before, std::size_t after) {
  if (after == before) return;
  std::size_t total = after > before ? unfinishedBytes.fetch_add(after - before) + (after - before)
                                     : unfinishedBytes.fetch_sub(before - after) - (before - after);
  if (after < before || total <= maxUnfinishedBytes) return;
  // A flood grows many blocks at once, and a cut looks at every connection: one thread cuts at a
  // time, once a millisecond at most, and what grows meanwhile waits for the next.
  auto now = std::chrono::steady_clock::now();
  if (now < nextBudgetCut.load()) return;
  std::unique_lock cutting(budgetMu, std::try_to_lock);
  if (!cutting || now < nextBudgetCut.load()) return;
  nextBudgetCut.store(now + std::chrono::milliseconds(1));
  std::lock_guard lock(mu);
  std::vector<trackedConn*> cut = cutLargestUnfinished(*this);
  if (cut.empty()) return;
  reports.Reached(bound::headerBudget, errorLog, [&] {
    return std::to_string(unfinishedBytes.load() >> 20) + " MiB held by " + std::to_string(conns.size()) + " connections";
  });
  for (trackedConn* c : cut) pool->Wake(c);
}

bool Server::state::stopAccepting() {
  bool first = !closing.exchange(true);
  for (int l : listeners) ::shutdown(l, SHUT_RDWR);
  return first;
}

void Server::state::cutEverything() {
  stopAccepting();
  cut = true;
  for (int fd : handedOver) ::shutdown(fd, SHUT_RDWR);
  if (!pool) return;
  for (trackedConn* c : conns)
    if (c->Phase().CutIn(~0u, connPhase::closed)) pool->Wake(c);
}

void Server::state::wakeAll(unsigned phases) {
  for (trackedConn* c : conns)
    if (phases & connPhase::mask(c->Phase().Phase())) pool->Wake(c);
}

void Server::state::stop() {
  {
    std::unique_lock lock(mu);
    cutEverything();
    // Each ends on its worker: a request set aside finds its waits failing, and returns.
    connEnded.wait(lock, [&] { return conns.empty() && serving == 0; });
  }
  connEnded.notify_all();
  hooks.clear();  // joins them
  pool.reset();   // joins the workers
}

}  // namespace kit::http
