/*
 * Answers a POST with a JSON object that stays empty, since Post passes on a default Response and
 * WriteJSON writes "started" only when it is true.
 */
#include "tidewatch/internal/resource/fetch/fetch.hpp"

#include "internal/rest/rest.hpp"

namespace tidewatch::resource::fetch {

void WriteJSON(kit::json::Writer& w, const Response& r) {
  w.BeginObject();
  if (r.Started) w.Key("started").Bool(true);
  w.EndObject();
}

void Resource::Post(kit::http::ResponseWriter& w, kit::http::Request& r) const { kit::rest::JSON(w, r, Response{}); }

}  // namespace tidewatch::resource::fetch
