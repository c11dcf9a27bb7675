#pragma once
// The HTTP engine's own figures, read from the server when a scrape asks.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "internal/http/server.hpp"
#include "internal/metrics/exposition.hpp"

namespace kit::metrics {

// A count of requests refused for one reason.
struct Refused {
  const char* Reason;
  std::uint64_t Count;
};

// Writes the server's connections, workers and handlers, and what it cut, refused and shed, as
// families whose names begin with prefix ("hearthpanel_"); checks are the refusals of the
// service's own checks ahead of its routes, counted beside the server's. Nothing once the server
// is gone.
void WriteEngine(Writer& w, const std::string& prefix, const std::weak_ptr<const http::Server>& server,
                 std::initializer_list<Refused> checks);

}  // namespace kit::metrics
