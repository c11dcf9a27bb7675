#pragma once
// Reading JSON into records. A record lists its members in a field table found by argument-
// dependent lookup:
//
//   struct Request { bool Status = false; };
//   inline kit::json::Fields JSONFields(Request& r) { return {{"status", &r.Status}}; }
//
// Members are matched to fields by name, exactly first and otherwise without regard to letter
// case (Unicode simple case folding, so the Kelvin sign matches "k"); unknown members are
// skipped and a null leaves its field as it was.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/errors.hpp"

namespace kit::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// Objects and arrays may nest this deep; a document nested deeper is refused.
inline constexpr std::size_t MaxDepth = 10000;

// A read-only view of one member value, handed to custom field decoders. It is valid only
// during the decoder's call. Scalars come whole; of an array or an object only the kind.
class Value {
 public:
  // text: a string's decoded bytes, a number's JSON literal, "true" or "false"; else empty.
  Value(Kind kind, std::string_view text, std::string_view field) : kind_(kind), text_(text), field_(field) {}

  Kind Type() const { return kind_; }
  bool IsString() const { return kind_ == Kind::String; }
  // The string's bytes; empty for a value of another kind.
  std::string_view String() const { return IsString() ? text_ : std::string_view(); }
  // The boolean; false for a value of another kind.
  bool Bool() const { return kind_ == Kind::Bool && text_ == "true"; }
  // The number as a double; 0 for a value of another kind or a number too large for a double.
  double Number() const;
  // The JSON name of the field being decoded.
  std::string_view Field() const { return field_; }
  // The type-mismatch error for this value and a field of the named type.
  Err Mismatch(std::string_view type) const;

 private:
  Kind kind_;
  std::string_view text_;
  std::string_view field_;
};

// Decodes a member value into a field of a custom type; a returned error fails the decoding
// with that error's text.
using Decoder = std::function<Err(const Value&)>;

struct Field;
using Fields = std::vector<Field>;
// The target of an array of objects: Element is called once for each element, in order, and
// gives the fields that element's members go to (a place it has just made, say).
struct Each {
  std::function<Fields()> Element;
};
// A member's target: a scalar's place, a custom decoder, for an object the fields its own
// members go to, or for an array of objects the fields of each (a value of another kind into
// those is a type error).
struct Field {
  std::string_view Name;
  std::variant<bool*, std::string*, std::int64_t*, double*, Decoder, Fields, Each> Target;
};

// Decodes the first JSON value of the text into the fields; whatever follows it is not parsed.
// Nothing but the matched fields is kept, so the cost beyond the text is small and fixed. An
// empty (or all-white-space) text fails with kit::ErrEOF, one that ends inside the value with
// kit::ErrUnexpectedEOF. Bytes of a string that are not valid UTF-8 read as U+FFFD, as do
// escaped surrogates that form no pair. A top-level null changes nothing; a top-level value
// other than an object is a type error. A value must be well-formed to its end before a type
// error is reported; fields may be partly filled on failure.
Err DecodeFields(std::string_view text, const Fields& fields);

// The character c folds to under Unicode simple case folding, the one all its case forms share;
// c itself when folding leaves it as it is. Member names match when their characters fold alike.
char32_t SimpleFold(char32_t c);
// Appends s with each character folded that way, so that texts compare without regard to case;
// a byte outside well-formed UTF-8 stays as it is.
void AppendFolded(std::string& out, std::string_view s);

template <class T>
Err Decode(std::string_view text, T& target) {
  return DecodeFields(text, JSONFields(target));
}

}  // namespace kit::json
