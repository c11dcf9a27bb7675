/*
 * Tests Read on text held in string literals. One exposition that uses the format's freedoms must
 * parse, and its families, samples and lookups are then compared. A table of short inputs, built
 * to break one rule each, must be refused with an error that contains a given fragment. Both tests
 * depend only on the text passed in, so a new rule needs just another line of input or another
 * row.
 */
#include "internal/metrics/reader.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <gtest/gtest.h>

namespace kit::metrics {
namespace {

using ::testing::HasSubstr;

// The input gathers the odd but legal forms: a plain comment, a comma after the last label, a
// timestamp, blanks and a tab around labels, an empty line, samples without a TYPE, and a HELP
// without text.
TEST(Read, TakesWhatTheFormatAllows) {
  auto [scrape, err] = Read(
      "# a plain comment\n"
      "# HELP x_total Counts, with a \\\\ and a\\nline.\n"
      "# TYPE x_total counter\n"
      "x_total{a=\"1\",b=\"q\\\"\\\\\\n\",} 3 1700000000000\n"
      "x_total{ b = \"2\" , a=\"1\"}\t+Inf\n"
      "\n"
      "untyped_thing -0.5e-3\n"
      "# TYPE h histogram\n"
      "h_bucket{le=\"0.1\"} 1\n"
      "h_bucket{le=\"+Inf\"} 2\n"
      "h_sum 0.3\n"
      "h_count 2\n"
      "g NaN\n"
      "# HELP empty\n"
      "empty 1\n");
  // Comparing the text instead of the pointer makes a failure print the reader's message. It is an
  // ASSERT because the lines below index into Families.
  ASSERT_EQ(TextOf(err), "");
  // In order of appearance: x_total, untyped_thing, h, g and empty. The h_bucket, h_sum and
  // h_count lines all belong to h and open no family of their own.
  ASSERT_EQ(scrape.Families.size(), 5u);
  EXPECT_EQ(scrape.Families[4].Help, "");
  // After C++ unescaping the text holds two backslashes, which read as one, and a backslash with
  // an n, which reads as a line feed.
  EXPECT_EQ(scrape.Families[0].Help, "Counts, with a \\ and a\nline.");
  EXPECT_EQ(scrape.Families[0].Type, "counter");
  EXPECT_EQ(scrape.Value("x_total", {{"a", "1"}, {"b", "q\"\\\n"}}), 3);
  // Both x_total series carry a="1", so the sum is 3 plus infinity. The second one matches
  // although its labels come in another order with blanks around them.
  EXPECT_EQ(scrape.Sum("x_total", {{"a", "1"}}), INFINITY);
  EXPECT_EQ(scrape.Families[1].Type, "untyped");
  EXPECT_EQ(scrape.Value("untyped_thing"), -0.0005);
  EXPECT_EQ(scrape.Value("h_count"), 2);
  // Value needs the whole label set, unlike Sum: x_total has two series, but none without labels.
  EXPECT_FALSE(scrape.Value("x_total"));
}

TEST(Read, RefusesWhatTheFormatForbids) {
  // Put before a row's samples, this declares h a histogram, so that the bucket, sum and count
  // rules apply to them.
  const char* histogram = "# TYPE h histogram\n";
  struct {
    const char* name;
    std::string text;
    // A part of the expected message; it includes the line number where the row also checks which
    // line is blamed.
    const char* fault;
  } cases[] = {
      {"no final line feed", "x 1", "no line feed"},
      {"neither comment nor sample", " x 1\n", "line 1: neither a comment nor a sample"},
      {"name starting with a digit", "1x 1\n", "neither a comment nor a sample"},
      {"no value", "x\n", "no blank before the value"},
      {"value not a number", "x one\n", "not a number"},
      {"value in another spelling", "x inf\n", "not a number"},
      {"text after the timestamp", "x 1 2 3\n", "after the timestamp"},
      {"timestamp not an integer", "x 1 2.5\n", "invalid timestamp"},
      {"invalid label name", "x{a-b=\"1\"} 1\n", "no = after label a"},
      {"reserved label name", "x{__a=\"1\"} 1\n", "invalid label name"},
      {"unquoted label value", "x{a=1} 1\n", "well-quoted"},
      {"unclosed label value", "x{a=\"1} 1\n", "well-quoted"},
      {"bad escape in a label", "x{a=\"\\t\"} 1\n", "well-quoted"},
      {"label twice", "x{a=\"1\",a=\"2\"} 1\n", "label a twice"},
      {"no comma between labels", "x{a=\"1\" b=\"2\"} 1\n", "no , or }"},
      {"series twice", "x{a=\"1\"} 1\nx{a=\"1\"} 2\n", "line 2: the series x appears twice"},
      {"series twice, labels reordered", "x{a=\"1\",b=\"2\"} 1\nx{b=\"2\",a=\"1\"} 2\n", "appears twice"},
      {"two HELPs", "# HELP x a\n# HELP x b\n", "a second HELP"},
      {"two TYPEs", "# TYPE x gauge\n# TYPE x gauge\n", "a second TYPE"},
      {"TYPE after samples", "x 1\n# TYPE x gauge\n", "after its samples"},
      {"unknown type", "# TYPE x meter\n", "unknown type"},
      {"bad help escape", "# HELP x a\\tb\n", "invalid escape"},
      {"invalid name in TYPE", "# TYPE x-y gauge\n", "invalid metric name"},
      {"family not together", "x 1\ny 1\nx{a=\"1\"} 1\n", "line 3: the lines of x are not together"},
      {"negative counter", "# TYPE x_total counter\nx_total -1\n", "is not a count"},
      {"histogram sample without suffix", std::string(histogram) + "h 1\n", "without its suffix"},
      {"histogram without +Inf", std::string(histogram) + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "no +Inf"},
      {"histogram count differs",
       std::string(histogram) + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n", "differs from its _count"},
      {"histogram buckets fall",
       std::string(histogram) + "h_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n", "fall as le grows"},
      {"histogram bucket without le", std::string(histogram) + "h_bucket 1\nh_sum 1\nh_count 1\n", "numeric le"},
      {"histogram without sum", std::string(histogram) + "h_bucket{le=\"+Inf\"} 1\nh_count 1\n", "without _count or _sum"},
      {"histogram sample elsewhere", std::string(histogram) + "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\ny 1\nh_count{a=\"1\"} 1\n",
       "a sample of another family"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [scrape, err] = Read(c.text);
    // Stops the whole test at the first input wrongly accepted, since the next line dereferences
    // err.
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Text(), HasSubstr(c.fault));
  }
}

}  // namespace
}  // namespace kit::metrics
