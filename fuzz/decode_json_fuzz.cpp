// Request decoding on arbitrary content types and bodies, delivered in pieces of varying size.
// The outcome must be one of the three the contract allows; a refused type must leave the body
// unread, an accepted one must read it to its end; and a body that is one well-formed object
// with fields of the right types must decode to exactly what an independent JSON reader finds,
// with every byte outside a well-formed UTF-8 sequence read as U+FFFD.
//
// Input layout: byte 0 picks the piece size, then the Content-Type value up to the first line
// feed (no line feed: no header at all), then the body.

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/httptest.hpp"
#include "internal/rest/rest.hpp"

namespace {

struct Target {
  bool Status = false;
  std::string Name;
  std::int64_t Count = 0;
  double Ratio = 0;
};
kit::json::Fields JSONFields(Target& t) {
  return {{"status", &t.Status}, {"name", &t.Name}, {"count", &t.Count}, {"ratio", &t.Ratio}};
}

void fail(const char* what) {
  std::fprintf(stderr, "decode_json: %s\n", what);
  std::abort();
}

// A key as simple case folding leaves it, as far as it can match the fields' ASCII names: of all
// characters beyond ASCII only the long s and the Kelvin sign fold into ASCII.
std::string folded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "\xc5\xbf") {
      out += 's', i += 1;
    } else if (s.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k', i += 2;
    } else {
      out += char(std::tolower(static_cast<unsigned char>(s[i])));
    }
  }
  return out;
}

// The text with each byte that begins no well-formed UTF-8 sequence replaced by U+FFFD.
std::string replaceBadBytes(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t n = kit::json::UTF8SequenceLength(s);
    out += n ? s.substr(0, n) : "\xef\xbf\xbd";
    s.remove_prefix(n ? n : 1);
  }
  return out;
}

// Equal, or apart by a unit in the last place or two: the reference reader rounds some
// decimal literals less exactly than the decoder does.
bool closeEnough(double got, double want) {
  double a = std::nextafter(want, got), b = std::nextafter(a, got);
  return got == want || got == a || got == b;
}

// Counts the members of a top-level object as the parser meets them: a parsed object keeps one
// member per key, so a smaller size there means a key came twice.
struct memberCounter {
  static constexpr std::size_t max_object_size = std::size_t(-1), max_array_size = std::size_t(-1),
                               max_key_size = std::size_t(-1), max_string_size = std::size_t(-1);
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  std::size_t depth = 0, members = 0;
  bool open() {
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return open(); }
  bool on_object_end(std::size_t, ec&) { return close(); }
  bool on_array_begin(ec&) { return open(); }
  bool on_array_end(std::size_t, ec&) { return close(); }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) {
    if (depth == 1) ++members;
    return true;
  }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

// The values a well-formed object must decode to, when every member it has that names a
// field (in any letter case, at most once) holds a value of that field's type or null.
std::optional<Target> expectedFor(const std::string& body) {
  boost::json::parse_options lenient;
  lenient.allow_invalid_utf8 = true;  // kept raw here; the decoder must read them as U+FFFD
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec, {}, lenient);
  if (ec || !v.is_object()) return std::nullopt;
  boost::json::basic_parser<memberCounter> counter(lenient);
  counter.write_some(false, body.data(), body.size(), ec);
  if (ec || counter.handler().members != v.as_object().size()) return std::nullopt;
  Target t;
  bool seen[4] = {};
  for (const auto& m : v.as_object()) {
    std::string k = folded(std::string_view(m.key()));
    const boost::json::value& x = m.value();
    int i = k == "status" ? 0 : k == "name" ? 1 : k == "count" ? 2 : k == "ratio" ? 3 : -1;
    if (i < 0) continue;
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    if (x.is_null()) continue;
    if (i == 0 && x.is_bool()) t.Status = x.as_bool();
    else if (i == 1 && x.is_string()) t.Name = replaceBadBytes(x.as_string());
    else if (i == 2 && x.is_int64()) t.Count = x.as_int64();
    else if (i == 3 && x.is_number() && std::isfinite(x.to_number<double>())) t.Ratio = x.to_number<double>();
    else return std::nullopt;
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string> contentType;
  std::size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    contentType = std::string(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  const std::string body(in);

  auto r = kit::http::httptest::NewRequest("POST", "/minecraft-status");
  if (contentType) r.Headers.Set("Content-Type", *contentType);
  auto reader = std::make_shared<kit::http::httptest::StringBodyReader>(body, piece);
  r.Body = reader;

  Target t;
  kit::Err err = kit::rest::DecodeJSON(r, t);

  const bool refused = err == kit::rest::AsErr(kit::rest::ErrUnsupportedMediaType);
  if (err && !refused) {
    auto* e = dynamic_cast<const kit::rest::Error*>(err.get());
    if (!e || e->Code != 400 || e->Status != "malformed_payload") fail("an error other than the two allowed");
  }
  if (refused) {
    if (reader->Reads != 0) fail("a refused body was read");
    return 0;
  }
  if (!reader->AtEnd()) fail("an accepted body was not read to its end");
  if (auto want = expectedFor(body)) {
    if (err) fail("a well-formed object was refused");
    if (t.Status != want->Status || t.Name != want->Name || t.Count != want->Count || !closeEnough(t.Ratio, want->Ratio))
      fail("decoded values differ from the object");
  }
  return 0;
}
