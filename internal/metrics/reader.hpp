#pragma once
// A strict reader of the text exposition format 0.0.4, for tests of what a scrape gets. It
// refuses what a scraper would refuse and what the format forbids: a line that is neither a
// comment nor a sample, an invalid metric or label name, a bad escape, a value that is not a
// number, a HELP or TYPE given twice or a TYPE after its samples, the lines of one family not
// together, the same series twice, a negative counter, and a histogram whose buckets do not
// add up (each "le" a number, counts that do not fall as "le" grows, a "+Inf" bucket equal to
// "_count", and a "_sum").

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"

namespace kit::metrics {

// A series' labels, by name.
using LabelSet = std::map<std::string, std::string>;

struct ReadSample {
  std::string Name;
  LabelSet Labels;
  double Value = 0;
};

struct ReadFamily {
  std::string Name;
  std::string Help;           // unescaped; empty when the family has no HELP
  std::string Type = "untyped";
  std::vector<ReadSample> Samples;
};

struct Scrape {
  std::vector<ReadFamily> Families;

  const ReadFamily* Find(std::string_view family) const;
  // The value of the series, none when the scrape does not hold it.
  std::optional<double> Value(std::string_view name, const LabelSet& labels = {}) const;
  // The sum of the samples of that name whose labels include all the given ones.
  double Sum(std::string_view name, const LabelSet& labels = {}) const;
};

// Reads a whole exposition; the error names the line ("line 3: ...").
std::pair<Scrape, Err> Read(std::string_view text);

}  // namespace kit::metrics
