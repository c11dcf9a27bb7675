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
  // Counts them per client and in all; none: no client is ever slowed, and no device cookie is
  // given.
  std::shared_ptr<GuessThrottle> Throttle;
  // Proxies whose X-Forwarded-For names the client (see ClientOf) and whose X-Forwarded-Proto
  // says whether it came over TLS (see ForwardedOverTLS).
  std::vector<IP> TrustedProxies;
};

// Requires HTTP Basic credentials equal to user and pass; with both empty, checks nothing.
// A missing, malformed or wrong credential gets 401 with a Basic challenge, and the next
// handler is not called. A malformed or wrong one (not a missing one, which is how a browser
// asks first) is logged and counted as the guard says; a client the throttle holds back gets
// 429 with Retry-After, its credentials unchecked.
//
// With a throttle, a request let through is also given a device cookie (see DeviceCookies)
// unless it brought a valid one with time left. A request with a valid device cookie is counted
// by its device, not by its address, and is never held back for the guesses of others: of its
// address, or of everyone together. Its own wrong guesses hold it back like any guesser's, so a
// stolen cookie is no way round the throttle.
http::Middleware RequireBasicAuth(std::string user, std::string pass, GuessGuard guard = {});

// The user name a request was let through with while credentials are set (possibly empty, when
// only a password is set); none when no credentials are set.
const std::string* UserOf(const http::Request& r);

}  // namespace kit::server
