#pragma once
// Inside the server: what it counts as it serves, read by Server::Stats, and the lines it
// writes when one of its bounds is reached, at most one a second for each bound.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "internal/http/detail/settings.hpp"

namespace kit::http {

// Lock-free counts: each is a relaxed add where it happens.
struct engineCounters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> workersStarted{0};
  std::atomic<std::uint64_t> cutReading{0}, cutBody{0}, cutWriting{0};
  std::atomic<std::uint64_t> refusedBody{0}, refusedHeaderBlock{0}, refusedFields{0}, refusedMalformed{0};
  std::atomic<std::uint64_t> pausedAtCap{0}, cutForHeaderBudget{0};
  std::atomic<std::uint64_t> shed{0};

  static void Add(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
};

// A bound of the server that can be reached.
enum class bound { connections, headerBudget, handlers, memory, kinds };

// Says in the error log that a bound was reached: the first time at once, and then at most once
// a second for each bound, with how often it was reached since the last line.
class boundReports {
 public:
  // detail() says what stands at the bound now ("288 connections"); it is asked only when a
  // line is written, so reaching a bound often costs little.
  template <class Detail>
  void Reached(bound b, const logSink& log, Detail&& detail) {
    std::uint64_t times = 0;
    if (!due(b, times) || !log) return;
    try {
      log(line(b, detail(), times), kit::Caller::Here());
    } catch (const std::bad_alloc&) {
      // Out of memory for the line: the bound holds all the same.
    }
  }

 private:
  struct report {
    std::mutex mu;
    std::chrono::steady_clock::time_point lastLine{};
    std::uint64_t sinceLine = 0;
  };
  // Counts the bound reached; true when a line is due, with how often since the last.
  bool due(bound b, std::uint64_t& times);
  static std::string line(bound b, const std::string& detail, std::uint64_t times);
  report reports_[std::size_t(bound::kinds)];
};

}  // namespace kit::http
