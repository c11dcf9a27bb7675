/*
 * Runs the typed reader through its public interface. Parser tests put one string under the key
 * "K" with with(), then check the value, or check the error through expectKind. Other tests use a
 * counting lookup or the real process environment.
 */
#include "internal/env/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace kit::env {
namespace {

using namespace std::chrono_literals;

// A client over a fixed map; every test reads the key "K".
std::shared_ptr<Client> over(std::map<std::string, std::string, std::less<>> vars) {
  // The lambda owns the map, so the client stays usable after over() returns. A missing key gives
  // the empty string, as GetFunc requires.
  return NewClient([vars = std::move(vars)](std::string_view key) {
    auto it = vars.find(key);
    return it == vars.end() ? std::string() : it->second;
  });
}
std::shared_ptr<Client> with(std::string value) { return over({{"K", std::move(value)}}); }

// A failed ASSERT here leaves only this helper, and the calling test carries on with its next
// check.
void expectKind(const kit::Err& err, const kit::Err& kind) {
  ASSERT_TRUE(err);
  // Only an Error carries the kind and key; any other error value makes the cast null.
  auto* e = dynamic_cast<const Error*>(err.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Err, kind);  // identity, not text
  EXPECT_EQ(e->Key, "K");
}

TEST(Env, GetReturnsValuesUnchangedAndEmptyAsError) {
  // A single blank is a value: it is neither trimmed nor taken as empty.
  auto [v, err] = with(" ")->Get("K");
  EXPECT_EQ(v, " ");
  EXPECT_FALSE(err);

  auto [missing, err2] = over({})->Get("PORT");
  EXPECT_EQ(missing, "");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Text(), "environment variable has empty key, key: PORT");
  // CauseOf returns the pointer stored in the Error, so this too compares identity.
  EXPECT_EQ(kit::CauseOf(err2), ErrEmptyValue);

  EXPECT_EQ(with("")->GetOr("K", "d"), "d");
  EXPECT_EQ(with("v")->GetOr("K", "d"), "v");
}

TEST(Env, EveryCallLooksUpAfresh) {
  int calls = 0;
  // A client that remembered values would return "1" twice.
  auto c = NewClient([&](std::string_view) { return std::to_string(++calls); });
  EXPECT_EQ(c->GetOr("K", ""), "1");
  EXPECT_EQ(c->GetOr("K", ""), "2");
}

TEST(Env, TypedOperationsReportEmptyAndUnparsable) {
  auto empty = with("");
  expectKind(empty->Bool("K").second, ErrEmptyValue);
  expectKind(empty->Duration("K").second, ErrEmptyValue);
  expectKind(empty->Int("K").second, ErrEmptyValue);
  expectKind(empty->Time("K").second, ErrEmptyValue);
  expectKind(empty->URL("K").second, ErrEmptyValue);

  auto bad = with("yes");
  auto [b, err] = bad->Bool("K");
  EXPECT_FALSE(b);
  expectKind(err, ErrUnparsableValue);
  EXPECT_EQ(err->Text(), "environment variable has unparsable value, key: K");
  // After a failure the first half of the pair is the type's zero value, not a partly parsed one.
  EXPECT_EQ(bad->Duration("K").first, 0ns);
  EXPECT_EQ(bad->Int("K").first, 0);
  EXPECT_EQ(bad->Time("K").first, Time{});

  EXPECT_TRUE(bad->BoolOr("K", true));
  EXPECT_EQ(bad->DurationOr("K", 3s), 3s);
  EXPECT_EQ(bad->IntOr("K", 7), 7);
  // The offset of 5 tells the returned default apart from the zero Time that the strict call
  // gives.
  EXPECT_EQ(bad->TimeOr("K", Time{.OffsetMinutes = 5}).OffsetMinutes, 5);
  // "yes" is a valid relative reference, so URL needs its own bad input: a percent sign without
  // two hex digits.
  auto bad_url = with("%zz");
  expectKind(bad_url->URL("K").second, ErrUnparsableValue);
  EXPECT_FALSE(bad_url->URL("K").first);
  URL def;
  def.Text = "d";
  EXPECT_EQ(bad_url->URLOr("K", def), def);
  EXPECT_FALSE(bad_url->URLOr("K", std::nullopt));
}

TEST(Env, Bool) {
  for (auto s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(with(s)->Bool("K"), std::pair(true, kit::Err())) << s;
  for (auto s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(with(s)->Bool("K"), std::pair(false, kit::Err())) << s;
  // Only the listed spellings count, so other mixed cases and surrounding blanks are errors.
  for (auto s : {"yes", "on", "TrUe", " true", "true ", "2", "fALSE"}) EXPECT_TRUE(with(s)->Bool("K").second) << s;
}

TEST(Env, Int) {
  struct Case { const char* in; std::int64_t want; };
  // The last two rows are the ends of the int64 range; the failing list below holds the numbers
  // one step beyond each.
  for (auto [in, want] : {Case{"0", 0}, {"+5", 5}, {"-17", -17}, {"007", 7},
                          {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}}) {
    auto [v, err] = with(in)->Int("K");
    EXPECT_FALSE(err) << in;
    EXPECT_EQ(v, want) << in;
  }
  for (auto in : {"0x10", "1_000", "9223372036854775808", "-9223372036854775809", "+", "-", "+-5",
                  " 5", "5 ", "1e3", "1.0"})
    expectKind(with(in)->Int("K").second, ErrUnparsableValue);
}

TEST(Env, Duration) {
  struct Case { const char* in; Duration want; };
  // "0.1234567891s" shows the tenth digit being dropped rather than rounded. The last row adds up
  // to exactly INT64_MAX: 2562047h is 9223369200s, 47m adds 2820s, and 16.854775807s makes
  // 9223372036.854775807s.
  for (auto [in, want] : {Case{"0", 0ns}, {"+0", 0ns}, {"-0", 0ns}, {"300ms", 300ms}, {"-1.5h", -90min},
                          {"2h45m", 165min}, {"1h30m", 90min}, {".5s", 500ms}, {"1.s", 1s},
                          {"1ns", 1ns}, {"1us", 1us}, {"1\u00b5s", 1us}, {"1\u03bcs", 1us},
                          {"1.000000001s", 1000000001ns}, {"0.1234567891s", 123456789ns},
                          {"9223372036854775807ns", Duration(INT64_MAX)},
                          {"-9223372036854775808ns", Duration(INT64_MIN)},
                          {"2562047h47m16.854775807s", Duration(INT64_MAX)}}) {
    auto [v, err] = with(in)->Duration("K");
    EXPECT_FALSE(err) << in;
    EXPECT_EQ(v.count(), want.count()) << in;
  }
  // The empty value is ErrEmptyValue, not unparsable (TypedOperationsReportEmptyAndUnparsable).
  for (auto in : {"10", "1d", "-", ".", ".s", "s", "1.5", "1h 30m", "1S", "+-1s",
                  "9223372036854775808ns", "2562048h", "9223372036854775807ns1ns", "1e3s"})
    expectKind(with(in)->Duration("K").second, ErrUnparsableValue);
}

TEST(Env, Time) {
  using namespace std::chrono;
  // Builds the expected instant from fields in UTC, so rows with an offset list the shifted time:
  // 00:00 at -05:00 is expected as 05:00.
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
  };
  struct Case { const char* in; Time want; };
  for (const auto& [in, want] : {
           Case{"2024-02-29T12:30:45Z", {at(2024, 2, 29, 12, 30, 45), 0ns, 0}},
           Case{"1970-01-01T00:00:00.5Z", {at(1970, 1, 1, 0, 0, 0), 500ms, 0}},
           Case{"2000-12-31T23:59:59.123456789+01:30", {at(2000, 12, 31, 22, 29, 59), 123456789ns, 90}},
           Case{"2000-01-01T00:00:00-05:00", {at(2000, 1, 1, 5, 0, 0), 0ns, -300}},
           Case{"2000-01-01T7:00:00Z", {at(2000, 1, 1, 7, 0, 0), 0ns, 0}},
           Case{"9999-12-31T23:59:59Z", {at(9999, 12, 31, 23, 59, 59), 0ns, 0}},
       }) {
    auto [v, err] = with(in)->Time("K");
    EXPECT_FALSE(err) << in;
    EXPECT_EQ(v, want) << in;
  }
  // These cover wrong separators and letter case, a missing or badly formed offset, fractions of
  // zero or ten digits, fields out of range, wrong widths and extra characters at either end.
  for (auto in : {"2024-01-01 12:00:00Z", "2024-01-01T12:00:00", "2024-01-01T12:00:00.1234567890Z",
                  "2024-01-01t12:00:00Z", "2024-01-01T12:00:00z", "2024-01-01T12:00:00.Z",
                  "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-13-01T00:00:00Z",
                  "2024-00-01T00:00:00Z", "2024-01-00T00:00:00Z", "2024-01-01T24:00:00Z",
                  "2024-01-01T12:60:00Z", "2024-01-01T12:00:60Z", "2024-01-01T12:00:00+0100",
                  "2024-01-01T12:00:00+1:00", " 2024-01-01T12:00:00Z", "2024-01-01T12:00:00Zx",
                  "24-01-01T12:00:00Z", "2024-1-01T12:00:00Z", "2024-01-01"})
    expectKind(with(in)->Time("K").second, ErrUnparsableValue);
}

TEST(Env, URL) {
  auto [u, err] = with("https://me:pw@example.com:8443/a%20b?q=1#top")->URL("K");
  ASSERT_FALSE(err);
  // Components stay percent-encoded, so the path keeps "%20" instead of a blank.
  EXPECT_EQ(*u, (URL{"https://me:pw@example.com:8443/a%20b?q=1#top", "https", "me:pw", "example.com",
                     "8443", "/a%20b", "q=1", "top", true, true, true}));
  // A scheme is not required: paths, a bare fragment and a bare host all parse.
  for (auto in : {"/relative/path", "a/b?c", "#frag", "//host", "mailto:x@y"})
    EXPECT_FALSE(with(in)->URL("K").second) << in;
  // The failures are a bad escape, an unclosed IPv6 bracket, a raw blank and a cut-off escape.
  for (auto in : {"%zz", "http://[::1", "a b", "http://x/%"})
    expectKind(with(in)->URL("K").second, ErrUnparsableValue);
}

TEST(Env, OSReadsTheProcessEnvironment) {
  ::setenv("KIT_ENV_TEST_VAR", "hello", 1);
  // The shared client existed before this variable was set, yet sees it because getenv runs on
  // every read.
  EXPECT_EQ(OS().GetOr("KIT_ENV_TEST_VAR", ""), "hello");
  ::unsetenv("KIT_ENV_TEST_VAR");
  EXPECT_EQ(OS().GetOr("KIT_ENV_TEST_VAR", "gone"), "gone");
}

}  // namespace
}  // namespace kit::env
