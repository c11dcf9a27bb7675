#pragma once
// Writes only from the service's own origin, so that no page of another site can make a
// visiting browser change anything.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/handler.hpp"
#include "internal/server/authority.hpp"
#include "internal/server/refusals.hpp"

namespace kit::server {

// A web origin: scheme and authority, the port filled in with the scheme's default.
struct Origin {
  std::string Scheme;  // lower case
  server::Authority Authority;
  bool operator==(const Origin&) const = default;
};

// Parses "scheme://host[:port]", as browsers send it in Origin (a final "/" is let pass, as
// people write origins in settings); nothing for "null" or anything else.
std::optional<Origin> ParseOrigin(std::string_view text);

// Refuses with 403 and a plain-text reason, before the next handler runs and so before the
// body is read, every request whose method is neither GET nor HEAD that says
// "Sec-Fetch-Site: cross-site", or whose Origin is not one of allowed and names another host or
// port than its Host (a missing port on either side being the Origin's scheme's default, so
// that a TLS front passing "Host: panel.example" matches "https://panel.example"). A request
// without Origin, as curl and scripts send them, passes. Each refusal is told to log.
http::Middleware RefuseCrossOriginWrites(std::vector<Origin> allowed, RefusalLog log = {});

}  // namespace kit::server
