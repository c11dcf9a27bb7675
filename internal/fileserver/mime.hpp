#pragma once
// Media types by file-name extension: a built-in table of the common web types, then the
// host's /etc/mime.types.

#include <string>
#include <string_view>

namespace kit::fileserver {

// The media type for an extension given with its dot (".css"), or "" when none is known.
// Matches exactly first, then without regard to letter case.
std::string TypeByExtension(std::string_view ext);

}  // namespace kit::fileserver
