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

// The request's own origin as its Host names it; the scheme is left out, as only host and
// port are compared.
std::optional<Authority> hostOf(const http::Request& r) { return ParseAuthority(r.Host, defaultPort("http")); }

bool crossOrigin(const http::Request& r, const std::vector<Origin>& allowed) {
  if (r.Method == "GET" || r.Method == "HEAD") return false;
  if (http::EqualFold(http::TrimBlanks(r.Headers.Find("Sec-Fetch-Site")), "cross-site")) return true;
  auto values = r.Headers.Values("Origin");
  if (values.empty()) return false;
  if (values.size() > 1) return true;  // which one the browser meant cannot be told
  auto origin = ParseOrigin(http::TrimBlanks(values[0]));
  if (!origin) return true;  // "null": a sandboxed frame, a file, a redirect across sites
  if (std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) return false;
  auto host = hostOf(r);
  return !host || *host != origin->Authority;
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

http::Middleware RefuseCrossOriginWrites(std::vector<Origin> allowed) {
  return [allowed = std::move(allowed)](http::Handler next) -> http::Handler {
    return [allowed, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (!crossOrigin(r, allowed)) return next(w, r);
      Refusals().CrossOrigin.fetch_add(1, std::memory_order_relaxed);
      http::Error(w, "Forbidden: a write from another origin", 403);
    };
  };
}

}  // namespace kit::server
