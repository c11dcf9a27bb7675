#pragma once
// What the checks ahead of the routes refused: how many since the process started, for a
// metrics reader (counted without a lock; each count only grows), and where they tell it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/http/handler.hpp"
#include "internal/log/log.hpp"
#include "internal/server/client.hpp"

namespace kit::server {

struct RefusalCounts {
  std::atomic<std::uint64_t> CrossOrigin{0};  // writes from another origin (403)
  std::atomic<std::uint64_t> UnknownHost{0};  // Host not among the allowed names (421)
  std::atomic<std::uint64_t> Credentials{0};  // wrong or malformed credentials (401)
  std::atomic<std::uint64_t> Throttled{0};    // refused unchecked while guessing (429)
  std::atomic<std::uint64_t> GuessBound{0};   // refused unchecked while everyone together guesses too fast (429)
};

// The process's counts.
RefusalCounts& Refusals();

// Where a check tells a refusal: at warn, with the client that ClientOf believes through
// TrustedProxies, what the request sent and why it was refused. No logger: nowhere. The
// logger samples lines by their message, so a flood of refusals cannot fill the disk.
struct RefusalLog {
  std::shared_ptr<log::Logger> Logger;
  std::vector<IP> TrustedProxies = {};

  // Tells msg with the fields "client", key (the value as sent, cut to a few hundred bytes)
  // and "reason", as said where the check is.
  void Tell(const http::Request& r, std::string_view msg, std::string_view key, std::string_view value,
            std::string_view reason, kit::Caller where = kit::Caller::Here()) const;
};

}  // namespace kit::server
