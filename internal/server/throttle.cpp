/*
 * Keeps the counts of wrong guesses in a hashed table of small sets, each under its own lock. Fail
 * records a guess and Wait only reads. A count is stored with its time and decayed when looked at,
 * so no timer has to run.
 */
#include "internal/server/throttle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kit::server {

namespace {

using namespace std::chrono;

// The key a client is counted under: an IPv4 address whole, an IPv6 address by its /64.
IP countedAs(const IP& ip) {
  if (IsIPv4(ip)) return ip;
  IP key = ip;
  std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

// A time earlier than the stored one counts as no time passed, so the count never rises here.
double decayed(double count, GuessThrottle::Clock::time_point at, GuessThrottle::Clock::time_point now) {
  double elapsed = duration<double>(now - at).count();
  return std::max(0.0, count - std::max(0.0, elapsed) * GuessThrottle::DecayPerSecond);
}

// How far a count is past the last one at which a client's next guess is still checked.
double overBurst(double count) { return count - (GuessThrottle::Burst - 1); }

}  // namespace

// Rounds up to whole sets and makes at least one: 20 slots give 2 sets.
GuessThrottle::GuessThrottle(std::size_t slots)
    : sets_(std::max<std::size_t>(1, (slots + ways - 1) / ways)), table_(std::make_unique<set[]>(sets_)) {}

GuessThrottle::set& GuessThrottle::setOf(const IP& key) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::uint8_t b : key) h = (h ^ b) * 16777619u;
  return table_[h % sets_];
}

std::chrono::seconds GuessThrottle::Wait(const IP& client, Clock::time_point now) {
  IP key = countedAs(client);
  set& s = setOf(key);
  std::lock_guard lock(s.mu);
  for (const slot& e : s.slots) {
    if (!e.used || e.key != key) continue;
    double over = overBurst(decayed(e.count, e.at, now));
    if (over <= 0) return seconds(0);
    // Rounded up so that the wait is long enough: a count of 50 is 1 over and gives 1 s, and 0.001
    // over still gives 1 s.
    return seconds(std::int64_t(std::ceil(over / DecayPerSecond)));
  }
  return seconds(0);
}

bool GuessThrottle::Fail(const IP& client, Clock::time_point now) {
  IP key = countedAs(client);
  set& s = setOf(key);
  std::lock_guard lock(s.mu);
  slot* found = nullptr;
  slot* lowest = &s.slots[0];
  double lowestCount = INFINITY;
  for (slot& e : s.slots) {
    if (e.used && e.key == key) {
      found = &e;
      break;
    }
    // A free slot ranks below every decayed count, so it is taken before any client is pushed out.
    double count = e.used ? decayed(e.count, e.at, now) : -1;
    if (count < lowestCount) lowest = &e, lowestCount = count;
  }
  if (!found) {
    found = lowest;
    *found = slot{.key = key, .used = true, .at = now};
  }
  double count = decayed(found->count, found->at, now);
  // Only a full decay to zero lets the client be reported again.
  if (count == 0) found->reached = false;
  found->count = count + 1;
  found->at = now;
  if (found->reached || overBurst(found->count) <= 0) return false;
  found->reached = true;
  return true;
}

}  // namespace kit::server
