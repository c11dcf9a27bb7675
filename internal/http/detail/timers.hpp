#pragma once
// Inside the server: a share's timers, one for each of its connections that waits for a
// deadline, kept in a heap so the share's thread can sleep until the earliest is due and
// nothing wakes while no deadline is. Only the share's thread touches it.

#include <cstdint>
#include <limits>
#include <vector>

namespace kit::http {

// A deadline in whole milliseconds of the steady clock.
using millis = std::int64_t;
inline constexpr millis never = std::numeric_limits<millis>::max();

// One timer, held inside what it times.
struct timerNode {
  void* owner = nullptr;
  millis at = never;  // when it is due, while in a heap
  std::size_t index = npos;
  static constexpr std::size_t npos = std::size_t(-1);
  bool Armed() const { return index != npos; }
};

class timerHeap {
 public:
  // Arms the timer for the time, or moves it there when it is armed already.
  void Set(timerNode* n, millis at);
  void Remove(timerNode* n);
  // The earliest timer due at now, taken out of the heap; null when none is due.
  timerNode* PopDue(millis now);
  // When the earliest timer is due; never when none is armed.
  millis Next() const { return nodes_.empty() ? never : nodes_.front()->at; }
  std::size_t Size() const { return nodes_.size(); }
  // Room for n timers, so that arming up to n takes no memory.
  void Reserve(std::size_t n) {
    if (n > nodes_.capacity()) nodes_.reserve(2 * n);
  }

 private:
  void place(std::size_t i, timerNode* n);
  void up(std::size_t i);
  void down(std::size_t i);
  std::vector<timerNode*> nodes_;
};

}  // namespace kit::http
