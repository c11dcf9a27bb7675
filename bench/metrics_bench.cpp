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

class discardWriter : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return headers_; }
  void WriteHeader(int) override {}
  Err Write(std::string_view) override { return nullptr; }
  void Abort() override {}

 private:
  http::Header headers_;
};

const std::vector<std::string> panelPatterns = {"/logger", "/metrics", "/minecraft-log", "/minecraft-status", "/ui", "/ui/*"};

void routedTo(http::ResponseWriter& w, http::Request& r) {
  r.Pattern = "/minecraft-status";
  w.Write("{}");
}

void BM_CountOneRequest(benchmark::State& state) {
  static metrics::Registry registry("bench");
  static http::Handler counted = metrics::CountRequests(registry, panelPatterns, router::KnownMethods, routedTo);
  auto r = http::httptest::NewRequest("GET", "/minecraft-status");
  discardWriter w;
  for (auto _ : state) {
    counted(w, r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CountOneRequest)->ThreadRange(1, 16)->UseRealTime();

// The handler alone, to set the figures above against.
void BM_UncountedRequest(benchmark::State& state) {
  auto r = http::httptest::NewRequest("GET", "/minecraft-status");
  discardWriter w;
  for (auto _ : state) {
    routedTo(w, r);
    benchmark::ClobberMemory();
  }
}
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
  discardWriter w;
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
