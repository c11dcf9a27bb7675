#pragma once
// The HTTP engine's own figures, read from the server when a scrape asks.

#include <memory>
#include <string>

#include "internal/http/server.hpp"
#include "internal/metrics/exposition.hpp"

namespace kit::metrics {

// Writes the server's connections, workers and handlers, and what it cut, refused and shed, as
// families whose names begin with prefix ("hearthpanel_"). Nothing once the server is gone.
void WriteEngine(Writer& w, const std::string& prefix, const std::weak_ptr<const http::Server>& server);

}  // namespace kit::metrics
