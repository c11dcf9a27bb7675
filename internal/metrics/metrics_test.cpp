/*
 * Checks the counting and writing side by comparing whole expositions, and the reader along with
 * it. Most of the texts go through written, which exposes a registry and has the strict reader
 * parse the result before a test compares it. The remaining tests call a family or FormatValue
 * directly, for series numbers, build errors, number texts and counting from several threads.
 */
#include "internal/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/metrics/process.hpp"
#include "internal/metrics/reader.hpp"

namespace kit::metrics {
namespace {

using namespace std::chrono_literals;

// The text, which must also pass the strict reader.
std::string written(const Registry& r) {
  std::string text = r.Expose();
  // A text that breaks the format fails here, even where the caller's own comparison would pass.
  auto [scrape, err] = Read(text);
  EXPECT_EQ(TextOf(err), "") << text;
  return text;
}

TEST(Writer, EscapesHelpAndLabelValues) {
  Registry r("p");
  auto runs = std::make_shared<CounterFamily>("p_runs_total", "Runs of \\ the tool,\nby verb.",
                                              std::vector<Label>{{"verb", {"a\"b", "c\\d\ne"}}});
  runs->Add(runs->Series({"a\"b"}), 2);
  r.Add(runs);
  // The second verb was never counted but still shows 0, because Zeros::Shown is the default.
  EXPECT_EQ(written(r),
            "# HELP p_runs_total Runs of \\\\ the tool,\\nby verb.\n"
            "# TYPE p_runs_total counter\n"
            "p_runs_total{verb=\"a\\\"b\"} 2\n"
            "p_runs_total{verb=\"c\\\\d\\ne\"} 0\n");
}

TEST(Writer, FormatsNumbersAsTheFormatReadsThem) {
  // Covers the three special values, a fraction, a negative number, and whole numbers with and
  // without an exponent.
  struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},         {42, "42"},       {0.005, "0.005"},   {-1.5, "-1.5"},    {1e21, "1e+21"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {std::nan(""), "NaN"}, {123456789, "123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.text);
}

TEST(CounterFamily, NumbersSeriesWithTheFirstLabelSlowest) {
  CounterFamily f("x_total", "x", {{"a", {"a0", "a1"}}, {"b", {"b0", "b1", "b2"}}});
  // With three values in b, {a1, b2} is 1 * 3 + 2 = 5 and position {1, 0} is 1 * 3 + 0 = 3.
  EXPECT_EQ(f.Series({"a0", "b0"}), 0u);
  EXPECT_EQ(f.Series({"a1", "b2"}), 5u);
  // The size_t casts choose the overload that takes positions instead of values.
  EXPECT_EQ(f.Series({std::size_t(1), std::size_t(0)}), 3u);
  EXPECT_THROW(f.Series({"a2", "b0"}), std::logic_error);
  EXPECT_THROW(f.Series({"a0"}), std::logic_error);
}

TEST(CounterFamily, HiddenZerosShowOnlyWhatWasCounted) {
  Registry r("p");
  auto f = std::make_shared<CounterFamily>("p_x_total", "x", std::vector<Label>{{"a", {"one", "two", "three"}}},
                                           Zeros::Hidden);
  r.Add(f);
  // Hidden drops the zero samples but not the HELP and TYPE lines, and the reader accepts a family
  // without samples.
  EXPECT_EQ(written(r), "# HELP p_x_total x\n# TYPE p_x_total counter\n");
  f->Add(f->Series({"two"}));
  EXPECT_EQ(written(r), "# HELP p_x_total x\n# TYPE p_x_total counter\np_x_total{a=\"two\"} 1\n");
}

TEST(CounterFamily, BuildMistakesThrow) {
  // Each line breaks one rule: a leading digit, a dash in a label name, the reserved "__", a label
  // without values, a repeated value, equal bounds, no bounds, and the "le" that a histogram adds
  // itself.
  EXPECT_THROW(CounterFamily("1x", "x", {}), std::logic_error);
  EXPECT_THROW(CounterFamily("x", "x", {{"a-b", {"v"}}}), std::logic_error);
  EXPECT_THROW(CounterFamily("x", "x", {{"__a", {"v"}}}), std::logic_error);
  EXPECT_THROW(CounterFamily("x", "x", {{"a", {}}}), std::logic_error);
  EXPECT_THROW(CounterFamily("x", "x", {{"a", {"v", "w", "v"}}}), std::logic_error);
  EXPECT_THROW(DurationHistogram("x", "x", {0.1, 0.1}, {}), std::logic_error);
  EXPECT_THROW(DurationHistogram("x", "x", {}, {}), std::logic_error);
  EXPECT_THROW(DurationHistogram("x", "x", {0.1}, {{"le", {"v"}}}), std::logic_error);
}

TEST(CounterFamily, CountsFromManyThreadsAddUp) {
  CounterFamily f("x_total", "x", {{"a", {"one", "two"}}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&f, t] {
      // t is captured by value because the loop goes on changing its own copy. Four of the eight
      // threads have an even t, so each series gets 4 * 10000 counts.
      for (int i = 0; i < 10000; ++i) f.Add(f.Series({std::size_t(t % 2)}));
    });
  // The totals are exact only once all threads have been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.Value(0), 40000u);
  EXPECT_EQ(f.Value(1), 40000u);
}

TEST(DurationHistogram, BucketsHoldTheirBoundAndAddUp) {
  Registry r("p");
  auto h = std::make_shared<DurationHistogram>("p_d_seconds", "d", std::vector<double>{0.001, 0.01},
                                               std::vector<Label>{{"route", {"/a", "/b"}}});
  r.Add(h);
  std::size_t a = h->Series({"/a"});
  h->Observe(a, 1ms);    // on the bound: in its bucket
  // One microsecond past the first bound, so it belongs to the second bucket.
  h->Observe(a, 1001us);
  h->Observe(a, 2s);
  // The buckets are cumulative, and the sum is 0.001 + 0.001001 + 2 seconds. Route /b had no
  // observation and is absent.
  EXPECT_EQ(written(r),
            "# HELP p_d_seconds d\n"
            "# TYPE p_d_seconds histogram\n"
            "p_d_seconds_bucket{route=\"/a\",le=\"0.001\"} 1\n"
            "p_d_seconds_bucket{route=\"/a\",le=\"0.01\"} 2\n"
            "p_d_seconds_bucket{route=\"/a\",le=\"+Inf\"} 3\n"
            "p_d_seconds_sum{route=\"/a\"} 2.002001\n"
            "p_d_seconds_count{route=\"/a\"} 3\n");
}

TEST(Registry, WritesCollectorsInOrderAndTheProcess) {
  Registry r("p");
  r.Add([](Writer& w) {
    w.Family("p_up", Type::Gauge, "up");
    w.Sample("p_up", {}, 1);
  });
  r.Add(WriteProcess);
  auto [scrape, err] = Read(written(r));
  ASSERT_EQ(TextOf(err), "");
  EXPECT_EQ(scrape.Families.front().Name, "p_up");
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds", "process_cpu_seconds_total"}) {
    SCOPED_TRACE(name);
    // Must be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(scrape.Value(name));
    EXPECT_GT(*scrape.Value(name), 0);
  }
  auto now = double(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  double started = *scrape.Value("process_start_time_seconds");
  // now is cut to whole seconds while the start time may carry a fraction, hence the second of
  // slack.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600) << "the test process began within the hour";
  EXPECT_LE(*scrape.Value("process_open_fds"), *scrape.Value("process_max_fds"));
}

}  // namespace
}  // namespace kit::metrics
