// Level names on arbitrary text: exactly the seven names (in any letter case, as the C
// library's Unicode tables lower it character by character) and the empty text are accepted,
// each giving the level of that name; everything else gives info and a one-line error.

#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>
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

// Each character of the text in lower case; bytes that form no character are kept as they are.
std::string lowerCase(std::string_view s) {
  std::string out;
  std::mbstate_t in{};
  while (!s.empty()) {
    wchar_t c = 0;
    std::size_t n = std::mbrtowc(&c, s.data(), s.size(), &in);
    if (n == std::size_t(-1) || n == std::size_t(-2)) {
      out += s[0];
      s.remove_prefix(1);
      in = {};
      continue;
    }
    if (n == 0) n = 1;  // a NUL byte
    char buf[MB_LEN_MAX];
    std::mbstate_t o{};
    std::size_t k = std::wcrtomb(buf, wchar_t(std::towlower(wint_t(c))), &o);
    out.append(buf, k == std::size_t(-1) ? 0 : k);
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) fail("no C.UTF-8 locale to lower text with");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string lower = lowerCase(in);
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
