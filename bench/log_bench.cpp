// The logger's costs: a call below the minimum level, encoding one entry, and a whole entry
// written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/log/detail.hpp"
#include "internal/log/log.hpp"

namespace {

using namespace kit::log;

// Takes the production profile and changes only its level and output, so the profile's own
// sampling settings stay in force for each benchmark that gets its logger here.
std::shared_ptr<Logger> devNullLogger(LogLevel min) {
  auto profile = NewProductionConfig();
  profile.Level->SetLevel(min);
  profile.OutputPaths = {"/dev/null"};
  return profile.Build().first;
}

void BM_DisabledCall(benchmark::State& state) {
  auto log = devNullLogger(LogLevel::Info);
  // The field list is an argument, built before Debug is entered, so its cost counts even though
  // the entry is below Info.
  for (auto _ : state) log->Debug("not written", {String("key", "value")});
}
BENCHMARK(BM_DisabledCall);

void BM_EncodeInfoWithOneStringField(benchmark::State& state) {
  detail::Encoder enc(NewProductionConfig());
  auto where = kit::Caller::Here();
  std::string line;
  std::int64_t now = 1'700'000'000'000'000'000;
  for (auto _ : state) {
    line.clear();
    // The time grows by one each round, so no two entries carry the same timestamp.
    enc.Encode({LogLevel::Info, now++, "Received signal", &where, {String("signal", "terminated")}, ""}, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_EncodeInfoWithOneStringField);

// Sets up its own profile because devNullLogger leaves sampling as it is; the level stays the
// profile's default.
void BM_InfoToDevNull(benchmark::State& state) {
  auto profile = NewProductionConfig();
  profile.SamplingInitial = 0;  // measure the whole road, not the sampler's drops
  profile.OutputPaths = {"/dev/null"};
  auto log = profile.Build().first;
  for (auto _ : state) log->Info("Received signal", {String("signal", "terminated")});
}
BENCHMARK(BM_InfoToDevNull);

// Repeats the same message with sampling untouched, to be read against BM_InfoToDevNull.
void BM_SampledInfoToDevNull(benchmark::State& state) {
  auto log = devNullLogger(LogLevel::Info);
  for (auto _ : state) log->Info("Received signal", {String("signal", "terminated")});
}
BENCHMARK(BM_SampledInfoToDevNull);

}  // namespace

BENCHMARK_MAIN();
