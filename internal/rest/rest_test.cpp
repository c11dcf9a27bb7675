/*
 * Tests media type parsing, JSON replies and JSON request decoding against in-memory requests and
 * a recorder in place of a real connection. Small local types with their own WriteJSON or
 * JSONFields stand for what handlers would send and receive. Replies are checked down to the exact
 * bytes, the headers as sent and the number of body writes. Decoding is checked by error text or
 * identity and also by how much of the body was consumed, since a refused request must leave its
 * body unread.
 */
#include "internal/rest/rest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "internal/http/httptest.hpp"

namespace kit::rest {
namespace {

using kit::http::httptest::NewRequest;
using kit::http::httptest::ResponseRecorder;
using params = std::map<std::string, std::string>;

TEST(ParseContentType, Cases) {
  struct tc {
    std::string in;
    ContentType want;
  };
  // Malformed text is expected to stop the parse early and keep what was found so far. In the row
  // with two "a" parameters the later one wins, and "b=x=y" splits at its first "=" only. The row
  // with a lone semicolon gives one parameter whose name and value are both empty, not an absent
  // map.
  const tc cases[] = {
      {"", {}},
      {"application", {}},
      {"application/", {}},
      {"/json", {"", "json", "", std::nullopt}},
      {"application/json", {"application", "json", "", std::nullopt}},
      {"text/plain; charset=utf-8", {"text", "plain", "", params{{"charset", "utf-8"}}}},
      {"application/vnd.api+json; q=1; flag", {"application", "vnd.api", "json", params{{"q", "1"}, {"flag", ""}}}},
      {"application/json;", {"application", "json", "", params{{"", ""}}}},
      {"application/+json", {"application", "", "", std::nullopt}},
      {"application/;charset=x", {"application", "", "", std::nullopt}},
      {" Application\t/ JSON+Zip+x ;a= \"B c\" ;a=2;b=x=y", {"Application", "JSON", "Zip+x", params{{"a", "2"}, {"b", "x=y"}}}},
      // Unicode white space (U+00A0, U+3000, U+2028) is trimmed; other bytes are kept.
      {"\xc2\xa0text\xe3\x80\x80/html\xe2\x80\xa8;\xc2\xa0k\xc2\x85=v\xe2\x80\x80", {"text", "html", "", params{{"k", "v"}}}},
      {"text\xc2\xa9/a", {"text\xc2\xa9", "a", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ContentType got = ParseContentType(c.in);
    EXPECT_EQ(got.Type, c.want.Type);
    EXPECT_EQ(got.Subtype, c.want.Subtype);
    EXPECT_EQ(got.Suffix, c.want.Suffix);
    // Compares the optional as well: an absent map and an empty one are different results.
    EXPECT_EQ(got.Parameters, c.want.Parameters);
  }
}

struct record {
  // Left out of the JSON when unset; set to NaN, it makes a record that cannot be encoded.
  std::string S = "<&>";
  std::optional<double> D;
};

// The encoder finds this overload through the type of its argument, so it has to stay in the same
// namespace as record.
void WriteJSON(kit::json::Writer& w, const record& r) {
  w.BeginObject().Key("s").String(r.S);
  if (r.D) w.Key("d").Double(*r.D);
  w.EndObject();
}

struct empty {};
void WriteJSON(kit::json::Writer& w, const empty&) { w.BeginObject().EndObject(); }

TEST(JSON, Replies) {
  struct tc {
    std::string name;
    std::any status;  // stored under StatusCtxKey when it holds a value
    int code;
  };
  // Only int and std::int64_t count as a status. The text "201", the double 201.0 and the unsigned
  // 201u are ignored, and the reply goes out as 200.
  const tc cases[] = {
      {"no status", {}, 200},
      {"int status", 201, 201},
      {"int64 status", std::int64_t(404), 404},
      {"text status", std::string("201"), 200},
      {"other number type", 201.0, 200},
      {"unsigned number", 201u, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest("GET", "/");
    if (c.status.has_value()) r.Ctx = r.Ctx.With(&StatusCtxKey, c.status);
    ResponseRecorder w;
    w.Headers().Set("Content-Type", "text/html");
    // Together with the line above this leaves two values under differently cased names; the reply
    // must replace both with its own single one.
    w.Headers().Add("content-type", "text/css");
    JSON(w, r, record{});
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Sent.Values("Content-Type"), std::vector<std::string>{"application/json"});
    // The default text <&> comes out as escapes, so the reply can be embedded in HTML, and the
    // line feed belongs to the same single write.
    EXPECT_EQ(w.Body, "{\"s\":\"\\u003c\\u0026\\u003e\"}\n");
    EXPECT_EQ(w.BodyWrites, 1);
  }
}

TEST(JSON, EmptyRecordAndValues) {
  auto r = NewRequest("GET", "/");
  ResponseRecorder a, b, c;
  JSON(a, r, empty{});
  EXPECT_EQ(a.Body, "{}\n");
  JSON(b, r, nullptr);
  EXPECT_EQ(b.Body, "null\n");
  // The byte FF is not valid UTF-8. It is replaced by U+FFFD in the output and does not make the
  // encoding fail.
  JSON(c, r, std::vector<std::string>{"a\xff"});
  EXPECT_EQ(c.Body, "[\"a\\ufffd\"]\n");
  EXPECT_EQ(c.Code, 200);
}

TEST(JSON, UnencodableValueIsA500PlainTextReply) {
  auto r = NewRequest("GET", "/");
  // This status and the XML Content-Type below must both give way to the error reply, which works
  // because encoding ends before any header is sent.
  r.Ctx = r.Ctx.With(&StatusCtxKey, 201);
  ResponseRecorder w;
  w.Headers().Set("Content-Type", "application/xml");
  JSON(w, r, record{"x", std::nan("")});
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body, "json: unsupported value: NaN\n");
}

struct target {
  // Starts as false, so a true afterwards can only come from the decoded body.
  bool Status = false;
  std::string Name;
};
// Hands out pointers into t, so the result must not outlive it.
kit::json::Fields JSONFields(target& t) { return {{"status", &t.Status}, {"name", &t.Name}}; }

TEST(DecodeJSON, Cases) {
  struct tc {
    std::string contentType;  // "-" for no header
    std::string body;
    std::string err;  // the error's text; empty for success
    target want;
  };
  // Member names match in any letter case, unknown members are skipped, and null leaves a field as
  // it was. Text after the first value is ignored, even another object. Media types get no such
  // leniency: "APPLICATION/JSON" is refused.
  const tc cases[] = {
      {"-", "{\"status\":true}", "", {true, ""}},
      {"", "{\"status\":true}", "", {true, ""}},
      {"application/json; charset=utf-8", "{\"Status\":true,\"NAME\":\"n\"}", "", {true, "n"}},
      {"application/vnd.api+json; q=1; flag", "{\"status\":true}", "", {true, ""}},
      {"application/json", "{\"status\":true} {\"status\":false} trailing", "", {true, ""}},
      {"application/json", "{\"other\":1,\"status\":null}", "", {false, ""}},
      {"text/plain; charset=utf-8", "{\"status\":true}", "415 unsupported_media_type: : []", {}},
      {"APPLICATION/JSON", "{\"status\":true}", "415 unsupported_media_type: : []", {}},
      {"application/+json", "{\"status\":true}", "415 unsupported_media_type: : []", {}},
      {"application/json-seq", "{\"status\":true}", "415 unsupported_media_type: : []", {}},
      {"application/json", "", "400 malformed_payload: EOF: []", {}},
      {"application/json", "{\"status\":tr", "400 malformed_payload: unexpected EOF: []", {}},
      {"application/json", "{\"status\":\"yes\"}",
       "400 malformed_payload: json: cannot unmarshal string into field status of type bool: []", {}},
      {"application/json", "{\"status\":true}" + std::string(kit::http::MaxBodyBytes, ' '),
       "400 malformed_payload: http: request body too large: []", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType + " " + c.body.substr(0, 80));
    auto r = NewRequest("POST", "/x");
    r.Body = kit::http::httptest::StringBody(c.body, 5);
    // A missing header and an empty one are separate rows, though both mean JSON.
    if (c.contentType != "-") r.Headers.Set("Content-Type", c.contentType);
    target got;
    Err err = DecodeJSON(r, got);
    EXPECT_EQ(TextOf(err), c.err);
    if (err) {
      // Callers may rely on a failed DecodeJSON holding an Error record, whichever step failed.
      EXPECT_NE(dynamic_cast<const Error*>(err.get()), nullptr);
    } else {
      EXPECT_EQ(got.Status, c.want.Status);
      EXPECT_EQ(got.Name, c.want.Name);
    }
    // Refused media types and bodies past the limit stop the reading; every other body is
    // read to its end.
    char byte;
    // Reads one more byte after the call: the end of the body here means that it was consumed
    // completely.
    Err readErr = r.Body->Read(&byte, 1).second;
    EXPECT_EQ(readErr == kit::ErrEOF, !c.err.starts_with("415") && !c.err.ends_with("too large: []"));
  }
}

TEST(DecodeBody, TheLimitAndFailedReads) {
  const Err reset = NewErr("connection reset");
  const std::string value = "{\"status\":true}";
  struct tc {
    std::string name, body;
    Err end;        // what the reader gives after the body
    Err want;       // compared by identity
    bool abandoned;
  };
  // The value is 15 bytes long. The first row pads it to exactly MaxBodyBytes, which is accepted;
  // the second adds MaxBodyBytes spaces after it, so it is 15 bytes over. A read failure matters
  // only in the rows where the value is not yet complete.
  const tc cases[] = {
      {"at the limit", value + std::string(kit::http::MaxBodyBytes - value.size(), ' '), kit::ErrEOF, nullptr, false},
      {"past the limit, though the value is whole", value + std::string(kit::http::MaxBodyBytes, ' '), kit::ErrEOF,
       kit::http::ErrBodyTooLarge, true},
      {"failure after the value", value + " ", reset, nullptr, false},
      {"failure inside the value", "{\"status\":", reset, reset, false},
      {"failure before any byte", "", reset, reset, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::http::httptest::StringBodyReader body(c.body, 1000, c.end);
    target t;
    EXPECT_EQ(DecodeBody(body, t), c.want);
    EXPECT_EQ(body.Abandoned, c.abandoned);
    // In the row past the limit the value itself is whole, so a false here shows that the target
    // was not written.
    EXPECT_EQ(t.Status, c.want == nullptr);
  }
}

TEST(DecodeJSON, RefusalIsThePredefinedRecord) {
  auto r = NewRequest("POST", "/x", "{}");
  r.Headers.Set("Content-Type", "text/plain");
  r.Headers.Add("Content-Type", "application/json");  // only the first value counts
  target t;
  // Identity is what callers compare, so an equal copy of the record would not do.
  EXPECT_EQ(DecodeJSON(r, t).get(), &ErrUnsupportedMediaType);
}

TEST(DecodeJSON, MalformedPayloadCarriesTheReadersError) {
  // No Content-Type is set, so the empty body passes as JSON and fails only in the decoder, with
  // EOF.
  auto r = NewRequest("POST", "/x", "");
  target t;
  Err err = DecodeJSON(r, t);
  const auto* e = dynamic_cast<const Error*>(err.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 400);
  EXPECT_EQ(e->Status, "malformed_payload");
  EXPECT_EQ(e->Message, "EOF");
  // EOF has no cause of its own, so it appears as the message only and no "errors" member is
  // written.
  EXPECT_EQ(kit::json::Marshal(*e).first, R"({"code":400,"status":"malformed_payload","message":"EOF"})");
}

}  // namespace
}  // namespace kit::rest
