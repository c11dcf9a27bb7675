#include "internal/http/date.hpp"

#include <cstdio>
#include <cstring>

namespace kit::http {

namespace {

// Spelled out rather than taken from strftime/strptime, which follow the process locale.
constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* longWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
// An index here is used directly as tm_mon, which counts from 0.
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text: each step consumes what it expects or fails.
struct scanner {
  std::string_view s;

  bool literal(std::string_view lit) {
    // Text shorter than lit compares unequal, so remove_prefix cannot run past the end.
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly width digits; a width of 0 takes one or two ("asctime" pads days with a space).
  bool number(int width, int& out) {
    std::size_t n = 0;
    out = 0;
    std::size_t max = width ? std::size_t(width) : 2;
    while (n < max && n < s.size() && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
    // With width 2, "07" gives 7 and "7:" fails. Digits beyond the width stay for the next step,
    // which then finds no separator.
    if (n == 0 || (width && n != std::size_t(width))) return false;
    s.remove_prefix(n);
    return true;
  }
  bool oneOf(const char* const* names, int count, int& index) {
    for (int i = 0; i < count; ++i) {
      if (literal(names[i])) {
        index = i;
        return true;
      }
    }
    return false;
  }
  bool clock(std::tm& tm) {
    return number(2, tm.tm_hour) && literal(":") && number(2, tm.tm_min) && literal(":") &&
           number(2, tm.tm_sec);
  }
};

// The year is stored only after the whole text has matched: 1994 becomes 94, and the comma
// expression yields true.
bool parseFixdate(scanner sc, std::tm& tm) {
  int wday, year;
  return sc.oneOf(weekdays, 7, wday) && sc.literal(", ") && sc.number(2, tm.tm_mday) &&
         sc.literal(" ") && sc.oneOf(months, 12, tm.tm_mon) && sc.literal(" ") &&
         sc.number(4, year) && sc.literal(" ") && sc.clock(tm) && sc.literal(" GMT") &&
         sc.s.empty() && (tm.tm_year = year - 1900, true);
}

bool parseRFC850(scanner sc, std::tm& tm) {
  int wday, year;
  if (!(sc.oneOf(longWeekdays, 7, wday) && sc.literal(", ") && sc.number(2, tm.tm_mday) &&
        sc.literal("-") && sc.oneOf(months, 12, tm.tm_mon) && sc.literal("-") &&
        sc.number(2, year) && sc.literal(" ") && sc.clock(tm) && sc.literal(" GMT") &&
        sc.s.empty()))
    return false;
  // Two-digit years: 70-99 are the 1900s, the rest this century.
  tm.tm_year = year >= 70 ? year : year + 100;
  // So 94 stays 94, meaning 1994, while 07 becomes 107, meaning 2007.
  return true;
}

bool parseAsctime(scanner sc, std::tm& tm) {
  int wday, year;
  if (!(sc.oneOf(weekdays, 7, wday) && sc.literal(" ") && sc.oneOf(months, 12, tm.tm_mon) &&
        sc.literal(" ")))
    return false;
  // The result is ignored because this space is padding: "Nov  6" has it, "Nov 16" does not.
  sc.literal(" ");
  return sc.number(0, tm.tm_mday) && sc.literal(" ") && sc.clock(tm) && sc.literal(" ") &&
         sc.number(4, year) && sc.s.empty() && (tm.tm_year = year - 1900, true);
}

// The clock fields need no lower bound, since the cursor accepts digits only and no sign. Second
// 60 admits a leap second.
bool inRange(const std::tm& tm) {
  return tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour <= 23 && tm.tm_min <= 59 &&
         tm.tm_sec <= 60;
}

}  // namespace

void FormatHTTPDate(std::time_t t, char (&out)[HTTPDateLen + 1]) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekdays[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A year past 9999 does not fit; it is cut, which no client of this century sees.
  std::memcpy(out, text, HTTPDateLen);
  out[HTTPDateLen] = '\0';
}

std::string FormatHTTPDate(std::time_t t) {
  char buf[HTTPDateLen + 1];
  FormatHTTPDate(t, buf);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  scanner sc{text};
  if (!(parseFixdate(sc, tm) || parseRFC850(sc, tm) || parseAsctime(sc, tm))) return std::nullopt;
  if (!inRange(tm)) return std::nullopt;
  // Unlike mktime, timegm reads the fields as UTC, whatever the process time zone.
  return timegm(&tm);
}

}  // namespace kit::http
