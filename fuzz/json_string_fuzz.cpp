// The JSON string writer on arbitrary bytes, in both modes: the output must always be a JSON
// string that decodes back to the input with each byte outside well-formed UTF-8 read as
// U+FFFD, and Web mode must leave nothing a browser could take for markup.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/json/json.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "json_string: %s\n", what);
  std::abort();
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// What the decoded string must be, worked out from code point arithmetic rather than from
// byte ranges: a sequence counts only when it is the shortest form of a scalar value.
std::string expected(std::string_view in) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < shortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    appendUTF8(out, cp);
    i += len;
  }
  return out;
}

void check(std::string_view in, kit::json::Escaping mode) {
  const std::string prefix = "[1,";
  std::string out = prefix;
  kit::json::AppendString(out, in, mode);
  if (out.compare(0, prefix.size(), prefix) != 0) fail("the text before the string was changed");
  std::string_view written = std::string_view(out).substr(prefix.size());

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(written, ec);
  if (ec) fail("output does not parse as JSON");
  if (!v.is_string()) fail("output is not a JSON string");
  if (std::string_view(v.as_string()) != expected(in)) fail("output does not decode to the input");

  for (unsigned char c : written)
    if (c < 0x20) fail("a control byte was written unescaped");
  if (mode == kit::json::Escaping::Web) {
    if (written.find_first_of("<>&") != std::string_view::npos) fail("markup character unescaped");
    if (written.find("\xE2\x80\xA8") != std::string_view::npos || written.find("\xE2\x80\xA9") != std::string_view::npos)
      fail("line or paragraph separator unescaped");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in, kit::json::Escaping::Log);
  check(in, kit::json::Escaping::Web);
  return 0;
}
