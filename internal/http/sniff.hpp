#pragma once
// Content sniffing: the media type of a body that its handler left unlabelled, judged from
// its first bytes by the rules browsers follow for unknown content.

#include <string>
#include <string_view>

namespace kit::http {

// How many leading bytes of a body DetectContentType looks at.
inline constexpr std::size_t SniffLen = 512;

// The media type of the data; only its first SniffLen bytes are considered. Always returns a
// valid type, "application/octet-stream" when nothing more specific fits.
std::string DetectContentType(std::string_view data);

}  // namespace kit::http
