/*
 * Turns the text of environment variables into bools, integers, durations, times and URLs. A
 * strict read first calls Get, which runs the stored lookup function and reports an empty string
 * as ErrEmptyValue. The text then goes to one parser, whose nullopt becomes ErrUnparsableValue.
 * The ...Or methods call their strict twin and swap any error for the default. No parser trims
 * blanks.
 */
#include "internal/env/env.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace kit::env {

// Failures copy this pointer into Error::Err, which is what makes comparison by identity work. A
// second NewSharedErr with the same text would compare unequal.
const kit::Err& ErrEmptyValue = kit::NewSharedErr("environment variable has empty key");
const kit::Err& ErrUnparsableValue = kit::NewSharedErr("environment variable has unparsable value");

std::string Error::Text() const { return kit::TextOf(Err) + ", key: " + Key; }

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// A lone "+" or "-" leaves no digits and is refused.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checking every character first stops a second sign: without it "+-5" would reach from_chars as
  // "-5" and be accepted.
  for (char c : digits)
    if (!isDigit(c)) return std::nullopt;
  // from_chars takes a minus sign but not a plus sign.
  std::string_view text = (s[0] == '+') ? digits : s;
  std::int64_t v = 0;
  // The minus sign stays in the text so that -9223372036854775808 fits, while 9223372036854775808
  // is reported as out of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

constexpr std::uint64_t kMaxMagnitude = std::uint64_t(1) << 63;  // |INT64_MIN|

// Nanoseconds per unit, or 0 for an unknown unit.
std::uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike but are different characters,
  // so both are listed.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// A sequence of numbers with units, e.g. "-1.5h" or "2h45m"; the total must fit int64 ns.
std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "10" fails later because its unit is empty.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return std::nullopt;
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Up to this bound, whole * 10 + 9 still fits in 64 unsigned bits, so the exact check below
      // sees an unwrapped number.
      if (whole > kMaxMagnitude / 10) return std::nullopt;
      whole = whole * 10 + std::uint64_t(s[i] - '0');
      if (whole > kMaxMagnitude) return std::nullopt;
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);
    // The fraction keeps as many digits as fit; the rest cannot change the result.
    std::uint64_t frac = 0;
    // Ten to the power of the fraction digits kept: ".5" gives frac 5 and scale 10.
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // Digits past this point are consumed but change neither frac nor scale, so the ratio
        // between them stays right.
        if (full || frac > (kMaxMagnitude - 1) / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + std::uint64_t(s[i] - '0');
        scale *= 10;
      }
      hasFrac = i > 0;
      s.remove_prefix(i);
    }
    // "1.s" and ".5s" pass, but a dot with no digit on either side does not.
    if (!hasWhole && !hasFrac) return std::nullopt;
    // The unit runs up to the next digit or dot. "1h30m" therefore splits before the 3, while "1h
    // 30m" yields the unknown unit "h " and fails.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    std::uint64_t unit = unitNanos(s.substr(0, i));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(i);
    // Dividing avoids a product that wraps. For hours the limit is 2562047, so "2562048h" stops
    // here.
    if (whole > kMaxMagnitude / unit) return std::nullopt;
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // The cast drops what is below a nanosecond: "0.1234567891s" gives 1234567891 * 0.1, hence
      // 123456789.
      v += std::uint64_t(double(frac) * (double(unit) / scale));
      if (v > kMaxMagnitude) return std::nullopt;
    }
    total += v;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (neg) return Duration(std::int64_t(0 - total));  // two's complement also covers |INT64_MIN|
  // The positive range ends one short of the negative one.
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return Duration(std::int64_t(total));
}

// Reads exactly n digits at s[pos].
std::optional<int> fixedDigits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|±hh:mm), with every field in its range. The hour may have one
// or two digits; all other numbers have a fixed width.
std::optional<Time> parseTime(std::string_view s) {
  using namespace std::chrono;
  auto year = fixedDigits(s, 0, 4), month = fixedDigits(s, 5, 2), day = fixedDigits(s, 8, 2);
  // The three reads come first because a parsed day proves that s has at least ten characters,
  // which makes s[4] and s[7] valid to index.
  if (!year || !month || !day || s[4] != '-' || s[7] != '-' || s.size() < 11 || s[10] != 'T')
    return std::nullopt;
  std::size_t pos = 11;
  // In "T7:00:00Z" the character after the 7 is a colon, so the width is 1; either way pos then
  // lands on the colon.
  std::size_t hourWidth = (pos + 1 < s.size() && isDigit(s[pos + 1])) ? 2 : 1;
  auto hour = fixedDigits(s, pos, hourWidth);
  pos += hourWidth;
  if (!hour || pos >= s.size() || s[pos] != ':') return std::nullopt;
  auto minute = fixedDigits(s, pos + 1, 2);
  pos += 3;
  if (!minute || pos >= s.size() || s[pos] != ':') return std::nullopt;
  auto second = fixedDigits(s, pos + 1, 2);
  pos += 3;
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    std::size_t n = pos - start;
    if (n < 1 || n > 9) return std::nullopt;
    for (std::size_t i = start; i < pos; ++i) nanos = nanos * 10 + (s[i] - '0');
    // Pads to nine digits: ".5" reads as 5 and is multiplied by ten eight times, giving 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = fixedDigits(s, pos + 1, 2), om = fixedDigits(s, pos + 4, 2);
    // A parsed om proves the text reaches past s[pos + 3], so the colon is tested only after it.
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // ok() rejects a day its month does not have, such as 2023-02-29.
  year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                      std::chrono::day(unsigned(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
  // An offset east of UTC is subtracted: 23:59:59+01:30 is 22:29:59 UTC with offset 90. As the
  // offset is stored too, one instant written with two offsets gives unequal values.
  return Time{local - minutes(offset), nanoseconds(nanos), offset};
}

std::optional<URL> parseURL(std::string_view s) {
  // The parsed view points into s, so each component is copied out before the caller's string goes
  // away. The Has flags tell "a?" from "a", whose Query is empty in both cases.
  auto r = boost::urls::parse_uri_reference(s);
  if (!r) return std::nullopt;
  const auto& u = *r;
  return URL{std::string(u.buffer()),      std::string(u.scheme()),
             std::string(u.encoded_userinfo()), std::string(u.encoded_host()),
             std::string(u.port()),        std::string(u.encoded_path()),
             std::string(u.encoded_query()), std::string(u.encoded_fragment()),
             u.has_authority(),            u.has_query(),
             u.has_fragment()};
}

// Inside this class Duration, Time and URL name the methods, so the types need the env:: prefix.
// Nothing is cached or locked; concurrent reads rely on the lookup function alone.
class client final : public Client {
 public:
  explicit client(GetFunc get) : get_(std::move(get)) {}

  std::pair<std::string, kit::Err> Get(std::string_view key) const override {
    std::string v = get_(key);
    if (v.empty()) return {std::string(), fail(ErrEmptyValue, key)};
    return {std::move(v), nullptr};
  }
  std::string GetOr(std::string_view key, std::string_view def) const override {
    auto [v, err] = Get(key);
    return err ? std::string(def) : v;
  }

  std::pair<bool, kit::Err> Bool(std::string_view key) const override { return typed(key, parseBool); }
  bool BoolOr(std::string_view key, bool def) const override { return orDefault(Bool(key), def); }

  std::pair<env::Duration, kit::Err> Duration(std::string_view key) const override {
    return typed(key, parseDuration);
  }
  env::Duration DurationOr(std::string_view key, env::Duration def) const override {
    return orDefault(Duration(key), def);
  }

  std::pair<std::int64_t, kit::Err> Int(std::string_view key) const override { return typed(key, parseInt); }
  std::int64_t IntOr(std::string_view key, std::int64_t def) const override { return orDefault(Int(key), def); }

  std::pair<env::Time, kit::Err> Time(std::string_view key) const override { return typed(key, parseTime); }
  env::Time TimeOr(std::string_view key, const env::Time& def) const override {
    return orDefault(Time(key), def);
  }

  // Repeats the steps of typed because failure must give nullopt here, where typed would give an
  // empty env::URL.
  std::pair<std::optional<env::URL>, kit::Err> URL(std::string_view key) const override {
    auto [v, err] = Get(key);
    if (err) return {std::nullopt, err};
    auto u = parseURL(v);
    if (!u) return {std::nullopt, fail(ErrUnparsableValue, key)};
    return {std::move(u), nullptr};
  }
  std::optional<env::URL> URLOr(std::string_view key, std::optional<env::URL> def) const override {
    auto [v, err] = URL(key);
    return err ? def : v;
  }

 private:
  // The key is copied because the error can outlive the view it was read with.
  static kit::Err fail(const kit::Err& kind, std::string_view key) {
    return std::make_shared<Error>(kind, std::string(key));
  }

  // T is deduced from the parser's signature, so a new type needs only a function from string_view
  // to optional.
  template <typename T>
  std::pair<T, kit::Err> typed(std::string_view key, std::optional<T> (*parse)(std::string_view)) const {
    auto [v, err] = Get(key);
    if (err) return {T{}, err};
    auto parsed = parse(v);
    if (!parsed) return {T{}, fail(ErrUnparsableValue, key)};
    return {*parsed, nullptr};
  }

  template <typename T>
  static T orDefault(std::pair<T, kit::Err> r, T def) {
    return r.second ? def : r.first;
  }

  GetFunc get_;
};

std::string lookupProcessEnv(std::string_view key) {
  // getenv needs a terminated string, which a view does not promise. Its result is copied since a
  // later change to the environment may overwrite it.
  const char* v = std::getenv(std::string(key).c_str());
  return v ? std::string(v) : std::string();
}

// Made during static initialisation so it exists before main.
[[maybe_unused]] const Client& osClient = OS();

}  // namespace

std::shared_ptr<Client> NewClient(GetFunc get) { return std::make_shared<client>(std::move(get)); }

const Client& OS() {
  // Built by the first caller, and only once even if threads race to it.
  static const client os(lookupProcessEnv);
  return os;
}

}  // namespace kit::env
