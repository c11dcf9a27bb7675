#include "internal/server/origin.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/http/error.hpp"
#include "internal/http/header.hpp"
#include "internal/server/refusals.hpp"

namespace kit::server {

namespace {

int defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;  // no default: such an origin never matches a Host
}

// Why a write is refused as one from another origin; null when it is not.
const char* crossOrigin(const http::Request& r, const std::vector<Origin>& allowed) {
  if (r.Method == "GET" || r.Method == "HEAD") return nullptr;
  if (http::EqualFold(http::TrimBlanks(r.Headers.Find("Sec-Fetch-Site")), "cross-site"))
    return "the browser says cross-site";
  auto values = r.Headers.Values("Origin");
  if (values.empty()) return nullptr;
  if (values.size() > 1) return "more than one Origin";  // which one the browser meant cannot be told
  auto origin = ParseOrigin(http::TrimBlanks(values[0]));
  // "null": a sandboxed frame, a file, a redirect across sites
  if (!origin) return "an opaque or malformed Origin";
  if (std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) return nullptr;
  // The request's own origin as its Host names it. This server speaks plain HTTP, but a front
  // that ends TLS passes "Host: panel.example" for "https://panel.example": a Host without a
  // port stands for the default port of an https Origin too. (Of any other scheme, HTTP's, so
  // that an origin without a default port never matches a Host without one.)
  auto host = ParseAuthority(r.Host, defaultPort(origin->Scheme == "https" ? "https" : "http"));
  if (!host) return "no Host to compare with";
  if (*host != origin->Authority) return "another host or port than the Host";
  return nullptr;
}

}  // namespace

std::optional<Origin> ParseOrigin(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority() || url->has_query() || url->has_fragment()) return std::nullopt;
  if (!url->encoded_path().empty() && url->encoded_path() != "/") return std::nullopt;
  Origin o;
  o.Scheme = std::string(boost::urls::url(*url).normalize_scheme().scheme());
  auto authority = ParseAuthority(url->encoded_authority(), defaultPort(o.Scheme));
  if (!authority) return std::nullopt;
  o.Authority = std::move(*authority);
  return o;
}

http::Middleware RefuseCrossOriginWrites(std::vector<Origin> allowed, RefusalLog log) {
  return [allowed = std::move(allowed), log = std::move(log)](http::Handler next) -> http::Handler {
    return [allowed, log, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const char* why = crossOrigin(r, allowed);
      if (!why) return next(w, r);
      Refusals().CrossOrigin.fetch_add(1, std::memory_order_relaxed);
      log.Tell(r, "Refused a write from another origin", "origin", r.Headers.Find("Origin"), why);
      http::Error(w, "Forbidden: a write from another origin", 403);
    };
  };
}

}  // namespace kit::server
