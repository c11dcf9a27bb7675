#include "internal/log/level_endpoint.hpp"

#include <gtest/gtest.h>

#include "internal/http/httptest.hpp"

namespace kit::log {
namespace {

using kit::http::httptest::NewRequest;
using kit::http::httptest::ResponseRecorder;

// Left open on purpose: each case appends its own error text, the closing quote and brace, and the
// line feed.
const std::string malformed = "{\"error\":\"Request body must be well-formed JSON: ";
const std::string noLevel = "{\"error\":\"Must specify a logging level.\"}\n";
const std::string notAllowed = "{\"error\":\"Only GET and PUT are supported.\"}\n";

TEST(LevelHandler, Protocol) {
  struct tc {
    std::string method, body;
    int status;
    std::string reply;
    LogLevel after;  // the level starts at error
  };
  const tc cases[] = {
      {"GET", "", 200, "{\"level\":\"error\"}\n", LogLevel::Error},
      {"GET", "{\"level\":\"debug\"}", 200, "{\"level\":\"error\"}\n", LogLevel::Error},
      {"PUT", "{\"level\":\"warn\"}", 200, "{\"level\":\"warn\"}\n", LogLevel::Warn},
      {"PUT", "{\"LEVEL\":\"Warn\",\"other\":[1]}", 200, "{\"level\":\"warn\"}\n", LogLevel::Warn},
      {"PUT", "{\"level\":\"FATAL\"}", 200, "{\"level\":\"fatal\"}\n", LogLevel::Fatal},
      {"PUT", "{\"level\":\"\"}", 200, "{\"level\":\"info\"}\n", LogLevel::Info},
      {"PUT", " {\"level\":\"debug\"} {\"level\":\"warn\"} junk", 200, "{\"level\":\"debug\"}\n", LogLevel::Debug},
      {"PUT", "", 400, malformed + "EOF\"}\n", LogLevel::Error},
      {"PUT", "{\"level\":\"wa", 400, malformed + "unexpected EOF\"}\n", LogLevel::Error},
      {"PUT", "{level}", 400, malformed + "json: syntax error at offset 1\"}\n", LogLevel::Error},
      {"PUT", "{\"level\":\"trace\"}", 400, malformed + "unrecognized level: \\\"trace\\\"\"}\n", LogLevel::Error},
      {"PUT", "{\"level\":\"<b>&\"}", 400, malformed + "unrecognized level: \\\"\\u003cb\\u003e\\u0026\\\"\"}\n",
       LogLevel::Error},
      {"PUT", "{\"level\":1}", 400, malformed + "json: cannot unmarshal number into field level of type string\"}\n",
       LogLevel::Error},
      {"PUT", "[\"warn\"]", 400, malformed + "json: cannot unmarshal array into value of type object\"}\n",
       LogLevel::Error},
      {"PUT", "{\"level\":\"warn\",\"level\":\"nope\"}", 400, malformed + "unrecognized level: \\\"nope\\\"\"}\n",
       LogLevel::Error},
      {"PUT", "{\"other\":\"\xff\",\"level\":\"warn\"}", 200, "{\"level\":\"warn\"}\n", LogLevel::Warn},
      {"PUT", "{\"deep\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"level\":\"warn\"}", 200,
       "{\"level\":\"warn\"}\n", LogLevel::Warn},
      {"PUT", "{\"level\":\"warn\"}" + std::string(kit::http::MaxBodyBytes, ' '), 400,
       malformed + "http: request body too large\"}\n", LogLevel::Error},
      {"PUT", "{}", 400, noLevel, LogLevel::Error},
      {"PUT", "{\"level\":null}", 400, noLevel, LogLevel::Error},
      {"PUT", "null", 400, noLevel, LogLevel::Error},
      {"POST", "{\"level\":\"warn\"}", 405, notAllowed, LogLevel::Error},
      {"DELETE", "", 405, notAllowed, LogLevel::Error},
      {"PATCH", "{\"level\":\"warn\"}", 405, notAllowed, LogLevel::Error},
      {"OPTIONS", "", 405, notAllowed, LogLevel::Error},
      {"HEAD", "", 405, notAllowed, LogLevel::Error},
      {"get", "", 405, notAllowed, LogLevel::Error},
      {"Put", "{\"level\":\"warn\"}", 405, notAllowed, LogLevel::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 80));
    auto level = std::make_shared<SharedLevel>();
    level->SetLevel(LogLevel::Error);
    ResponseRecorder w;
    struct told {
      std::string level, refusal;
      int bodyWrites;
    };
    std::vector<told> puts;
    auto handler = LevelHandler(level, [&](const kit::http::Request&, std::string_view set, std::string_view refusal) {
      puts.push_back({std::string(set), std::string(refusal), w.BodyWrites});
    });
    auto r = NewRequest(c.method, "/logger", c.body);
    handler(w, r);
    // Every PUT is told, before its reply.
    if (c.method == "PUT") {
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0].bodyWrites, 0);
      EXPECT_EQ(puts[0].level, c.status == 200 ? LevelName(c.after) : "");
      EXPECT_EQ(puts[0].refusal.empty(), c.status == 200) << puts[0].refusal;
    } else {
      EXPECT_TRUE(puts.empty());
    }
    EXPECT_EQ(w.Code, c.status);
    EXPECT_EQ(w.Body, c.reply);
    EXPECT_EQ(w.HeaderWrites, 1);  // the status goes out before the body
    EXPECT_EQ(w.BodyWrites, 1);
    EXPECT_FALSE(w.Sent.Has("Content-Type"));
    EXPECT_FALSE(w.Sent.Has("Allow"));
    EXPECT_EQ(level->Level(), c.after);
  }
}

// A new SharedLevel starts at info, which is the reply expected here. The body "x" is not JSON, so
// the 200 reply also depends on GET never decoding it.
TEST(LevelHandler, GetLeavesTheBodyUnread) {
  auto handler = LevelHandler(std::make_shared<SharedLevel>());
  auto r = NewRequest("GET", "/logger", "x");
  ResponseRecorder w;
  handler(w, r);
  EXPECT_EQ(w.Body, "{\"level\":\"info\"}\n");
  char byte = 0;
  // One byte can still be read, so the handler left the body's only byte in place.
  EXPECT_EQ(r.Body->Read(&byte, 1).first, 1u);
}

}  // namespace
}  // namespace kit::log
