#pragma once
// The kit's REST error record and the two operations through which handlers talk JSON: JSON
// writes a value as the reply, DecodeJSON checks the request's media type and decodes its body.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/http/context.hpp"
#include "internal/http/handler.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/json.hpp"

namespace kit::rest {

// Extra data of an error: writes one JSON value. Empty means none.
using MetaWriter = std::function<void(kit::json::Writer&)>;

// A MetaWriter for a copy of any encodable value.
template <class T>
MetaWriter MetaOf(T value) {
  return [value = std::move(value)](kit::json::Writer& w) { WriteJSON(w, value); };
}

// An error for HTTP clients: the status it stands for, a machine-readable word, a message,
// optional extra data and the causes it wraps. Its text is "<code> <status>: <message>: [...]"
// with the nested errors' texts in the brackets.
struct Error : kit::error {
  std::int64_t Code = 0;
  std::string Status;
  std::string Message;
  MetaWriter Meta;
  std::vector<Error> Errors;

  std::string Text() const override;
};

// Members in order; "code" when not 0, "status" always, "message" when not empty, "meta" when
// present, "errors" when not empty.
void WriteJSON(kit::json::Writer& w, const Error& e);

// Changes the record NewError builds; applied in the order given.
using Option = std::function<void(Error&)>;

// The record for the code, status and err: err's text as the message and its chain of causes
// as the nested errors. An empty status makes it a 500 with the message "Internal Server Error",
// whatever the options set.
Error NewError(std::int64_t code, const std::string& status, const Err& err,
               const std::vector<Option>& options = {});

// Turns an error (or none) into a record.
using Constructor = std::function<Error(const Err&)>;

// The constructor of records with this code and status and no options.
Constructor E(std::int64_t code, std::string status);

// The chain of causes below err, outermost first; err itself is not an entry. An Error record
// becomes an entry with its code and status and its text as message; any other error an entry
// with code -1 and status "internal_error" whose nested errors are its own chain.
std::vector<Error> UnwrapError(const Err& err);

extern const Error ErrNotFound;              // 404 not_found
extern const Error ErrUnsupportedMediaType;  // 415 unsupported_media_type
extern const Constructor ErrInternalServerError;  // 500 internal_server_error
extern const Constructor ErrMalformedPayload;     // 400 malformed_payload

// The predefined record itself as an error value, so that callers can compare it by identity.
Err AsErr(const Error& predefined);

// Under this key a request may carry the status JSON sends: an int or a std::int64_t. Values
// of any other type are ignored.
inline constexpr kit::http::ContextKey StatusCtxKey{"Status"};

// A parsed Content-Type value. Pieces keep their letter case; quotes stay on parameter values.
struct ContentType {
  std::string Type;
  std::string Subtype;
  std::string Suffix;  // after the first "+" of the subtype
  std::optional<std::map<std::string, std::string>> Parameters;  // none when there are none
};

// Never fails: text that does not parse gives empty fields.
ContentType ParseContentType(std::string_view text);

namespace detail {
void sendJSON(kit::http::ResponseWriter& w, const kit::http::Request& r, std::pair<std::string, Err> doc);
Err decodeBody(kit::http::BodyReader& body, const std::function<Err(std::string_view)>& decode);
Err decodeJSON(kit::http::Request& r, const std::function<Err(std::string_view)>& decode);
}  // namespace detail

// Replies with the value as compact, HTML-safe JSON and a line feed, Content-Type
// application/json and the status from StatusCtxKey (else 200), in one body write. A value JSON
// cannot represent gives a 500 plain-text reply with the writer's error instead.
template <class T>
void JSON(kit::http::ResponseWriter& w, kit::http::Request& r, const T& value) {
  detail::sendJSON(w, r, kit::json::Marshal(value, kit::json::Escaping::Web));
}

// Starts a JSON reply that the handler writes itself, for a document too large to build before
// sending: the Content-Type and status JSON gives (see above). The handler then writes the
// document in pieces and ends it with a line feed, as JSON does.
void BeginJSON(kit::http::ResponseWriter& w, const kit::http::Request& r);

// Reads a body to its end, within kit::http::MaxBodyBytes, and decodes its first JSON value
// into the target (see kit::json::Decode). A longer body fails with kit::http::ErrBodyTooLarge
// and is abandoned. Any other failed read counts only when it cut the value short: what follows
// the value is read just to be dropped.
template <class T>
Err DecodeBody(kit::http::BodyReader& body, T& target) {
  return detail::decodeBody(body, [&target](std::string_view text) { return kit::json::Decode(text, target); });
}

// Decodes the request's JSON body into the target with DecodeBody. A media type other than
// application/json or application/*+json (none means JSON) gives ErrUnsupportedMediaType with
// the body unread; a body that cannot be read or decoded gives ErrMalformedPayload of that error.
template <class T>
Err DecodeJSON(kit::http::Request& r, T& target) {
  return detail::decodeJSON(r, [&target](std::string_view text) { return kit::json::Decode(text, target); });
}

}  // namespace kit::rest
