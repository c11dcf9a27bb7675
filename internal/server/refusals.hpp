#pragma once
// How many requests the checks ahead of the routes refused since the process started, for a
// metrics reader. Counted without a lock; each count only grows.

#include <atomic>
#include <cstdint>

namespace kit::server {

struct RefusalCounts {
  std::atomic<std::uint64_t> CrossOrigin{0};  // writes from another origin (403)
  std::atomic<std::uint64_t> UnknownHost{0};  // Host not among the allowed names (421)
  std::atomic<std::uint64_t> Credentials{0};  // wrong or malformed credentials (401)
  std::atomic<std::uint64_t> Throttled{0};    // refused unchecked while guessing (429)
};

// The process's counts.
RefusalCounts& Refusals();

}  // namespace kit::server
