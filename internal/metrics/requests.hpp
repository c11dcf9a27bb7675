#pragma once
// The HTTP side of the metrics: the scrape endpoint, and the count and time of every request a
// service serves.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/handler.hpp"
#include "internal/metrics/metrics.hpp"

namespace kit::metrics {

// Answers a scrape with the registry's exposition, Content-Type ContentType, with its length.
http::Handler Handler(std::shared_ptr<const Registry> registry);

// Serves each request with next and counts it by the route pattern the router matched
// (Request::Pattern; "unmatched" for none, one of patterns otherwise), its method ("other" for
// one not among methods) and the class of its status ("2xx" to "5xx"), and times it in a
// histogram by route pattern: <program>_http_requests_total and
// <program>_http_request_duration_seconds, added to the registry. A handler that ends without a
// status counts as 200, an aborted reply without one as 500.
http::Handler CountRequests(Registry& registry, const std::vector<std::string>& patterns,
                            const std::vector<std::string_view>& methods, http::Handler next);

}  // namespace kit::metrics
