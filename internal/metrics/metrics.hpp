#pragma once
// What a program counts for its /metrics: families of counters and of duration histograms whose
// label values are all fixed when the family is built, so that nothing a client sends can add a
// series, and counting is an atomic add without a lock or an allocation. A scrape reads the
// counts and writes them out with the families that collectors make at that moment (gauges of
// the process, say).
//
// Families are built while the service is built, and only counted and read afterwards; counting
// and reading are safe from any number of threads at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/exposition.hpp"

namespace kit::metrics {

// A label and every value it can take.
struct Label {
  std::string Name;
  std::vector<std::string> Values;
};

namespace detail {

// Counts that only grow, one per cell, kept in a copy per stripe so that threads counting at
// once seldom write to the same cache line; reading adds the stripes up.
class stripedCounts {
 public:
  explicit stripedCounts(std::size_t cells);
  void Add(std::size_t cell, std::uint64_t n) noexcept;
  std::uint64_t Load(std::size_t cell) const noexcept;

 private:
  struct alignas(64) line {
    std::atomic<std::uint64_t> cells[8];
  };
  static constexpr std::size_t perLine = 8;
  std::size_t linesPerStripe_;
  std::vector<line> lines_;
};

// The label values of a family and the series they span, numbered with the first label's value
// varying slowest.
class labelSpace {
 public:
  labelSpace(std::string name, std::string help, std::vector<Label> labels);
  std::size_t Size() const { return size_; }
  std::size_t Index(std::initializer_list<std::size_t> at) const noexcept;
  std::size_t Index(std::initializer_list<std::string_view> values) const;
  // The label pairs of a series, with room left for one more (a histogram's "le").
  std::vector<LabelPair> Pairs(std::size_t series) const;

  std::string Name;
  std::string Help;

 private:
  std::vector<Label> labels_;
  std::size_t size_ = 1;
};

}  // namespace detail

// Whether a family writes the series that are still at zero. Shown suits a few series known in
// advance (each rate starts at the first scrape); Hidden a wide space of which a request path
// meets few combinations.
enum class Zeros { Shown, Hidden };

// One counter per combination of label values. The name should end in "_total".
class CounterFamily {
 public:
  // Throws std::logic_error for an invalid name or label name, or a label without values or
  // with one value twice.
  CounterFamily(std::string name, std::string help, std::vector<Label> labels, Zeros zeros = Zeros::Shown);

  // The series of these value positions, one per label in order; each must be in range.
  std::size_t Series(std::initializer_list<std::size_t> at) const noexcept { return space_.Index(at); }
  // The series of these values, one per label in order; throws std::logic_error for a value
  // the label does not have.
  std::size_t Series(std::initializer_list<std::string_view> values) const { return space_.Index(values); }

  void Add(std::size_t series, std::uint64_t n = 1) noexcept { counts_.Add(series, n); }
  std::uint64_t Value(std::size_t series) const noexcept { return counts_.Load(series); }

  void Write(Writer& w) const;

 private:
  detail::labelSpace space_;
  Zeros zeros_;
  detail::stripedCounts counts_;
};

// One histogram of durations, in seconds, per combination of label values, over fixed bucket
// bounds. A series is written once it has an observation.
class DurationHistogram {
 public:
  // bounds: the buckets' upper bounds in seconds, ascending; "+Inf" is added. Throws
  // std::logic_error as CounterFamily does, and for bounds that do not ascend.
  DurationHistogram(std::string name, std::string help, std::vector<double> bounds, std::vector<Label> labels);

  std::size_t Series(std::initializer_list<std::size_t> at) const noexcept { return space_.Index(at); }
  std::size_t Series(std::initializer_list<std::string_view> values) const { return space_.Index(values); }

  void Observe(std::size_t series, std::chrono::nanoseconds d) noexcept;

  void Write(Writer& w) const;

 private:
  // A series' cells: one count per bucket, "+Inf" last (not cumulative), then the sum in
  // nanoseconds. Its count is the buckets' total.
  std::size_t cellsPerSeries() const { return bounds_.size() + 2; }

  detail::labelSpace space_;
  std::vector<double> bounds_;
  std::vector<std::chrono::nanoseconds> boundsNs_;
  std::vector<std::string> boundTexts_;
  detail::stripedCounts counts_;
};

// What a scrape writes, in the order added: families and the collectors that make families when
// the scrape runs. Added to while the service is built, only read once it serves.
class Registry {
 public:
  using Collector = std::function<void(Writer&)>;

  // program: the name that prefixes the program's own families ("hearthpanel").
  explicit Registry(std::string program) : program_(std::move(program)) {}

  // The program's name, "_" and the rest: Name("http_requests_total").
  std::string Name(std::string_view rest) const { return program_ + "_" + std::string(rest); }

  void Add(Collector c) { collectors_.push_back(std::move(c)); }
  void Add(std::shared_ptr<const CounterFamily> f);
  void Add(std::shared_ptr<const DurationHistogram> h);

  // The whole exposition as a scrape gets it.
  std::string Expose() const;

 private:
  std::string program_;
  std::vector<Collector> collectors_;
};

}  // namespace kit::metrics
