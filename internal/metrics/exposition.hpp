#pragma once
// The text a scrape gets: families of samples in the Prometheus text exposition format 0.0.4,
// each family a HELP line, a TYPE line and its samples.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kit::metrics {

// The media type of the text.
inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { Counter, Gauge, Histogram };

struct LabelPair {
  std::string_view Name;
  std::string_view Value;
};

// Whether a name may be a metric's ([a-zA-Z_:][a-zA-Z0-9_:]*) or a label's ([a-zA-Z_][a-zA-Z0-9_]*,
// and not beginning with "__", which is reserved).
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

// Appends families to one text. Names and label names are the program's own and must be valid;
// help texts and label values are escaped as the format asks.
class Writer {
 public:
  // Starts a family with its HELP and TYPE lines.
  void Family(std::string_view name, Type type, std::string_view help);
  // One sample of the family begun last: its own name or, for a histogram, the name with
  // "_bucket", "_sum" or "_count". Whole numbers are written without a fraction.
  void Sample(std::string_view name, std::span<const LabelPair> labels, double value);
  void Sample(std::string_view name, std::initializer_list<LabelPair> labels, double value) {
    Sample(name, std::span(labels.begin(), labels.size()), value);
  }

  // A family of one sample without labels.
  void Single(std::string_view name, Type type, std::string_view help, double value) {
    Family(name, type, help);
    Sample(name, {}, value);
  }

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// A number as the format writes it: "+Inf", "-Inf", "NaN", or the shortest decimal that reads
// back as the same double ("0.005", "42", "1e+21").
std::string FormatValue(double v);

}  // namespace kit::metrics
