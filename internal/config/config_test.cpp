#include "internal/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>

namespace {

using kit::config::Defaults;
using kit::log::LogLevel;

const Defaults panel{.LogLevel = "debug", .Port = "8080"};
const Defaults stub{.LogLevel = "", .Port = "5003"};

struct Case {
  const char* name;
  Defaults defaults;
  std::map<std::string, std::string, std::less<>> vars;
  LogLevel level;
  const char* addr;
  const char* user;
  const char* pass;
};

TEST(Config, ReadsTheEnvironmentWithPerProgramDefaults) {
  for (const auto& c : std::vector<Case>{
           {"panel, nothing set", panel, {}, LogLevel::Debug, ":8080", "", ""},
           {"stub, nothing set", stub, {}, LogLevel::Info, ":5003", "", ""},
           {"empty means unset", panel, {{"PORT", ""}, {"LOG_LEVEL", ""}}, LogLevel::Debug, ":8080", "", ""},
           {"port used as is", panel, {{"PORT", "5003"}}, LogLevel::Debug, ":5003", "", ""},
           {"port not validated", panel, {{"PORT", "abc"}}, LogLevel::Debug, ":abc", "", ""},
           {"level in upper case", stub, {{"LOG_LEVEL", "WARN"}}, LogLevel::Warn, ":5003", "", ""},
           {"level in mixed case", panel, {{"LOG_LEVEL", "Warn"}}, LogLevel::Warn, ":8080", "", ""},
           {"user without password", panel, {{"BASIC_AUTH_USER", "admin"}}, LogLevel::Debug, ":8080", "admin", ""},
           {"both credentials", stub, {{"BASIC_AUTH_USER", " u "}, {"BASIC_AUTH_PASS", "p:w"}}, LogLevel::Info,
            ":5003", " u ", "p:w"},
       }) {
    auto client = kit::env::NewClient([&](std::string_view key) {
      auto it = c.vars.find(key);
      return it == c.vars.end() ? std::string() : it->second;
    });
    auto [cfg, err] = kit::config::New(*client, c.defaults);
    ASSERT_FALSE(err) << c.name;
    ASSERT_TRUE(cfg && cfg->Logger && cfg->StdLogger && cfg->LoggerConfig.Level) << c.name;
    EXPECT_EQ(cfg->LoggerConfig.Level->Level(), c.level) << c.name;
    EXPECT_EQ(cfg->Addr, c.addr) << c.name;
    EXPECT_EQ(cfg->BasicAuthUser, c.user) << c.name;
    EXPECT_EQ(cfg->BasicAuthPass, c.pass) << c.name;
  }
}

TEST(Config, AnUnknownLevelFailsWithTheParsersError) {
  for (const char* level : {"verbose", " info"}) {
    auto client = kit::env::NewClient([&](std::string_view key) { return key == "LOG_LEVEL" ? level : ""; });
    auto [cfg, err] = kit::config::New(*client, panel);
    EXPECT_FALSE(cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), kit::TextOf(kit::log::NewLevel(level).second));
  }
  auto [cfg, err] = kit::config::New(*kit::env::NewClient([](std::string_view) { return "verbose"; }), stub);
  EXPECT_EQ(kit::TextOf(err), R"(unrecognized level: "verbose")");
}

TEST(Config, LoggerBridgeAndProcessWideLogShareOneLevel) {
  auto [cfg, err] = kit::config::New(*kit::env::NewClient([](std::string_view) { return ""; }), stub);
  ASSERT_FALSE(err);
  int capture = ::memfd_create("stderr", 0), saved = ::dup(STDERR_FILENO);
  ::dup2(capture, STDERR_FILENO);
  kit::log::StdLog().Print("from the process-wide log\n");
  cfg->StdLogger->Print("from the bridge\n");
  cfg->LoggerConfig.Level->SetLevel(LogLevel::Warn);
  kit::log::StdLog().Print("dropped\n");
  cfg->Logger->Info("dropped too");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  char buf[4096] = {};
  ssize_t n = ::pread(capture, buf, sizeof buf - 1, 0);
  ::close(capture);
  ASSERT_GT(n, 0);
  EXPECT_THAT(buf, ::testing::MatchesRegex(R"re(\{"level":"info",[^}]*"msg":"from the process-wide log"\}
\{"level":"info",[^}]*"msg":"from the bridge"\}
)re"));
}

}  // namespace
