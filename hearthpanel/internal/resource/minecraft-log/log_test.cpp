#include "hearthpanel/internal/resource/minecraft-log/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/http/httptest.hpp"
#include "internal/json/json.hpp"

namespace hearthpanel::resource::minecraft_log {
namespace {

namespace fs = std::filesystem;
using kit::http::httptest::NewRequest;
using kit::http::httptest::ResponseRecorder;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/log_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

ResponseRecorder get(const std::string& path, std::string_view target = "/minecraft-log", std::string_view body = {}) {
  Resource res(nullptr, path);
  auto req = NewRequest("GET", target, body);
  ResponseRecorder w;
  res.Get(w, req);
  return w;
}

TEST(Get, RepliesWithTheFileAsOneJSONString) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "[12:00:00] <Player" + std::to_string(i) + "> said \"hi\" & left\n";
  struct Case {
    std::string content, body;
  } cases[] = {
      {"", "{\"log\":\"\"}\n"},
      {"<b> & </b>", "{\"log\":\"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e\"}\n"},
      {"\xff", "{\"log\":\"\\ufffd\"}\n"},
      {"one\ntwo \"2\"\r\n\tthree\\\n", "{\"log\":\"one\\ntwo \\\"2\\\"\\r\\n\\tthree\\\\\\n\"}\n"},
      {std::string("a\0b", 3), "{\"log\":\"a\\u0000b\"}\n"},
      {big, ""},
  };
  TempDir dir;
  for (auto& c : cases) {
    std::string expected = c.body;
    if (expected.empty()) {
      expected = "{\"log\":";
      kit::json::AppendString(expected, c.content, kit::json::Escaping::Web);
      expected += "}\n";
    }
    auto w = get(dir.Write("latest.log", c.content));
    SCOPED_TRACE(c.content.substr(0, 40));
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.Sent.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.BodyWrites, 1);
    EXPECT_TRUE(w.Body == expected) << w.Body.size() << " bytes";
  }
}

TEST(Get, IgnoresTheQueryAndBody) {
  TempDir dir;
  auto w = get(dir.Write("latest.log", "x"), "/minecraft-log?lines=10", "{\"log\":\"y\"}");
  EXPECT_EQ(w.Body, "{\"log\":\"x\"}\n");
}

TEST(Get, ReadsAFileOfUnknownSizeToItsEnd) {
  // A pipe reports no size, so the buffer has to grow past its first guess.
  TempDir dir;
  std::string path = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string content(200000, 'x');
  std::thread writer([&] { std::ofstream(path, std::ios::binary) << content; });
  auto w = get(path);
  writer.join();
  EXPECT_EQ(w.Code, 200);
  EXPECT_TRUE(w.Body == "{\"log\":\"" + content + "\"}\n") << w.Body.size() << " bytes";
}

TEST(Get, AnUnreadableFileGivesThePlatformText) {
  TempDir dir;
  std::string locked = dir.Write("locked.log", "secret");
  fs::create_directory(dir.Path("logs"));
  ::chmod(locked.c_str(), 0);
  struct Case {
    std::string path, text;
    bool asRoot;
  } cases[] = {
      {dir.Path("missing.log"), "open " + dir.Path("missing.log") + ": no such file or directory", true},
      {dir.Path("logs"), "read " + dir.Path("logs") + ": is a directory", true},
      {locked, "open " + locked + ": permission denied", false},
  };
  for (auto& c : cases) {
    auto failsWithText = [&] {
      auto w = get(c.path);
      return w.Code == 500 && w.Body == c.text && w.BodyWrites == 1 && !w.Sent.Has("Content-Type");
    };
    if (::geteuid() != 0 || c.asRoot) {
      EXPECT_TRUE(failsWithText()) << c.text;
      continue;
    }
    // Root reads anything, so the request is made by a child that has given root up.
    ::chmod(dir.Path("").c_str(), 0755);
    EXPECT_EXIT(
        {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
          std::_Exit(failsWithText() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.text;
  }
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_log
