/*
 * Builds a whole reply in the order the writer requires: headers first, since WriteHeader fixes
 * them, then the status, then the body.
 */
#include "internal/http/error.hpp"

#include <string>

namespace kit::http {

void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace kit::http
