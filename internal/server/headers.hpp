#pragma once
// Reply headers that keep browsers and caches from doing more with a reply than showing it.

#include "internal/http/handler.hpp"

namespace kit::server {

// The policy of every reply: content from the service's own origin only, no inline script, no
// plugins, forms sent only to itself, and no framing by any page.
inline constexpr const char* ContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'";

// Sets, before the next handler runs, so that every reply of the routers carries them (refusals
// and 404s included): X-Content-Type-Options nosniff, the Content-Security-Policy above,
// X-Frame-Options DENY for browsers that predate frame-ancestors, and Referrer-Policy
// no-referrer, so no address of the service leaks to a page it links to.
http::Middleware SetBrowserHeaders();

// Sets Cache-Control no-store, for replies that tell live state: no cache, shared or the
// browser's own, may keep them.
http::Middleware NoStore();

}  // namespace kit::server
