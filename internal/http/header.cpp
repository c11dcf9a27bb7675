#include "internal/http/header.hpp"

#include <algorithm>
#include <cstring>

namespace kit::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Only a letter's two cases differ in that one bit.
    unsigned char l = x | 0x20;
    if ((x ^ y) != 0x20 || l < 'a' || l > 'z') return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

std::string Header::Get(std::string_view name) const { return std::string(Find(name)); }

std::string_view Header::Find(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(nameOf(f), name)) return valueOf(f);
  // A field with an empty value looks the same here; Has tells the two apart.
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(nameOf(f), name)) out.emplace_back(valueOf(f));
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const field& f) { return EqualFold(nameOf(f), name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const field& f) { return EqualFold(nameOf(f), name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  // The old value's bytes stay behind unused; headers are changed rarely and live briefly.
  auto at = std::uint32_t(text_.size());
  text_.insert(text_.end(), value.begin(), value.end());
  it->value = at;
  it->valueLen = std::uint32_t(value.size());
  inOrder_ = false;
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const field& f) { return EqualFold(nameOf(f), name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  // One growth for the whole line.
  auto at = std::uint32_t(text_.size());
  text_.resize(at + name.size() + value.size() + 4, boost::container::default_init);
  char* p = text_.data() + at;
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':', *p++ = ' ';
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p[value.size()] = '\r', p[value.size() + 1] = '\n';
  fields_.push_back({at, std::uint32_t(name.size()), std::uint32_t(at + name.size() + 2), std::uint32_t(value.size())});
}

void Header::Del(std::string_view name) {
  auto kept = std::remove_if(fields_.begin(), fields_.end(), [&](const field& f) { return EqualFold(nameOf(f), name); });
  if (kept == fields_.end()) return;
  fields_.erase(kept, fields_.end());
  inOrder_ = false;
}

// i must be below Len().
std::pair<std::string_view, std::string_view> Header::At(std::size_t i) const {
  return {nameOf(fields_[i]), valueOf(fields_[i])};
}

void Header::Reserve(std::size_t fields, std::size_t bytes) {
  fields_.reserve(fields);
  text_.reserve(bytes + 4 * fields);
}

}  // namespace kit::http
