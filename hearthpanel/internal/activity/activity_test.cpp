#include "hearthpanel/internal/activity/activity.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/http/httptest.hpp"
#include "internal/server/auth.hpp"
#include "tests/support/tempdir.hpp"

namespace hearthpanel::activity {
namespace {

using kit::http::httptest::NewRequest;
using kit::http::httptest::ResponseRecorder;
using testsupport::TempDir;

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Record record(std::string action, std::string argument = "") {
  return Record{"2026-12-25T03:00:00.123Z", "203.0.113.7", std::nullopt, std::move(action), std::move(argument), std::string(Done), 0.25};
}

TEST(Record, OneJSONLineReadBackAsItWas) {
  Record withUser = record("command", "say <hi> & \"bye\"\n");
  withUser.User = "admin";
  Record emptyUser = record("start");
  emptyUser.User = "";
  struct Case {
    Record r;
    std::string json;
  } cases[] = {
      {withUser,
       R"({"time":"2026-12-25T03:00:00.123Z","client":"203.0.113.7","user":"admin","action":"command","argument":"say <hi> & \"bye\"\n","outcome":"done","seconds":0.25})"},
      {record("stop"), R"({"time":"2026-12-25T03:00:00.123Z","client":"203.0.113.7","action":"stop","outcome":"done","seconds":0.25})"},
      {emptyUser,
       R"({"time":"2026-12-25T03:00:00.123Z","client":"203.0.113.7","user":"","action":"start","outcome":"done","seconds":0.25})"},
  };
  for (const auto& c : cases) {
    kit::json::Writer w(kit::json::Escaping::Log);
    WriteJSON(w, c.r);
    EXPECT_EQ(w.Buffer(), c.json);
    EXPECT_EQ(ParseRecord(c.json), c.r) << c.json;
  }
  for (std::string bad : {"", "{", R"({"time":"x","client":"y"})", R"({"action":"start","client":"y"})", "[1]",
                          R"({"time":"2026-12-25T03:00:00.123Z","action":"start","seconds":"1"})"}) {
    EXPECT_EQ(ParseRecord(bad), std::nullopt) << bad;
  }
}

TEST(Log, KeepsTheNewestInMemory) {
  Log log({});
  for (int i = 0; i < int(Kept) + 5; ++i) ASSERT_FALSE(log.Add(record("command", std::to_string(i))));
  auto newest = log.Newest();
  ASSERT_EQ(newest.size(), Shown);
  EXPECT_EQ(newest.front().Argument, std::to_string(Kept + 4));
  EXPECT_EQ(newest.back().Argument, std::to_string(Kept + 4 - Shown + 1));
  auto all = log.Newest(5000);
  ASSERT_EQ(all.size(), Kept);
  EXPECT_EQ(all.back().Argument, "5");
}

TEST(Log, TellsWhoAskedAsTheCredentialCheckBelievesIt) {
  auto proxy = kit::server::ParseIP("192.0.2.1");
  Log log({*proxy});
  struct Case {
    std::string name, user, pass, forwardedFor;
    std::string client;
    std::optional<std::string> who;
  } cases[] = {
      {"no credentials, straight", "", "", "", "192.0.2.1", std::nullopt},
      {"through the trusted proxy", "", "", "203.0.113.9, 198.51.100.4", "198.51.100.4", std::nullopt},
      {"with credentials", "admin", "s3cret", "", "192.0.2.1", "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    auto r = NewRequest("POST", "/minecraft-command");
    if (!c.forwardedFor.empty()) r.Headers.Add("X-Forwarded-For", c.forwardedFor);
    if (!c.user.empty()) r.Headers.Add("Authorization", "Basic YWRtaW46czNjcmV0");
    kit::server::RequireBasicAuth(c.user, c.pass)([&](kit::http::ResponseWriter&, kit::http::Request& in) {
      ASSERT_FALSE(log.Add(in, "command", "list", Done, 0.0123456));
    })(w, r);
    auto got = log.Newest(1).at(0);
    EXPECT_EQ(got.Client, c.client);
    EXPECT_EQ(got.User, c.who);
    EXPECT_EQ(got.Seconds, 0.012);
    EXPECT_EQ(got.Time.size(), std::string("2026-12-25T03:00:00.123Z").size()) << got.Time;
    EXPECT_TRUE(got.Time.ends_with("Z"));
  }
}

TEST(Log, CutsALongArgumentOnACharacter) {
  Log log({});
  auto r = NewRequest("POST", "/minecraft-command");
  const std::string text = std::string(MaxArgumentBytes - 1, 'a') + "\xc3\xa9" + "tail";
  ASSERT_FALSE(log.Add(r, "command", text, "refused", 0));
  EXPECT_EQ(log.Newest(1).at(0).Argument, std::string(MaxArgumentBytes - 1, 'a') + "\xe2\x80\xa6");
}

TEST(Log, AppendsToItsFileAndReadsTheNewestBackAtStart) {
  TempDir dir;
  const std::string path = dir.Path("activity.log");
  {
    auto [log, err] = Log::Open(path, {});
    ASSERT_FALSE(err) << err->Text();
    ASSERT_FALSE(log->Add(record("start")));
    ASSERT_FALSE(log->Add(record("command", "say hi")));
  }
  ASSERT_EQ(lines(path).size(), 2u);
  EXPECT_EQ(ParseRecord(lines(path)[1]), record("command", "say hi"));

  // A line cut short by a crash stays apart from the next record, which is read back whole.
  {
    std::ofstream(path, std::ios::app) << R"({"time":"2026-12-25T03:00:00.123Z","cli)";
  }
  auto [log, err] = Log::Open(path, {});
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(log->Newest(), (std::vector<Record>{record("command", "say hi"), record("start")}));
  ASSERT_FALSE(log->Add(record("stop")));
  auto written = lines(path);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(ParseRecord(written[3]), record("stop"));
  EXPECT_EQ(Log::Open(path, {}).first->Newest().size(), 3u);
}

TEST(Log, GoesOnInANewFileWhenTheOldOneWasMovedAway) {
  TempDir dir;
  const std::string path = dir.Path("activity.log");
  auto [log, err] = Log::Open(path, {});
  ASSERT_FALSE(err);
  ASSERT_FALSE(log->Add(record("start")));
  // As logrotate does it: renamed, and no new file made.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_FALSE(log->Add(record("stop")));
  EXPECT_EQ(lines(path + ".1").size(), 1u);
  ASSERT_EQ(lines(path).size(), 1u);
  EXPECT_EQ(ParseRecord(lines(path)[0]), record("stop"));
  // What the page is shown does not change with the files.
  EXPECT_EQ(log->Newest().size(), 2u);
}

TEST(Log, FailsToOpenWhatItCannotWrite) {
  TempDir dir;
  auto [log, err] = Log::Open(dir.Path("missing/activity.log"), {});
  EXPECT_FALSE(log);
  EXPECT_EQ(kit::TextOf(err), "activity: open " + dir.Path("missing/activity.log") + ": no such file or directory");
  EXPECT_EQ(kit::TextOf(Log::Open(dir.Path(), {}).second), "activity: open " + dir.Path() + ": is a directory");
}

TEST(Log, GetAnswersTheNewestFirst) {
  Log log({});
  ASSERT_FALSE(log.Add(record("start")));
  ASSERT_FALSE(log.Add(record("command", "<b>")));
  ResponseRecorder w;
  auto r = NewRequest("GET", "/minecraft-activity");
  log.Get(w, r);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body,
            R"({"activity":[{"time":"2026-12-25T03:00:00.123Z","client":"203.0.113.7","action":"command","argument":"\u003cb\u003e","outcome":"done","seconds":0.25},)"
            R"({"time":"2026-12-25T03:00:00.123Z","client":"203.0.113.7","action":"start","outcome":"done","seconds":0.25}]})"
            "\n");

  // While nothing is added, a page that shows the tag it has is told so in a few bytes.
  const std::string tag = w.Headers().Get("ETag");
  ASSERT_FALSE(tag.empty());
  auto again = NewRequest("GET", "/minecraft-activity");
  again.Headers.Set("If-None-Match", tag);
  ResponseRecorder unchanged;
  log.Get(unchanged, again);
  EXPECT_EQ(unchanged.Code, 304);
  EXPECT_EQ(unchanged.Body, "");
  ASSERT_FALSE(log.Add(record("stop")));
  ResponseRecorder changed;
  log.Get(changed, again);
  EXPECT_EQ(changed.Code, 200);
  EXPECT_NE(changed.Headers().Get("ETag"), tag);
}

}  // namespace
}  // namespace hearthpanel::activity
