#include "internal/http/state.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "internal/http/pool.hpp"

namespace kit::http {

void serveSettings::logLine(std::string_view line, kit::Caller where) const {
  if (errorLog) errorLog(line, where);
}

std::uint64_t connPhase::millisOf(Deadline t) {
  if (t == noDeadline) return noDeadlineMs;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms <= 0 ? 0 : std::min<std::uint64_t>(std::uint64_t(ms), noDeadlineMs - 1);
}

std::uint64_t connPhase::wordOf(kind k, Deadline until) { return millisOf(until) << 8 | k; }

bool connPhase::expired(std::uint64_t w, Deadline now) {
  std::uint64_t ms = w >> 8;
  return ms != noDeadlineMs && ms <= millisOf(now);
}

bool connPhase::Advance(kind from, kind to, Deadline until) {
  std::uint64_t w = word_.load();
  if (kindOf(w) != from) return false;
  // Only the connection itself leaves a phase other than by a cut, so a failed exchange means
  // it was cut.
  return word_.compare_exchange_strong(w, wordOf(to, until));
}

bool connPhase::cutIf(unsigned phases, bool onlyExpired, Deadline now) {
  std::uint64_t w = word_.load();
  for (;;) {
    if (!(phases & mask(kindOf(w)))) return false;
    if (onlyExpired && !expired(w, now)) return false;
    if (word_.compare_exchange_weak(w, wordOf(cut, noDeadline))) return true;
  }
}

bool connPhase::CutIfExpired(unsigned phases, Deadline now) { return cutIf(phases, true, now); }
bool connPhase::CutIn(unsigned phases) { return cutIf(phases, false, Deadline()); }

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

Server::state::~state() {
  // The workers wait on the waiting set; with the server gone there is nothing left to serve.
  if (pool) pool->Stop();
}

bool Server::state::track(trackedConn* c) {
  std::lock_guard lock(mu);
  if (closing.load()) return false;
  conns.insert(c);
  if (conns.size() == 1) sweepNow.notify_all();
  return true;
}

void Server::state::untrack(trackedConn* c) {
  bool last;
  {
    std::lock_guard lock(mu);
    conns.erase(c);
    last = conns.empty() && closing.load();
  }
  connEnded.notify_all();
  if (last) sweepNow.notify_all();
}

void Server::state::chargeUnfinished(std::size_t before, std::size_t after) {
  if (after == before) return;
  std::size_t total = after > before ? unfinishedBytes.fetch_add(after - before) + (after - before)
                                     : unfinishedBytes.fetch_sub(before - after) - (before - after);
  if (after > before && total > maxUnfinishedBytes) sweepNow.notify_all();
}

void Server::state::cutAll(unsigned phases) {
  // A cut connection's socket reads as closed, which wakes it in the waiting set (or fails
  // what its worker does with it) so that it ends.
  for (trackedConn* c : conns)
    if (c->Phase().CutIn(phases)) ::shutdown(c->Fd(), SHUT_RDWR);
}

}  // namespace kit::http
