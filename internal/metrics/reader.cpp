/*
 * Parses an exposition text back into families and samples, and refuses it at the first fault.
 * Read cuts the text into lines and gives each to scrapeReader, which treats it as a comment or a
 * sample and picks it apart with a cursor. Both kinds of line go through the current family, and a
 * line for another one closes it first. A histogram can be judged only when complete, so its
 * checks run at that close, and Finish must be called to close the last family. The lookups of
 * Scrape then search the result linearly.
 */
#include "internal/metrics/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "internal/metrics/exposition.hpp"

namespace kit::metrics {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
// Takes the characters of metric and label names together, so ValidMetricName or ValidLabelName
// still has to refuse a leading digit or a colon in a label.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// A finite decimal number with an optional sign, "+Inf", "-Inf" or "NaN".
bool parseNumber(std::string_view t, double& v) {
  if (t == "+Inf" || t == "-Inf" || t == "NaN") {
    v = t == "NaN" ? std::nan("") : t[0] == '+' ? INFINITY : -INFINITY;
    return true;
  }
  bool negative = t.starts_with('-');
  // from_chars does not take a leading plus, so the sign is removed here and a minus applied at
  // the end. In "+-5" the minus is left over and the check of the first character refuses it.
  if (t.starts_with('-') || t.starts_with('+')) t.remove_prefix(1);
  // from_chars would also take "inf" and "nan" in any letter case.
  if (t.empty() || !((t[0] >= '0' && t[0] <= '9') || t[0] == '.')) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole token must be used up, so "1.5x" fails, as does a number out of a double's range.
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  if (negative) v = -v;
  return true;
}

// The pieces of one line, read left to right.
class cursor {
 public:
  // Keeps only a view, so the line must outlive the cursor and the pieces taken from it.
  explicit cursor(std::string_view line) : s_(line) {}

  bool AtEnd() const { return i_ == s_.size(); }
  // The null character at the end is neither a blank nor a name character, so callers can test the
  // result without asking AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  void SkipBlanks() {
    while (!AtEnd() && blank(s_[i_])) ++i_;
  }
  // Moves on only when the character matches, which lets callers try one alternative after
  // another.
  bool Take(char c) {
    if (AtEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A run of name characters; whether it is a valid name is the caller's to check.
  std::string_view Name() { return run([](char c) { return nameChar(c); }); }
  // Up to the next blank or the end.
  std::string_view Token() { return run([](char c) { return !blank(c); }); }
  std::string_view Rest() { return run([](char) { return true; }); }

  // The text up to the closing quote, unescaped; the opening quote is taken already. False on
  // a bad escape or a missing quote.
  bool Quoted(std::string& out) {
    while (!AtEnd()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last character has nothing to escape.
      if (AtEnd()) return false;
      char e = s_[i_++];
      if (e == '\\' || e == '"') {
        out.push_back(e);
      } else if (e == 'n') {
        out.push_back('\n');
      } else {
        return false;
      }
    }
    return false;
  }

 private:
  template <class F>
  std::string_view run(F keep) {
    std::size_t start = i_;
    while (!AtEnd() && keep(s_[i_])) ++i_;
    // The piece is empty when the first character does not fit; callers notice when they validate
    // it.
    return s_.substr(start, i_ - start);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool unescapeHelp(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // A backslash at the end yields a null character and so falls through to the failure below.
    // Unlike in a label value, an escaped quote is not accepted in a help text.
    char e = i + 1 < text.size() ? text[++i] : '\0';
    if (e == '\\') {
      out.push_back('\\');
    } else if (e == 'n') {
      out.push_back('\n');
    } else {
      return false;
    }
  }
  return true;
}

std::string seriesKey(const ReadSample& s) {
  std::string key = s.Name;
  // The separators keep the parts from running together: without them a="bc" and ab="c" would both
  // add "abc" to the key.
  for (const auto& [name, value] : s.Labels) key += "\x1f" + name + "\x1e" + value;
  return key;
}

// Whether the name is one of the family's own samples.
bool sampleOf(const ReadFamily& f, std::string_view name) {
  // The bare name is no sample of a histogram, though a summary uses it for its quantiles.
  if (f.Type == "histogram") return name == f.Name + "_bucket" || name == f.Name + "_sum" || name == f.Name + "_count";
  if (f.Type == "summary") return name == f.Name || name == f.Name + "_sum" || name == f.Name + "_count";
  return name == f.Name;
}

// What is wrong with a histogram's series, or "".
std::string histogramFault(const ReadFamily& f) {
  struct series {
    std::vector<std::pair<double, double>> buckets;  // le, count
    bool infinite = false, sum = false;
    std::optional<double> count;
  };
  // Keyed by the labels without le, so the buckets, _sum and _count of one series meet whatever
  // the order of their lines.
  std::map<LabelSet, series> all;
  for (const ReadSample& s : f.Samples) {
    LabelSet rest = s.Labels;
    auto le = rest.find("le");
    if (s.Name != f.Name + "_bucket") {
      if (le != rest.end()) return "le on " + s.Name;
      series& h = all[rest];
      // Only the three suffixed names get into a histogram family, so what is neither _bucket nor
      // _sum is _count.
      if (s.Name.ends_with("_sum")) {
        h.sum = true;
      } else {
        h.count = s.Value;
      }
      continue;
    }
    double bound = 0;
    // NaN is refused because it has no place in an order, and the buckets are sorted by bound
    // below.
    if (le == rest.end() || !parseNumber(le->second, bound) || std::isnan(bound)) return "a bucket of " + f.Name + " without a numeric le";
    rest.erase(le);
    series& h = all[rest];
    h.buckets.emplace_back(bound, s.Value);
    h.infinite = h.infinite || std::isinf(bound);
  }
  for (auto& [labels, h] : all) {
    std::sort(h.buckets.begin(), h.buckets.end());
    // Counts are cumulative, so 1, 2, 3 passes and 2, 1 does not.
    for (std::size_t i = 1; i < h.buckets.size(); ++i)
      if (h.buckets[i].second < h.buckets[i - 1].second) return "bucket counts of " + f.Name + " fall as le grows";
    if (!h.infinite) return f.Name + " has no +Inf bucket";
    if (!h.count || !h.sum) return f.Name + " has a series without _count or _sum";
    // back() has the largest bound after the sort, and the check for an infinite bucket has
    // ensured that there is one.
    if (*h.count != h.buckets.back().second) return "the +Inf bucket of " + f.Name + " differs from its _count";
  }
  return {};
}

// Reads the lines in order; the first fault ends the reading and stays in Fault.
class scrapeReader {
 public:
  // False means that Fault is set and the reader should get no more lines.
  bool Line(std::string_view line) {
    if (line.empty()) return true;  // the format ignores empty lines
    return line[0] == '#' ? comment(line) : sample(line);
  }

  bool Finish() { return close(); }

  Scrape Out;
  std::string Fault;

 private:
  // Returns false so that a caller can record the fault and leave in one statement.
  bool fail(std::string text) {
    Fault = std::move(text);
    return false;
  }

  bool comment(std::string_view line) {
    cursor c(line.substr(1));
    c.SkipBlanks();
    std::string keyword(c.Token());
    if (keyword != "HELP" && keyword != "TYPE") return true;  // a plain comment
    c.SkipBlanks();
    std::string name(c.Name());
    if (!ValidMetricName(name) || !(c.AtEnd() || blank(c.Peek()))) return fail("invalid metric name in " + keyword);
    // This may close the family before, so a fault in a histogram is reported at the line that
    // begins the next family.
    ReadFamily* f = enter(name);
    if (!f) return false;
    if (keyword == "HELP") {
      if (!helped_.insert(name).second) return fail("a second HELP for " + name);
      // Drops one blank only; further ones belong to the help text. At the end of the line Take
      // does nothing.
      c.Take(c.Peek());  // the blank before the text, if there is one
      if (!unescapeHelp(c.Rest(), f->Help)) return fail("invalid escape in the help of " + name);
      return true;
    }
    c.SkipBlanks();
    std::string type(c.Token());
    c.SkipBlanks();
    if (!c.AtEnd()) return fail("text after the type of " + name);
    if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped")
      return fail("unknown type \"" + type + "\"");
    if (!typed_.insert(name).second) return fail("a second TYPE for " + name);
    // Samples are matched and checked by their family's type as they arrive, so a later TYPE would
    // come too late for them.
    if (!f->Samples.empty()) return fail("the TYPE of " + name + " after its samples");
    f->Type = type;
    return true;
  }

  bool sample(std::string_view line) {
    cursor c(line);
    ReadSample s;
    s.Name = c.Name();
    if (!ValidMetricName(s.Name)) return fail("neither a comment nor a sample");
    if (c.Take('{') && !labels(c, s)) return false;
    // Refuses a value that directly follows the closing brace, as in x{a="b"}1.
    if (!blank(c.Peek())) return fail("no blank before the value of " + s.Name);
    c.SkipBlanks();
    if (!parseNumber(c.Token(), s.Value)) return fail("the value of " + s.Name + " is not a number");
    c.SkipBlanks();
    if (!c.AtEnd()) {
      std::string_view stamp = c.Token();
      // The timestamp is checked but not kept.
      std::int64_t ms = 0;
      auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
      if (ec != std::errc() || end != stamp.data() + stamp.size()) return fail("invalid timestamp on " + s.Name);
      c.SkipBlanks();
      if (!c.AtEnd()) return fail("text after the timestamp of " + s.Name);
    }

    ReadFamily* f = current();
    // The current family is tried first, so that x_sum joins the histogram x. Any other name
    // begins a family of its own, which needs no HELP or TYPE line.
    if (!f || !sampleOf(*f, s.Name)) {
      if (f && f->Name == s.Name) return fail("a " + f->Type + " sample without its suffix: " + s.Name);
      if (!(f = enter(s.Name))) return false;
    }
    // Catches a gauge x_sum followed later by a histogram x with its own x_sum; enter catches the
    // opposite order.
    if (auto [owner, fresh] = owners_.emplace(s.Name, f->Name); !fresh && owner->second != f->Name)
      return fail("samples of " + s.Name + " in two families");
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with negative values.
    if (f->Type == "counter" && !(s.Value >= 0)) return fail("counter " + s.Name + " is not a count");
    // The set covers the whole text, so a repeat is found however far apart the two lines are.
    if (!series_.insert(seriesKey(s)).second) return fail("the series " + s.Name + " appears twice");
    f->Samples.push_back(std::move(s));
    return true;
  }

  bool labels(cursor& c, ReadSample& s) {
    for (;;) {
      c.SkipBlanks();
      // Tested at the top of each round, which admits both empty braces and a comma after the last
      // label.
      if (c.Take('}')) return true;
      std::string name(c.Name());
      if (!ValidLabelName(name)) return fail("invalid label name on " + s.Name);
      c.SkipBlanks();
      if (!c.Take('=')) return fail("no = after label " + name);
      c.SkipBlanks();
      std::string value;
      if (!c.Take('"') || !c.Quoted(value)) return fail("label " + name + " has no well-quoted value");
      if (!s.Labels.emplace(name, std::move(value)).second) return fail("label " + name + " twice on " + s.Name);
      c.SkipBlanks();
      if (c.Take('}')) return true;
      if (!c.Take(',')) return fail("no , or } after label " + name);
    }
  }

  // Null before the first family and after a close, so callers must check it.
  ReadFamily* current() { return Out.Families.empty() || closed_ ? nullptr : &Out.Families.back(); }

  // The family the line belongs to, begun now unless it is the current one; null on a fault.
  ReadFamily* enter(const std::string& name) {
    if (ReadFamily* f = current(); f && f->Name == name) return f;
    if (!close()) return nullptr;
    // A name seen before that is not the current family means that its lines were interrupted by
    // another's.
    if (!names_.insert(name).second) {
      fail("the lines of " + name + " are not together");
      return nullptr;
    }
    // For example, a family x_count after a histogram x has already written x_count.
    if (owners_.count(name)) {
      fail(name + " is a sample of another family");
      return nullptr;
    }
    Out.Families.emplace_back().Name = name;
    closed_ = false;
    return &Out.Families.back();
  }

  bool close() {
    ReadFamily* f = current();
    // Set only after current() was asked, since current() gives null once closed_ is true and the
    // histogram check would be skipped.
    closed_ = true;
    if (!f || f->Type != "histogram") return true;
    std::string fault = histogramFault(*f);
    return fault.empty() || fail(fault);
  }

  bool closed_ = true;
  std::set<std::string> names_, helped_, typed_, series_;
  std::map<std::string, std::string> owners_;  // sample name: its family
};

}  // namespace

// The pointer refers into Families and is good only while the scrape lives and its families stay
// unchanged.
const ReadFamily* Scrape::Find(std::string_view family) const {
  for (const ReadFamily& f : Families)
    if (f.Name == family) return &f;
  return nullptr;
}

// The labels must match exactly; a sample with one label more is passed over.
std::optional<double> Scrape::Value(std::string_view name, const LabelSet& labels) const {
  for (const ReadFamily& f : Families)
    for (const ReadSample& s : f.Samples)
      if (s.Name == name && s.Labels == labels) return s.Value;
  return std::nullopt;
}

// Here the labels are a filter: a sample may carry others besides, and an empty set adds up every
// sample of that name. The result is 0 when nothing matches.
double Scrape::Sum(std::string_view name, const LabelSet& labels) const {
  double sum = 0;
  for (const ReadFamily& f : Families)
    for (const ReadSample& s : f.Samples) {
      bool all = s.Name == name && std::all_of(labels.begin(), labels.end(), [&](const auto& l) {
                   auto it = s.Labels.find(l.first);
                   return it != s.Labels.end() && it->second == l.second;
                 });
      if (all) sum += s.Value;
    }
  return sum;
}

std::pair<Scrape, Err> Read(std::string_view text) {
  // Ensures that the find in the loop below succeeds for every line, so end + 1 never passes the
  // end of the text. An empty text is valid and gives an empty scrape.
  if (!text.empty() && !text.ends_with('\n')) return {{}, NewErr("the last line has no line feed")};
  scrapeReader reader;
  for (std::size_t number = 1; !text.empty(); ++number) {
    std::size_t end = text.find('\n');
    // On a fault the families read so far are dropped and the caller gets an empty scrape.
    if (!reader.Line(text.substr(0, end))) return {{}, NewErr("line " + std::to_string(number) + ": " + reader.Fault)};
    text.remove_prefix(end + 1);
  }
  // A fault in the last family shows only here, so its message has no line number.
  if (!reader.Finish()) return {{}, NewErr(reader.Fault)};
  return {std::move(reader.Out), nullptr};
}

}  // namespace kit::metrics
