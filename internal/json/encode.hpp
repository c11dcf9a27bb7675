#pragma once
// Encoding values with the one JSON writer. A record is encodable when its namespace offers
//
//   void WriteJSON(kit::json::Writer& w, const Record& r);
//
// found by argument-dependent lookup; scalars, strings, null, vectors, string-keyed maps and
// optionals are encodable here.

#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"

namespace kit::json {

// Declared first so that each container overload finds the others.
template <class T>
  requires std::same_as<T, bool>
void WriteJSON(Writer& w, T b);
template <std::integral T>
  requires(!std::same_as<T, bool>)
void WriteJSON(Writer& w, T i);
template <std::floating_point T>
void WriteJSON(Writer& w, T d);
inline void WriteJSON(Writer& w, std::string_view s);
inline void WriteJSON(Writer& w, std::nullptr_t);
template <class T>
void WriteJSON(Writer& w, const std::vector<T>& list);
template <class T>
void WriteJSON(Writer& w, const std::map<std::string, T>& map);
template <class T>
void WriteJSON(Writer& w, const std::optional<T>& value);

// bool only, so that a pointer such as a string literal does not turn into a boolean.
template <class T>
  requires std::same_as<T, bool>
void WriteJSON(Writer& w, T b) {
  w.Bool(b);
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
void WriteJSON(Writer& w, T i) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(i);
  } else {
    w.Uint(i);
  }
}

template <std::floating_point T>
void WriteJSON(Writer& w, T d) {
  w.Double(double(d));
}

inline void WriteJSON(Writer& w, std::string_view s) { w.String(s); }

inline void WriteJSON(Writer& w, std::nullptr_t) { w.Null(); }

template <class T>
void WriteJSON(Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& v : list) WriteJSON(w, v);
  w.EndArray();
}

template <class T>
void WriteJSON(Writer& w, const std::map<std::string, T>& map) {
  w.BeginObject();
  for (const auto& [k, v] : map) {
    w.Key(k);
    WriteJSON(w, v);
  }
  w.EndObject();
}

template <class T>
void WriteJSON(Writer& w, const std::optional<T>& value) {
  if (value) {
    WriteJSON(w, *value);
  } else {
    w.Null();
  }
}

// The compact JSON document of the value, or the writer's error for a value JSON cannot
// represent (a NaN or infinite number).
template <class T>
std::pair<std::string, Err> Marshal(const T& value, Escaping mode = Escaping::Web) {
  Writer w(mode);
  WriteJSON(w, value);
  if (Err err = w.Error()) return {std::string(), err};
  return {std::move(w.Buffer()), nullptr};
}

}  // namespace kit::json
