#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "internal/json/json.hpp"
#include "internal/log/detail.hpp"
#include "internal/log/printable_table.hpp"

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
// and the Kelvin sign map into ASCII, to 'i' and 'k'; no level name holds a 'k', and any other
// character cannot be part of one, so it is kept as is.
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

// Letters, marks, numbers, punctuation, symbols and the ASCII space are shown as they are;
// every other character is escaped.
bool printable(char32_t r) {
  auto after = std::upper_bound(kPrintableRanges.begin(), kPrintableRanges.end(), r,
                                [](char32_t v, const std::pair<char32_t, char32_t>& range) { return v < range.first; });
  return after != kPrintableRanges.begin() && r <= std::prev(after)->second;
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
    std::size_t n = kit::json::DecodeRune(text, r);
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
