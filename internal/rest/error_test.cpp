/*
 * Checks how REST error records are built, printed and encoded by comparing exact texts and exact
 * JSON. Records come from NewError or from constructors made with E, and chains of causes are put
 * together with the local wrapping class, which UnwrapError then follows. The tables name their
 * rows, so a failure tells which row broke. The last tests look at independence and identity: a
 * constructor gives a fresh record per call, while AsErr points at the predefined one.
 */
#include <gtest/gtest.h>

#include "internal/rest/rest.hpp"

namespace kit::rest {
namespace {

// A plain error that wraps another, for building chains of causes.
class wrapping : public kit::error, public kit::causer {
 public:
  wrapping(std::string text, Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  // A null cause ends the chain: the loop in UnwrapError stops there without adding an entry.
  Err Cause() const override { return cause_; }

 private:
  std::string text_;
  Err cause_;
};

// Calls nest with the outermost error first: wrap("a", wrap("b", NewErr("c"))) has the causes b,
// then c.
Err wrap(std::string text, Err cause) { return std::make_shared<wrapping>(std::move(text), std::move(cause)); }

// The encoder's error is dropped, so the tests judge the text alone.
std::string jsonOf(const Error& e) { return kit::json::Marshal(e).first; }

TEST(Error, Forms) {
  Error nested = NewError(400, "malformed_payload", NewErr("unexpected EOF"));
  nested.Meta = MetaOf(std::map<std::string, int>{{"line", 3}});
  // The message's error offers no cause, so NewError left this list empty and the nested record
  // has to be put in by hand.
  nested.Errors = {NewError(404, "not_found", nullptr)};

  struct tc {
    std::string name;
    Error e;
    std::string json;
    std::string text;
  };
  // The two forms differ on empty parts. The JSON leaves out code 0, an empty message and an empty
  // list, while the text keeps a place for each, as in "0 teapot: : []". The status member is
  // written even when empty.
  const tc cases[] = {
      {"no error", NewError(404, "not_found", nullptr), R"({"code":404,"status":"not_found"})",
       "404 not_found: : []"},
      {"message", NewError(400, "malformed_payload", NewErr("unexpected EOF")),
       R"({"code":400,"status":"malformed_payload","message":"unexpected EOF"})",
       "400 malformed_payload: unexpected EOF: []"},
      {"empty status", NewError(0, "", nullptr), R"({"code":500,"status":"","message":"Internal Server Error"})",
       "500 : Internal Server Error: []"},
      {"empty status replaces the message but keeps the causes",
       NewError(418, "", wrap("outer", NewErr("inner"))),
       R"({"code":500,"status":"","message":"Internal Server Error","errors":[{"code":-1,"status":"internal_error","message":"inner"}]})",
       "500 : Internal Server Error: [-1 internal_error: inner: []]"},
      {"code 0", NewError(0, "teapot", nullptr), R"({"status":"teapot"})", "0 teapot: : []"},
      {"no cause offered", NewError(500, "internal_server_error", NewErr("disk <full>")),
       R"({"code":500,"status":"internal_server_error","message":"disk \u003cfull\u003e"})",
       "500 internal_server_error: disk <full>: []"},
      {"meta and nested", nested,
       R"({"code":400,"status":"malformed_payload","message":"unexpected EOF","meta":{"line":3},"errors":[{"code":404,"status":"not_found"}]})",
       "400 malformed_payload: unexpected EOF: [404 not_found: : []]"},
      {"predefined 404", ErrNotFound, R"({"code":404,"status":"not_found"})", "404 not_found: : []"},
      {"predefined 415", ErrUnsupportedMediaType, R"({"code":415,"status":"unsupported_media_type"})",
       "415 unsupported_media_type: : []"},
      {"predefined 500", ErrInternalServerError(nullptr), R"({"code":500,"status":"internal_server_error"})",
       "500 internal_server_error: : []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonOf(c.e), c.json);
    EXPECT_EQ(c.e.Text(), c.text);
  }
}

TEST(Error, OptionsRunInOrderBeforeTheEmptyStatusRule) {
  // The second option appends to what the first one set, so the order shows in the message: run
  // the other way round, they would leave just "first".
  std::vector<Option> options = {
      [](Error& e) { e.Message = "first"; },
      [](Error& e) { e.Message += " second", e.Code = 409, e.Status = "changed"; },
  };
  Error e = NewError(400, "bad", nullptr, options);
  EXPECT_EQ(e.Text(), "409 changed: first second: []");
  // The rule looks at the status argument, not at what the options left in the record.
  Error empty = NewError(400, "", nullptr, options);
  // Code and message are overwritten after the options have run, but the status word the options
  // set stays.
  EXPECT_EQ(empty.Text(), "500 changed: Internal Server Error: []");
}

TEST(UnwrapError, Chains) {
  Error record = NewError(409, "conflict", wrap("busy", nullptr));
  // Set only to show that extra data does not carry over into the entry made from this record.
  record.Meta = MetaOf(1);
  // Passing the empty status on to NewError triggers its rule, so both 409 and "lost" give way to
  // 500 and the standard message.
  Error noStatus;
  noStatus.Code = 409;
  noStatus.Message = "lost";

  struct tc {
    std::string name;
    Err err;
    std::string json;  // of the list
  };
  // In a plain chain a deeper cause shows up more than once. For first, second, third the list
  // holds second and third, and second's own nested list holds third again.
  const tc cases[] = {
      {"none", nullptr, "[]"},
      {"no cause offered", NewErr("plain"), "[]"},
      {"cause that is none", wrap("top", nullptr), "[]"},
      // A record becomes one flat entry: its text as message, no meta, no nested list.
      {"record cause", wrap("top", std::make_shared<Error>(record)),
       R"([{"code":409,"status":"conflict","message":"409 conflict: busy: []"}])"},
      {"record cause without status", wrap("top", std::make_shared<Error>(noStatus)),
       R"([{"code":500,"status":"","message":"Internal Server Error"}])"},
      {"plain chain", wrap("first", wrap("second", NewErr("third"))),
       R"([{"code":-1,"status":"internal_error","message":"second","errors":[{"code":-1,"status":"internal_error","message":"third"}]},)"
       R"({"code":-1,"status":"internal_error","message":"third"}])"},
      {"record inside a plain chain", wrap("first", wrap("second", AsErr(ErrNotFound))),
       R"([{"code":-1,"status":"internal_error","message":"second","errors":[{"code":404,"status":"not_found","message":"404 not_found: : []"}]},)"
       R"({"code":404,"status":"not_found","message":"404 not_found: : []"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kit::json::Marshal(UnwrapError(c.err)).first, c.json);
  }
}

TEST(E, ConstructorsShareNothing) {
  Error a = ErrMalformedPayload(NewErr("one"));
  Error b = ErrMalformedPayload(wrap("two", NewErr("cause")));
  // Changing one result must reach neither the record made before it nor the one made afterwards
  // by the same constructor.
  a.Errors.push_back(ErrNotFound);
  EXPECT_EQ(a.Text(), "400 malformed_payload: one: [404 not_found: : []]");
  EXPECT_EQ(b.Text(), "400 malformed_payload: two: [-1 internal_error: cause: []]");
  EXPECT_EQ(ErrMalformedPayload(nullptr).Text(), "400 malformed_payload: : []");
}

TEST(AsErr, KeepsIdentity) {
  Err err = AsErr(ErrUnsupportedMediaType);
  // Comparing addresses rather than texts is the point here: an equal copy would print the same
  // but fail this check.
  EXPECT_EQ(err.get(), &ErrUnsupportedMediaType);
  EXPECT_EQ(err->Text(), "415 unsupported_media_type: : []");
}

}  // namespace
}  // namespace kit::rest
