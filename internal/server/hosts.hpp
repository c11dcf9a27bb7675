#pragma once
// Answers only to the host names it is told, so that a page of another site whose name was
// pointed at this server (DNS rebinding) gets no answer from it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/handler.hpp"
#include "internal/server/refusals.hpp"

namespace kit::server {

// A host name as RequireKnownHost compares it (lower case, no final dot), when the text is one:
// letters, digits, "-", "_" and dots, no port.
std::optional<std::string> ParseHostName(std::string_view text);

// With no names, passes every request. Otherwise a request whose Host, without its port, is
// neither one of names nor an IP literal gets 421 with a plain-text reason, before the next
// handler runs, and is told to log. Names come from ParseHostName. The Host is the target's
// authority when the request names one (absolute form), as the engine reads it.
http::Middleware RequireKnownHost(std::vector<std::string> names, RefusalLog log = {});

}  // namespace kit::server
