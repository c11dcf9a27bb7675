#pragma once
// The code base's one JSON writer. Strings are escaped by this system's rules: quote, backslash
// and control bytes always; each byte outside a well-formed UTF-8 sequence as \ufffd; and, for
// documents a browser may see, <, >, & and U+2028/U+2029 as well.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace kit::json {

enum class Escaping {
  Log,  // log lines: <, >, & and U+2028/U+2029 stay as they are
  Web,  // replies: HTML-safe, U+2028/U+2029 escaped
};

// Appends s as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view s, Escaping mode);

// Appends the escaped form of part, one of the parts in which a long string arrives, without
// quotes, and returns how many of its bytes it wrote: all when last is set, else all but a UTF-8
// sequence cut off by the part's end (at most three bytes), which the caller puts in front of
// the next part. Escaping the parts in turn gives exactly the text AppendString gives the whole.
std::size_t AppendStringPart(std::string& out, std::string_view part, Escaping mode, bool last);

// A bound on the size of s as a JSON string in either mode, quotes included: room to reserve
// for a large string so that the buffer is not copied while it grows.
std::size_t EscapedSizeBound(std::string_view s);

// The length of the well-formed UTF-8 sequence that s begins with, or 0 when its first byte
// begins none (the rule by which strings keep a character or write \ufffd for a byte).
std::size_t UTF8SequenceLength(std::string_view s);
// Decodes the well-formed UTF-8 sequence that s begins with into r and gives its length, or 0,
// leaving r as it was, when s begins none.
std::size_t DecodeRune(std::string_view s, char32_t& r);
// Appends the character r (a scalar value: no surrogate, at most U+10FFFF) in UTF-8.
void AppendRune(std::string& out, char32_t r);

// Builds one compact JSON document into a buffer. Commas are placed by the writer; a value
// that JSON cannot represent (a NaN or infinite number) marks the document as failed.
class Writer {
 public:
  explicit Writer(Escaping mode = Escaping::Web) : mode_(mode) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Int(std::int64_t i);
  Writer& Uint(std::uint64_t u);
  Writer& Double(double d);
  Writer& Null();
  // A value that is already JSON text, written unchanged.
  Writer& Raw(std::string_view json);

  std::string& Buffer() { return out_; }
  Err Error() const { return err_; }

 private:
  void beforeValue();

  Escaping mode_;
  std::string out_;
  // One entry per open object or array: no member written yet. Documents rarely nest deeply,
  // so the first levels cost no allocation.
  boost::container::small_vector<bool, 16> first_;
  bool afterKey_ = false;
  Err err_;
};

}  // namespace kit::json
