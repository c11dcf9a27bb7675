#pragma once
// The credential check that runs ahead of every route.

#include <memory>
#include <string>
#include <vector>

#include "internal/http/handler.hpp"
#include "internal/log/log.hpp"
#include "internal/server/client.hpp"
#include "internal/server/throttle.hpp"

namespace kit::server {

// What the credential check does about wrong credentials besides refusing them.
struct GuessGuard {
  // Where each refused credential is told, at warn, with the client's address and never what
  // it sent; none: nowhere.
  std::shared_ptr<log::Logger> Logger;
  // Counts them per client; none: no client is ever slowed.
  std::shared_ptr<GuessThrottle> Throttle;
  // Proxies whose X-Forwarded-For names the client (see ClientOf).
  std::vector<IP> TrustedProxies;
};

// Requires HTTP Basic credentials equal to user and pass; with both empty, checks nothing.
// A missing, malformed or wrong credential gets 401 with a Basic challenge, and the next
// handler is not called. A malformed or wrong one (not a missing one, which is how a browser
// asks first) is logged and counted as the guard says; a client the throttle holds back gets
// 429 with Retry-After, its credentials unchecked.
http::Middleware RequireBasicAuth(std::string user, std::string pass, GuessGuard guard = {});

// The user name a request was let through with while credentials are set (possibly empty, when
// only a password is set); none when no credentials are set.
const std::string* UserOf(const http::Request& r);

}  // namespace kit::server
