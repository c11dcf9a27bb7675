#pragma once
// HTTP dates: the Date and Last-Modified fields and the conditional request fields.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kit::http {

// The time as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::time_t t);
// The same into out, which it fills, for a caller that must not take memory (a reply written
// when the process is out of it).
inline constexpr std::size_t HTTPDateLen = 29;
void FormatHTTPDate(std::time_t t, char (&out)[HTTPDateLen + 1]);

// Reads an IMF-fixdate, or one of the two obsolete forms every recipient must still accept
// (RFC 850 and asctime); nothing for anything else.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

}  // namespace kit::http
