// The panel against hostile or heavy clients, through the running program: slow senders,
// request-smuggling framings, oversized headers, path traversal under /ui/, a stop under load,
// many concurrent status changes, and credentials that must never reach the output.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// A test panel with a page and a log line to serve, and a unit that is active.
struct Panel : TestPanel {
  explicit Panel(std::map<std::string, std::string> env = {}) : TestPanel(std::move(env)) {
    // The traversal test searches reply bodies for the word "secret", so this page must never
    // contain it.
    work.Write("etc/static/index.html", "<!doctype html><title>panel</title>\n");
    work.Write("latest.log", "[12:00:00 INFO]: Done\n");
    fake.Answer("active\n", 0);
  }
};

// Each connection sends the same 54-byte request at one byte per round of about a second. None can
// finish its headers within the 10 s the loop allows, so a connection ends only when the panel
// closes it.
TEST(Robustness, SlowHeaderSendersAreCutWhileOthersAreServed) {
  constexpr int slow = 500;
  // The 500 clients hold 500 descriptors here and as many at the panel's end, so 4 * 500 = 2000
  // leaves room. The call comes before the panel is made because a child process inherits the
  // limits in force when it starts.
  RaiseFileLimit(4 * slow);
  Panel panel;
  ASSERT_TRUE(panel.ready);

  const std::string request = "GET /minecraft-status HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < slow; ++i) {
    int fd = Dial(panel.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  const auto start = Clock::now();
  // The maximum duration marks a connection that is still open. It also makes the upper bound
  // below fail for a connection that was never cut.
  std::vector<Clock::duration> cutAfter(slow, Clock::duration::max());
  int open = slow;
  bool served = false;
  for (std::size_t sentBytes = 0; open > 0 && Clock::now() - start < 10s; ++sentBytes) {
    for (int i = 0; i < slow; ++i)
      if (cutAfter[i] == Clock::duration::max() && sentBytes < request.size())
        ::send(fds[i], &request[sentBytes], 1, MSG_NOSIGNAL);
    // The normal request is repeated each round until one gets a 200, so a single failed try does
    // not decide the test.
    if (!served) served = Send(panel.port, "GET", "/minecraft-status").status == 200;
    // Wait a second for closes, noting when each connection ended.
    for (auto tick = Clock::now() + 1s; open > 0 && Clock::now() < tick;) {
      // The poll set is rebuilt on each pass from the open connections, because an ended socket
      // stays readable and would make poll return at once. The who list maps a poll index back to
      // its connection: with connections 0 and 2 cut, p[0] is connection 1.
      std::vector<pollfd> p;
      std::vector<int> who;
      for (int i = 0; i < slow; ++i)
        if (cutAfter[i] == Clock::duration::max()) p.push_back({fds[i], POLLIN, 0}), who.push_back(i);
      // The time left may round down to 0 or have just gone negative, and a negative time-out
      // would make poll wait forever, hence the floor of 1 ms below.
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(tick - Clock::now()).count());
      if (::poll(p.data(), p.size(), std::max(left, 1)) <= 0) continue;
      for (std::size_t k = 0; k < p.size(); ++k) {
        if (!p[k].revents) continue;
        char buf[512];
        ssize_t n = ::recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        // A result of 0 is an orderly close and an error such as a reset counts as one too, while
        // EAGAIN only means there was nothing to read. Received bytes are thrown away and the
        // connection stays counted as open until its end shows.
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) cutAfter[who[k]] = Clock::now() - start, --open;
      }
    }
  }
  // Sockets are closed only after the loop, so that the descriptor number of a cut connection is
  // not reused by Send while fds still lists it.
  for (int fd : fds) ::close(fd);

  EXPECT_TRUE(served) << "a normal client was not served while the slow ones were connected";
  EXPECT_EQ(open, 0) << "connections still open after 10 s";
  auto [earliest, latest] = std::minmax_element(cutAfter.begin(), cutAfter.end());
  // The clock here starts after all 500 dials, later than the server's clock for each connection,
  // so a cut at 3 s can measure a little less. The half second of slack covers that.
  EXPECT_GE(*earliest, 2500ms) << "a slow connection was cut before its 3 s were up";
  EXPECT_LE(*latest, 6s) << "a slow connection outlived its 3 s by far";
  EXPECT_EQ(panel.Stop(), 0);
}

// A connection that never sends a byte is closed at the read time-out, like one that trickles
// its headers; the time-out starts when the connection is accepted.
TEST(Robustness, ASilentConnectionIsClosedAtTheReadTimeOut) {
  Panel panel;
  ASSERT_TRUE(panel.ready);
  int fd = Dial(panel.port);
  ASSERT_GE(fd, 0);
  auto start = Clock::now();
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, 10000);
  auto took = Clock::now() - start;
  char byte;
  EXPECT_EQ(ready, 1) << "a silent connection was still open after 10 s";
  // Both an orderly close (0) and a reset (-1) pass; only a received byte fails.
  EXPECT_LE(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "the server sent something to a silent client";
  EXPECT_GE(took, 2500ms);
  EXPECT_LE(took, 6s);
  ::close(fd);
  EXPECT_EQ(panel.Stop(), 0);
}

// A client that asks for a large reply and never reads it is cut when the 35 s write time-out
// has passed, with a reset: nothing more can reach it, and the rest must not look like a whole
// reply. The panel serves others meanwhile.
TEST(Robustness, AClientThatNeverReadsIsCutAtTheWriteTimeOut) {
  Panel panel;
  ASSERT_TRUE(panel.ready);
  // 32 << 20 is 33,554,432 bytes, meant to be far more than the socket buffers on both sides take
  // in, so the panel's write has to stall.
  panel.work.Write("latest.log", std::string(32 << 20, 'x'));
  // The socket is made by hand because the receive buffer must be set before connect: the window
  // scale is agreed in the handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;  // a small window, so the kernel holds little of the reply for the client
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(panel.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string request = "GET /minecraft-log HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  auto start = Clock::now();

  EXPECT_EQ(Send(panel.port, "GET", "/minecraft-status").status, 200) << "others wait for the stuck reply";
  // Without reading, only a reset shows on the socket: a closing FIN would queue behind the data.
  pollfd p{fd, POLLRDHUP, 0};
  int ready = ::poll(&p, 1, 50000);
  auto took = Clock::now() - start;
  ASSERT_EQ(ready, 1) << "the reply was still not cut after 50 s";
  // POLLERR and POLLHUP are reported without being asked for. A reset raises them, whereas a plain
  // close by the peer raises POLLRDHUP without them, so this check tells the two apart.
  EXPECT_TRUE(p.revents & (POLLERR | POLLHUP)) << "revents " << p.revents;
  // The clock starts just after the request is sent, and the lower bound sits 1 s under the 35 s
  // time-out to allow for timing differences.
  EXPECT_GE(took, 34s);
  EXPECT_LE(took, 45s);
  ::close(fd);
  EXPECT_EQ(panel.Stop(), 0);
}

struct RefusedCase {
  const char* name;
  std::string request;
  int status;
};

TEST(Robustness, AmbiguousFramingAndOversizedHeadersAreRefused) {
  Panel panel;
  ASSERT_TRUE(panel.ready);
  const std::string post = "POST /minecraft-status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  // The bodies fit one reading of the framing and not the other. In the first two cases the body
  // is 5 bytes: as chunks it ends exactly, but a length of 4 leaves one byte over for a next
  // request. In the two cases with 2 and 15, {} fits the first length and falls short of the
  // second.
  const RefusedCase cases[] = {
      {"length and chunked", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 15\r\n\r\n{}", 400},
      {"a length list", post + "Content-Length: 2, 15\r\n\r\n{}", 400},
      {"obs-fold", "GET /minecraft-status HTTP/1.1\r\nHost: x\r\nX-A: a\r\n folded\r\n\r\n", 400},
      {"obs-fold after the first line", "GET /minecraft-status HTTP/1.1\r\nX-A: a\r\n\tfolded\r\nHost: x\r\n\r\n", 400},
      {"bare CR in a value", "GET /minecraft-status HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
      {"bare CR as line end", "GET /minecraft-status HTTP/1.1\rHost: x\r\n\r\n", 400},
      {"one huge field", "GET /minecraft-status HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 16384, 'a') + "\r\n\r\n", 431},
      {"many fields", [] {
         // Each field here is small, so only the total size can cause the refusal, unlike the
         // single huge field above. The loop stops once the text reaches 1,048,576 + 16,384 =
         // 1,064,960 bytes.
         std::string r = "GET /minecraft-status HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; r.size() < (1 << 20) + 16384; ++i) r += "X-F" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
         return r + "\r\n";
       }(), 431},
  };
  for (const auto& c : cases) {
    auto replies = ParseResponses(Exchange(panel.port, c.request, 5s));
    ASSERT_FALSE(replies.empty()) << c.name;
    EXPECT_EQ(replies[0].status, c.status) << c.name;
    // A second reply would mean that leftover bytes were read as another request, which is what
    // smuggling relies on.
    EXPECT_EQ(replies.size(), 1u) << c.name << ": the connection went on after the refusal";
  }
  EXPECT_EQ(panel.fake.Calls().size(), 0u) << "a refused request reached the handler";
  EXPECT_EQ(panel.Stop(), 0);
}

TEST(Robustness, EncodedTraversalNeverLeavesTheStaticFolder) {
  Panel panel;
  ASSERT_TRUE(panel.ready);
  // Secrets are planted one level above the static folder, two levels above it, and in an
  // unrelated temporary folder. Each content holds the word "secret", so one search finds any of
  // them, and it also fails a reply that merely echoes the requested path.
  panel.work.Write("etc/secret.txt", "beside-static-secret\n");
  panel.work.Write("secret.txt", "workdir-secret\n");
  TempDir tmp;
  std::string tmpSecret = tmp.Write("secret.txt", "tmp-secret\n");
  std::string tmpRel = tmpSecret.substr(1);  // without the leading "/"
  std::string tmpEnc = tmpRel;
  // The loop ends because the replacement holds no slash: a/b/secret.txt becomes
  // a%2fb%2fsecret.txt in two passes.
  for (std::size_t at; (at = tmpEnc.find('/')) != std::string::npos;) tmpEnc.replace(at, 1, "%2f");
  // Going up from the root stays at the root, so surplus steps do no harm and the path after them
  // is then read from the top of the file system.
  const std::string up = "..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2f";

  // The forms mix plain and encoded dots, slashes and backslashes (%5c), zero bytes and double
  // encoding: %252e decodes once to %2e and becomes a dot only if it is decoded again.
  const std::vector<std::string> targets = {
      "/ui/../secret.txt", "/ui/../../secret.txt", "/ui/%2e%2e/secret.txt", "/ui/%2e%2e/%2e%2e/secret.txt",
      "/ui/%2E%2E%2Fsecret.txt", "/ui/..%2fsecret.txt", "/ui/..%2f..%2fsecret.txt", "/ui/.%2e/.%2e/secret.txt",
      "/ui/..\\secret.txt", "/ui/..\\..\\secret.txt", "/ui/..%5csecret.txt", "/ui/..%5c..%5csecret.txt",
      "/ui/%2e%2e%5c%2e%2e%5csecret.txt", "/ui/secret.txt%00", "/ui/..%00/secret.txt", "/ui/%00/../../secret.txt",
      "/ui/....//....//secret.txt", "/ui//../../secret.txt", "/ui/%252e%252e/secret.txt",
      "/ui/" + up + tmpEnc, "/ui/" + up + "..%2f..%2f" + tmpEnc, "/ui/%2f" + tmpEnc, "/ui//" + tmpRel,
      "/ui/../../../../../../../../.." + tmpSecret,
  };
  for (const auto& t : targets) {
    auto r = Send(panel.port, "GET", t);
    EXPECT_THAT(r.body, Not(HasSubstr("secret"))) << t << " gave " << r.status;
  }
  // Without this check, a panel that served nothing at all under /ui/ would pass the loop above.
  EXPECT_EQ(Send(panel.port, "GET", "/ui/").status, 200) << "the static folder itself is not served";
  EXPECT_EQ(panel.Stop(), 0);
}

// Keep-alive clients hammer the panel while it gets SIGTERM. Each request must get its whole
// reply, or (only as the last thing on a connection) none at all: an idle connection closed by
// the stop. A reply that starts and breaks off means a request was cut mid-way.
TEST(Robustness, StopUnderLoadCutsNoReplyAndExitsZero) {
  Panel panel;
  ASSERT_TRUE(panel.ready);
  constexpr int clients = 16;
  const std::vector<std::string> targets = {"/minecraft-status", "/minecraft-log", "/ui/", "/logger", "/nothing"};
  std::atomic<int> complete{0}, cut{0}, unanswered{0};
  std::atomic<bool> stopSent{false};
  const auto deadline = Clock::now() + 15s;
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int conn = 0; Clock::now() < deadline; ++conn) {
        int fd = Dial(panel.port);
        if (fd < 0) return;  // the listener is gone
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string pending;
        for (int i = 0; Clock::now() < deadline; ++i) {
          std::string req = "GET " + targets[(c + i) % targets.size()] + " HTTP/1.1\r\nHost: x\r\n\r\n";
          if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) break;
          std::string got = pending;
          pending.clear();
          bool done = false;
          char buf[65536];
          while (!done) {
            auto replies = ParseResponses(got);
            if (!replies.empty() && replies[0].complete) {
              done = true;
              break;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, std::size_t(n));
          }
          if (done) {
            ++complete;
            continue;
          }
          (got.empty() ? unanswered : cut)++;
          break;
        }
        ::close(fd);
        if (stopSent) return;
      }
    });
  }
  // The stop comes once the load is going.
  for (auto until = Clock::now() + 10s; complete < 4 * clients && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  stopSent = true;
  panel.process->Signal(SIGTERM);
  int status = panel.process->Wait(20s);
  for (auto& t : threads) t.join();

  EXPECT_EQ(status, 0);
  EXPECT_GT(complete.load(), clients) << "the load never got going";
  EXPECT_EQ(cut.load(), 0) << "replies broken off in the middle";
  EXPECT_LE(unanswered.load(), clients) << "more unanswered requests than connections closed at idle";
  EXPECT_THAT(panel.process->Stderr(), HasSubstr("Stopped service"));
}

TEST(Robustness, ConcurrentStatusPostsAreAllAnswered) {
  constexpr int posts = 200;
  RaiseFileLimit(4 * posts);
  Panel panel;
  ASSERT_TRUE(panel.ready);
  panel.fake.Answer("", 0);
  // Each thread writes only its own element, so no lock is needed, and the joins come before the
  // results are read.
  std::vector<int> statuses(posts);
  std::vector<std::jthread> threads;
  for (int i = 0; i < posts; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = Send(panel.port, "POST", "/minecraft-status", "{\"status\":true}",
                         {{"Content-Type", "application/json"}}).status;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), posts);
  auto calls = panel.fake.Calls();
  // An exact count shows that simultaneous posts were neither merged nor dropped: each ran its own
  // start command.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start minecraft"), posts);
  EXPECT_EQ(panel.Stop(), 0);
}

TEST(Robustness, AFailedLoginLeavesNoTraceOfThePassword) {
  const std::string pass = "Zq7-hearth-distinct-pw";
  // The debug level makes the log as talkative as possible, so that a leak has the best chance to
  // show.
  Panel panel({{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", pass}, {"LOG_LEVEL", "debug"}});
  ASSERT_TRUE(panel.ready);
  // Base64 by hand: three bytes form 24 bits, which are cut into four 6-bit indexes, and = fills
  // the places without input. For "admin", "adm" gives YWRt and "in" gives aW4=.
  auto basic = [](const std::string& userPass) {
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < userPass.size(); i += 3) {
      // The cast to unsigned char keeps a byte above 127 from being sign-extended over the other
      // bits.
      unsigned v = unsigned((unsigned char)userPass[i]) << 16;
      if (i + 1 < userPass.size()) v |= unsigned((unsigned char)userPass[i + 1]) << 8;
      if (i + 2 < userPass.size()) v |= unsigned((unsigned char)userPass[i + 2]);
      out += b64[(v >> 18) & 63];
      out += b64[(v >> 12) & 63];
      out += i + 1 < userPass.size() ? b64[(v >> 6) & 63] : '=';
      out += i + 2 < userPass.size() ? b64[v & 63] : '=';
    }
    return "Basic " + out;
  };
  struct Attempt {
    std::string method, target, body, authorization;
  };
  // The password turns up as a user name, with a letter added, as a bare header value, and in the
  // path, query and body, so the log is tested against more than the Authorization header.
  const Attempt attempts[] = {
      {"GET", "/minecraft-status", "", ""},
      {"GET", "/minecraft-status", "", basic("admin:wrong")},
      {"GET", "/minecraft-status", "", basic(pass + ":" + pass)},
      {"GET", "/minecraft-status", "", basic("admin:" + pass + "x")},
      {"GET", "/minecraft-status", "", "Basic " + pass},
      {"GET", "/minecraft-status", "", pass},
      {"GET", "/" + pass + "?password=" + pass, "", basic("admin:wrong")},
      {"POST", "/minecraft-status?p=" + pass, "{\"status\":true,\"password\":\"" + pass + "\"}", basic("root:" + pass)},
      {"GET", "/logger?pass=" + pass, "", basic("admin:wrong")},
  };
  for (const auto& a : attempts) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!a.authorization.empty()) headers.push_back({"Authorization", a.authorization});
    auto r = Send(panel.port, a.method, a.target, a.body, headers);
    // Even the path that names no route must give 401, so the credentials have to be checked
    // before the route is.
    EXPECT_EQ(r.status, 401) << a.method << " " << a.target << " with " << a.authorization;
    EXPECT_TRUE(r.Has("WWW-Authenticate"));
    EXPECT_THAT(r.body, Not(HasSubstr(pass)));
  }
  EXPECT_EQ(Send(panel.port, "GET", "/minecraft-status", "", {{"Authorization", basic("admin:" + pass)}}).status, 200);
  EXPECT_EQ(panel.Stop(), 0);
  // The encoded form reveals the password as well, so it is searched for too; substr(6) drops the
  // leading "Basic ". The output is read after the stop, when the successful login has also had
  // its chance to be logged.
  for (const std::string& trace : {pass, basic("admin:" + pass).substr(6)}) {
    EXPECT_THAT(panel.process->Stderr(), Not(HasSubstr(trace)));
    EXPECT_THAT(panel.process->Stdout(), Not(HasSubstr(trace)));
  }
}

}  // namespace
}  // namespace e2e
