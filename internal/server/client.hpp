#pragma once
// Which client a request came from: the peer of its connection, or, behind a trusted proxy, the
// client that proxy names.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/handler.hpp"

namespace kit::server {

// An IP address as 16 bytes; an IPv4 address in its IPv4-mapped IPv6 form, so that the two
// spellings of one IPv4 address are one value.
using IP = std::array<std::uint8_t, 16>;

// Parses an IPv4 or IPv6 address, the latter optionally in brackets; nothing for anything else.
std::optional<IP> ParseIP(std::string_view text);

// Whether the address is an IPv4 one (in its IPv4-mapped form).
bool IsIPv4(const IP& ip);

struct Client {
  IP Address{};
  std::string Text;  // as the log shows it: "192.0.2.7", "2001:db8::1"
};

// The client of a request. A peer listed in trustedProxies is a proxy that appends the address
// it was reached from to X-Forwarded-For, so the last address there is believed; from any other
// peer the header is ignored, so no client can choose what it is counted as.
Client ClientOf(const http::Request& r, const std::vector<IP>& trustedProxies);
// Only the address ClientOf gives, without its text; none when the peer is no address.
std::optional<IP> AddressOf(const http::Request& r, const std::vector<IP>& trustedProxies);

// Whether the client reached the service over TLS: a peer listed in trustedProxies says so with
// "X-Forwarded-Proto: https" (its last entry, which the proxy set). From any other peer the
// header is ignored, as the service itself speaks plain HTTP.
bool ForwardedOverTLS(const http::Request& r, const std::vector<IP>& trustedProxies);

}  // namespace kit::server
