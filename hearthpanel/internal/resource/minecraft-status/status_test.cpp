#include "hearthpanel/internal/resource/minecraft-status/status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/httptest.hpp"
#include "internal/json/decode.hpp"
#include "internal/log/log.hpp"
#include "internal/server/auth.hpp"
#include "internal/metrics/reader.hpp"

namespace hearthpanel::resource::minecraft_status {
namespace {

namespace fs = std::filesystem;
using kit::http::httptest::NewRequest;
using kit::http::httptest::ResponseRecorder;

// A file that does not exist reads as an empty string, which is how Calls() tells that the tool
// never ran.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fake systemctl first on PATH: it records its arguments, one call a line, and answers with
// the output and exit status it was told.
class FakeSystemctl {
 public:
  FakeSystemctl() {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/status_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The script appends its arguments, so two runs leave two lines. A missing stdout file prints
    // nothing and a missing exit file counts as 0, so a fake that was given no Answer succeeds
    // silently.
    std::ofstream(dir_ + "/systemctl") << "#!/bin/sh\n"
                                       << "echo \"$*\" >> '" << dir_ << "/calls'\n"
                                       << "cat '" << dir_ << "/stdout' 2>/dev/null\n"
                                       << "exit $(cat '" << dir_ << "/exit' 2>/dev/null || echo 0)\n";
    // Without the execute bit the PATH lookup would pass over the script and could reach the
    // host's real systemctl.
    fs::permissions(dir_ + "/systemctl", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv gave.
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  ~FakeSystemctl() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void Answer(const std::string& out, int exitStatus) {
    std::ofstream(dir_ + "/stdout") << out;
    std::ofstream(dir_ + "/exit") << exitStatus;
  }
  // Takes the tool away, and the host's own from PATH with it.
  void Remove() {
    fs::remove(dir_ + "/systemctl");
    ::setenv("PATH", dir_.c_str(), 1);
  }
  std::string Calls() const { return readText(dir_ + "/calls"); }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_, oldPath_;
};

// Collects what is written to standard output while it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : path_(path) {
    // Text still buffered by stdio would otherwise be written after the switch and land in the
    // capture file.
    std::fflush(stdout);
    // The duplicate keeps the real standard output open while dup2 puts the file in its place;
    // Stop() needs it to switch back.
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // Can be called more than once: the first call restores descriptor 1 and sets saved_ to -1, so
  // the destructor's later call leaves the descriptors alone.
  std::string Stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return readText(path_);
  }
  ~StdoutCapture() { Stop(); }

 private:
  std::string path_;
  int saved_ = -1;
};

// A logger whose lines go to a file of their own.
class LogFile {
 public:
  LogFile() {
    char tmpl[] = "/tmp/status_log.XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    Logger = kit::log::detail::Build(kit::log::NewProductionConfig(), [] { return std::int64_t(0); }, fd_, fd_).first;
  }
  ~LogFile() {
    ::close(fd_);
    fs::remove(path_);
  }
  // The members of each line that the tests look at; an absent one reads as nullopt.
  struct Line {
    std::string text;
    std::map<std::string, std::optional<std::string>> members{
        {"level", {}}, {"msg", {}}, {"action", {}}, {"client", {}}, {"user", {}}, {"outcome", {}}, {"seconds", {}}};
    std::optional<std::string> operator[](const std::string& key) const { return members.at(key); }
  };
  std::vector<Line> Lines() const {
    std::vector<Line> out;
    std::istringstream in(readText(path_));
    for (std::string text; std::getline(in, text);) {
      Line line{text};
      kit::json::Fields fields;
      for (auto& member : line.members) {
        auto& value = member.second;
        fields.push_back({member.first, [&value](const kit::json::Value& v) {
                            value = std::string(v.String());
                            return kit::Err();
                          }});
      }
      EXPECT_FALSE(kit::json::DecodeFields(text, fields)) << text;
      out.push_back(std::move(line));
    }
    return out;
  }

  std::shared_ptr<kit::log::Logger> Logger;

 private:
  int fd_;
  std::string path_;
};

kit::metrics::Registry registry("test");

std::shared_ptr<activity::Log> memoryOnly() { return std::make_shared<activity::Log>(std::vector<kit::server::IP>{}); }

Resource resource() {
  static LogFile log;
  return Resource(log.Logger, NewRuns(registry), memoryOnly());
}

// The output has to be exactly the word, with at most one line feed after it: "active" and
// "active\n" count, while "active\n\n" and "active\r\n" do not.
TEST(Get, ReportsActiveOnlyForTheWordActive) {
  struct Case {
    std::string out;
    int exit;
    bool active;
  } cases[] = {
      {"active\n", 0, true},
      {"active", 0, true},
      {"active\n", 3, true},  // only the output counts
      {"inactive\n", 3, false},
      {"failed\n", 3, false},
      {"Active\n", 0, false},
      {"active \n", 0, false},
      {" active\n", 0, false},
      {"active\n\n", 0, false},
      {"active\r\n", 0, false},
      {"", 0, false},
  };
  for (auto& c : cases) {
    FakeSystemctl tool;
    tool.Answer(c.out, c.exit);
    auto req = NewRequest("GET", "/minecraft-status");
    ResponseRecorder w;
    resource().Get(w, req);
    SCOPED_TRACE(c.out);
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.Sent.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body, c.active ? "{\"status\":true}\n" : "{\"status\":false}\n");
    // The calls file is new for each case, so a single line here means that the request ran the
    // tool once.
    EXPECT_EQ(tool.Calls(), "is-active minecraft\n");
  }
}

// A tool that cannot be launched is no error for Get, which still answers 200 with false; Post
// turns the same condition into a 500.
TEST(Get, AToolThatCannotRunReadsAsInactive) {
  FakeSystemctl tool;
  tool.Remove();
  auto req = NewRequest("GET", "/minecraft-status");
  ResponseRecorder w;
  resource().Get(w, req);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "{\"status\":false}\n");
}

// A true status starts the unit, and a false or absent one stops it, so "{}" is a stop; the key
// also matches as "Status". A body that cannot be decoded never reaches the tool, and its error is
// both sent and printed with a line feed. A tool failure is sent but not printed. The HTTP code is
// 500 in each failing case, even where the text begins with 400 or 415.
TEST(Post, StartsStopsOrReportsTheFailure) {
  const std::string notFound = "exec: \"systemctl\": executable file not found in $PATH";
  struct Case {
    std::string name, contentType, body;
    int exit;
    bool toolMissing;
    int code;
    std::string reply, calls, printed;
  } cases[] = {
      {"start", "application/json", R"({"status":true})", 0, false, 200, "", "start minecraft\n", ""},
      {"no key stops", "application/json", "{}", 0, false, 200, "", "stop minecraft\n", ""},
      {"stop, no content type", "", R"({"status":false})", 0, false, 200, "", "stop minecraft\n", ""},
      {"unknown keys skipped", "application/json; charset=utf-8", R"({"other":1,"Status":true})", 0, false, 200, "",
       "start minecraft\n", ""},
      {"tool fails", "application/json", R"({"status":true})", 5, false, 500, "exit status 5", "start minecraft\n", ""},
      {"tool missing", "application/json", R"({"status":true})", 0, true, 500, notFound, "", ""},
      {"empty body", "application/json", "", 0, false, 500, "400 malformed_payload: EOF: []", "",
       "400 malformed_payload: EOF: []\n"},
      {"cut short", "application/json", R"({"status":)", 0, false, 500, "400 malformed_payload: unexpected EOF: []",
       "", "400 malformed_payload: unexpected EOF: []\n"},
      {"not JSON", "text/plain", R"({"status":true})", 0, false, 500, "415 unsupported_media_type: : []", "",
       "415 unsupported_media_type: : []\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemctl tool;
    // The tool prints something so that the empty replies of the successful cases show its output
    // is dropped.
    tool.Answer("ignored output\n", c.exit);
    if (c.toolMissing) tool.Remove();
    auto req = NewRequest("POST", "/minecraft-status", c.body);
    // Left unset when empty, so the case covers an absent header and not one with an empty value.
    if (!c.contentType.empty()) req.Headers.Set("Content-Type", c.contentType);
    ResponseRecorder w;
    // This name differs from the "stdout" file that the fake tool prints from in the same
    // directory.
    StdoutCapture out(tool.Dir() + "/stdout.txt");
    resource().Post(w, req);
    // Capture ends before the first check, since gtest reports failures on standard output and
    // they would vanish into the file.
    EXPECT_EQ(out.Stop(), c.printed);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Body, c.reply);
    EXPECT_EQ(w.BodyWrites, c.reply.empty() ? 0 : 1);  // one piece, or nothing for the engine to fill in
    EXPECT_FALSE(w.Sent.Has("Content-Type"));
    EXPECT_EQ(tool.Calls(), c.calls);
  }
}

// The string "true" is not taken for the boolean. Only the start of the message is fixed here, and
// the empty call list shows that neither start nor stop was run.
TEST(Post, AStatusOfTheWrongTypeTouchesNothing) {
  FakeSystemctl tool;
  auto req = NewRequest("POST", "/minecraft-status", R"({"status":"true"})");
  ResponseRecorder w;
  StdoutCapture out(tool.Dir() + "/stdout.txt");
  resource().Post(w, req);
  std::string printed = out.Stop();
  EXPECT_EQ(w.Code, 500);
  EXPECT_TRUE(w.Body.starts_with("400 malformed_payload: ")) << w.Body;
  EXPECT_EQ(printed, w.Body + "\n");
  EXPECT_EQ(tool.Calls(), "");
}

TEST(Runs, CountedByVerbAndOutcome) {
  kit::metrics::Registry registry("test");
  LogFile log;
  Resource counted(log.Logger, NewRuns(registry), memoryOnly());
  FakeSystemctl tool;
  auto serve = [&](const std::string& method, const std::string& body) {
    auto req = NewRequest(method, "/minecraft-status", body);
    ResponseRecorder w;
    StdoutCapture out(tool.Dir() + "/stdout.txt");
    method == "GET" ? counted.Get(w, req) : counted.Post(w, req);
  };
  tool.Answer("inactive\n", 3);
  serve("GET", "");                    // not active: the tool fails
  tool.Answer("", 0);
  serve("POST", R"({"status":true})");  // started
  serve("POST", R"({"status":true})");
  serve("POST", "not JSON");            // refused before any run
  tool.Remove();
  serve("POST", R"({"status":false})");  // the tool is gone

  auto [scrape, err] = kit::metrics::Read(registry.Expose());
  ASSERT_EQ(kit::TextOf(err), "");
  struct {
    const char* verb;
    const char* outcome;
    double runs;
  } want[] = {
      {"is-active", "success", 0}, {"is-active", "failure", 1}, {"start", "success", 2},
      {"start", "failure", 0},     {"stop", "success", 0},      {"stop", "failure", 1},
  };
  for (const auto& c : want)
    EXPECT_EQ(scrape.Value("test_systemctl_runs_total", {{"verb", c.verb}, {"outcome", c.outcome}}), c.runs)
        << c.verb << " " << c.outcome;
}

TEST(Post, LogsWhoAskedAndTheOutcome) {
  struct Case {
    std::string name;
    bool credentials;
    int exit;
    std::string outcome;
  } cases[] = {
      {"open panel, start done", false, 0, "done"},
      {"user let through, start failed", true, 5, "exit status 5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemctl tool;
    tool.Answer("", c.exit);
    LogFile log;
    auto proxy = kit::server::ParseIP("192.0.2.7");
    auto activity = std::make_shared<activity::Log>(std::vector<kit::server::IP>{*proxy});
    Resource res(log.Logger, NewRuns(registry), activity);
    kit::http::Handler post = [&](auto& w, auto& r) { res.Post(w, r); };
    if (c.credentials) post = kit::server::RequireBasicAuth("admin", "s3cret")(post);
    auto req = NewRequest("POST", "/minecraft-status", R"({"status":true})");
    // Through a trusted proxy: the client it names is the one told.
    req.RemoteAddr = "192.0.2.7:51234";
    req.Headers.Set("X-Forwarded-For", "203.0.113.5");
    if (c.credentials) req.Headers.Set("Authorization", "Basic YWRtaW46czNjcmV0");  // admin:s3cret
    ResponseRecorder w;
    post(w, req);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["msg"], "Game server action asked");
    EXPECT_EQ(lines[1]["msg"], "Game server action ended");
    for (auto& line : lines) {
      EXPECT_EQ(line["level"], "info");
      EXPECT_EQ(line["action"], "start");
      EXPECT_EQ(line["client"], "203.0.113.5");
      EXPECT_EQ(line["user"], c.credentials ? std::optional<std::string>("admin") : std::nullopt);
      EXPECT_EQ(line.text.find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(lines[0]["outcome"], std::nullopt);
    EXPECT_EQ(lines[1]["outcome"], c.outcome);
    EXPECT_NE(lines[1]["seconds"], std::nullopt);
    // The same in the activity record.
    auto records = activity->Newest();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Action, "start");
    EXPECT_EQ(records[0].Client, "203.0.113.5");
    EXPECT_EQ(records[0].User, c.credentials ? std::optional<std::string>("admin") : std::nullopt);
    EXPECT_EQ(records[0].Outcome, c.outcome);
  }
}

// A request refused before any action logs nothing.
TEST(Post, AnUndecodableBodyLogsNothing) {
  FakeSystemctl tool;
  LogFile log;
  auto req = NewRequest("POST", "/minecraft-status", "{");
  ResponseRecorder w;
  StdoutCapture out(tool.Dir() + "/stdout.txt");
  auto activity = memoryOnly();
  Resource(log.Logger, NewRuns(registry), activity).Post(w, req);
  EXPECT_EQ(w.Code, 500);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(activity->Newest().empty());
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_status
