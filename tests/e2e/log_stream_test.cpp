// The game server's log as server-sent events through the running program: lines as they are
// appended, text that could break the framing, rotation and truncation, reconnecting with
// Last-Event-ID, many streams and a client that goes, the comment that keeps a quiet stream
// open, and the end of every stream at the graceful stop.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "internal/metrics/reader.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Event {
  std::string type;  // empty for a plain message
  std::string id;
  std::vector<std::string> data;
};

// A client of one event stream: it sends the request, then takes the chunked body apart into
// events as they arrive.
class EventStream {
 public:
  EventStream(int port, const Headers& headers = {}) : fd_(Dial(port)) {
    std::string req = "GET /minecraft-log HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (fd_ >= 0) ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (raw_.find("\r\n\r\n") == std::string::npos && fill(deadline)) {
    }
    auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    auto replies = ParseResponses(raw_.substr(0, end + 4), true);
    if (!replies.empty()) Head = replies[0];
    raw_.erase(0, end + 4);
    chunked_ = Head.Header("Transfer-Encoding") == "chunked";
  }
  ~EventStream() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next event, or none when the stream ends or the timeout passes first.
  std::optional<Event> Next(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      dechunk();
      for (auto end = body_.find('\n'); end != std::string::npos; end = body_.find('\n')) {
        std::string line = body_.substr(0, end);
        body_.erase(0, end + 1);
        if (auto event = take(line)) return event;
      }
      if (Ended || !fill(deadline)) return std::nullopt;
    }
  }

  // Waits for the end of the body; the events before it are dropped.
  bool WaitForEnd(std::chrono::milliseconds timeout = 5s) {
    while (Next(timeout)) {
    }
    return Ended;
  }

  Response Head;
  int Comments = 0;    // comment lines seen
  bool Ended = false;  // the body's last chunk arrived

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw_.append(buf, std::size_t(n));
    return true;
  }

  void dechunk() {
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      auto line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      std::size_t size = std::strtoul(raw_.substr(0, line).c_str(), nullptr, 16);
      if (size == 0) {
        Ended = true;
        return;
      }
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  // Takes one line of the body; a blank one ends the event that the lines before it made.
  std::optional<Event> take(const std::string& line) {
    if (line.empty()) {
      if (!pending_) return std::nullopt;
      return std::exchange(pending_, std::nullopt);
    }
    if (line.starts_with(":")) {
      ++Comments;
      return std::nullopt;
    }
    if (!pending_) pending_ = Event();
    auto colon = line.find(':');
    std::string field = line.substr(0, colon), value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(" ")) value.erase(0, 1);
    if (field == "event") pending_->type = value;
    if (field == "id") pending_->id = value;
    if (field == "data") pending_->data.push_back(value);
    return std::nullopt;
  }

  std::optional<Event> pending_;
  int fd_;
  bool chunked_ = false;
  std::string raw_, body_;
};

void append(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string size(const std::string& path) { return std::to_string(fs::file_size(path)); }

using Lines = std::vector<std::string>;

// A test panel reading its log from latest.log in a temporary folder.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(panel.ready); }
  std::string log(const std::string& text) { return panel.work.Write("latest.log", text); }

  TestPanel panel;
};

TEST_F(Stream, SendsWholeLinesAsTheyAreWritten) {
  log("old line\nstill being writ");
  EventStream s(panel.port);
  EXPECT_EQ(s.Head.status, 200);
  EXPECT_EQ(s.Head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.Head.Header("Cache-Control"), "no-store");
  EXPECT_EQ(s.Head.Header("X-Accel-Buffering"), "no");

  // The open line is sent once whole, with what follows it; the lines before are not sent.
  append(panel.logPath, "ten\nnext line\n");
  auto e = s.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "");
  EXPECT_EQ(e->data, (Lines{"still being written", "next line"}));
  EXPECT_EQ(e->id, size(panel.logPath));

  // A line without its line feed waits for it.
  append(panel.logPath, "half");
  EXPECT_FALSE(s.Next(300ms));
  append(panel.logPath, " and half\n\n");
  e = s.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, (Lines{"half and half", ""}));
  EXPECT_EQ(e->id, size(panel.logPath));
}

// A carriage return would end the data line and start a field of the log's choosing.
TEST_F(Stream, LogTextCannotBreakTheFraming) {
  log("");
  EventStream s(panel.port);
  const std::string fffd = "\xef\xbf\xbd";
  using namespace std::string_literals;
  append(panel.logPath, "a\rid: 1\revent: rotated\r\nnul\0byte\r\r\nwindows line\r\n<b>&\xff\n"s);
  auto e = s.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "");
  EXPECT_EQ(e->id, size(panel.logPath));
  EXPECT_EQ(e->data, (Lines{"a" + fffd + "id: 1" + fffd + "event: rotated", "nul" + fffd + "byte" + fffd,
                            "windows line", "<b>&\xff"}));
}

TEST_F(Stream, ARotatedOrTruncatedFileIsReadFromItsStart) {
  log("first\n");
  EventStream s(panel.port);

  // The game moves its log aside, writes a last line to it and starts a new one.
  fs::rename(panel.logPath, panel.work.Path() + "/2026-12-25-1.log");
  append(panel.work.Path() + "/2026-12-25-1.log", "last of the old file\n");
  log("new file\n");
  auto last = s.Next(), rotated = s.Next(), fresh = s.Next();
  ASSERT_TRUE(last && rotated && fresh);
  EXPECT_EQ(last->data, (Lines{"last of the old file"}));
  EXPECT_EQ(rotated->type, "rotated");
  EXPECT_EQ(rotated->id, "0");
  EXPECT_EQ(fresh->data, (Lines{"new file"}));
  EXPECT_EQ(fresh->id, "9");

  // Cut to nothing and written again.
  ::truncate(panel.logPath.c_str(), 0);
  append(panel.logPath, "after the cut\n");
  rotated = s.Next();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->type, "rotated");
  auto after = s.Next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, (Lines{"after the cut"}));
  EXPECT_EQ(after->id, "14");
}

TEST_F(Stream, LastEventIDGoesOnWhereTheClientLeft) {
  log("one\n");
  std::string id;
  {
    EventStream s(panel.port);
    append(panel.logPath, "two\n");
    auto e = s.Next();
    ASSERT_TRUE(e);
    id = e->id;
  }
  append(panel.logPath, "three\nfour\n");  // while the client is away
  EventStream again(panel.port, {{"Last-Event-ID", id}});
  auto e = again.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, (Lines{"three", "four"}));

  // Those that go on at the end get only the line appended once the stream is open. An empty
  // lastID stands for the file's end when the stream is asked for.
  struct Case {
    std::string name, lastID;
    bool rotated;
    Lines data;
  } cases[] = {
      {"the start", "0", false, {"one", "two", "three", "four"}},
      {"past the end: another file", "999", true, {"one", "two", "three", "four"}},
      {"inside a line: another file", "2", true, {"one", "two", "three", "four"}},
      {"not a number: the end", "x", false, {"five"}},
      {"the file's end: nothing again", "", false, {"six"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string added = c.data.back();
    EventStream s(panel.port, {{"Last-Event-ID", c.lastID.empty() ? size(panel.logPath) : c.lastID}});
    if (c.rotated) {
      auto rotated = s.Next();
      ASSERT_TRUE(rotated);
      EXPECT_EQ(rotated->type, "rotated");
    }
    if (c.data.size() == 1) append(panel.logPath, added + "\n");
    Lines got;
    while (got.size() < c.data.size()) {
      auto next = s.Next();
      if (!next) break;
      got.insert(got.end(), next->data.begin(), next->data.end());
    }
    EXPECT_EQ(got, c.data);
  }
}

TEST_F(Stream, OtherAcceptsKeepTheOtherForms) {
  log("x\n");
  struct Case {
    const char* accept;
    const char* type;
  } cases[] = {
      {"*/*", "application/json"},
      {"text/event-stream;q=0.5, application/json", "application/json"},
      {"text/*", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    auto r = Send(panel.port, "GET", "/minecraft-log", "", {{"Accept", c.accept}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
  }
  fs::remove(panel.logPath);
  auto missing = Send(panel.port, "GET", "/minecraft-log", "", {{"Accept", "text/event-stream"}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "open " + panel.logPath + ": no such file or directory");
}

TEST_F(Stream, AQuietStreamGetsAComment) {
  log("");
  EventStream s(panel.port);
  ASSERT_EQ(s.Head.status, 200);
  EXPECT_FALSE(s.Next(16s));  // a comment is no event
  EXPECT_EQ(s.Comments, 1);
}

// The streams open now, as the panel's metrics tell.
double openStreams(int port) {
  auto [scrape, err] = kit::metrics::Read(Send(port, "GET", "/metrics").body);
  EXPECT_EQ(kit::TextOf(err), "");
  auto value = scrape.Value("hearthpanel_log_streams_open");
  return value ? *value : -1;
}

bool eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    if (cond()) return true;
  return cond();
}

// Far more than the engine's workers, as many as tabs of many operators: each holds no handler
// of the panel's, and one whose client goes gives its place back at once, on a quiet log too.
TEST_F(Stream, ManyStreamsAndAClientThatGoesIsNoticedAtOnce) {
  log("");
  std::vector<std::unique_ptr<EventStream>> open;
  for (int i = 0; i < 200; ++i) {
    open.push_back(std::make_unique<EventStream>(panel.port));
    ASSERT_EQ(open.back()->Head.status, 200) << i;
  }
  EXPECT_EQ(openStreams(panel.port), 200);
  append(panel.logPath, "to all\n");
  for (auto& s : open) {
    auto e = s->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, (Lines{"to all"}));
  }
  open.clear();
  EXPECT_TRUE(eventually([&] { return openStreams(panel.port) == 0; }));
}

TEST_F(Stream, TheGracefulStopEndsEveryStream) {
  log("");
  EventStream a(panel.port), b(panel.port);
  ASSERT_EQ(a.Head.status, 200);
  ASSERT_EQ(b.Head.status, 200);
  panel.process->Signal(SIGTERM);
  EXPECT_TRUE(a.WaitForEnd());
  EXPECT_TRUE(b.WaitForEnd());
  EXPECT_EQ(panel.process->Wait(), 0);
  // Not cut at the stop's deadline: they ended when told to.
  auto messages = Messages(panel.process->Stderr());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Failed to stop service"), 0);
  EXPECT_EQ(messages.back(), "Stopped service");
}

}  // namespace
}  // namespace e2e
