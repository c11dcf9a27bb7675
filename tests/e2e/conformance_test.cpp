// The panel where careful HTTP servers and JSON readers agree: member names that fold as
// Unicode does, quoting that escapes what is not printable, bare LF line ends, the request
// line's form and version, and transfer codings the server does not know.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Conformance : public SharedPanel<Conformance> {};

TEST_F(Conformance, MemberNamesFoldAsUnicodeDoes) {
  panel_->fake.Answer("", 0);
  auto before = panel_->fake.Calls().size();
  // U+017F, the long s, folds to "s".
  for (const char* body : {"{\"\xc5\xbftatus\":true}", "{\"\xc5\xbfTATU\xc5\xbf\":false}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Send(panel_->port, "POST", "/minecraft-status", body, {{"Content-Type", "application/json"}}).status, 200);
  }
  auto calls = panel_->fake.Calls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before], "start minecraft");
  EXPECT_EQ(calls[before + 1], "stop minecraft");
}

TEST_F(Conformance, ALevelIsQuotedWithWhatIsNotPrintableEscaped) {
  // An unassigned code point, a soft hyphen and a no-break space; the accented letter stays.
  auto r = Send(panel_->port, "PUT", "/logger", "{\"level\":\"\\u0378\\u00ad\xc2\xa0\xc3\xa9\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(JSONMember(r.body, "error"),
            "Request body must be well-formed JSON: unrecognized level: \"\\u0378\\u00ad\\u00a0\xc3\xa9\"");
}

struct ExchangeCase {
  const char* name;
  std::string request;
  int status;
  std::optional<std::string> body;  // none: not checked
};

TEST_F(Conformance, RequestFramingAndVersions) {
  panel_->fake.Answer("active\n", 0);
  const std::string level = R"({"level":"warn"})";
  const std::string chunkedPut = "PUT /logger HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: ";
  const std::string malformedBody = "{\"error\":\"Request body must be well-formed JSON: http: malformed request body\"}\n";
  const ExchangeCase cases[] = {
      {"a bare LF ends the header block", "GET /minecraft-status HTTP/1.1\r\nHost: x\nConnection: close\n\n", 200,
       "{\"status\":true}\n"},
      {"bare LF chunk-size lines", chunkedPut + "chunked\n\n10\n" + level + "\r\n0\n\n", 200, "{\"level\":\"warn\"}\n"},
      {"a bare LF after chunk data", chunkedPut + "chunked\r\n\r\n8\r\n{\"level\"\n8\r\n:\"warn\"}\r\n0\r\n\r\n", 400,
       malformedBody},
      // Not swallowed as trailer lines, which would leave the body empty ("EOF").
      {"a request where a trailer was", chunkedPut + "chunked\r\n\r\n0\r\nGET /logger HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       malformedBody},
      {"a space in the target", "GET /minecraft status HTTP/1.1\r\nHost: x\r\n\r\n", 400, std::nullopt},
      {"a version without its minor", "GET /minecraft-status HTTP/1\r\nHost: x\r\n\r\n", 400, std::nullopt},
      {"a later 1.x is served as 1.1", "GET /minecraft-status HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
       "{\"status\":true}\n"},
      {"major version 2", "GET /minecraft-status HTTP/2.0\r\nHost: x\r\n\r\n", 505, std::nullopt},
      {"a coding before chunked", chunkedPut + "gzip, chunked\r\n\r\n10\r\n" + level + "\r\n0\r\n\r\n", 501,
       "Unsupported transfer encoding\n"},
      {"chunked with a parameter", chunkedPut + "chunked;q=1\r\n\r\n10\r\n" + level + "\r\n0\r\n\r\n", 501,
       "Unsupported transfer encoding\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Exchange(panel_->port, c.request);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    auto replies = ParseResponses(reply);
    EXPECT_EQ(replies.size(), 1u) << reply;
    if (c.body && !replies.empty()) {
      EXPECT_TRUE(replies[0].complete);
      EXPECT_EQ(replies[0].body, *c.body);
    }
  }
  // Only the chunked PUT that was decoded changed the level.
  EXPECT_EQ(Send(panel_->port, "GET", "/logger").body, "{\"level\":\"warn\"}\n");
}

// A POST whose coding the server does not know never reaches the handler: decoding it as
// plain chunked would start the unit on a body a proxy in front may have read otherwise.
TEST_F(Conformance, AnUnknownCodingNeverStartsTheUnit) {
  auto before = panel_->fake.Calls().size();
  std::string reply = Exchange(panel_->port,
                               "POST /minecraft-status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Transfer-Encoding: gzip, chunked\r\n\r\nf\r\n{\"status\":true}\r\n0\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 501 "));
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(panel_->fake.Calls().size(), before);
}

}  // namespace
}  // namespace e2e
