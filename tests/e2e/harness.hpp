#pragma once
// Process-level test harness: starts a built program with a chosen environment and working
// directory, waits for its port, talks raw HTTP over loopback, sends signals and reads what the
// program wrote to standard error and standard output.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// A free TCP port on loopback that no other test process is given while this one runs.
int FreePort();

// Raises this process's open-file limit to at least want, as far as its hard limit allows; a
// program it starts inherits the limit.
void RaiseFileLimit(unsigned long want);

// A temporary directory, removed with everything in it when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes a file below the directory (creating parent folders) and returns its full path.
  std::string Write(const std::string& relative, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// A fake `systemctl` in its own folder: it appends its arguments as one line to calls.log and
// answers as the control files say: stdout.txt is printed, exit.txt holds the exit status,
// delay.txt the seconds to sleep before answering.
class FakeSystemctl {
 public:
  FakeSystemctl();
  const std::string& Dir() const { return dir_.Path(); }
  void Answer(const std::string& stdoutText, int exitStatus = 0) const;
  // Makes every call take this long after it was logged, as a slow unit start would.
  void Delay(std::chrono::milliseconds d) const;
  std::vector<std::string> Calls() const;
  // Waits until the fake has been called at least n times.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout = 10s) const;
  // PATH with the fake's folder first.
  std::string PathFirst() const;

 private:
  TempDir dir_;
};

struct Options {
  std::string binary;
  // A command that runs the program, given before it, as {"prlimit", "--nofile=1024:1024", "--"};
  // empty: the program is started itself.
  std::vector<std::string> wrapper;
  std::map<std::string, std::string> env;  // added to (or replacing) the test's own environment
  std::vector<std::string> unset;          // variables removed from it
  std::string cwd;                         // empty: the test's own
  bool brokenStderr = false;               // standard error is a pipe no one reads: writes fail
  std::vector<std::string> args{};         // given to the program after its path
};

class Process {
 public:
  explicit Process(const Options& options);
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status, or -1 when the program did not end in time; a program ended by a signal
  // gives 128 + the signal's number.
  int Wait(std::chrono::milliseconds timeout = 15s);
  bool Running();

  std::string Stderr() const;
  std::string Stdout() const;
  // The standard error lines seen so far.
  std::vector<std::string> StderrLines() const;
  // Waits until standard error holds the text.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  // Waits until standard output holds the text from the given offset on.
  bool WaitForStdout(const std::string& text, std::size_t from = 0, std::chrono::milliseconds timeout = 10s) const;

 private:
  void drain(int fd, std::string& into);
  bool waitFor(const std::string& stream, const std::string& text, std::size_t from,
               std::chrono::milliseconds timeout) const;

  int pid_ = -1;
  int status_ = -1;
  mutable std::mutex mu_;
  std::string stderr_, stdout_;
  // Joined on the way out, also when a test returns early on a failed assertion.
  std::jthread errReader_, outReader_;
};

// The panel's test build in a temporary working directory with a fake systemctl first on PATH,
// reading its log from logName there (latest.log unless told, empty at first); LOG_LEVEL, the
// credentials and ACTIVITY_LOG are unset unless env sets them. The panel reads its files on every request, so a
// test writes them when it likes.
struct TestPanel {
  explicit TestPanel(std::map<std::string, std::string> env = {}, std::vector<std::string> wrapper = {},
                     const std::string& logName = "latest.log");
  // Stops the program with SIGTERM and gives its exit status.
  int Stop();

  TempDir work;
  FakeSystemctl fake;
  std::string logPath;
  int port = 0;
  std::unique_ptr<Process> process;
  bool ready = false;  // the port answered
};

// A suite of tests that share one test panel, started before its first test and stopped after
// its last. Suite is the suite's own class, so that each suite has a panel of its own.
template <class Suite>
class SharedPanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    panel_ = new TestPanel;
    ASSERT_TRUE(panel_->ready);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(panel_->Stop(), 0);
    delete panel_;
    panel_ = nullptr;
  }
  inline static TestPanel* panel_ = nullptr;
};

// A connected socket to the loopback port, or -1.
int Dial(int port);

// Waits until something accepts connections on the loopback port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 10s);

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the whole reply arrived (length known and met, or chunked end seen)

  std::string Header(const std::string& name) const;  // first value, case-insensitive; "" when absent
  bool Has(const std::string& name) const;
};

// Sends raw bytes and reads until the server closes the connection or the timeout passes.
std::string Exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 10s);

// Parses the replies in a byte stream read from one connection. HEAD replies (head = true)
// carry no body.
std::vector<Response> ParseResponses(const std::string& bytes, bool head = false);

// One request on a fresh connection with "Connection: close"; Host is added unless given.
Response Send(int port, const std::string& method, const std::string& target, const std::string& body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {});

// The value of a series in the program's /metrics (labels as name and value), or none when the
// scrape does not hold it or cannot be had.
std::optional<double> Metric(int port, const std::string& name, const std::map<std::string, std::string>& labels = {});
// Waits until that value is at least want.
bool WaitForMetric(int port, const std::string& name, double want, std::chrono::milliseconds timeout = 10s,
                   const std::map<std::string, std::string>& labels = {});

// The same request on n connections at once, each read until the server closes it (or the
// timeout passes); a reply that never came parses as status 0.
std::vector<Response> SendAtOnce(int port, const std::string& request, int n, std::chrono::milliseconds timeout = 30s);

// A string member of a JSON object line ("" when it is not there or not a string).
std::string JSONMember(const std::string& line, const std::string& key);
// The messages ("msg") of the JSON lines in a text, in order.
std::vector<std::string> Messages(const std::string& text);

}  // namespace e2e
