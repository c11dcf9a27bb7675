#include "internal/server/headers.hpp"

namespace kit::server {

http::Middleware SetBrowserHeaders() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      http::Header& h = w.Headers();
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("Content-Security-Policy", ContentSecurityPolicy);
      h.Set("X-Frame-Options", "DENY");
      h.Set("Referrer-Policy", "no-referrer");
      next(w, r);
    };
  };
}

http::Middleware NoStore() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      w.Headers().Set("Cache-Control", "no-store");
      next(w, r);
    };
  };
}

}  // namespace kit::server
