// Escaping a log-like text into a JSON string: the cost of every reply and log line that carries
// a game server's log.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "internal/json/json.hpp"

namespace {

// About 1 MB of ~100-byte lines: mostly ASCII, now and then markup characters or a multi-byte
// character, as a server log holds.
std::string logText() {
  std::mt19937 rng(42);
  std::string text;
  const char* words[] = {"[Server thread/INFO]:", "Player", "joined", "the", "game", "at", "x=12.5",
                         "Saving", "chunks", "for", "level", "'world'", "done", "<Steve>", "hi", "&",
                         "caf\xc3\xa9", "\xe2\x82\xac"};
  int line = 0;
  while (text.size() < (1 << 20)) {
    text += "[12:34:" + std::to_string(10 + line % 50) + "] ";
    std::size_t start = text.size();
    while (text.size() - start < 85) {
      std::size_t w = rng() % 100;
      // Markup and multi-byte words are rare; plain words fill the rest.
      std::size_t pick = w < 2 ? 13 + w * 2 : (w < 4 ? 16 + (w - 2) : w % 13);
      text += words[pick];
      text += ' ';
    }
    text += '\n';
    ++line;
  }
  return text;
}

void escape(benchmark::State& state, kit::json::Escaping mode) {
  static const std::string text = logText();
  std::string out;
  for (auto _ : state) {
    out.clear();
    kit::json::AppendString(out, text, mode);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_EscapeLog(benchmark::State& state) { escape(state, kit::json::Escaping::Log); }
void BM_EscapeWeb(benchmark::State& state) { escape(state, kit::json::Escaping::Web); }

BENCHMARK(BM_EscapeLog);
BENCHMARK(BM_EscapeWeb);

}  // namespace

BENCHMARK_MAIN();
