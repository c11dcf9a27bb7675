#include "hearthpanel/internal/resource/minecraft-log/log.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <vector>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/http/httptest.hpp"
#include "internal/json/json.hpp"

// Every allocation of the program, counted as it is made and given back, so that a test can see
// what a handler holds at a given moment.
namespace {
std::atomic<long> liveBytes{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  liveBytes += long(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p) liveBytes -= long(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace hearthpanel::resource::minecraft_log {
namespace {

namespace fs = std::filesystem;
using kit::http::httptest::NewRequest;
using kit::http::httptest::ResponseRecorder;

const char* rawType = "text/plain; charset=utf-8";

class TempDir {
 public:
  // mkdtemp fills in the X characters in place, so the template has to be a writable array. It
  // returns a pointer into that array, and dir_ takes a copy before the array goes away.
  TempDir() {
    char tmpl[] = "/tmp/log_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir_); }
  // The temporary stream is destroyed at the end of its statement, so the bytes are flushed and
  // the file closed before the path is returned. Writing a name again replaces the earlier
  // content, which lets a loop reuse one name.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The null logger is fine because the handler never logs. The default headers carry no Accept
// field, so such a request gets the JSON form.
ResponseRecorder get(const std::string& path, const kit::http::Header& headers = {},
                     std::string_view target = "/minecraft-log", std::string_view body = {}) {
  Resource res(nullptr, path);
  auto req = NewRequest("GET", target, body);
  req.Headers = headers;
  ResponseRecorder w;
  res.Get(w, req);
  return w;
}

kit::http::Header accepting(const std::string& accept) {
  kit::http::Header h;
  h.Set("Accept", accept);
  return h;
}

TEST(Get, RepliesWithTheFileAsOneJSONString) {
  std::string big, mixed;
  // The text repeated in mixed is 18 bytes long, which divides no power of two. Blocks of 65536
  // bytes, for example, would end 16 bytes into it, then 14, then 12, and so cut different
  // characters.
  for (int i = 0; big.size() < 300000; ++i) big += "[12:00:00] <Player" + std::to_string(i) + "> said \"hi\" & left\n";
  // Read in blocks, a file this long has sequences cut by block ends at several places in them.
  while (mixed.size() < 400000) mixed += "caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80\xff\xe2\x80\xa8<";
  struct Case {
    std::string content, body;
  } cases[] = {
      {"", "{\"log\":\"\"}\n"},
      {"<b> & </b>", "{\"log\":\"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e\"}\n"},
      {"\xff", "{\"log\":\"\\ufffd\"}\n"},
      {"one\ntwo \"2\"\r\n\tthree\\\n", "{\"log\":\"one\\ntwo \\\"2\\\"\\r\\n\\tthree\\\\\\n\"}\n"},
      {std::string("a\0b", 3), "{\"log\":\"a\\u0000b\"}\n"},
      {big, ""},
      {mixed, ""},
  };
  TempDir dir;
  for (auto& c : cases) {
    // An empty body marks a case too long to spell out. Its expected reply is built by escaping
    // the whole content in one call, so a reply put together from blocks must equal one that was
    // never split.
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
    EXPECT_EQ(w.Sent.Get("Vary"), "Accept");  // both forms, so a cache keeps them apart
    // Compared as a bool so that a failure prints the size and not hundreds of thousands of bytes.
    EXPECT_TRUE(w.Body == expected) << w.Body.size() << " bytes";
  }
}

// A slow client's JSON reply: before each block the handler waits for room and reads no more
// than the room allows, and while it waits it holds no block and no escaped text.
TEST(Get, JSONWaitsForRoomAndHoldsNothingMeanwhile) {
  struct slowClient : ResponseRecorder {
    std::vector<std::size_t> rooms{9000, 100, 60000, 20000};
    std::size_t asked = 0, room = 0;
    int pastTheRoom = 0;  // writes larger than the room allowed, escaped (six bytes a byte at most)
    std::vector<long> heldWhileWaiting;
    std::pair<std::size_t, kit::Err> AwaitRoom(std::size_t most) override {
      heldWhileWaiting.push_back(liveBytes.load());
      room = std::min(most, rooms[asked++ % rooms.size()]);
      return {room, nullptr};
    }
    kit::Err Write(std::string_view data) override {
      pastTheRoom += data.size() > 6 * std::max<std::size_t>(room, 4096) + 16;
      return ResponseRecorder::Write(data);
    }
  };
  std::string log;
  while (log.size() < 2000000) log += "[12:00:00] <Steve> said \"hi\" & left\n";
  std::string expected = "{\"log\":";
  kit::json::AppendString(expected, log, kit::json::Escaping::Web);
  expected += "}\n";
  TempDir dir;
  Resource res(nullptr, dir.Write("latest.log", log));
  auto req = NewRequest("GET", "/minecraft-log");
  slowClient w;
  // So that what is kept here takes no more as it grows.
  w.Body.reserve(expected.size() + 1);
  w.heldWhileWaiting.reserve(4096);
  res.Get(w, req);
  EXPECT_TRUE(w.Body == expected) << w.Body.size() << " bytes";
  ASSERT_GT(w.heldWhileWaiting.size(), 10u);
  // The first wait comes before the reply began (the recorder then keeps its header).
  auto [least, most] = std::minmax_element(w.heldWhileWaiting.begin() + 1, w.heldWhileWaiting.end());
  EXPECT_LT(*most - *least, 256) << "a block or its text was held while waiting for the client";
  EXPECT_EQ(w.pastTheRoom, 0) << "a block was read larger than the room";
}

TEST(Get, IgnoresTheQueryAndBody) {
  TempDir dir;
  auto w = get(dir.Write("latest.log", "x"), {}, "/minecraft-log?lines=10", "{\"log\":\"y\"}");
  EXPECT_EQ(w.Body, "{\"log\":\"x\"}\n");
}

TEST(Get, RawFormOnlyWhenTextIsWeighedAboveJSON) {
  struct Case {
    const char* accept;  // nullptr: no Accept field
    bool raw;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"*/*", false},
      {"text/plain", true},
      {"TEXT/Plain", true},
      {"text/*", true},
      {"text/plain; charset=utf-8", true},
      {"text/plain, application/json", false},
      {"application/json, text/plain", false},
      {"text/plain;q=0.5, application/json;q=0.4", true},
      {"text/plain;q=0.4, application/json;q=0.5", false},
      {"text/plain, */*;q=0.9", true},
      {"text/plain;q=0.9, */*", false},
      {"text/*;q=0.8, application/*;q=0.2", true},
      {"text/plain;q=0, */*;q=0.1", false},
      {"text/plain;q=0.001", true},
      {"text/plain;q=1.000", true},
      {"text/plain;q=1.5", false},
      {"text/plain;q=0.0001", false},
      {"text/plain;q=abc", false},
      {"text/plain;q=0.5;level=1, application/json;q=0.4", true},
      {"text/plain;format=\"a,b;q=0\", application/json;q=0.4", true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
      {"text/html", false},
      {"plain", false},
  };
  TempDir dir;
  std::string path = dir.Write("latest.log", "a <b>\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    auto w = get(path, c.accept ? accepting(c.accept) : kit::http::Header());
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.Sent.Get("Content-Type"), c.raw ? rawType : "application/json");
    EXPECT_EQ(w.Body, c.raw ? "a <b>\n" : "{\"log\":\"a \\u003cb\\u003e\\n\"}\n");
    EXPECT_EQ(w.Sent.Get("Vary"), "Accept");
  }

  // Several Accept fields count as one list.
  kit::http::Header two;
  // JSON at 0.1 loses to text at 1 only if both fields are read; the first field alone would give
  // JSON.
  two.Add("Accept", "application/json;q=0.1");
  two.Add("Accept", "text/plain");
  EXPECT_EQ(get(path, two).Sent.Get("Content-Type"), rawType);
}

TEST(Get, RawFormServesRangesOfTheFile) {
  TempDir dir;
  std::string path = dir.Write("latest.log", "0123456789");
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {nullptr, 200, "", "0123456789"},
      {"bytes=-4", 206, "bytes 6-9/10", "6789"},
      {"bytes=-262144", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=10-", 416, "bytes */10", "416 Range Not Satisfiable\n"},
      {"bytes=25-", 416, "bytes */10", "416 Range Not Satisfiable\n"},
  };
  // With 10 bytes, the last 4 are 6 to 9. A suffix longer than the file yields all of it, still as
  // 206. A start equal to the size gives 416, which is what a client asking for added bytes gets
  // when nothing was added.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(none)");
    auto h = accepting("text/plain");
    if (c.range) h.Set("Range", c.range);
    auto w = get(path, h);
    EXPECT_EQ(w.Code, c.status);
    EXPECT_EQ(w.Sent.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(w.Body, c.body);
    EXPECT_EQ(w.Sent.Get("Vary"), "Accept");
    EXPECT_NE(w.Sent.Get("Last-Modified"), "");
  }
}

// A path that names neither a regular file nor a directory is refused at once, never opened:
// a FIFO with no writer would block and a device might never end.
TEST(Get, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::string fifo = dir.Path("fifo"), socketPath = dir.Path("socket"), zero = dir.Path("zero");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the final zero from the initializer, so the
  // path stays terminated.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The link itself lies in an ordinary folder, so the check has to look at what it points to,
  // while the error text names the link.
  fs::create_symlink("/dev/zero", zero);
  for (const auto& path : {fifo, socketPath, zero, std::string("/dev/null")}) {
    for (const char* accept : {"application/json", "text/plain"}) {
      SCOPED_TRACE(path + " " + accept);
      auto w = get(path, accepting(accept));
      EXPECT_EQ(w.Code, 500);
      EXPECT_EQ(w.Body, "read " + path + ": not a regular file");
      EXPECT_FALSE(w.Sent.Has("Content-Type"));
    }
  }
  ::close(s);
}

TEST(Get, AnUnreadableFileGivesThePlatformText) {
  TempDir dir;
  std::string locked = dir.Write("locked.log", "secret");
  fs::create_directory(dir.Path("logs"));
  ::chmod(locked.c_str(), 0);
  // asRoot tells whether the case also holds for root, who is not stopped by file permissions.
  struct Case {
    std::string path, text;
    bool asRoot;
  } cases[] = {
      {dir.Path("missing.log"), "open " + dir.Path("missing.log") + ": no such file or directory", true},
      {dir.Path("logs"), "read " + dir.Path("logs") + ": is a directory", true},
      {locked, "open " + locked + ": permission denied", false},
  };
  for (auto& c : cases) {
    // Both forms give the same reply.
    auto failsWithText = [&] {
      // Returns a bool and makes no test assertions, because a child process can pass its result
      // on only through its exit status. BodyWrites must be 1: the error text goes out in one
      // write, with no part of a body before it.
      for (const char* accept : {"*/*", "text/plain"}) {
        auto w = get(c.path, accepting(accept));
        if (w.Code != 500 || w.Body != c.text || w.BodyWrites != 1 || w.Sent.Has("Content-Type")) return false;
      }
      return true;
    };
    if (::geteuid() != 0 || c.asRoot) {
      EXPECT_TRUE(failsWithText()) << c.text;
      continue;
    }
    // Root reads anything, so the request is made by a child that has given root up.
    ::chmod(dir.Path("").c_str(), 0755);
    // The group is given up first, since a process that is no longer root may not change it. Exit
    // code 2 means the switch failed and 1 that a reply was wrong; only 0 passes.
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
