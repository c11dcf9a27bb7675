#pragma once
// Host names and ports as a request's Host header and an Origin header give them.

#include <optional>
#include <string>
#include <string_view>

namespace kit::server {

// A host and its port. Host is in lower case, without a final dot, and an IPv6 literal keeps
// its brackets, so two spellings of one authority compare equal.
struct Authority {
  std::string Host;
  int Port = 0;
  bool operator==(const Authority&) const = default;
};

// Parses "host", "host:port" or "[v6]:port"; a missing port is defaultPort. Nothing for text
// that is not an authority, one with user information among it.
std::optional<Authority> ParseAuthority(std::string_view text, int defaultPort);

}  // namespace kit::server
