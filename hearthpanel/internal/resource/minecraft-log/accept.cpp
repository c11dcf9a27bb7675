/*
 * Works out how much an Accept value favours one media type. AcceptWeight splits the value at
 * commas and each element at semicolons, both through nextItem, which leaves quoted strings whole,
 * and parseWeight turns a weight into thousandths. The weights are integers, so callers can
 * compare them exactly.
 */
#include "hearthpanel/internal/resource/minecraft-log/accept.hpp"

#include <optional>

#include "internal/http/header.hpp"

namespace hearthpanel::resource::minecraft_log {

namespace {

using kit::http::EqualFold;
using kit::http::TrimBlanks;

// Cuts the text before the first delimiter outside a quoted string off s and returns it.
std::string_view nextItem(std::string_view& s, char delimiter) {
  // Cutting a;x="b,c",d at a comma returns a;x="b,c" and leaves d. A backslash inside quotes skips
  // the next character, so an escaped quote does not end the string. Without a delimiter the rest
  // is the item and s becomes empty, which ends the callers' loops.
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == delimiter) {
      auto item = s.substr(0, i);
      s.remove_prefix(i + 1);
      return item;
    }
  }
  auto item = s;
  s = {};
  return item;
}

// A weight: "0" to "1" with at most three decimals.
std::optional<int> parseWeight(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  // Each digit counts a tenth of the one before: "0.25" gives 200 + 50 = 250.
  int thousandths = 0, scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

}  // namespace

int AcceptWeight(std::string_view accept, std::string_view type) {
  auto slash = type.find('/');
  auto wantedType = type.substr(0, slash), wantedSubtype = type.substr(slash + 1);
  int bestSpecificity = -1, weight = 0;
  while (!accept.empty()) {
    auto element = nextItem(accept, ',');
    auto range = TrimBlanks(nextItem(element, ';'));
    auto rangeSlash = range.find('/');
    if (rangeSlash == std::string_view::npos) continue;
    auto rangeType = TrimBlanks(range.substr(0, rangeSlash)), rangeSubtype = TrimBlanks(range.substr(rangeSlash + 1));
    int specificity = -1;
    if (EqualFold(rangeType, wantedType) && EqualFold(rangeSubtype, wantedSubtype)) {
      specificity = 2;
    } else if (EqualFold(rangeType, wantedType) && rangeSubtype == "*") {
      specificity = 1;
    } else if (rangeType == "*" && rangeSubtype == "*") {
      specificity = 0;
    }
    if (specificity <= bestSpecificity) continue;
    std::optional<int> q = 1000;
    while (!element.empty()) {
      auto param = nextItem(element, ';');
      auto eq = param.find('=');
      if (eq == std::string_view::npos || !EqualFold(TrimBlanks(param.substr(0, eq)), "q")) continue;
      q = parseWeight(TrimBlanks(param.substr(eq + 1)));
      break;  // what follows the weight are extensions
    }
    // Leaves bestSpecificity as it was, so a less specific range can still decide.
    if (!q) continue;
    bestSpecificity = specificity;
    weight = *q;
  }
  return weight;
}

}  // namespace hearthpanel::resource::minecraft_log
