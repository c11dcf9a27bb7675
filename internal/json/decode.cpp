#include "internal/json/decode.hpp"

#include <boost/json.hpp>
#include <limits>

namespace kit::json {

namespace bj = boost::json;

namespace {

const bj::value& impl(const void* p) { return *static_cast<const bj::value*>(p); }

Kind kindOf(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return Kind::Null;
    case bj::kind::bool_: return Kind::Bool;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return Kind::Number;
    case bj::kind::string: return Kind::String;
    case bj::kind::array: return Kind::Array;
    case bj::kind::object: return Kind::Object;
  }
  return Kind::Null;
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Err fieldMismatch(const bj::value& v, std::string_view field, std::string_view type) {
  return NewErr("json: cannot unmarshal " + std::string(kindName(kindOf(v))) + " into field " +
                std::string(field) + " of type " + std::string(type));
}

// The parser reports where the token it failed on began, so the text names only that offset.
Err syntaxError(const bj::error_code& ec, std::uint64_t offset) {
  return NewErr("json: " + ec.message() + " at offset " + std::to_string(offset));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The fields' exact name first, else the first one that matches without regard to case.
const Field* findField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.Name == name) return &f;
  }
  auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  for (const auto& f : fields) {
    if (f.Name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) same = fold(f.Name[i]) == fold(name[i]);
    if (same) return &f;
  }
  return nullptr;
}

struct assign {
  const bj::value& v;
  std::string_view name;

  Err operator()(bool* p) const {
    if (!v.is_bool()) return fieldMismatch(v, name, "bool");
    *p = v.get_bool();
    return nullptr;
  }
  Err operator()(std::string* p) const {
    if (!v.is_string()) return fieldMismatch(v, name, "string");
    const auto& s = v.get_string();
    p->assign(s.data(), s.size());
    return nullptr;
  }
  Err operator()(std::int64_t* p) const {
    if (v.is_int64()) {
      *p = v.get_int64();
      return nullptr;
    }
    // A double here was written with a fraction or an exponent, so it is no integer literal.
    if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      *p = std::int64_t(v.get_uint64());
      return nullptr;
    }
    return fieldMismatch(v, name, "int64");
  }
  Err operator()(double* p) const {
    if (!v.is_number()) return fieldMismatch(v, name, "float64");
    *p = v.to_number<double>();
    return nullptr;
  }
  Err operator()(const Decoder& d) const { return d(Value(&v, name)); }
};

Err assignRecord(const bj::value& v, const Fields& fields) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return NewErr("json: cannot unmarshal " + std::string(kindName(kindOf(v))) + " into value of type object");
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const Field* f = findField(fields, key);
    if (!f || member.value().is_null()) continue;
    if (Err err = std::visit(assign{member.value(), f->Name}, f->Target)) return err;
  }
  return nullptr;
}

// Reads the stream until the parser holds one complete value.
std::pair<bj::value, Err> parseFirst(kit::http::BodyReader& body) {
  bj::stream_parser p;
  char buf[16 * 1024];
  std::uint64_t offset = 0;
  bool sawValue = false;  // a byte other than white space arrived
  for (;;) {
    auto [n, readErr] = body.Read(buf, sizeof buf);
    if (n > 0) {
      for (std::size_t i = 0; !sawValue && i < n; ++i) sawValue = !isSpace(buf[i]);
      bj::error_code ec;
      std::size_t used = p.write_some(buf, n, ec);
      if (ec) return {bj::value(), syntaxError(ec, offset + used)};
      offset += used;
      if (p.done()) return {p.release(), nullptr};
    }
    if (readErr) {
      if (readErr != ErrEOF) return {bj::value(), readErr};
      if (!sawValue) return {bj::value(), ErrEOF};
      bj::error_code ec;
      p.finish(ec);
      if (ec == bj::error::incomplete) return {bj::value(), ErrUnexpectedEOF};
      if (ec) return {bj::value(), syntaxError(ec, offset)};
      return {p.release(), nullptr};
    }
  }
}

}  // namespace

Kind Value::Type() const { return kindOf(impl(impl_)); }

std::string_view Value::String() const {
  const auto& v = impl(impl_);
  if (!v.is_string()) return {};
  return {v.get_string().data(), v.get_string().size()};
}

bool Value::Bool() const {
  const auto& v = impl(impl_);
  return v.is_bool() && v.get_bool();
}

double Value::Number() const {
  const auto& v = impl(impl_);
  return v.is_number() ? v.to_number<double>() : 0;
}

Err Value::Mismatch(std::string_view type) const { return fieldMismatch(impl(impl_), field_, type); }

Err DecodeFields(kit::http::BodyReader& body, const Fields& fields) {
  auto [v, err] = parseFirst(body);
  if (err) return err;
  return assignRecord(v, fields);
}

}  // namespace kit::json
