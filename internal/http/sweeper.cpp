#include "internal/http/sweeper.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "internal/http/pool.hpp"

namespace kit::http {

namespace {

using Clock = std::chrono::steady_clock;
using phase = connPhase::kind;

// How often a round runs: the slack on every deadline, and how long every worker must have
// been on one connection before another worker is added.
constexpr auto roundEvery = std::chrono::milliseconds(25);

constexpr unsigned waitingPhases = connPhase::mask(phase::fresh) | connPhase::mask(phase::idle) |
                                   connPhase::mask(phase::reading) | connPhase::mask(phase::lingering);

// Under the server's lock: cuts the connections holding the most unfinished header bytes
// until what the others hold is within the bound. Connections already cut are left out, as
// their bytes go when they end, so a round never cuts more than it must. Each connection's
// holding is read once and the bound compared with the sum of those readings, not with the
// server's running total: a connection that ends meanwhile must not count in one and not in
// the other.
void cutLargestUnfinished(Server::state& s) {
  if (s.unfinishedBytes.load() <= s.maxUnfinishedBytes) return;
  std::vector<std::pair<std::size_t, trackedConn*>> holders;
  std::size_t kept = 0;  // held by the connections not cut
  for (trackedConn* c : s.conns) {
    std::size_t held = c->Unfinished();
    if (held == 0 || c->Phase().Phase() == phase::cut) continue;
    holders.emplace_back(held, c);
    kept += held;
  }
  std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [held, c] : holders) {
    if (kept <= s.maxUnfinishedBytes) break;
    // One that is no longer reading has its block whole and gives its bytes back at once.
    if (c->Phase().CutIn(connPhase::mask(phase::reading))) ::shutdown(c->Fd(), SHUT_RDWR);
    kept -= held;
  }
}

void sweep(std::shared_ptr<Server::state> s, ErrorLogFunc errorLog) {
  bool growing = true;  // the last attempt to add a worker did not fail
  std::unique_lock lock(s->mu);
  for (;;) {
    // With no connection there is nothing to cut and no worker busy.
    if (s->conns.empty() && !s->closing.load())
      s->sweepNow.wait(lock);
    else
      s->sweepNow.wait_for(lock, roundEvery);
    if (s->closing.load() && s->conns.empty()) return;
    auto now = Clock::now();
    for (trackedConn* c : s->conns)
      if (c->Phase().CutIfExpired(waitingPhases, now)) ::shutdown(c->Fd(), SHUT_RDWR);
    cutLargestUnfinished(*s);
    lock.unlock();
    Err err = s->pool->GrowIfStuck();
    // Said once when it starts failing, not every round.
    if (err && growing && errorLog) errorLog("http: " + err->Text(), kit::Caller::Here());
    growing = !err;
    lock.lock();
  }
}

}  // namespace

bool startSweeper(std::shared_ptr<Server::state> server, ErrorLogFunc errorLog) {
  try {
    std::thread(sweep, std::move(server), std::move(errorLog)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kit::http
