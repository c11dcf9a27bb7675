/*
 * Turns the value of a Range header into byte ranges that fit a file of a given size. The list is
 * split at commas and each part is parsed alone: one malformed part discards the whole header,
 * while a part past the end is merely dropped.
 */
#include "internal/fileserver/range.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/http/header.hpp"

namespace kit::fileserver {

namespace {

// Accepts digits only: a sign, trailing text or a number beyond 64 bits gives nullopt.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct rangePart {
  bool valid = false;
  bool satisfiable = false;
  ByteRange range;
};

// One "first-last", "first-" or "-suffix".
rangePart parsePart(std::string_view s, std::uint64_t size) {
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return {};
  auto firstText = http::TrimBlanks(s.substr(0, dash));
  auto lastText = http::TrimBlanks(s.substr(dash + 1));
  if (firstText.empty()) {
    auto suffix = digits(lastText);
    if (!suffix) return {};
    // "-0" and a suffix of an empty file are well formed but select no bytes.
    if (*suffix == 0 || size == 0) return {true, false, {}};
    std::uint64_t n = std::min(*suffix, size);
    // With size 10, "-3" gives start 7 and length 3, and "-20" is cut to the whole file.
    return {true, true, {size - n, n}};
  }
  auto first = digits(firstText);
  if (!first) return {};
  // Avoids wrapping below zero for an empty file.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto l = digits(lastText);
    if (!l || *l < *first) return {};
    // With size 10, "5-100" ends at 9, so the length is 9 - 5 + 1 = 5.
    last = std::min(*l, last);
  }
  // Must precede the subtraction, which would wrap for a start past the end.
  if (*first >= size) return {true, false, {}};
  return {true, true, {*first, last - *first + 1}};
}

}  // namespace

RangeRequest ParseRange(std::string_view value, std::uint64_t size) {
  value = http::TrimBlanks(value);
  constexpr std::string_view unit = "bytes=";
  if (value.substr(0, unit.size()) != unit) return {};
  value.remove_prefix(unit.size());

  RangeRequest out;
  std::uint64_t total = 0;
  bool any = false;
  while (true) {
    auto comma = value.find(',');
    auto part = http::TrimBlanks(value.substr(0, comma));
    if (!part.empty()) {  // empty list elements are allowed and mean nothing
      auto s = parsePart(part, size);
      if (!s.valid) return {};
      any = true;
      if (s.satisfiable) {
        out.ranges.push_back(s.range);
        total += s.range.length;
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (!any) return {};
  // Every part was well formed but none overlaps the file.
  if (out.ranges.empty()) return {RangeOutcome::Unsatisfiable, {}};
  // Ranges that add up to more than the whole are cheaper, and safer, sent as the whole.
  if (total > size) return {};
  out.outcome = RangeOutcome::Satisfiable;
  return out;
}

}  // namespace kit::fileserver
