#include "hearthpanel/internal/resource/minecraft-command/command.hpp"

#include <gtest/gtest.h>

#include "hearthpanel/internal/rcon/rcontest/rcontest.hpp"
#include "internal/http/httptest.hpp"
#include "tests/support/tempdir.hpp"

namespace hearthpanel::resource::minecraft_command {
namespace {

using kit::http::httptest::NewRequest;
using kit::http::httptest::ResponseRecorder;

const std::string password = "a long random password";

struct Panel {
  Panel()
      : console(std::make_shared<Console>(std::make_shared<properties::File>(dir.Write(
            "server.properties", "enable-rcon=true\nrcon.port=" + std::to_string(game.Port()) + "\nrcon.password=" + password + "\n")))),
        activity(std::make_shared<activity::Log>(std::vector<kit::server::IP>{})),
        resource(nullptr, console, activity) {}

  ResponseRecorder post(const std::string& body, const std::string& contentType = "application/json") {
    auto r = NewRequest("POST", "/minecraft-command", body);
    if (!contentType.empty()) r.Headers.Set("Content-Type", contentType);
    ResponseRecorder w;
    resource.Post(w, r);
    return w;
  }

  testsupport::TempDir dir;
  rcon::rcontest::FakeServer game{password};
  std::shared_ptr<Console> console;
  std::shared_ptr<activity::Log> activity;
  Resource resource;
};

TEST(Post, SendsTheCommandAndAnswersTheGamesReply) {
  Panel panel;
  auto w = panel.post(R"({"command":"say <hello> & \u00e9"})", "");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body, "{\"output\":\"ran say \\u003chello\\u003e \\u0026 \xc3\xa9\"}\n");
  auto record = panel.activity->Newest(1).at(0);
  EXPECT_EQ(record.Action, "command");
  EXPECT_EQ(record.Argument, "say <hello> & \xc3\xa9");
  EXPECT_EQ(record.Outcome, "done");
  EXPECT_EQ(record.Client, "192.0.2.1");
}

TEST(Post, RefusesWhatCannotBeSent) {
  struct Case {
    std::string name, body;
    int status;
    std::string text;
    bool recorded;
  } cases[] = {
      {"no command", "{}", 400, R"(No command given: send {"command": "say hello"})", true},
      {"a null command", R"({"command":null})", 400, R"(No command given: send {"command": "say hello"})", true},
      {"an empty command", R"({"command":""})", 400, "The command is empty", true},
      {"a line break", R"({"command":"say a\nop mallory"})", 400,
       "The command holds a line break or another control character: send one command, on one line", true},
      {"a carriage return", R"({"command":"say a\r"})", 400,
       "The command holds a line break or another control character: send one command, on one line", true},
      {"a line separator", "{\"command\":\"say a\xe2\x80\xa8" "b\"}", 400,
       "The command holds a line break or another control character: send one command, on one line", true},
      {"a C1 control", R"({"command":"say \u0085"})", 400,
       "The command holds a line break or another control character: send one command, on one line", true},
      {"DEL", R"({"command":"say \u007f"})", 400,
       "The command holds a line break or another control character: send one command, on one line", true},
      {"too long", R"({"command":")" + std::string(rcon::MaxCommandBytes + 1, 'a') + "\"}", 400,
       "The command is 1447 bytes long; RCON carries at most 1446", true},
      {"not a string", R"({"command":["list"]})", 400,
       "400 malformed_payload: json: cannot unmarshal array into field command of type string: []", false},
      {"no body", "", 400, "400 malformed_payload: EOF: []", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panel panel;
    auto w = panel.post(c.body);
    EXPECT_EQ(w.Code, c.status);
    EXPECT_EQ(w.Body, c.text + "\n");
    EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(panel.game.Commands().empty());
    auto records = panel.activity->Newest();
    ASSERT_EQ(records.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(records[0].Outcome, c.text);
    }
  }
  Panel panel;
  EXPECT_EQ(panel.post(R"({"command":"list"})", "text/plain").Code, 415);
  // The longest command goes.
  EXPECT_EQ(panel.post(R"({"command":")" + std::string(rcon::MaxCommandBytes, 'a') + "\"}").Code, 200);
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_command
