/*
 * Numbers every combination of label values as one flat series, counts by that number in striped
 * atomics, and writes the counts out for a scrape. A series number from labelSpace::Index is what
 * callers hand to Add or Observe, so it must come from the same family. A counter keeps one cell
 * per series, a histogram a block of cells per series. Write loads the cells and turns each number
 * back into label pairs, and the registry runs the writers in the order they were added.
 */
#include "internal/metrics/metrics.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <thread>

namespace kit::metrics {

namespace detail {

namespace {

// Enough stripes that the workers of a busy server rarely share one.
std::size_t stripeCount() {
  // hardware_concurrency may return 0, which the clamp turns into 1. The count is fixed on first
  // use because both the size of the arrays and the index into them depend on it.
  static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  return n;
}

// The calling thread's stripe, given out in turn as threads first count.
std::size_t myStripe() {
  static std::atomic<std::size_t> next{0};
  // With 4 stripes the first six threads get 0, 1, 2, 3, 0, 1. A thread keeps its stripe for every
  // family it counts in.
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % stripeCount();
  return mine;
}

}  // namespace

// Rounds up to whole lines so that no two stripes share one: 10 cells need (10 + 7) / 8 = 2 lines
// per stripe.
stripedCounts::stripedCounts(std::size_t cells)
    : linesPerStripe_((cells + perLine - 1) / perLine), lines_(linesPerStripe_ * stripeCount()) {}

void stripedCounts::Add(std::size_t cell, std::uint64_t n) noexcept {
  line& l = lines_[myStripe() * linesPerStripe_ + cell / perLine];
  l.cells[cell % perLine].fetch_add(n, std::memory_order_relaxed);
}

// The sum is no snapshot: an Add that runs meanwhile may or may not be in it.
std::uint64_t stripedCounts::Load(std::size_t cell) const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t s = 0; s < stripeCount(); ++s)
    sum += lines_[s * linesPerStripe_ + cell / perLine].cells[cell % perLine].load(std::memory_order_relaxed);
  return sum;
}

labelSpace::labelSpace(std::string name, std::string help, std::vector<Label> labels)
    : Name(std::move(name)), Help(std::move(help)), labels_(std::move(labels)) {
  // The checks read the members, since the parameters have been moved from by now.
  if (!ValidMetricName(Name)) throw std::logic_error("metrics: invalid name \"" + Name + "\"");
  for (const Label& l : labels_) {
    if (!ValidLabelName(l.Name) || l.Name == "le")
      throw std::logic_error("metrics: invalid label name \"" + l.Name + "\" in " + Name);
    if (l.Values.empty()) throw std::logic_error("metrics: label " + l.Name + " of " + Name + " has no values");
    // The same value twice would write the same series twice.
    std::vector<std::string> sorted = l.Values;
    // Sorts a copy, because the order of l.Values decides the series numbers.
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      throw std::logic_error("metrics: label " + l.Name + " of " + Name + " has a value twice");
    // Starts from 1, so a family without labels still has one series; labels of 2 and 3 values
    // span 6.
    size_ *= l.Values.size();
  }
}

std::size_t labelSpace::Index(std::initializer_list<std::size_t> at) const noexcept {
  assert(at.size() == labels_.size());
  std::size_t index = 0, i = 0;
  for (std::size_t v : at) {
    assert(v < labels_[i].Values.size());
    // Positions 1 and 2 in labels of 2 and 3 values give 0 * 2 + 1 = 1, then 1 * 3 + 2 = 5.
    index = index * labels_[i++].Values.size() + v;
  }
  return index;
}

std::size_t labelSpace::Index(std::initializer_list<std::string_view> values) const {
  if (values.size() != labels_.size()) throw std::logic_error("metrics: wrong number of label values for " + Name);
  std::size_t index = 0, i = 0;
  for (std::string_view v : values) {
    const std::vector<std::string>& known = labels_[i].Values;
    auto it = std::find(known.begin(), known.end(), v);
    if (it == known.end())
      throw std::logic_error("metrics: " + Name + " has no " + labels_[i].Name + " \"" + std::string(v) + "\"");
    index = index * known.size() + std::size_t(it - known.begin());
    ++i;
  }
  return index;
}

std::vector<LabelPair> labelSpace::Pairs(std::size_t series) const {
  std::vector<LabelPair> pairs(labels_.size());
  pairs.reserve(labels_.size() + 1);
  for (std::size_t i = labels_.size(); i-- > 0;) {
    const std::vector<std::string>& values = labels_[i].Values;
    // Undoes Index from the last label back: series 5 over 2 and 3 values gives 5 % 3 = 2, then 5
    // / 3 = 1. The pairs are views into labels_ and must not outlive it.
    pairs[i] = {labels_[i].Name, values[series % values.size()]};
    series /= values.size();
  }
  return pairs;
}

}  // namespace detail

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<Label> labels, Zeros zeros)
    : space_(std::move(name), std::move(help), std::move(labels)), zeros_(zeros), counts_(space_.Size()) {}

void CounterFamily::Write(Writer& w) const {
  w.Family(space_.Name, Type::Counter, space_.Help);
  for (std::size_t s = 0; s < space_.Size(); ++s) {
    std::uint64_t v = counts_.Load(s);
    if (v == 0 && zeros_ == Zeros::Hidden) continue;
    w.Sample(space_.Name, space_.Pairs(s), double(v));
  }
}

DurationHistogram::DurationHistogram(std::string name, std::string help, std::vector<double> bounds,
                                     std::vector<Label> labels)
    : space_(std::move(name), std::move(help), std::move(labels)),
      bounds_(std::move(bounds)),
      counts_(space_.Size() * (bounds_.size() + 2)) {
  // With less_equal, is_sorted refuses equal neighbours too, so a positive first bound makes the
  // rest positive.
  if (bounds_.empty() || !std::is_sorted(bounds_.begin(), bounds_.end(), std::less_equal<>()) || bounds_[0] <= 0)
    throw std::logic_error("metrics: the bounds of " + space_.Name + " must be positive and ascend");
  for (double b : bounds_) {
    boundsNs_.push_back(std::chrono::nanoseconds(std::int64_t(b * 1e9)));
    boundTexts_.push_back(FormatValue(b));
  }
  boundTexts_.push_back("+Inf");
}

void DurationHistogram::Observe(std::size_t series, std::chrono::nanoseconds d) noexcept {
  // Finds the first bound not below d, so a duration on a bound stays in its bucket. One beyond
  // every bound gets bounds_.size(), the "+Inf" cell.
  std::size_t bucket = std::size_t(std::lower_bound(boundsNs_.begin(), boundsNs_.end(), d) - boundsNs_.begin());
  std::size_t first = series * cellsPerSeries();
  counts_.Add(first + bucket, 1);
  // A negative duration adds 0, as the cast to unsigned would otherwise wrap it to a huge sum.
  counts_.Add(first + bounds_.size() + 1, std::uint64_t(std::max<std::int64_t>(d.count(), 0)));
}

void DurationHistogram::Write(Writer& w) const {
  w.Family(space_.Name, Type::Histogram, space_.Help);
  const std::string bucket = space_.Name + "_bucket", sum = space_.Name + "_sum", count = space_.Name + "_count";
  std::vector<std::uint64_t> cells(cellsPerSeries());
  for (std::size_t s = 0; s < space_.Size(); ++s) {
    std::size_t first = s * cellsPerSeries();
    // Each cell is loaded once, so the "+Inf" bucket and _count agree even while other threads
    // observe.
    for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = counts_.Load(first + c);
    std::uint64_t total = 0;
    for (std::size_t b = 0; b <= bounds_.size(); ++b) total += cells[b];
    if (total == 0) continue;
    std::vector<LabelPair> labels = space_.Pairs(s);
    labels.push_back({"le", {}});
    std::uint64_t below = 0;
    for (std::size_t b = 0; b <= bounds_.size(); ++b) {
      // Cells of 1, 1, 1 are written as 1, 2, 3, since the format wants cumulative buckets.
      below += cells[b];
      labels.back().Value = boundTexts_[b];
      w.Sample(bucket, labels, double(below));
    }
    labels.pop_back();
    w.Sample(sum, labels, double(cells.back()) / 1e9);
    w.Sample(count, labels, double(total));
  }
}

void Registry::Add(std::shared_ptr<const CounterFamily> f) {
  // The collector shares ownership, so the family lives at least as long as the registry holds it.
  Add([f = std::move(f)](Writer& w) { f->Write(w); });
}

void Registry::Add(std::shared_ptr<const DurationHistogram> h) {
  Add([h = std::move(h)](Writer& w) { h->Write(w); });
}

std::string Registry::Expose() const {
  Writer w;
  for (const Collector& c : collectors_) c(w);
  return w.Text();
}

}  // namespace kit::metrics
