#include "internal/json/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

}  // namespace

void AppendString(std::string& out, std::string_view str, Escaping mode) {
  const auto& cls = (mode == Escaping::Web) ? webClass : logClass;
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const std::size_t n = str.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // Copy the longest run that needs no escape in one piece.
    std::size_t start = i;
    while (i < n && cls[s[i]] == 0) ++i;
    if (i > start) out.append(str.data() + start, i - start);
    if (i == n) break;
    if (cls[s[i]] == 1) {
      appendControl(out, s[i]);
      ++i;
      continue;
    }
    std::size_t len = sequenceLength(s, i, n);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (mode == Escaping::Web && len == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 &&
               (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out += (s[i + 2] == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(str.data() + i, len);
      i += len;
    }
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
