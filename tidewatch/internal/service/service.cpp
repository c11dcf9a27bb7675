/*
 * Builds the stub's service: New mounts a sub-router with the two endpoints at the root of a
 * router made by the shared kit, then wraps that router in a service. One metrics registry goes to
 * both, and the error returned is null.
 */
#include "tidewatch/internal/service/service.hpp"

#include "internal/rest/rest.hpp"
#include "internal/router/router.hpp"
#include "tidewatch/internal/resource/fetch/fetch.hpp"

namespace tidewatch::service {

namespace {

struct rootReply {};
void WriteJSON(kit::json::Writer& w, const rootReply&) { w.BeginObject().EndObject(); }

void rootHandler(kit::http::ResponseWriter& w, kit::http::Request& r) { kit::rest::JSON(w, r, rootReply{}); }

}  // namespace

std::pair<std::shared_ptr<kit::service::Service>, kit::Err> New(kit::config::Config& cfg) {
  auto fetchResource = std::make_shared<resource::fetch::Resource>(resource::fetch::Resource{cfg.Logger});

  using kit::router::Router;
  // The stub's 405 replies carry an empty body, which the engine labels as plain text.
  auto metrics = std::make_shared<kit::metrics::Registry>("tidewatch");
  auto root = kit::service::NewRootRouter(cfg, kit::router::MethodNotAllowedReply::EmptyBody, metrics);

  auto sub = std::make_shared<Router>(kit::router::MethodNotAllowedReply::EmptyBody);
  // Slash stripping is set on this sub-router only, so routes registered directly on the root
  // router are not affected by it.
  sub->Use(kit::router::StripSlashes());
  sub->Get("/", rootHandler);
  // The lambda keeps its own shared pointer, so the resource lives as long as the route.
  sub->Post("/fetch", [fetchResource](auto& w, auto& r) { fetchResource->Post(w, r); });
  root->Mount("/", sub);

  return {kit::service::NewService(cfg, *root, *metrics), nullptr};
}

}  // namespace tidewatch::service
