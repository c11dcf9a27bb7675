// What the metrics cost: counting one request (alone, and from many threads at once, where
// counts that shared a cache line would slow every worker), and writing a scrape of families as
// large as the panel's with every series in use.

#include <benchmark/benchmark.h>

#include <memory>

#include "internal/http/httptest.hpp"
#include "internal/metrics/process.hpp"
#include "internal/metrics/requests.hpp"
#include "internal/router/router.hpp"

namespace {

using namespace kit;

const std::vector<std::string> panelPatterns = {"/logger", "/metrics", "/minecraft-log", "/minecraft-status", "/ui", "/ui/*"};

// A handler the router sent to the status route; it answers with a status alone, which the
// recorder notes once, so the loop measures no growing body.
void routedTo(http::ResponseWriter& w, http::Request& r) {
  r.Pattern = "/minecraft-status";
  w.WriteHeader(200);
}

void serve(benchmark::State& state, const http::Handler& h) {
  auto r = http::httptest::NewRequest("GET", "/minecraft-status");
  http::httptest::ResponseRecorder w;
  for (auto _ : state) {
    h(w, r);
    benchmark::ClobberMemory();
  }
}

void BM_CountOneRequest(benchmark::State& state) {
  static metrics::Registry registry("bench");
  static const http::Handler counted = metrics::CountRequests(registry, panelPatterns, router::KnownMethods, routedTo);
  serve(state, counted);
}
BENCHMARK(BM_CountOneRequest)->ThreadRange(1, 16)->UseRealTime();

// The handler alone, to set the figures above against.
void BM_UncountedRequest(benchmark::State& state) { serve(state, routedTo); }
BENCHMARK(BM_UncountedRequest)->ThreadRange(1, 16)->UseRealTime();

// Every route, method and status class counted once: the most a scrape can hold.
void BM_ExposeFullPanelFamilies(benchmark::State& state) {
  metrics::Registry registry("bench");
  http::Handler counted = metrics::CountRequests(registry, panelPatterns, router::KnownMethods,
                                                 [](http::ResponseWriter& w, http::Request& r) {
                                                   r.Pattern = r.Path;
                                                   w.WriteHeader(std::stoi(r.RawQuery));
                                                 });
  registry.Add(metrics::WriteProcess);
  http::httptest::ResponseRecorder w;
  for (const std::string& pattern : panelPatterns)
    for (std::string_view method : router::KnownMethods)
      for (int status : {200, 301, 404, 500}) {
        auto r = http::httptest::NewRequest(method, pattern + "?" + std::to_string(status));
        counted(w, r);
      }
  std::size_t bytes = 0;
  for (auto _ : state) bytes = registry.Expose().size();
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ExposeFullPanelFamilies);

}  // namespace

BENCHMARK_MAIN();
