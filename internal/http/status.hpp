#pragma once
// Standard reason phrases of HTTP status codes.

#include <string_view>

namespace kit::http {

// The reason phrase of a status code, or the empty text for a code without one.
std::string_view StatusText(int code);

}  // namespace kit::http
