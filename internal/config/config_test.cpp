/*
 * Builds settings from made-up environments and checks the values, the errors and the loggers that
 * result. Lookups go to functions supplied by the tests, so the real environment plays no part.
 * The last test swaps descriptor 2 for a memory file to see what the loggers really write.
 */
#include "internal/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>

namespace {

using kit::config::Defaults;
using kit::log::LogLevel;

// The two sets differ in having a default level: with LOG_LEVEL unset this one gives debug, while
// the empty one below leaves the logger at info.
const Defaults panel{.LogLevel = "debug", .Port = "8080"};
const Defaults stub{.LogLevel = "", .Port = "5003"};

// A client over a fixed set of variables.
std::shared_ptr<kit::env::Client> vars(std::map<std::string, std::string, std::less<>> set) {
  // The client's function owns the map, so it outlives this call. A missing key gives an empty
  // string, which the settings treat the same as an unset variable.
  return kit::env::NewClient([set = std::move(set)](std::string_view key) {
    auto it = set.find(key);
    return it == set.end() ? std::string() : it->second;
  });
}

struct Case {
  const char* name;
  Defaults defaults;
  std::map<std::string, std::string, std::less<>> vars;
  LogLevel level;
  const char* addr;
  const char* user;
  const char* pass;
};

// Values are taken over without trimming or checking: the port "abc" is accepted and the user " u
// " keeps its blanks. The address joins host and port, so "::1" with 5003 gives "[::1]:5003", and
// a host already in brackets does not get a second pair.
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
           {"a listen address", panel, {{"LISTEN_ADDRESS", "127.0.0.1"}}, LogLevel::Debug, "127.0.0.1:8080", "", ""},
           {"an IPv6 listen address", stub, {{"LISTEN_ADDRESS", "::1"}}, LogLevel::Info, "[::1]:5003", "", ""},
           {"one in brackets already", stub, {{"LISTEN_ADDRESS", "[::1]"}}, LogLevel::Info, "[::1]:5003", "", ""},
           {"both credentials", stub, {{"BASIC_AUTH_USER", " u "}, {"BASIC_AUTH_PASS", "p:w"}}, LogLevel::Info,
            ":5003", " u ", "p:w"},
       }) {
    auto [cfg, err] = kit::config::New(*vars(c.vars), c.defaults);
    ASSERT_FALSE(err) << c.name;
    // Fatal, because the checks below dereference these pointers.
    ASSERT_TRUE(cfg && cfg->Logger && cfg->StdLogger && cfg->LoggerConfig.Level) << c.name;
    EXPECT_EQ(cfg->LoggerConfig.Level->Level(), c.level) << c.name;
    EXPECT_EQ(cfg->Addr, c.addr) << c.name;
    EXPECT_EQ(cfg->BasicAuthUser, c.user) << c.name;
    EXPECT_EQ(cfg->BasicAuthPass, c.pass) << c.name;
  }
}

// The level is not trimmed either, so " info" with its leading blank is as unknown as "verbose".
TEST(Config, AnUnknownLevelFailsWithTheParsersError) {
  for (const char* level : {"verbose", " info"}) {
    auto client = kit::env::NewClient([&](std::string_view key) { return key == "LOG_LEVEL" ? level : ""; });
    auto [cfg, err] = kit::config::New(*client, panel);
    EXPECT_FALSE(cfg);
    ASSERT_TRUE(err);
    // The parser's message is passed on as it is, without the variable's name in front, unlike the
    // errors for list items.
    EXPECT_EQ(err->Text(), kit::TextOf(kit::log::NewLevel(level).second));
  }
  // This client answers "verbose" for every variable; the level is read first, so its error is the
  // one returned.
  auto [cfg, err] = kit::config::New(*kit::env::NewClient([](std::string_view) { return "verbose"; }), stub);
  EXPECT_EQ(kit::TextOf(err), R"(unrecognized level: "verbose")");
}

TEST(Config, ReadsTheListsOfHostsOriginsAndProxies) {
  auto [none, noneErr] = kit::config::New(*vars({}), panel);
  ASSERT_FALSE(noneErr);
  EXPECT_TRUE(none->AllowedHosts.empty() && none->AllowedOrigins.empty() && none->TrustedProxies.empty());

  // Commas and blanks separate items alone or together, and those at either end give no empty
  // items. Host names come out in lower case.
  auto [cfg, err] = kit::config::New(*vars({{"ALLOWED_HOSTS", "Panel.Example.org, localhost"},
                                             {"ALLOWED_ORIGINS", " https://panel.example.org,http://10.0.0.5:8080 "},
                                             {"TRUSTED_PROXIES", "127.0.0.1 ::1"}}),
                                     panel);
  ASSERT_FALSE(err) << err->Text();
  using ::testing::ElementsAre;
  using kit::server::ParseIP, kit::server::ParseOrigin;
  EXPECT_THAT(cfg->AllowedHosts, ElementsAre("panel.example.org", "localhost"));
  // An https origin without a port equals the one that spells out 443.
  EXPECT_THAT(cfg->AllowedOrigins,
              ElementsAre(*ParseOrigin("https://panel.example.org:443"), *ParseOrigin("http://10.0.0.5:8080")));
  EXPECT_THAT(cfg->TrustedProxies, ElementsAre(*ParseIP("127.0.0.1"), *ParseIP("::1")));
}

TEST(Config, AnItemThatIsNotWhatItsListHoldsFailsNamingIt) {
  for (const auto& [key, value, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ALLOWED_HOSTS", "panel.example.org panel.example.org:8443",
            "ALLOWED_HOSTS: not a host name: panel.example.org:8443"},
           {"ALLOWED_ORIGINS", "panel.example.org",
            "ALLOWED_ORIGINS: not an origin such as https://panel.example.org: panel.example.org"},
           {"TRUSTED_PROXIES", "127.0.0.1/8", "TRUSTED_PROXIES: not an IP address: 127.0.0.1/8"},
       }) {
    auto [cfg, err] = kit::config::New(*vars({{key, value}}), stub);
    EXPECT_FALSE(cfg) << key;
    EXPECT_EQ(kit::TextOf(err), text);
  }
}

TEST(Config, LoggerBridgeAndProcessWideLogShareOneLevel) {
  auto [cfg, err] = kit::config::New(*kit::env::NewClient([](std::string_view) { return ""; }), stub);
  ASSERT_FALSE(err);
  // Keeps the real standard error to switch back to, since the logger writes to descriptor 2 by
  // number and follows whatever file is put there, even though it was built earlier.
  int capture = ::memfd_create("stderr", 0), saved = ::dup(STDERR_FILENO);
  ::dup2(capture, STDERR_FILENO);
  kit::log::StdLog().Print("from the process-wide log\n");
  cfg->StdLogger->Print("from the bridge\n");
  // Plain-text lines are info entries, so raising the shared level to warn silences them as well
  // as the logger; both lines that follow must be missing from the capture.
  cfg->LoggerConfig.Level->SetLevel(LogLevel::Warn);
  kit::log::StdLog().Print("dropped\n");
  cfg->Logger->Info("dropped too");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  char buf[4096] = {};
  // Reads from offset 0 whatever the current position, which the writes have moved to the end. One
  // byte is held back so that the zeroed buffer stays terminated.
  ssize_t n = ::pread(capture, buf, sizeof buf - 1, 0);
  ::close(capture);
  ASSERT_GT(n, 0);
  // The pattern has to match the whole text, so a third line would fail it; the line breaks inside
  // the raw string are part of the pattern.
  EXPECT_THAT(buf, ::testing::MatchesRegex(R"re(\{"level":"info",[^}]*"msg":"from the process-wide log"\}
\{"level":"info",[^}]*"msg":"from the bridge"\}
)re"));
}

}  // namespace
