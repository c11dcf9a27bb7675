#pragma once
// A header map: field names match without regard to letter case; fields keep the order in
// which they were added and the spelling in which they were first given.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or the empty string.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kit::http
