#pragma once
// The credential check that runs ahead of every route.

#include <string>

#include "internal/http/handler.hpp"

namespace kit::server {

// Requires HTTP Basic credentials equal to user and pass; with both empty, checks nothing.
// A missing, malformed or wrong credential gets 401 with a Basic challenge, and the next
// handler is not called. Nothing is logged, so no credential reaches a log line.
http::Middleware RequireBasicAuth(std::string user, std::string pass);

// The user name a request was let through with while credentials are set (possibly empty, when
// only a password is set); none when no credentials are set.
const std::string* UserOf(const http::Request& r);

}  // namespace kit::server
