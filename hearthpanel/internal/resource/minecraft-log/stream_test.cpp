#include "hearthpanel/internal/resource/minecraft-log/stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/http/httptest.hpp"

namespace hearthpanel::resource::minecraft_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kit::http::httptest::NewRequest;

// A connection handed over: one end of a socket pair, whose other end the test reads as the
// client.
class pairConn final : public kit::http::HandedOver {
 public:
  pairConn(int fd, bool chunked) : fd_(fd), chunked_(chunked) {}
  int Fd() const override { return fd_.Get(); }
  bool Chunked() const override { return chunked_; }

 private:
  kit::fd::Unique fd_;
  bool chunked_;
};

// A reply writer that hands over a socket pair's end, as the server hands over its connection,
// and keeps the other end as the client. sendBuffer, when set, makes a client that soon cannot
// take more unless it reads.
class client : public kit::http::httptest::ResponseRecorder {
 public:
  explicit client(bool chunked = false, int sendBuffer = 0) : chunked_(chunked), sendBuffer_(sendBuffer) {}
  std::unique_ptr<kit::http::HandedOver> HandOver() override {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    if (sendBuffer_) ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer_, sizeof sendBuffer_);
    WriteHeader(200);
    end_.Reset(ends[1]);
    return std::make_unique<pairConn>(ends[0], chunked_);
  }

  // Reads until done(what came) holds or 10 s pass; false when it did not.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) {
    char buf[65536];
    for (auto until = Clock::now() + 10s; !done(Text);) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{end_.Get(), POLLIN, 0};
      if (Ended || left <= 0 || ::poll(&p, 1, int(left)) <= 0) return false;
      ssize_t n = ::read(end_.Get(), buf, sizeof buf);
      if (n <= 0) Ended = true;
      if (n > 0) Text.append(buf, std::size_t(n));
    }
    return true;
  }
  // Reads until the server closes the connection.
  bool ReadToEnd() {
    return ReadUntil([&](const std::string&) { return Ended; });
  }
  void Close() { end_.Close(); }

  std::string Text;    // what came so far
  bool Ended = false;  // the server closed the connection

 private:
  bool chunked_;
  int sendBuffer_;
  kit::fd::Unique end_;
};

// The data lines of an event stream, and "rotated" for each such event, in order.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    if (line.starts_with("data: ")) out.push_back(line.substr(6));
    if (line == "event: rotated") out.push_back("rotated");
  }
  return out;
}

std::size_t dataLines(const std::string& text) { return lines(text).size(); }

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

bool eventually(const std::function<bool()>& cond) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (cond()) return true;
  return cond();
}

class StreamsTest : public ::testing::Test {
 protected:
  StreamsTest() {
    char tmpl[] = "/tmp/stream_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/latest.log";
    write("");
  }
  ~StreamsTest() override { fs::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  void append(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::app) << text; }

  // Asks for a stream as a client would, with Last-Event-ID when from is given.
  void open(Streams& s, client& c, const std::string& from = "") {
    auto r = NewRequest("GET", "/minecraft-log");
    if (!from.empty()) r.Headers.Set("Last-Event-ID", from);
    s.Serve(c, r, path_);
  }

  std::string dir_, path_;
};

TEST_F(StreamsTest, EveryStreamGetsEveryLineOnceInOrder) {
  write("before\n");
  Streams streams;
  // More than one fan-out's share.
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<client>(i % 2 == 0));
    open(streams, *clients.back());
    ASSERT_EQ(clients.back()->Code, 200);
    EXPECT_EQ(clients.back()->Sent.Get("Content-Type"), "text/event-stream");
  }
  EXPECT_EQ(streams.Open(), 300u);
  std::vector<std::string> want;
  for (int w = 0; w < 20; ++w) {
    std::string text;
    for (int i = 0; i < 10; ++i) {
      want.push_back("line " + std::to_string(w * 10 + i));
      text += want.back() + "\n";
    }
    append(text);
  }
  for (auto& c : clients) {
    EXPECT_TRUE(c->ReadUntil([&](const std::string& t) { return dataLines(t) >= want.size(); }));
    EXPECT_EQ(lines(c->Text), want);
  }
}

// A client that takes nothing for a while misses nothing: it gets what the others got, from
// what the hub kept and then from the file, across a replaced file too, once it reads again;
// meanwhile the others go on.
TEST_F(StreamsTest, AClientThatFallsBehindGetsEverythingOnceItReads) {
  Streams streams;
  client slow(true, 4096), quick(true);
  open(streams, slow);
  open(streams, quick);
  std::vector<std::string> want;
  const std::string pad(100, 'p');
  auto writeLines = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      want.push_back(std::to_string(want.size()) + pad);
      text += want.back() + "\n";
    }
    append(text);
  };
  // More pieces than the fan-out keeps, one a write.
  for (int w = 0; w < 30; ++w) {
    writeLines(100);
    ASSERT_TRUE(quick.ReadUntil([&](const std::string& t) { return dataLines(t) >= want.size(); }));
  }
  // The game moves its log aside, writes a last line to it, and starts a new one.
  fs::rename(path_, dir_ + "/old.log");
  std::ofstream(dir_ + "/old.log", std::ios::app) << "last of the old file\n";
  want.push_back("last of the old file");
  ASSERT_TRUE(quick.ReadUntil([&](const std::string& t) { return dataLines(t) >= want.size(); }));
  want.push_back("rotated");
  write("new file\n");
  want.push_back("new file");
  ASSERT_TRUE(quick.ReadUntil([&](const std::string& t) { return dataLines(t) >= want.size(); }));
  EXPECT_EQ(lines(quick.Text), want);

  EXPECT_LT(dataLines(slow.Text), 100u) << "the slow client reads nothing yet";
  EXPECT_TRUE(slow.ReadUntil([&](const std::string& t) { return dataLines(t) >= want.size(); }));
  EXPECT_EQ(lines(slow.Text), want);
}

// A stream that starts while the file's last line, longer than a block, is still being written
// starts at the end of the file; the rest of that line is no sign of another file.
TEST_F(StreamsTest, AStartInsideALongLastLineIsNoRotation) {
  write(std::string(3 * BlockSize, 'x'));
  Streams streams;
  client c;
  open(streams, c);
  append("y, the end of it\nnext\n");
  EXPECT_TRUE(c.ReadUntil([](const std::string& t) { return dataLines(t) >= 2; }));
  EXPECT_EQ(lines(c.Text), (std::vector<std::string>{"y, the end of it", "next"}));
}

TEST_F(StreamsTest, AClientThatTakesNothingForTheBoundIsCut) {
  Streams streams(MaxStreams, 300ms);
  client stalled(false, 4096), reading;
  open(streams, stalled);
  open(streams, reading);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::string(100, 'x') + "\n";
  append(text);
  EXPECT_TRUE(reading.ReadUntil([](const std::string& t) { return dataLines(t) == 2000; }));
  EXPECT_TRUE(eventually([&] { return streams.Open() == 1; }));
}

TEST_F(StreamsTest, AClientThatGoesIsNoticedAtOnceAndTheLastTakesTheThreadsAlong) {
  // A sanitizer's runtime starts a thread of its own with the process's first; count after it.
  std::thread([] {}).join();
  const int before = threadCount();
  write("a quiet log\n");
  Streams streams;
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<client>());
    open(streams, *clients.back());
  }
  EXPECT_GT(threadCount(), before);
  // Nothing is written to them: each is found gone as its client closes.
  for (auto& c : clients) c->Close();
  EXPECT_TRUE(eventually([&] { return streams.Open() == 0; }));
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
  // And a new one starts them again.
  client again;
  open(streams, again);
  append("more\n");
  EXPECT_TRUE(again.ReadUntil([](const std::string& t) { return dataLines(t) == 1; }));
  EXPECT_EQ(lines(again.Text), std::vector<std::string>{"more"});
}

TEST_F(StreamsTest, PastTheBoundA503ThatSaysWhenToTryAgain) {
  Streams streams(2);
  client a, b, refused;
  open(streams, a);
  open(streams, b);
  open(streams, refused);
  EXPECT_EQ(refused.Code, 503);
  EXPECT_EQ(refused.Sent.Get("Retry-After"), "30");
  EXPECT_EQ(refused.Body, "too many log streams");
  a.Close();
  EXPECT_TRUE(eventually([&] { return streams.Open() == 1; }));
  client later;
  open(streams, later);
  EXPECT_EQ(later.Code, 200);
}

TEST_F(StreamsTest, TheStopEndsEveryStreamAsAWholeReply) {
  Streams streams;
  client chunked(true), plain(false);
  open(streams, chunked);
  open(streams, plain);
  streams.Stop();
  EXPECT_TRUE(chunked.ReadToEnd());
  EXPECT_EQ(chunked.Text, "0\r\n\r\n");
  EXPECT_TRUE(plain.ReadToEnd());
  EXPECT_EQ(plain.Text, "");
  EXPECT_EQ(streams.Open(), 0u);
  client late;
  open(streams, late);
  EXPECT_EQ(late.Code, 503);
  EXPECT_EQ(late.Body, "the panel is stopping");
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_log
