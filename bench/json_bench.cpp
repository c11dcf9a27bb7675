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

// About 1 MB of one chat line repeated: a quote, <, >, & and a line feed in every ~70 bytes,
// the load test's log file.
std::string chatText() {
  const std::string line = "[12:00:00] [Server thread/INFO]: <Steve> joined the game & said \"hi\"\n";
  std::string text;
  while (text.size() < (1 << 20)) text += line;
  return text;
}

void escape(benchmark::State& state, const std::string& text, kit::json::Escaping mode) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    kit::json::AppendString(out, text, mode);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

const std::string& mostlyAscii() {
  static const std::string text = logText();
  return text;
}

const std::string& escapeHeavy() {
  static const std::string text = chatText();
  return text;
}

void BM_EscapeLog(benchmark::State& state) { escape(state, mostlyAscii(), kit::json::Escaping::Log); }
void BM_EscapeWeb(benchmark::State& state) { escape(state, mostlyAscii(), kit::json::Escaping::Web); }
void BM_EscapeLogChat(benchmark::State& state) { escape(state, escapeHeavy(), kit::json::Escaping::Log); }
void BM_EscapeWebChat(benchmark::State& state) { escape(state, escapeHeavy(), kit::json::Escaping::Web); }

BENCHMARK(BM_EscapeLog);
BENCHMARK(BM_EscapeWeb);
BENCHMARK(BM_EscapeLogChat);
BENCHMARK(BM_EscapeWebChat);

}  // namespace

BENCHMARK_MAIN();
