#pragma once
// The fetch resource: accepts a POST and reports that nothing was started.

#include <memory>

#include "internal/http/handler.hpp"
#include "internal/json/json.hpp"
#include "internal/log/log.hpp"

namespace tidewatch::resource::fetch {

struct Response {
  bool Started = false;  // left out of the reply when false
};
void WriteJSON(kit::json::Writer& w, const Response& r);

struct Resource {
  std::shared_ptr<kit::log::Logger> Logger;

  // Replies {} whatever the request holds: the body is never read.
  void Post(kit::http::ResponseWriter& w, kit::http::Request& r) const;
};

}  // namespace tidewatch::resource::fetch
