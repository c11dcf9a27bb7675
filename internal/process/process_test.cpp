#include "internal/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace kit::process {
namespace {

namespace fs = std::filesystem;

// A temporary directory that is put first on PATH for the test's lifetime.
class PathDir {
 public:
  PathDir() {
    char tmpl[] = "/tmp/process_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
  }
  ~PathDir() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string Dir() const { return dir_; }
  void UseOnly(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
  std::string Write(const std::string& rel, const std::string& text, fs::perms mode) {
    std::string path = dir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path;
  }

 private:
  std::string dir_, oldPath_;
};

constexpr auto exec = fs::perms::owner_all;
constexpr auto noExec = fs::perms::owner_read | fs::perms::owner_write;

TEST(Run, OutcomesAndTheirTexts) {
  struct Case {
    std::string script, out, err;
  } cases[] = {
      {"printf 'a\\nb'", "a\nb", ""},
      {"printf partial; exit 3", "partial", "exit status 3"},
      {"exit 255", "", "exit status 255"},
      {"kill -KILL $$", "", "signal: killed"},
      {"kill -TERM $$", "", "signal: terminated"},
      {"kill -INT $$", "", "signal: interrupt"},
      {"kill -HUP $$", "", "signal: hangup"},
      {"kill -SEGV $$", "", "signal: segmentation fault"},
      {"kill -ABRT $$", "", "signal: aborted"},
      {"echo dropped >&2; printf kept", "kept", ""},  // stderr reaches nobody
      {"wc -c", "0\n", ""},                           // stdin is empty, not the test's own
  };
  for (auto& c : cases) {
    auto [out, err] = process::Run("sh", {"-c", c.script});
    EXPECT_EQ(out, c.out) << c.script;
    EXPECT_EQ(TextOf(err), c.err) << c.script;
  }
}

TEST(Run, ChildStartsWithACleanSignalState) {
  // Request threads run with SIGPIPE ignored and the shutdown signals blocked; a child that
  // inherited that could not be stopped with SIGTERM.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto [out, err] = process::Run("sed", {"-n", "s/^Sig\\(Blk\\|Ign\\):\\t//p", "/proc/self/status"});
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(err, nullptr);
  // Masks of signals 1..64 in hex; only the standard ones count: the C library keeps two
  // real-time signals of its own ignored across the start.
  auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  EXPECT_EQ(std::stoull(out.substr(0, newline), nullptr, 16) & 0x7fffffff, 0u) << "blocked: " << out;
  EXPECT_EQ(std::stoull(out.substr(newline + 1), nullptr, 16) & 0x7fffffff, 0u) << "ignored: " << out;
}

TEST(Run, ArgumentsReachTheProgramUnchanged) {
  auto [out, err] = process::Run("printf", {"%s|", "a b", "$HOME", "*", "", "'q'"});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, "a b|$HOME|*||'q'|");
}

TEST(Run, LooksUpThePathAtEachCall) {
  PathDir d;
  d.Write("a/tool", "#!/bin/sh\necho a\n", noExec);  // not executable: skipped
  d.Write("b/tool/x", "", noExec);                   // a directory: skipped
  d.Write("c/tool", "#!/bin/sh\necho c \"$0\" \"$@\"\n", exec);
  d.Write("d/tool", "#!/bin/sh\necho d\n", exec);
  d.UseOnly(d.Dir() + "/a:" + d.Dir() + "/b::" + d.Dir() + "/c:" + d.Dir() + "/d");
  auto [out, err] = process::Run("tool", {"x", "y"});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, "c " + d.Dir() + "/c/tool x y\n");

  d.UseOnly(d.Dir() + "/d");
  EXPECT_EQ(process::Run("tool", {}).first, "d\n");
}

TEST(Run, EmptyAndRelativePathEntriesAreSkipped) {
  PathDir d;
  d.Write("tool", "#!/bin/sh\necho planted\n", exec);
  d.Write("bin/tool", "#!/bin/sh\necho planted too\n", exec);
  d.Write("abs/tool", "#!/bin/sh\necho installed\n", exec);
  const fs::path cwd = fs::current_path();
  fs::current_path(d.Dir());
  d.UseOnly(":.:bin:./bin");
  auto [missing, notFound] = process::Run("tool", {});
  d.UseOnly("::bin:" + d.Dir() + "/abs");
  auto [found, err] = process::Run("tool", {});
  fs::current_path(cwd);
  EXPECT_EQ(TextOf(notFound), "exec: \"tool\": executable file not found in $PATH");
  EXPECT_EQ(found, "installed\n");
  EXPECT_EQ(err, nullptr);
}

TEST(Run, StartFailures) {
  PathDir d;
  std::string garbage = d.Write("bin/garbage", "\x7f\x01\x02not a program", exec);
  d.UseOnly(d.Dir() + "/bin");
  struct Case {
    std::string program, err;
  } cases[] = {
      {"systemctl", "exec: \"systemctl\": executable file not found in $PATH"},
      {"", "exec: \"\": executable file not found in $PATH"},
      {"garbage", "fork/exec " + garbage + ": exec format error"},
      {d.Dir() + "/missing", "fork/exec " + d.Dir() + "/missing: no such file or directory"},
  };
  for (auto& c : cases) {
    auto [out, err] = process::Run(c.program, {});
    EXPECT_EQ(TextOf(err), c.err) << c.program;
    EXPECT_EQ(out, "");
  }
  d.UseOnly("");
  EXPECT_EQ(TextOf(process::Run("sh", {}).second), "exec: \"sh\": executable file not found in $PATH");
}

TEST(Run, CollectsLargeOutputsWhileDrainingStderr) {
  // Both streams far beyond a pipe's buffer: a runner that read only one would deadlock.
  auto [out, err] = process::Run("sh", {"-c", "head -c 3000000 /dev/zero >&2 & head -c 5000000 /dev/zero | tr '\\0' x; wait"});
  EXPECT_EQ(err, nullptr);
  ASSERT_EQ(out.size(), 5000000u);
  EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
}

TEST(Run, KillsTheChildWhenTheTimeLimitPasses) {
  auto [out, err] = process::Run("sh", {"-c", "printf started; exec sleep 30"}, {.Timeout = std::chrono::milliseconds(100)});
  EXPECT_EQ(TextOf(err), "signal: killed");
  EXPECT_EQ(out, "started");
}

TEST(Run, ChildSeesOnlyTheStandardDescriptors) {
  int withCloexec[2], without[2];
  ASSERT_EQ(::pipe2(withCloexec, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(without), 0);  // as a careless part of the service might open one
  auto [out, err] = process::Run("sh", {"-c", "ls /proc/$$/fd"});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, "0\n1\n2\n");
  for (int fd : {withCloexec[0], withCloexec[1], without[0], without[1]}) ::close(fd);
}

TEST(Run, ConcurrentRunsKeepTheirOwnPipes) {
  PathDir d;
  std::string pidFile = d.Dir() + "/pid";
  // A long child runs throughout; if it inherited another run's pipe, that run would not see
  // the end of its output until this child ends, and its short time limit would kill it.
  // Joining threads, so that a failed assertion below ends the test rather than the program;
  // the long child's own limit bounds that wait.
  std::pair<std::string, Err> longRun;
  std::jthread holder([&] {
    longRun = process::Run("sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 60"}, {.Timeout = std::chrono::seconds(20)});
  });
  for (int i = 0; i < 100 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::vector<std::pair<std::string, Err>> results(16);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      results[i] = process::Run("sh", {"-c", "printf %s \"$1\"", "sh", std::to_string(i)}, {.Timeout = std::chrono::seconds(20)});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(results[i].first, std::to_string(i));
    EXPECT_EQ(results[i].second, nullptr) << TextOf(results[i].second);
  }

  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  holder.join();
  EXPECT_EQ(TextOf(longRun.second), "signal: terminated");
}

}  // namespace
}  // namespace kit::process
