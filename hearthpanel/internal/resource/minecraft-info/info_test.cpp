#include "hearthpanel/internal/resource/minecraft-info/info.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/httptest.hpp"
#include "internal/http/server.hpp"
#include "internal/json/encode.hpp"
#include "tests/support/tempdir.hpp"

namespace hearthpanel::resource::minecraft_info {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// Runs the test body with TZ set to zone; a POSIX rule, so no zone database is needed.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer getenv gave.
    if (old) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    // An unset TZ means the system's default zone, while an empty one means UTC, so the two are
    // restored differently.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// One hour ahead of UTC in winter (POSIX counts west as positive), with summer time from the last
// Sunday of March to the last Sunday of October at 03:00.
const char* berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// The zone is set because CET and CEST count only when this process's own zone uses them. On
// 2026-10-25, 02:30 CEST is 00:30 UTC and 02:30 CET is 01:30 UTC, so the two expected values lie
// 3600 seconds apart. Hour 25 is refused because timegm turns it into 01:00 on the next day, which
// no longer matches what was read.
TEST(ParseShow, ReadsEachFigure) {
  ZoneScope zone(berlin);
  struct Case {
    std::string name, out;
    // Members a case does not name stay empty, so each case also checks that nothing else was
    // filled in.
    Info want;
  } cases[] = {
      {"a running unit",
       "ActiveState=active\nStateChangeTimestamp=Fri 2026-12-25 03:00:00 UTC\nMemoryCurrent=2147483648\n"
       "CPUUsageNSec=5000000000\nMainPID=1234\n",
       {.State = "active", .Since = 1798167600, .MemoryBytes = 2147483648u, .CPUNanoseconds = 5000000000u, .MainPID = 1234}},
      {"a stopped unit without accounting",
       "ActiveState=inactive\nStateChangeTimestamp=\nMemoryCurrent=[not set]\nCPUUsageNSec=[not set]\nMainPID=0\n",
       {.State = "inactive"}},
      {"the largest figure means not kept", "MemoryCurrent=18446744073709551615\nCPUUsageNSec=18446744073709551614\n",
       {.CPUNanoseconds = 18446744073709551614u}},
      {"local winter time", "StateChangeTimestamp=Fri 2026-12-25 04:00:00 CET\n", {.Since = 1798167600}},
      {"local summer time", "StateChangeTimestamp=Sat 2026-07-25 05:00:00 CEST\n", {.Since = 1784948400}},
      // 02:30 comes twice on the night summer time ends; the abbreviation says which.
      {"the first 02:30", "StateChangeTimestamp=Sun 2026-10-25 02:30:00 CEST\n", {.Since = 1792888200}},
      {"the second 02:30", "StateChangeTimestamp=Sun 2026-10-25 02:30:00 CET\n", {.Since = 1792891800}},
      {"a zone this process does not use", "StateChangeTimestamp=Fri 2026-12-25 03:00:00 EST\n", {}},
      {"a time that does not exist", "StateChangeTimestamp=Fri 2026-12-25 25:00:00 UTC\n", {}},
      {"a timestamp with more after it", "StateChangeTimestamp=Fri 2026-12-25 03:00:00 UTC x\n", {}},
      {"a state that is no word", "ActiveState=Active!\n", {}},
      {"numbers that are not", "MemoryCurrent=12k\nCPUUsageNSec=-5\nMainPID=abc\n", {}},
      {"a line cut off", "ActiveState=active\nMainPID=12", {.State = "active"}},
      {"nothing at all", "", {}},
      {"lines of no interest", "Id=minecraft.service\nnoise\n=x\nActiveState=failed\n", {.State = "failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Info got = ParseShow(c.out);
    EXPECT_EQ(got.State, c.want.State);
    EXPECT_EQ(got.Since, c.want.Since);
    EXPECT_EQ(got.MemoryBytes, c.want.MemoryBytes);
    EXPECT_EQ(got.CPUNanoseconds, c.want.CPUNanoseconds);
    EXPECT_EQ(got.MainPID, c.want.MainPID);
  }
}

TEST(WriteJSON, OnlyWhatIsKnown) {
  // Five hours from UTC, so that a time written in local time cannot pass for UTC.
  ZoneScope zone("XYZ-5");
  Info full{.State = "active", .Since = 1798167600, .MemoryBytes = 2147483648u, .CPUNanoseconds = 5000000000u,
            .MainPID = 1234, .Game = GameStatus{"1.20.4", 3, 20}};
  EXPECT_EQ(kit::json::Marshal(full).first,
            R"({"state":"active","since":"2026-12-25T03:00:00Z","memoryBytes":2147483648,"cpuNanoseconds":5000000000,)"
            R"("mainPid":1234,"game":{"version":"1.20.4","playersOnline":3,"playersMax":20}})");
  EXPECT_EQ(kit::json::Marshal(Info{}).first, "{}");
  EXPECT_EQ(kit::json::Marshal(Info{.Game = GameStatus{}}).first, R"({"game":{}})");
  EXPECT_EQ(kit::json::Marshal(Info{.Game = GameStatus{.Version = "<b>"}}).first, R"({"game":{"version":"\u003cb\u003e"}})");
  EXPECT_EQ(kit::json::Marshal(Info{.Game = GameStatus{.PlayersOnline = 2, .Players = std::vector<std::string>{"Alex", "<Steve>"}},
                                    .Console = ConsoleState{true, ""}})
                .first,
            R"({"game":{"playersOnline":2,"players":["Alex","\u003cSteve\u003e"]},"console":{"enabled":true}})");
  EXPECT_EQ(kit::json::Marshal(Info{.Game = GameStatus{.Players = std::vector<std::string>{}},
                                    .Console = ConsoleState{false, "RCON is not enabled"}})
                .first,
            R"({"game":{"players":[]},"console":{"enabled":false,"reason":"RCON is not enabled"}})");
}

// A fake systemctl first on PATH that records its calls and, while held, does not answer.
class HeldSystemctl {
 public:
  explicit HeldSystemctl(const std::string& out) {
    dir_.Write("out", out);
    // The script records its arguments before it waits, so a test can see that a call has begun
    // while it is still held.
    std::string script = dir_.Write("systemctl", "#!/bin/sh\necho \"$*\" >> '" + dir_.Path("calls") +
                                                     "'\nwhile [ -e '" + dir_.Path("held") + "' ]; do sleep 0.01; done\ncat '" +
                                                     dir_.Path("out") + "'\n");
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv("PATH");
    // The old PATH stays behind the new folder because the script itself needs sleep and cat.
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.Path() + ":" + oldPath_).c_str(), 1);
  }
  ~HeldSystemctl() { ::setenv("PATH", oldPath_.c_str(), 1); }
  void Hold() const { dir_.Write("held", ""); }
  void Release() const { fs::remove(dir_.Path("held")); }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    // Before the first call there is no file, the stream fails to open and the list is empty, so
    // this can be polled.
    std::ifstream in(dir_.Path("calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string oldPath_;
};

// Waits until the thread (its id once it has one) sits in poll(), as one waiting for a
// descriptor does; false after a few seconds.
bool waitsInPoll(const std::atomic<pid_t>& id) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    if (id == 0) continue;
    std::ifstream syscall("/proc/self/task/" + std::to_string(id.load()) + "/syscall");
    long number = -1;
    if (syscall >> number && (number == SYS_poll || number == SYS_ppoll)) return true;
  }
  return false;
}

TEST(Resource, CallsAtOnceShareOneSystemctl) {
  using namespace std::chrono_literals;
  HeldSystemctl tool("ActiveState=active\nMainPID=77\n");
  // A port nothing listens on: the game does not answer.
  Resource res(nullptr, std::make_shared<properties::File>(tool.Dir().Write("server.properties", "server-port=1\n")));
  tool.Hold();
  std::vector<Info> got(6);
  std::vector<std::atomic<pid_t>> threadIds(got.size());
  std::vector<std::thread> callers;
  callers.emplace_back([&] { got[0] = res.Read().first; });
  while (tool.Calls().empty()) std::this_thread::sleep_for(5ms);
  // These come while the first reading runs, and wait for it.
  for (std::size_t i = 1; i < got.size(); ++i)
    callers.emplace_back([&res, &info = got[i], &id = threadIds[i]] {
      id = pid_t(::syscall(SYS_gettid));
      info = res.Read().first;
    });
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_TRUE(waitsInPoll(threadIds[i])) << "caller " << i;
  tool.Release();
  for (auto& t : callers) t.join();
  for (const auto& info : got) {
    EXPECT_EQ(info.State, "active");
    EXPECT_EQ(info.MainPID, 77);
    EXPECT_EQ(info.Game, std::nullopt);
  }
  EXPECT_EQ(tool.Calls(),
            (std::vector<std::string>{
                "show minecraft --property=ActiveState,StateChangeTimestamp,MemoryCurrent,CPUUsageNSec,MainPID"}));

  // A call after the shared one has ended reads again.
  res.Read();
  EXPECT_EQ(tool.Calls().size(), 2u);
}

// A game port that takes connections and never answers: its listener never accepts.
class SilentGame {
 public:
  SilentGame() {
    listener_ = kit::http::Listen("127.0.0.1:0").first;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    Port = ntohs(addr.sin_port);
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);  // so Pings can count them
  }
  ~SilentGame() { ::close(listener_); }
  // The connections made to it since the last call.
  int Pings() {
    int n = 0;
    for (int conn; (conn = ::accept(listener_, nullptr, nullptr)) >= 0; ++n) ::close(conn);
    return n;
  }
  std::uint16_t Port = 0;

 private:
  int listener_;
};

TEST(Resource, APingThatHungIsNotWaitedForAgainUntilTheGameIsAnother) {
  SilentGame game;
  HeldSystemctl tool("ActiveState=active\nMainPID=77\n");
  Resource res(nullptr, std::make_shared<properties::File>(
                            tool.Dir().Write("server.properties", "server-port=" + std::to_string(game.Port) + "\n")));
  EXPECT_EQ(res.Read().first.Game, std::nullopt);
  EXPECT_EQ(game.Pings(), 1);
  // The unit's figures come on their own, with no ping that would hang again.
  EXPECT_EQ(res.Read().first.MainPID, 77);
  EXPECT_EQ(game.Pings(), 0);
  // A new main process is a new game, which may answer.
  tool.Dir().Write("out", "ActiveState=active\nMainPID=78\n");
  EXPECT_EQ(res.Read().first.MainPID, 78);
  EXPECT_EQ(game.Pings(), 1);
}

TEST(Resource, ReadByAnswersTheLastReadingWhileSystemdIsSlow) {
  using namespace std::chrono_literals;
  HeldSystemctl tool("ActiveState=active\n");
  Resource res(nullptr, std::make_shared<properties::File>(tool.Dir().Write("server.properties", "server-port=1\n")));
  tool.Hold();
  // Nothing read yet: nothing to give.
  auto first = res.ReadBy(kit::await::Clock::now() + 50ms);
  EXPECT_FALSE(first.Fresh);
  EXPECT_EQ(first.Figures, Info{});
  tool.Release();
  EXPECT_EQ(res.Read().first.State, "active") << "the reading given up on went on for the next caller";

  tool.Dir().Write("out", "ActiveState=failed\n");
  tool.Hold();
  auto late = res.ReadBy(kit::await::Clock::now() + 50ms);
  EXPECT_FALSE(late.Fresh);
  EXPECT_EQ(late.Figures.State, "active");
  tool.Release();
  auto fresh = res.ReadBy(kit::await::NoDeadline);
  EXPECT_TRUE(fresh.Fresh);
  EXPECT_EQ(fresh.Figures.State, "failed");
}

TEST(Resource, GetAnswersTheRecord) {
  HeldSystemctl tool("ActiveState=activating\nMainPID=0\n");
  Resource res(nullptr, std::make_shared<properties::File>(tool.Dir().Path("server.properties")));
  auto req = kit::http::httptest::NewRequest("GET", "/minecraft-info");
  kit::http::httptest::ResponseRecorder w;
  res.Get(w, req);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Sent.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body, "{\"state\":\"activating\"}\n");
}

TEST(Resource, AsksTheConsoleToo) {
  HeldSystemctl tool("ActiveState=active\n");
  // Nothing answers the ping, so the game and its players are left out; the console's state is told.
  auto settings = std::make_shared<properties::File>(tool.Dir().Write("server.properties", "server-port=1\n"));
  int asked = 0;
  Resource res(nullptr, settings, [&](kit::await::Deadline deadline) {
    ++asked;
    EXPECT_LE(deadline, kit::await::Clock::now() + PingTimeout);
    return ConsoleReading{"RCON is not enabled", std::vector<std::string>{"Alex"}};
  });
  Info info = res.Read().first;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(info.Console, (ConsoleState{false, "RCON is not enabled"}));
  EXPECT_EQ(info.Game, std::nullopt);
  EXPECT_EQ(Resource(nullptr, settings).Read().first.Console, std::nullopt);
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_info
