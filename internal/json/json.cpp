#include "internal/json/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <endian.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kit::json {

namespace {

// No byte is written as more than this.
constexpr std::size_t maxEscape = 6;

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

// The escape text of an ASCII byte, padded so that it is always stored as eight bytes; length 0
// means the byte is copied.
struct Escape {
  char text[8];
  std::uint8_t len;
};

constexpr std::array<Escape, 128> escapeTable(bool web) {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  const auto& cls = web ? webClass : logClass;
  for (int c = 0; c < 128; ++c) {
    if (cls[c] == 0) continue;
    t[c] = Escape{{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0, 0}, 6};
  }
  auto two = [&](char c, char e) { t[std::size_t(c)] = Escape{{'\\', e, 0, 0, 0, 0, 0, 0}, 2}; };
  two('"', '"');
  two('\\', '\\');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  return t;
}
constexpr auto logEscapes = escapeTable(false);
constexpr auto webEscapes = escapeTable(true);

constexpr char replacement[8] = "\\ufffd";
constexpr char lineSeparator[8] = "\\u2028";
constexpr char paragraphSeparator[8] = "\\u2029";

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

// blockMask marks, one bit per byte from the lowest, the bytes of a block that need more than a
// copy: below 0x20, 0x80 and above, a quote or a backslash, and for Web also <, > and &. A mark
// may be spurious (the walker checks each byte it is shown), but no such byte goes unmarked.
#if defined(__SSE2__)
constexpr std::size_t blockSize = 16;

// The block's marks as the high bits of its bytes.
template <bool Web>
__m128i blockMarks(const unsigned char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_set1_epi8(0x1f);
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, control), control),
                           _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  if constexpr (Web) {
    // Setting bit 2 maps '"' and '&' onto '&', setting bit 1 maps '<' and '>' onto '>'.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  } else {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  }
  // The high bit of x itself marks the bytes from 0x80.
  return _mm_or_si128(m, x);
}

template <bool Web>
std::uint32_t blockMask(const unsigned char* p) {
  return std::uint32_t(_mm_movemask_epi8(blockMarks<Web>(p)));
}
#else
constexpr std::size_t blockSize = 8;

template <bool Web>
std::uint32_t blockMask(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
  auto zeroBytes = [](std::uint64_t v) { return (v - ones) & ~v; };
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  x = le64toh(x);
  std::uint64_t marks = ((x - ones * 0x20) & ~x) | x;
  marks |= zeroBytes(x ^ (ones * '\\'));
  if constexpr (Web) {
    marks |= zeroBytes((x | ones * 0x04) ^ (ones * '&')) | zeroBytes((x | ones * 0x02) ^ (ones * '>'));
  } else {
    marks |= zeroBytes(x ^ (ones * '"'));
  }
  // Gathers the high bit of each byte into the low eight bits.
  return std::uint32_t((((marks & high) >> 7) * 0x0102040810204080) >> 56);
}
#endif

// The mask of the block at s[b], or of the fewer than blockSize bytes left before n.
template <bool Web>
std::uint32_t maskAt(const unsigned char* s, std::size_t b, std::size_t n) {
  if (b + blockSize <= n) return blockMask<Web>(s + b);
  const auto& cls = Web ? webClass : logClass;
  std::uint32_t m = 0;
  for (std::size_t k = 0; b + k < n; ++k) m |= std::uint32_t(cls[s[b + k]] != 0) << k;
  return m;
}

// Collects the output in a small buffer, so that short runs and escapes are stored as whole
// words without a size check on the string for each; long runs go to the string directly.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Writes s[from, to), where s has n bytes.
  void Run(const unsigned char* s, std::size_t from, std::size_t to, std::size_t n) {
    const std::size_t len = to - from;
    if (len > longRun) {
      Flush();
      out_.append(reinterpret_cast<const char*>(s) + from, len);
      return;
    }
    // Room for this run, one escape after it and the whole-word stores of both.
    if (p_ + longRun + 8 > buf_ + sizeof buf_) Flush();
    if (len == 0) return;  // an empty text's data may be null, which memcpy must not see
    if (len <= 16 && from + 16 <= n) {
      std::memcpy(p_, s + from, 16);
    } else {
      std::memcpy(p_, s + from, len);
    }
    p_ += len;
  }

  // Writes the first len bytes of an eight-byte text; only ever right after Run, which made room.
  void Escape(const char* text, std::size_t len) {
    std::memcpy(p_, text, 8);
    p_ += len;
  }

  void Flush() {
    out_.append(buf_, std::size_t(p_ - buf_));
    p_ = buf_;
  }

 private:
  static constexpr std::size_t longRun = 128;

  std::string& out_;
  char* p_ = buf_;
  char buf_[4096];
};

template <bool Web>
void appendEscaped(std::string& out, std::string_view str) {
  const auto& escapes = Web ? webEscapes : logEscapes;
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const std::size_t n = str.size();
  Sink sink(out);
  std::size_t run = 0;  // the first byte not yet written
  std::size_t cur = 0;  // the first byte not yet looked at
  while (cur < n) {
    const std::size_t b = cur;
    std::uint32_t mask = maskAt<Web>(s, b, n);
    cur = std::min(n, b + blockSize);
    while (mask != 0) {
      const std::size_t pos = b + std::size_t(std::countr_zero(mask));
      const unsigned char c = s[pos];
      std::size_t next = pos + 1;
      const char* text = nullptr;
      std::size_t textLen = maxEscape;
      if (c < 0x80) {
        text = escapes[c].text;
        textLen = escapes[c].len;
        if (textLen == 0) text = nullptr;  // a spurious mark
      } else if (std::size_t len = sequenceLength(s, pos, n); len == 0) {
        text = replacement;
      } else if (Web && len == 3 && c == 0xE2 && s[pos + 1] == 0x80 && (s[pos + 2] & 0xFE) == 0xA8) {
        text = (s[pos + 2] == 0xA8) ? lineSeparator : paragraphSeparator;
        next = pos + 3;
      } else {
        next = pos + len;  // well-formed UTF-8 stays in the run
      }
      if (text != nullptr) {
        sink.Run(s, run, pos, n);
        sink.Escape(text, textLen);
        run = next;
      }
      cur = std::max(cur, next);
      if (next - b >= blockSize) break;
      mask &= ~0u << (next - b);
    }
  }
  sink.Run(s, run, n, n);
  sink.Flush();
}

// The number of bytes in s that blockMask<true> marks, which bounds those written as more
// than themselves in either mode.
std::size_t countMarked(const unsigned char* s, std::size_t n) {
  std::size_t count = 0, b = 0;
#if defined(__SSE2__)
  // Byte counters, summed into the total before any can wrap.
  const __m128i zero = _mm_setzero_si128();
  while (b + blockSize <= n) {
    __m128i counters = zero;
    for (int k = 0; k < 255 && b + blockSize <= n; ++k, b += blockSize) {
      counters = _mm_sub_epi8(counters, _mm_cmplt_epi8(blockMarks<true>(s + b), zero));
    }
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += std::size_t(_mm_cvtsi128_si32(sums)) + std::size_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; b < n; b += blockSize) count += std::size_t(std::popcount(maskAt<true>(s, b, n)));
  return count;
}

// Where a UTF-8 sequence begun in the last three bytes of s would run past its end, else n. Such
// a sequence starts with a byte from 0xC0, which the escaper never passes over inside another
// sequence, so escaping s up to there and the rest together with what follows gives the same
// text as escaping the whole at once.
std::size_t cutSequenceStart(const unsigned char* s, std::size_t n) {
  for (std::size_t i = n > 3 ? n - 3 : 0; i < n; ++i) {
    const unsigned char c = s[i];
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + need > n) return i;
  }
  return n;
}

}  // namespace

std::size_t UTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return p[0] < 0x80 ? 1 : sequenceLength(p, 0, s.size());
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

std::size_t DecodeRune(std::string_view s, char32_t& r) {
  std::size_t n = UTF8SequenceLength(s);
  static constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  if (n > 0) {
    r = char32_t((unsigned char)s[0] & leadBits[n]);
    for (std::size_t i = 1; i < n; ++i) r = r << 6 | ((unsigned char)s[i] & 0x3F);
  }
  return n;
}

std::size_t EscapedSizeBound(std::string_view s) {
  const std::size_t marked = countMarked(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return s.size() + (maxEscape - 1) * marked + 2;
}

void AppendString(std::string& out, std::string_view str, Escaping mode) {
  out.reserve(out.size() + str.size() + 2);
  out.push_back('"');
  AppendStringPart(out, str, mode, true);
  out.push_back('"');
}

std::size_t AppendStringPart(std::string& out, std::string_view part, Escaping mode, bool last) {
  const auto* s = reinterpret_cast<const unsigned char*>(part.data());
  const std::size_t n = last ? part.size() : cutSequenceStart(s, part.size());
  if (mode == Escaping::Web) {
    appendEscaped<true>(out, part.substr(0, n));
  } else {
    appendEscaped<false>(out, part.substr(0, n));
  }
  return n;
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
