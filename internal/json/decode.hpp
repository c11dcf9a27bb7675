#pragma once
// Reading JSON into records. A record lists its members in a field table found by argument-
// dependent lookup:
//
//   struct Request { bool Status = false; };
//   inline kit::json::Fields JSONFields(Request& r) { return {{"status", &r.Status}}; }
//
// Members are matched to fields by name, exactly first and otherwise without regard to letter
// case; unknown members are skipped and a null leaves its field as it was.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/http/handler.hpp"

namespace kit::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// A read-only view of one decoded member value, handed to custom field decoders. It is valid
// only during the decoder's call.
class Value {
 public:
  Value(const void* impl, std::string_view field) : impl_(impl), field_(field) {}

  Kind Type() const;
  bool IsString() const { return Type() == Kind::String; }
  // The string's bytes; empty for a value of another kind.
  std::string_view String() const;
  // The boolean; false for a value of another kind.
  bool Bool() const;
  // The number as a double; 0 for a value of another kind.
  double Number() const;
  // The JSON name of the field being decoded.
  std::string_view Field() const { return field_; }
  // The type-mismatch error for this value and a field of the named type.
  Err Mismatch(std::string_view type) const;

 private:
  const void* impl_;  // the parser's value, kept behind this unit's sources
  std::string_view field_;
};

// Decodes a member value into a field of a custom type; a returned error fails the decoding
// with that error's text.
using Decoder = std::function<Err(const Value&)>;

struct Field {
  std::string_view Name;
  std::variant<bool*, std::string*, std::int64_t*, double*, Decoder> Target;
};
using Fields = std::vector<Field>;

// Decodes the first JSON value of the stream into the fields; whatever follows it is not read
// past the chunk it arrived in. An empty (or all-white-space) stream fails with kit::ErrEOF,
// one that ends inside the value with kit::ErrUnexpectedEOF. A top-level null changes nothing;
// a top-level value other than an object is a type error. Fields may be partly filled on failure.
Err DecodeFields(kit::http::BodyReader& body, const Fields& fields);

template <class T>
Err Decode(kit::http::BodyReader& body, T& target) {
  return DecodeFields(body, JSONFields(target));
}

}  // namespace kit::json
