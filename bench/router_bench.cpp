// Routing cost per request on a table shaped like the panel's: root router with a group, the UI
// routes and a mount at "/", and a sub-router with the trailing-slash middleware.

#include <benchmark/benchmark.h>

#include <memory>

#include "internal/http/httptest.hpp"
#include "internal/router/router.hpp"
#include "internal/server/auth.hpp"

namespace {

using namespace kit;

// A writer that keeps nothing, so the figures show the routing alone.
class discardWriter : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return headers_; }
  void WriteHeader(int) override {}
  Err Write(std::string_view) override { return nullptr; }
  void Abort() override {}

 private:
  http::Header headers_;
};

void nothing(http::ResponseWriter&, http::Request&) {}

std::shared_ptr<router::Router> panelLikeRoot(http::Middleware first) {
  auto root = std::make_shared<router::Router>();
  if (first) root->Use(std::move(first));
  root->Group([](router::Router& g) { g.Handle("/logger", nothing); });
  root->Get("/ui", nothing);
  root->Get("/ui/*", nothing);
  auto sub = std::make_shared<router::Router>();
  sub->Use(router::StripSlashes());
  sub->Get("/minecraft-log", nothing);
  sub->Get("/minecraft-status", nothing);
  sub->Post("/minecraft-status", nothing);
  root->Mount("/", sub);
  return root;
}

void run(benchmark::State& state, const http::Handler& h, http::Request r) {
  discardWriter w;
  for (auto _ : state) {
    h(w, r);
    benchmark::ClobberMemory();
  }
}

void BM_RouteToSubRouter(benchmark::State& state) {
  run(state, panelLikeRoot(nullptr)->Handler(), http::httptest::NewRequest("GET", "/minecraft-status"));
}
BENCHMARK(BM_RouteToSubRouter);

void BM_RouteToSubRouterTrailingSlash(benchmark::State& state) {
  run(state, panelLikeRoot(nullptr)->Handler(), http::httptest::NewRequest("POST", "/minecraft-status/"));
}
BENCHMARK(BM_RouteToSubRouterTrailingSlash);

void BM_RouteNotFound(benchmark::State& state) {
  run(state, panelLikeRoot(nullptr)->Handler(), http::httptest::NewRequest("GET", "/nothing"));
}
BENCHMARK(BM_RouteNotFound);

// The whole road in front of a handler: fresh context, credential check, both routers.
void BM_FullChainWithBasicAuth(benchmark::State& state) {
  auto root = panelLikeRoot(server::RequireBasicAuth("admin", "s3cret"));
  auto r = http::httptest::NewRequest("GET", "/minecraft-status");
  r.Headers.Set("Authorization", "Basic YWRtaW46czNjcmV0");
  run(state, router::WithBaseContext(root->Handler()), std::move(r));
}
BENCHMARK(BM_FullChainWithBasicAuth);

}  // namespace

BENCHMARK_MAIN();
