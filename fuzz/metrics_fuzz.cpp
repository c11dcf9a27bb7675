// The exposition writer and the strict reader on arbitrary text. The reader must take any input
// without harm, and whatever help text and label values a family is given, its scrape must read
// back whole: the same help, the same values under the same labels, each series once.
//
// Input layout: the help text, a NUL, the first label value, a NUL, the second; a missing piece
// is empty.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/metrics/metrics.hpp"
#include "internal/metrics/reader.hpp"

namespace {

void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "metrics: %s in\n%s\n", what, text.c_str());
  std::abort();
}

std::string_view piece(std::string_view& in) {
  std::size_t end = in.find('\0');
  std::string_view p = in.substr(0, end);
  in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kit::metrics::Read(in);

  std::string help(piece(in)), first(piece(in)), second(piece(in));
  if (first == second) second += "'";  // a family's values differ
  kit::metrics::Registry registry("fuzz");
  auto family = std::make_shared<kit::metrics::CounterFamily>(
      "fuzz_things_total", help, std::vector<kit::metrics::Label>{{"name", {first, second}}});
  family->Add(family->Series({std::string_view(second)}), 7);
  registry.Add(family);
  std::string text = registry.Expose();

  auto [scrape, err] = kit::metrics::Read(text);
  if (err) fail(("the reader refused the writer's text: " + err->Text()).c_str(), text);
  const kit::metrics::ReadFamily* f = scrape.Find("fuzz_things_total");
  if (!f || f->Help != help || f->Type != "counter") fail("not the family written", text);
  if (f->Samples.size() != 2) fail("not two series", text);
  if (scrape.Value("fuzz_things_total", {{"name", first}}) != 0.0) fail("not the first value", text);
  if (scrape.Value("fuzz_things_total", {{"name", second}}) != 7.0) fail("not the second value", text);
  return 0;
}
