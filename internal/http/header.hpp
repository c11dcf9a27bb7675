#pragma once
// A header map: field names match without regard to letter case; fields keep the order in
// which they were added and the spelling in which they were first given.
//
// Names and values live end to end in one text, and each field is a small record of where its
// name and value are, so a request's many short fields cost little more than their bytes. The
// first fields and their text are held inside the header itself: the header of an ordinary
// request or reply costs no allocation.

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

  // Makes room for about this many fields holding this many bytes in all, so that filling the
  // header does not outgrow it.
  void Reserve(std::size_t fields, std::size_t bytes);

 private:
  struct field {
    std::uint32_t name, nameLen;    // where the name is in text_
    std::uint32_t value, valueLen;  // where the value is
  };
  std::string_view nameOf(const field& f) const { return {text_.data() + f.name, f.nameLen}; }
  std::string_view valueOf(const field& f) const { return {text_.data() + f.value, f.valueLen}; }
  std::uint32_t append(std::string_view s);

  // Room for a reply's usual fields, the browser policy among them, without an allocation.
  boost::container::small_vector<char, 512> text_;
  boost::container::small_vector<field, 16> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);
// A field value, or a part of one, without the spaces and tabs around it.
std::string_view TrimBlanks(std::string_view v);

}  // namespace kit::http
