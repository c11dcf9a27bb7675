/*
 * Builds error records, turns them into text or JSON, and carries JSON replies and request bodies
 * between handlers and the HTTP layer. NewError and UnwrapError call each other: a record's nested
 * list comes from the causes of its error, and each cause becomes a record through NewError again.
 * For requests, decodeJSON checks the media type with ParseContentType before decodeBody reads
 * anything. For replies, sendJSON looks at the encoding error first and only then lets BeginJSON
 * fix the headers and status. The templates in the header supply the typed encoding and decoding
 * around these functions.
 */
#include "internal/rest/rest.hpp"

#include <cstdint>

#include "internal/http/error.hpp"
#include "internal/http/status.hpp"

namespace kit::rest {

std::string Error::Text() const {
  std::string text = std::to_string(Code) + " " + Status + ": " + Message + ": [";
  for (std::size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) text += ' ';
    // Nested records print themselves the same way, so brackets nest as deep as the records do.
    text += Errors[i].Text();
  }
  text += ']';
  return text;
}

void WriteJSON(kit::json::Writer& w, const Error& e) {
  w.BeginObject();
  if (e.Code != 0) w.Key("code").Int(e.Code);
  w.Key("status").String(e.Status);
  if (!e.Message.empty()) w.Key("message").String(e.Message);
  if (e.Meta) {
    w.Key("meta");
    e.Meta(w);
  }
  if (!e.Errors.empty()) {
    w.Key("errors");
    WriteJSON(w, e.Errors);
  }
  w.EndObject();
}

Error NewError(std::int64_t code, const std::string& status, const Err& err, const std::vector<Option>& options) {
  Error e;
  e.Code = code;
  e.Status = status;
  e.Message = TextOf(err);
  e.Errors = UnwrapError(err);
  // Options run once message and causes are filled in, so they can replace or extend either.
  for (const auto& option : options) option(e);
  // A record must say what it stands for; without a status word it is an internal error.
  if (status.empty()) {
    // The test above is on the argument, so an option that sets a status does not prevent this.
    // Status, Meta and Errors stay as they are.
    e.Code = 500;
    e.Message = std::string(kit::http::StatusText(500));
  }
  return e;
}

Constructor E(std::int64_t code, std::string status) {
  return [code, status = std::move(status)](const Err& err) { return NewError(code, status, err); };
}

std::vector<Error> UnwrapError(const Err& err) {
  std::vector<Error> list;
  // Starts at the first cause, which is why err itself gets no entry.
  for (Err cause = CauseOf(err); cause; cause = CauseOf(cause)) {
    if (const auto* record = dynamic_cast<const Error*>(cause.get())) {
      // The cause is passed as the error, so its full text becomes the message. The record's own
      // Errors and Meta are not copied.
      list.push_back(NewError(record->Code, record->Status, cause));
    } else {
      // NewError unwraps this cause in turn, so the work grows with depth: two plain causes give
      // three records in all, three give seven.
      list.push_back(NewError(-1, "internal_error", cause));
    }
  }
  return list;
}

const Error ErrNotFound = E(404, "not_found")(nullptr);
const Error ErrUnsupportedMediaType = E(415, "unsupported_media_type")(nullptr);
const Constructor ErrInternalServerError = E(500, "internal_server_error");
const Constructor ErrMalformedPayload = E(400, "malformed_payload");

Err AsErr(const Error& predefined) {
  // Shares no ownership: the predefined records live as long as the process.
  return Err(std::shared_ptr<const void>(), &predefined);
}

namespace {

// The byte length of the Unicode white-space character at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // Does no bounds check of its own, so the tests on left must come before any b(1) or b(2).
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (left >= 3 && c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (left >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (left >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string trim(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= s.size() && n == 0; ++len) {
      // The match must fill the whole tail. For "k" followed by C2 85, length 1 finds nothing and
      // length 2 matches; for a tail like " ab", spaceAt gives 1, not 3, and the text is kept.
      if (spaceAt(s, s.size() - len) == len) n = len;
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

bool isInteger(const std::any& v) { return v.type() == typeid(int) || v.type() == typeid(std::int64_t); }

// Call only after isInteger has agreed: for another type any_cast throws.
int integerOf(const std::any& v) {
  if (v.type() == typeid(int)) return std::any_cast<int>(v);
  return int(std::any_cast<std::int64_t>(v));
}

}  // namespace

ContentType ParseContentType(std::string_view text) {
  ContentType ct;
  auto slash = text.find('/');
  // "application" and "application/" leave all fields empty, while "/json" goes on with an empty
  // type.
  if (slash == std::string_view::npos || slash + 1 == text.size()) return ct;
  ct.Type = trim(text.substr(0, slash));

  std::string_view rest = text.substr(slash + 1);
  auto semi = rest.find(';');
  std::string_view first = rest.substr(0, semi);
  // An empty subtype ends the parse with only Type set, so "application/;charset=x" loses its
  // parameters too.
  if (first.empty()) return ct;
  auto plus = first.find('+');
  std::string_view head = first.substr(0, plus);
  if (head.empty()) return ct;
  ct.Subtype = trim(head);
  if (plus != std::string_view::npos) ct.Suffix = trim(first.substr(plus + 1));

  std::map<std::string, std::string> params;
  while (semi != std::string_view::npos) {
    // semi is an offset into rest, so the text up to it is dropped before the next search. "json;
    // q=1; flag" yields the segments " q=1" and " flag".
    rest.remove_prefix(semi + 1);
    semi = rest.find(';');
    std::string_view segment = rest.substr(0, semi);
    auto eq = segment.find('=');
    std::string value = (eq == std::string_view::npos) ? std::string() : trim(segment.substr(eq + 1));
    // A repeated name keeps its last value, and a segment without "=" is a name with an empty
    // value.
    params[trim(segment.substr(0, eq))] = std::move(value);
  }
  if (!params.empty()) ct.Parameters = std::move(params);
  return ct;
}

void BeginJSON(kit::http::ResponseWriter& w, const kit::http::Request& r) {
  w.Headers().Set("Content-Type", "application/json");
  if (const std::any* status = r.Ctx.Value(&StatusCtxKey); status && isInteger(*status)) {
    // The header has to be set before this call sends it. Without a usable status nothing is sent
    // here, and the first body write brings the default 200.
    w.WriteHeader(integerOf(*status));
  }
}

namespace detail {

void sendJSON(kit::http::ResponseWriter& w, const kit::http::Request& r, std::pair<std::string, Err> doc) {
  auto& [body, err] = doc;
  // Checked before BeginJSON, while status and Content-Type can still be chosen for the error
  // reply.
  if (err) {
    kit::http::Error(w, err->Text(), 500);
    return;
  }
  // Added to the body rather than written separately, which keeps the reply to one write.
  body.push_back('\n');
  BeginJSON(w, r);
  w.Write(body);  // a failed write has no one left to tell
}

Err decodeBody(kit::http::BodyReader& body, const std::function<Err(std::string_view)>& decode) {
  auto [text, readErr] = kit::http::ReadAll(body);
  // Comes before decoding, so a body past the limit fails even if its first value is whole, and
  // the target is left alone.
  if (readErr == kit::http::ErrBodyTooLarge) return readErr;
  Err err = decode(text);
  // The decoder only sees text that stops early; the failed read is the real reason and replaces
  // its error. A syntax error in the text read so far is still reported as such.
  if (readErr && (err == ErrEOF || err == ErrUnexpectedEOF)) return readErr;
  return err;
}

Err decodeJSON(kit::http::Request& r, const std::function<Err(std::string_view)>& decode) {
  std::string declared = r.Headers.Get("Content-Type");
  if (declared.empty()) declared = "application/json";
  ContentType ct = ParseContentType(declared);
  // The comparison is case-sensitive, and the suffix must be exactly "json". "application/+json"
  // fails too, because its suffix is never filled in.
  if (ct.Type != "application" || (ct.Subtype != "json" && ct.Suffix != "json")) {
    return AsErr(ErrUnsupportedMediaType);
  }
  if (Err err = decodeBody(*r.Body, decode)) return std::make_shared<Error>(ErrMalformedPayload(err));
  return nullptr;
}

}  // namespace detail

}  // namespace kit::rest
