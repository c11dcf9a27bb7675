/*
 * Builds metrics in the Prometheus text format by appending to text_. A caller writes Family first
 * and then its samples, since the header lines must come before them; the order is not checked
 * here. Valid names are a precondition, tested by assert only.
 */
#include "internal/metrics/exposition.hpp"

#include <cassert>
#include <charconv>
#include <cmath>

namespace kit::metrics {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string_view typeName(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

// Help texts escape backslash and line feed; label values the double quote too.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  // Goes through the source text once, so a backslash added by an escape is not escaped again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(letter(name[0]) || name[0] == ':')) return false;
  for (char c : name)
    if (!letter(c) && !digit(c) && c != ':') return false;
  return true;
}

bool ValidLabelName(std::string_view name) {
  // Names with two leading underscores are reserved for internal use by Prometheus. Unlike metric
  // names, label names allow no colon.
  if (name.empty() || !letter(name[0]) || name.starts_with("__")) return false;
  for (char c : name)
    if (!letter(c) && !digit(c)) return false;
  return true;
}

std::string FormatValue(double v) {
  // Handled apart because to_chars would write nan and inf, not the spelling of the format.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Gives the shortest text that reads back as the same double, such as 0.5 or 3. It adds no
  // terminating zero, so the string is built up to end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  assert(ec == std::errc());
  return std::string(buf, end);
}

void Writer::Family(std::string_view name, Type type, std::string_view help) {
  assert(ValidMetricName(name));
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += typeName(type);
  text_ += '\n';
}

void Writer::Sample(std::string_view name, std::span<const LabelPair> labels, double value) {
  assert(ValidMetricName(name));
  text_ += name;
  // Without labels the braces are left out: name 3, as against name{reason="body"} 3.
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      assert(ValidLabelName(labels[i].Name));
      if (i > 0) text_ += ',';
      text_ += labels[i].Name;
      text_ += "=\"";
      appendEscaped(text_, labels[i].Value, true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += FormatValue(value);
  text_ += '\n';
}

}  // namespace kit::metrics
