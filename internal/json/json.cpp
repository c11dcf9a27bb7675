#include "internal/json/json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <endian.h>

namespace kit::json {

namespace {

// Per byte: 0 copy as is, 1 needs an escape, 2 starts (or breaks) a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> classTable(bool web) {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (web) t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto logClass = classTable(false);
constexpr auto webClass = classTable(true);

constexpr char hexDigits[] = "0123456789abcdef";

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 15]};
      out.append(esc, 6);
    }
  }
}

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there begins none.
std::size_t sequenceLength(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char c = s[i];
  std::size_t left = n - i;
  if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && cont(s[i + 1])) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(s[i + 2])) return 0;
    unsigned char c1 = s[i + 1];
    unsigned char lo = (c == 0xE0) ? 0xA0 : 0x80, hi = (c == 0xED) ? 0x9F : 0xBF;
    return (c1 >= lo && c1 <= hi) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(s[i + 2]) || !cont(s[i + 3])) return 0;
    unsigned char c1 = s[i + 1];
    unsigned char lo = (c == 0xF0) ? 0x90 : 0x80, hi = (c == 0xF4) ? 0x8F : 0xBF;
    return (c1 >= lo && c1 <= hi) ? 4 : 0;
  }
  return 0;
}

// The bytes of the eight in x that need more than a copy, as their high bits: below 0x20, 0x80
// and above, a quote or a backslash, and for Web also <, > and &. The lowest marked byte is
// always a true one; marks above it may be spurious.
template <bool Web>
std::uint64_t attentionMask(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
  auto zeroBytes = [](std::uint64_t v) { return (v - ones) & ~v; };
  std::uint64_t marks = ((x - ones * 0x20) & ~x) | x;
  marks |= zeroBytes(x ^ (ones * '\\'));
  if constexpr (Web) {
    // Setting bit 2 maps '"' and '&' onto '&', setting bit 1 maps '<' and '>' onto '>'.
    marks |= zeroBytes((x | ones * 0x04) ^ (ones * '&')) | zeroBytes((x | ones * 0x02) ^ (ones * '>'));
  } else {
    marks |= zeroBytes(x ^ (ones * '"'));
  }
  return marks & high;
}

// The position of the next byte at or after i that needs more than a copy, or n.
template <bool Web>
std::size_t nextAttention(const unsigned char* s, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s + i, 8);
    if (std::uint64_t m = attentionMask<Web>(le64toh(x))) return i + std::size_t(std::countr_zero(m)) / 8;
  }
  const auto& cls = Web ? webClass : logClass;
  while (i < n && cls[s[i]] == 0) ++i;
  return i;
}

template <bool Web>
void appendEscaped(std::string& out, std::string_view str) {
  const auto& cls = Web ? webClass : logClass;
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const std::size_t n = str.size();
  // Bytes from start to i are copied in one piece when the run ends.
  std::size_t start = 0;
  for (std::size_t i = nextAttention<Web>(s, 0, n); i < n; i = nextAttention<Web>(s, i, n)) {
    std::size_t len = (cls[s[i]] == 2) ? sequenceLength(s, i, n) : 0;
    bool separator = Web && len == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9);
    if (len != 0 && !separator) {  // well-formed UTF-8 stays in the run
      i += len;
      continue;
    }
    out.append(str.data() + start, i - start);
    if (cls[s[i]] == 1) {
      appendControl(out, s[i]);
      ++i;
    } else if (separator) {
      out += (s[i + 2] == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out += "\\ufffd";
      ++i;
    }
    start = i;
  }
  out.append(str.data() + start, n - start);
}

}  // namespace

void AppendString(std::string& out, std::string_view str, Escaping mode) {
  out.reserve(out.size() + str.size() + 2);
  out.push_back('"');
  if (mode == Escaping::Web) {
    appendEscaped<true>(out, str);
  } else {
    appendEscaped<false>(out, str);
  }
  out.push_back('"');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key, mode_);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s, mode_);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Int(std::int64_t i) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t u) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double d) {
  beforeValue();
  if (!std::isfinite(d)) {
    if (!err_) err_ = NewErr("json: unsupported value: " + std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    out_ += "null";
    return *this;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace kit::json
