#include <array>
#include <cstdio>

#include "internal/json/json.hpp"
#include "internal/log/detail.hpp"

namespace kit::log {

namespace {

constexpr std::array<std::string_view, 7> kNames = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};

// Exactly the lower- or upper-case spelling of a name.
bool match(std::string_view text, LogLevel& level) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    std::string_view name = kNames[i];
    bool upper = text.size() == name.size();
    for (std::size_t j = 0; upper && j < name.size(); ++j) upper = text[j] == name[j] - 'a' + 'A';
    if (text == name || upper) {
      level = LogLevel(int(i) - 1);
      return true;
    }
  }
  return false;
}

// Per-character lower-case mapping. Of all non-ASCII characters only U+0130 (capital I with dot)
// maps into ASCII, to 'i'; any other one cannot be part of a level name, so it is kept as is.
std::string lower(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += char(c - 'A' + 'a');
    } else if (c == 0xC4 && i + 1 < text.size() && (unsigned char)text[i + 1] == 0xB0) {
      out += 'i';
      ++i;
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  int i = int(level) + 1;
  return (i >= 0 && i < int(kNames.size())) ? kNames[i] : std::string_view("unknown");
}

std::pair<LogLevel, Err> NewLevel(std::string_view text) {
  LogLevel level = LogLevel::Info;
  if (text.empty() || match(text, level) || match(lower(text), level)) return {level, nullptr};
  return {LogLevel::Info, NewErr("unrecognized level: " + detail::Quote(text))};
}

}  // namespace kit::log

namespace kit::log::detail {

namespace {

// Decodes one well-formed UTF-8 sequence at s; its length, or 0 when the bytes form none.
std::size_t decodeRune(std::string_view s, char32_t& r) {
  std::size_t n = kit::json::UTF8SequenceLength(s);
  static constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  if (n > 0) {
    r = char32_t((unsigned char)s[0] & leadBits[n]);
    for (std::size_t i = 1; i < n; ++i) r = r << 6 | ((unsigned char)s[i] & 0x3F);
  }
  return n;
}

// Controls, separators other than the ASCII space, format characters, private use and
// non-characters are not printable; every other character is shown as it is.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A))
    return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors' plane and private use planes
  return true;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, unsigned(v));
  out += buf;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t r = 0;
    std::size_t n = decodeRune(text, r);
    if (n == 0) {
      appendHex(out, "\\x", (unsigned char)text[0], 2);
      text.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (printable(r)) {
      out.append(text.data(), n);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) appendHex(out, "\\x", r, 2);
          else if (r < 0x10000) appendHex(out, "\\u", r, 4);
          else appendHex(out, "\\U", r, 8);
      }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace kit::log::detail
