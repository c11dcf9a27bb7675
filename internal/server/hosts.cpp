#include "internal/server/hosts.hpp"

#include <algorithm>

#include "internal/http/error.hpp"
#include "internal/server/authority.hpp"
#include "internal/server/client.hpp"
#include "internal/server/refusals.hpp"

namespace kit::server {

std::optional<std::string> ParseHostName(std::string_view text) {
  auto named = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  };
  // ParseAuthority would accept a port or a bracketed IPv6 address; without ":" and "[" among the
  // characters, neither gets that far.
  if (text.empty() || !std::all_of(text.begin(), text.end(), named)) return std::nullopt;
  auto a = ParseAuthority(text, 0);
  if (!a) return std::nullopt;
  return a->Host;
}

namespace {

// Why a request's Host is not answered; null when it is.
const char* unknownHost(const http::Request& r, const std::vector<std::string>& names) {
  if (r.Host.empty()) return "no Host";
  auto host = ParseAuthority(r.Host, 0);
  if (!host) return "a Host that is no host name";
  // An authority's host holds an IPv6 address only in brackets, so ParseIP tells the literals.
  if (std::find(names.begin(), names.end(), host->Host) != names.end() || ParseIP(host->Host)) return nullptr;
  return "a name not among the allowed hosts";
}

}  // namespace

http::Middleware RequireKnownHost(std::vector<std::string> names, RefusalLog log) {
  if (names.empty()) return [](http::Handler next) { return next; };
  return [names = std::move(names), log = std::move(log)](http::Handler next) -> http::Handler {
    return [names, log, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const char* why = unknownHost(r, names);
      if (!why) return next(w, r);
      Refusals().UnknownHost.fetch_add(1, std::memory_order_relaxed);
      log.Tell(r, "Refused an unknown host name", "host", r.Host, why);
      http::Error(w, "Misdirected Request: this server does not answer to that host name", 421);
    };
  };
}

}  // namespace kit::server
