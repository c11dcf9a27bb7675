#pragma once
// A header map: field names match without regard to letter case; fields keep the order in
// which they were added and the spelling in which they were first given.
//
// Names and values live in one text, each field as the line of a header block it would be
// ("Name: value\r\n"), and each field is a small record of where its name and value are, so a
// request's many short fields cost little more than their bytes, and a reply's fields go out in
// one copy. The first fields and their text are held inside the header itself: the header of an
// ordinary request or reply costs no allocation.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::http {

class Header {
 public:
  // The first value of the field, or the empty string.
  std::string Get(std::string_view name) const;
  // The same without a copy, valid until the header next changes.
  std::string_view Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool Empty() const { return fields_.empty(); }
  std::size_t Len() const { return fields_.size(); }
  // The i-th field's name and value, valid until the header next changes.
  std::pair<std::string_view, std::string_view> At(std::size_t i) const;

  // Makes room for about this many fields whose names and values hold this many bytes in all,
  // so that filling the header does not outgrow it.
  void Reserve(std::size_t fields, std::size_t bytes);

  // The fields as lines of a header block, "Name: value\r\n" each, in their order, as they
  // were given: empty once a field was changed or removed (At then gives them one by one).
  // Names and values are not checked here.
  std::string_view Lines() const { return inOrder_ ? std::string_view(text_.data(), text_.size()) : std::string_view(); }

 private:
  struct field {
    std::uint32_t name, nameLen;    // where the name is in text_
    std::uint32_t value, valueLen;  // where the value is
  };
  std::string_view nameOf(const field& f) const { return {text_.data() + f.name, f.nameLen}; }
  std::string_view valueOf(const field& f) const { return {text_.data() + f.value, f.valueLen}; }

  // Room for a reply's usual fields, the browser policy among them, without an allocation.
  boost::container::small_vector<char, 512> text_;
  boost::container::small_vector<field, 16> fields_;
  bool inOrder_ = true;  // text_ is the fields' lines and nothing else
};

bool EqualFold(std::string_view a, std::string_view b);
// A field value, or a part of one, without the spaces and tabs around it.
std::string_view TrimBlanks(std::string_view v);

}  // namespace kit::http
