// Decoding a request body of about 1 MiB into a record whose one field comes last, behind a
// member the record does not know: time, and the peak heap the decoding takes as a multiple of
// the body. Boost.JSON's parse into a whole document, what the decoder once did, stands beside
// it as the reference.

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/json/decode.hpp"

namespace {

std::atomic<std::size_t> heapNow{0}, heapPeak{0};

void noteAllocation(void* p) {
  if (!p) throw std::bad_alloc();
  std::size_t now = heapNow += malloc_usable_size(p);
  for (std::size_t peak = heapPeak; now > peak && !heapPeak.compare_exchange_weak(peak, now);) {
  }
}

void noteRelease(void* p) {
  if (p) heapNow -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n);
  noteAllocation(p);
  return p;
}
void operator delete(void* p) noexcept { noteRelease(p); }
void operator delete(void* p, std::size_t) noexcept { noteRelease(p); }

namespace {

struct Request {
  bool Status = false;
};
kit::json::Fields JSONFields(Request& r) { return {{"status", &r.Status}}; }

// {"extra":<about 1 MiB>,"status":true}
std::string body(const std::string& unit) {
  std::string extra;
  while (extra.size() < (1 << 20)) extra += unit;
  extra.pop_back();  // the last comma
  return "{\"extra\":" + extra + ",\"status\":true}";
}

const std::string& numbers() {
  static const std::string text = [] {
    std::string b = body("1234567,");
    b.replace(9, 0, "[");
    b.insert(b.rfind(",\"status\""), "]");
    return b;
  }();
  return text;
}

const std::string& text() {
  static const std::string t = [] {
    std::string line;
    while (line.size() < (1 << 20)) line += "[12:00:00] <Steve> joined the game \\u0026 said \\\"hi\\\"\\n";
    return "{\"extra\":\"" + line + "\",\"status\":true}";
  }();
  return t;
}

template <class Decode>
void measure(benchmark::State& state, const std::string& input, Decode decode) {
  std::size_t peak = 0;
  for (auto _ : state) {
    std::size_t before = heapNow;
    heapPeak = before;
    bool ok = decode(input);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("not decoded");
    peak = std::max(peak, heapPeak.load() - before);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(input.size()));
  state.counters["heap_x_body"] = double(peak) / double(input.size());
}

bool decodeFields(const std::string& input) {
  Request r;
  return !kit::json::Decode(input, r) && r.Status;
}

bool parseDocument(const std::string& input) {
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(input, ec, {}, opts);
  return !ec && v.at("status").as_bool();
}

void BM_DecodeNumbers(benchmark::State& state) { measure(state, numbers(), decodeFields); }
void BM_DecodeNumbersReference(benchmark::State& state) { measure(state, numbers(), parseDocument); }
void BM_DecodeText(benchmark::State& state) { measure(state, text(), decodeFields); }
void BM_DecodeTextReference(benchmark::State& state) { measure(state, text(), parseDocument); }

BENCHMARK(BM_DecodeNumbers);
BENCHMARK(BM_DecodeNumbersReference);
BENCHMARK(BM_DecodeText);
BENCHMARK(BM_DecodeTextReference);

}  // namespace

BENCHMARK_MAIN();
