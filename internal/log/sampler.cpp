/*
 * Thins out repeated entries by counting them per level and message hash in one-second windows. No
 * message text is stored, so different messages that share a column are counted together.
 */
#include "internal/log/detail.hpp"

namespace kit::log::detail {

namespace {

constexpr std::int64_t kWindow = 1'000'000'000;  // one second

std::uint32_t fnv1a32(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

Sampler::Sampler(int initial, int thereafter)
    : initial_(std::uint64_t(initial)),
      thereafter_(std::uint64_t(thereafter < 0 ? 0 : thereafter)),
      counters_(std::make_unique<Counter[]>(kLevels * kColumns)) {}

bool Sampler::Keep(LogLevel level, std::string_view message, std::int64_t now) {
  // A level below Debug wraps to a huge number, so one comparison catches both ends.
  std::size_t row = std::size_t(int(level) - int(LogLevel::Debug));
  if (row >= kLevels) return true;
  // The mask picks a column evenly only when kColumns is a power of two.
  Counter& c = counters_[row * kColumns + (fnv1a32(message) & (kColumns - 1))];
  std::uint64_t n;
  std::int64_t end = c.windowEnd.load();
  if (now < end) {
    n = c.count.fetch_add(1) + 1;
  } else {
    // A new window. A thread that loses the race to open it counts like any other entry.
    c.count.store(1);
    n = c.windowEnd.compare_exchange_strong(end, now + kWindow) ? 1 : c.count.fetch_add(1) + 1;
  }
  if (n <= initial_) return true;
  // With 100 and 100, entry 200 gives 100 % 100 == 0 and is kept, 250 is dropped. Zero thereafter_
  // drops the rest of the window and must be tested before the division.
  return thereafter_ != 0 && (n - initial_) % thereafter_ == 0;
}

}  // namespace kit::log::detail
