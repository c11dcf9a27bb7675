#include "internal/server/throttle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kit::server {

namespace {

using namespace std::chrono;

enum kind : std::uint8_t { address = 1, device = 2 };

// A time earlier than the stored one counts as no time passed, so the count never rises here.
double decayed(double count, GuessThrottle::Clock::time_point at, GuessThrottle::Clock::time_point now) {
  double elapsed = duration<double>(now - at).count();
  return std::max(0.0, count - std::max(0.0, elapsed) * GuessThrottle::DecayPerSecond);
}

// How far a count is past the last one at which the next guess is still checked.
double overBurst(double count, double burst) { return count - (burst - 1); }

// The wait until a count that decays by perSecond is no longer past its burst.
seconds waitFor(double count, double burst, double perSecond) {
  double over = overBurst(count, burst);
  if (over <= 0) return seconds(0);
  return seconds(std::int64_t(std::ceil(over / perSecond)));
}

std::int64_t nanosOf(GuessThrottle::Clock::time_point t) {
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// One wrong guess of everyone together, in nanoseconds of the count's decay.
constexpr std::int64_t allStep = std::int64_t(1e9 / GuessThrottle::AllPerSecond);

}  // namespace

GuessThrottle::Guesser GuessThrottle::Guesser::Address(const IP& ip) {
  Guesser g;
  g.bytes_[0] = address;
  std::copy(ip.begin(), ip.end(), g.bytes_.begin() + 1);
  if (!IsIPv4(ip)) std::fill(g.bytes_.begin() + 1 + 8, g.bytes_.end(), 0);  // its /64
  return g;
}

GuessThrottle::Guesser GuessThrottle::Guesser::Device(const DeviceID& id) {
  Guesser g;
  g.bytes_[0] = device;
  std::copy(id.begin(), id.end(), g.bytes_.begin() + 1);
  return g;
}

// Rounds up to whole sets and makes at least one: 20 slots give 2 sets.
GuessThrottle::GuessThrottle(std::size_t slots)
    : sets_(std::max<std::size_t>(1, (slots + ways - 1) / ways)), table_(std::make_unique<set[]>(sets_)) {}

GuessThrottle::set& GuessThrottle::setOf(const Guesser& g) {
  std::array<unsigned char, 8> h{};
  // Should OpenSSL fail (no memory), every guesser shares the first set: held back together
  // rather than not counted.
  if (!hash_.Sum({reinterpret_cast<const char*>(g.bytes_.data()), g.bytes_.size()}, h)) return table_[0];
  std::uint64_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return table_[v % sets_];
}

GuessThrottle::slot* GuessThrottle::own(set& s, const Guesser& g) {
  for (slot& e : s.slots)
    if (e.used && e.key == g) return &e;
  return nullptr;
}

GuessThrottle::slot* GuessThrottle::room(set& s, Clock::time_point now) {
  for (slot& e : s.slots)
    if (!e.used || decayed(e.count, e.at, now) == 0) return &e;
  return nullptr;
}

seconds GuessThrottle::Wait(const Guesser& g, Clock::time_point now) {
  set& s = setOf(g);
  std::lock_guard lock(s.mu);
  const slot* e = own(s, g);
  if (!e && !room(s, now)) e = &s.overflow;
  if (!e) return seconds(0);
  return waitFor(decayed(e->count, e->at, now), Burst, DecayPerSecond);
}

seconds GuessThrottle::WaitAll(Clock::time_point now) const {
  const double count = double(allZeroAt_.load(std::memory_order_relaxed) - nanosOf(now)) / double(allStep);
  return waitFor(std::max(0.0, count), AllPerSecond, AllPerSecond);
}

bool GuessThrottle::Fail(const Guesser& g, Clock::time_point now) {
  // Everyone's count: the time it is back at zero moves one step on from now or from where it was.
  const std::int64_t t = nanosOf(now);
  std::int64_t zeroAt = allZeroAt_.load(std::memory_order_relaxed);
  while (!allZeroAt_.compare_exchange_weak(zeroAt, std::max(zeroAt, t) + allStep, std::memory_order_relaxed)) {
  }

  set& s = setOf(g);
  std::lock_guard lock(s.mu);
  slot* e = own(s, g);
  if (!e) {
    e = room(s, now);
    if (e) {
      *e = slot{.key = g, .used = true, .at = now};
    } else {
      e = &s.overflow;
    }
  }
  double count = decayed(e->count, e->at, now);
  if (count == 0) e->reached = false;
  e->count = count + 1;
  e->at = now;
  if (e->reached || overBurst(e->count, Burst) <= 0) return false;
  e->reached = true;
  return true;
}

std::optional<std::uint64_t> GuessThrottle::HeldAll(Clock::time_point now) {
  heldAll_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t t = nanosOf(now);
  std::int64_t told = heldAllToldAt_.load(std::memory_order_relaxed);
  if (told != INT64_MIN && t - told < duration_cast<nanoseconds>(seconds(1)).count()) return std::nullopt;
  if (!heldAllToldAt_.compare_exchange_strong(told, t, std::memory_order_relaxed)) return std::nullopt;
  return heldAll_.exchange(0, std::memory_order_relaxed);
}

}  // namespace kit::server
