#include "internal/server/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "internal/http/header.hpp"

namespace kit::server {

std::optional<IP> ParseIP(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;  // "[192.0.2.1]"
  }
  // Longer text cannot be an address, so it is dropped before it is copied for inet_pton, which
  // needs a terminated string.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IP ip{};
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsIPv4(const IP& ip) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(ip.begin(), ip.begin() + 12, mapped);
}

namespace {

// The address part of "192.0.2.1:1234" or "[2001:db8::1]:1234".
std::string_view hostOf(std::string_view remoteAddr) {
  // The last colon is the one before the port, so "[2001:db8::1]:1234" gives "[2001:db8::1]",
  // brackets included, which ParseIP accepts.
  auto colon = remoteAddr.rfind(':');
  return colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

std::string textOf(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsIPv4(ip)) {
    ::inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

// The last entry of the request's last field of that name: the one the proxy appended.
std::string_view lastEntry(const http::Header& h, std::string_view field) {
  std::string_view last;
  for (std::size_t i = 0; i < h.Len(); ++i) {
    auto [name, value] = h.At(i);
    if (http::EqualFold(name, field)) last = value;
  }
  auto comma = last.rfind(',');
  return http::TrimBlanks(comma == std::string_view::npos ? last : last.substr(comma + 1));
}

bool fromTrustedProxy(const http::Request& r, const std::vector<IP>& trustedProxies) {
  auto peer = ParseIP(hostOf(r.RemoteAddr));
  return peer && std::find(trustedProxies.begin(), trustedProxies.end(), *peer) != trustedProxies.end();
}

}  // namespace

std::optional<IP> AddressOf(const http::Request& r, const std::vector<IP>& trustedProxies) {
  if (fromTrustedProxy(r, trustedProxies)) {
    // A proxy that names no client, or names it in a form that is no address, stays the client.
    if (auto named = ParseIP(lastEntry(r.Headers, "X-Forwarded-For"))) return named;
  }
  return ParseIP(hostOf(r.RemoteAddr));
}

bool ForwardedOverTLS(const http::Request& r, const std::vector<IP>& trustedProxies) {
  return fromTrustedProxy(r, trustedProxies) && http::EqualFold(lastEntry(r.Headers, "X-Forwarded-Proto"), "https");
}

Client ClientOf(const http::Request& r, const std::vector<IP>& trustedProxies) {
  if (auto address = AddressOf(r, trustedProxies)) return Client{*address, textOf(*address)};
  // A peer that is no address is logged by its raw text and shares the all-zero address with
  // others like it.
  return Client{IP{}, std::string(hostOf(r.RemoteAddr))};
}

}  // namespace kit::server
