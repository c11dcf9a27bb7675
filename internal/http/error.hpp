#pragma once
// The plain-text error reply.

#include <string_view>

#include "internal/http/handler.hpp"

namespace kit::http {

// Replies with the status code and the text plus a line feed as a plain-text body that
// browsers must not reinterpret. Any Content-Length set before is dropped, since the body
// is this text now.
void Error(ResponseWriter& w, std::string_view text, int code);

}  // namespace kit::http
