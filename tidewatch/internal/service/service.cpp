#include "tidewatch/internal/service/service.hpp"

#include "internal/log/level_endpoint.hpp"
#include "internal/rest/rest.hpp"
#include "internal/router/router.hpp"
#include "internal/server/auth.hpp"
#include "internal/server/server.hpp"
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
  auto root = std::make_shared<Router>(kit::router::MethodNotAllowedReply::EmptyBody);
  root->Use(kit::server::RequireBasicAuth(cfg.BasicAuthUser, cfg.BasicAuthPass));
  root->Group([&](Router& group) { group.Handle("/logger", kit::log::LevelHandler(cfg.LoggerConfig.Level)); });

  auto sub = std::make_shared<Router>(kit::router::MethodNotAllowedReply::EmptyBody);
  sub->Use(kit::router::StripSlashes());
  sub->Get("/", rootHandler);
  sub->Post("/fetch", [fetchResource](auto& w, auto& r) { fetchResource->Post(w, r); });
  root->Mount("/", sub);

  auto server = kit::server::New(cfg.Addr, kit::router::WithBaseContext(root->Handler()),
                                 {kit::server::WithErrorLog(cfg.StdLogger)});
  return {std::make_shared<kit::service::Service>(cfg.Logger, server), nullptr};
}

}  // namespace tidewatch::service
