// Level names on arbitrary text: exactly the seven names (in any letter case) and the empty text
// are accepted, each giving the level of that name; everything else gives info and a one-line
// error.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/log/log.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "log_level: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string lower(in);
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  bool name = lower.empty() || lower == "debug" || lower == "info" || lower == "warn" || lower == "error" ||
              lower == "dpanic" || lower == "panic" || lower == "fatal";

  auto [level, err] = kit::log::NewLevel(in);
  if (name) {
    if (err) fail("a level name was refused");
    if (kit::log::LevelName(level) != (lower.empty() ? "info" : lower)) fail("the name gave another level");
    return 0;
  }
  if (!err) fail("a text that names no level was accepted");
  if (level != kit::log::LogLevel::Info) fail("a refused text did not give info");
  std::string text = kit::TextOf(err);
  if (!text.starts_with("unrecognized level: ")) fail("unexpected error text");
  if (text.find_first_of("\r\n") != std::string::npos) fail("the error text spans lines");
  return 0;
}
