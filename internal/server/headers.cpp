#include "internal/server/headers.hpp"

namespace kit::server {

http::Middleware SetBrowserHeaders() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // The first to write the reply's header, so the fields are added, not looked for.
      http::Header& h = w.Headers();
      h.Add("X-Content-Type-Options", "nosniff");
      h.Add("Content-Security-Policy", ContentSecurityPolicy);
      h.Add("X-Frame-Options", "DENY");
      h.Add("Referrer-Policy", "no-referrer");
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
