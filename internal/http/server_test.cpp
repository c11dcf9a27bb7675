#include "internal/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/await/await.hpp"
#include "internal/http/error.hpp"

namespace kit::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;
using testing::StartsWith;

// A server on a free loopback port, serving on its own thread, with its log lines kept.
class testServer {
 public:
  // tune changes the settings before serving starts.
  explicit testServer(Handler h, std::chrono::nanoseconds readTimeout = 3s, std::function<void(Server&)> tune = {})
      : srv_("127.0.0.1:0", std::move(h)) {
    srv_.ReadTimeout = readTimeout;
    srv_.WriteTimeout = 5s;
    if (tune) tune(srv_);
    srv_.ErrorLog = [this](std::string_view line, kit::Caller) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    auto [fd, err] = Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr) << TextOf(err);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    serving_ = std::async(std::launch::async, [this, listener = fd] { return srv_.Serve(listener); });
  }
  ~testServer() {
    srv_.Close();
    if (serving_.valid()) serving_.wait();
  }
  Server& srv() { return srv_; }
  int port() const { return port_; }
  std::future<Err>& serving() { return serving_; }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  // The log outlives the server, which may still report as it stops.
  std::mutex mu_;
  std::vector<std::string> log_;
  Server srv_;
  int port_ = 0;
  std::future<Err> serving_;
};

// A raw client connection; every read gives up after a few seconds.
class client {
 public:
  explicit client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{8, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~client() { ::close(fd_); }
  int fd() const { return fd_; }
  void send(std::string_view data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }
  bool trySend(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
  // Everything until the server closes (or the read times out).
  std::string readAll() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
    return out;
  }
  // At least n bytes, or whatever came before the server closed.
  std::string readAtLeast(std::size_t n) {
    std::string out;
    char buf[65536];
    for (ssize_t got; out.size() < n && (got = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(got));
    return out;
  }
  // Whether the server closes the connection, and when.
  Clock::duration timeToClose() {
    auto start = Clock::now();
    readAll();
    return Clock::now() - start;
  }

 private:
  int fd_;
};

std::string exchange(int port, std::string_view request) {
  client c(port);
  c.send(request);
  return c.readAll();
}

void hello(ResponseWriter& w, Request&) { w.Write("hello"); }

// n short header lines.
std::string fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": a\r\n";
  return out;
}

// Threads of this process now.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Waits until the peer's kernel has taken every byte sent on the socket.
bool takenByPeer(int fd, std::chrono::milliseconds limit = 5s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0) return true;
  }
  return false;
}

// Whether the peer closed or reset the connection within the time, without reading data.
bool closedWithin(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, int(d.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The fields a handler sets cannot break the reply's header block apart, whether they go out
// as they were given or were changed since.
TEST(Server, ReplyFieldsCannotBreakTheHeaderBlock) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> added;
    bool changeOne;       // Set over an added field, so the fields are written one by one
    std::string fields;   // the handler's fields as they go out, Date and framing left aside
  };
  for (const row& c : std::vector<row>{
           {"as given", {{"A", "1"}, {"X-Content-Type-Options", "nosniff"}}, false, "A: 1\r\nX-Content-Type-Options: nosniff\r\n"},
           {"names that are no tokens",
            {{"Bad Name", "1"}, {"Colon:Name", "2"}, {"X-Long-Name-With Space", "3"}, {"X-Long-Name-Wi\x80h", "4"},
             {"", "5"}, {"Ok", "6"}},
            false, "Ok: 6\r\n"},
           {"line breaks in values", {{"A", "x\r\nSet-Cookie: y"}, {"B", std::string("z\0w", 3)}}, false,
            "A: x  Set-Cookie: y\r\nB: z w\r\n"},
           {"blanks around values", {{"A", " 1\t"}, {"B", "two words"}}, false, "A: 1\r\nB: two words\r\n"},
           {"changed", {{"A", "1"}, {"B", "2"}}, true, "A: changed\r\nB: 2\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    testServer s([&](ResponseWriter& w, Request&) {
      for (const auto& [name, value] : c.added) w.Headers().Add(name, value);
      if (c.changeOne) w.Headers().Set("a", "changed");
      w.Headers().Set("Content-Type", "text/plain");
      w.Write("ok");
    });
    std::string reply = exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n" + c.fields + "Content-Type: text/plain\r\n"));
    EXPECT_EQ(reply.find("\r\nSet-Cookie"), std::string::npos);
    EXPECT_THAT(reply, HasSubstr("\r\n\r\nok"));
  }
}

TEST(Server, RepliesCarryLengthTypeAndDate) {
  testServer s([](ResponseWriter& w, Request& r) {
    if (r.Path == "/empty") return;
    if (r.Path == "/big") {
      w.Write(std::string(5000, 'x'));
      return;
    }
    if (r.Path == "/declared") {
      w.Headers().Set("Content-Length", "3");
      w.Write("abc");
      return;
    }
    w.Write("<html><body>hi");
  });
  struct {
    std::string request;
    std::vector<std::string> want, unwanted;
  } cases[] = {
      {"GET /empty HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "Date: "},
       {"Content-Type"}},
      {"GET /page HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"Content-Length: 14\r\n", "Content-Type: text/html; charset=utf-8\r\n", "\r\n\r\n<html><body>hi"},
       {"Transfer-Encoding"}},
      {"HEAD /page HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"Content-Length: 14\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
       {"<html>"}},
      {"GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "\r\n1388\r\nxxx", "\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"GET /big HTTP/1.0\r\n\r\n", {"Connection: close\r\n"}, {"Content-Length", "chunked"}},
      {"GET /declared HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", {"Content-Length: 3\r\n", "\r\n\r\nabc"}, {}},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(s.port(), c.request);
    for (const auto& w : c.want) EXPECT_THAT(reply, HasSubstr(w)) << c.request;
    for (const auto& u : c.unwanted) EXPECT_THAT(reply, testing::Not(HasSubstr(u))) << c.request;
  }
  std::string big = exchange(s.port(), "GET /big HTTP/1.0\r\n\r\n");
  EXPECT_EQ(big.size() - big.find("\r\n\r\n") - 4, 5000u);
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  testServer s([](ResponseWriter& w, Request& r) { w.Write("path=" + r.Path); });
  std::string reply = exchange(s.port(),
                               "GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
                               "GET /two HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto one = reply.find("path=/one"), two = reply.find("path=/two");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
}

TEST(Server, RequestFieldsAndLazyBody) {
  std::promise<Request> seen;
  std::string body;
  testServer s([&](ResponseWriter& w, Request& r) {
    body = ReadAll(*r.Body).first;
    w.Write("ok");
    seen.set_value(r);
  });
  std::string reply = exchange(s.port(),
                               "POST /a%20b?x=1 HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n"
                               "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  Request r = seen.get_future().get();
  EXPECT_EQ(body, "abcde");
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Path, "/a b");
  EXPECT_EQ(r.RawQuery, "x=1");
  EXPECT_EQ(r.Host, "example.com");
  EXPECT_THAT(r.RemoteAddr, StartsWith("127.0.0.1:"));
  auto* local = r.Ctx.Value(&LocalAddrContextKey);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*local), "127.0.0.1:" + std::to_string(s.port()));
  auto* server = r.Ctx.Value(&ServerContextKey);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(std::any_cast<Server*>(*server), &s.srv());
}

TEST(Server, ContinueIsSentWhenTheHandlerReadsTheBody) {
  testServer s([](ResponseWriter& w, Request& r) {
    if (r.Path == "/read") w.Write(ReadAll(*r.Body).first);
  });
  {
    client c(s.port());
    c.send("POST /read HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(c.readAtLeast(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("body");
    std::string reply = c.readAtLeast(1);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(reply, HasSubstr("\r\n\r\nbody"));
  }
  // A handler that ignores the body gets no 100 sent for it; the connection is then closed.
  std::string reply = exchange(s.port(), "POST /ignore HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(reply, testing::Not(HasSubstr("100 Continue")));
}

TEST(Server, ABodyPastTheLimitIsRefusedAndTheConnectionClosed) {
  testServer s([](ResponseWriter& w, Request& r) {
    auto [body, err] = ReadAll(*r.Body);
    w.Write(err ? err->Text() : "read " + std::to_string(body.size()));
  });
  struct {
    std::string name;
    std::string framing;  // the header lines that give the body's length
    std::size_t size;
    std::string reply;
  } cases[] = {
      {"at the limit", "Content-Length: 1048576\r\n", MaxBodyBytes, "read 1048576"},
      {"past it", "Content-Length: 1048577\r\n", MaxBodyBytes + 1, "http: request body too large"},
      {"past it, chunked", "Transfer-Encoding: chunked\r\n", 3 * MaxBodyBytes, "http: request body too large"},
  };
  for (const auto& c : cases) {
    client conn(s.port());
    std::string body(c.size, 'x');
    if (c.framing.starts_with("Transfer")) body = "300000\r\n" + body + "\r\n0\r\n\r\n";
    // A second request follows at once; it is answered only when the first body was read whole.
    conn.trySend("POST / HTTP/1.1\r\nHost: a\r\n" + c.framing + "\r\n" + body + "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string reply = conn.readAll();
    EXPECT_THAT(reply, HasSubstr("\r\n\r\n" + c.reply)) << c.name;
    bool refused = c.reply != "read 1048576";
    EXPECT_EQ(reply.find("HTTP/1.1", 1) == std::string::npos, refused) << c.name;
    if (refused) {
      EXPECT_THAT(reply, HasSubstr("Connection: close\r\n")) << c.name;
    }
  }
}

TEST(Server, AnAbortedReplyEndsInAReset) {
  testServer s([](ResponseWriter& w, Request&) {
    w.Write(std::string(64 * 1024, 'x'));
    w.Abort();
    EXPECT_EQ(w.Write("more"), ErrAborted);
  });
  for (std::string version : {"1.0", "1.1"}) {
    client c(s.port());
    c.send("GET / HTTP/" + version + "\r\nHost: a\r\n\r\n");
    c.readAll();
    // The reset may even discard bytes already sent; what matters is that the read ends in an
    // error, not in the orderly end a close-delimited reply would show.
    EXPECT_EQ(errno, ECONNRESET) << "HTTP/" << version;
  }
}

TEST(Server, ProtocolErrorsAreAnsweredAndClosed) {
  std::atomic<int> handled{0};
  testServer s([&](ResponseWriter& w, Request&) {
    ++handled;
    w.Write("x");
  });
  struct {
    std::string name, request, status;
  } cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", "400"},
      {"CL and TE", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"TE and CL", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", "400"},
      {"TE not chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", "400"},
      {"bare CR", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\rc\r\n\r\n", "400"},
      {"control char", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\x01\r\n\r\n", "400"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "400"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "505"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", "505"},
      {"big header", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", "431"},
      {"expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", "417"},
      {"too many fields", "GET / HTTP/1.1\r\nHost: a\r\n" + fields(10000) + "\r\n", "431"},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(s.port(), c.request);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + c.status + " ")) << c.name;
    EXPECT_THAT(reply, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_THAT(reply, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n")) << c.name;
    EXPECT_THAT(reply, testing::EndsWith("\r\n\r\n" + c.status + " " + std::string(reply.substr(13, reply.find("\r\n") - 13)) + "\n")) << c.name;
  }
  EXPECT_EQ(handled.load(), 0);
  // HTTP/1.0 needs no Host; a header just under the limit is fine.
  EXPECT_THAT(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Big: " +
                                     std::string(1000 * 1024, 'a') + "\r\n\r\n"),
              StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + fields(9998) + "\r\n"),
              StartsWith("HTTP/1.1 200 OK"));
}

TEST(Server, HandlerFaultsAreLoggedAndTheServerGoesOn) {
  testServer s([](ResponseWriter& w, Request& r) {
    if (r.Path == "/throw") throw std::runtime_error("boom");
    if (r.Path == "/twice") {
      w.WriteHeader(201);
      w.WriteHeader(202);
    }
    w.Write("fine");
  });
  EXPECT_EQ(exchange(s.port(), "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"), "");
  EXPECT_THAT(exchange(s.port(), "GET /twice HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 201 Created\r\n"));
  EXPECT_THAT(exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), HasSubstr("fine"));
  auto log = s.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], testing::MatchesRegex("http: panic serving 127\\.0\\.0\\.1:[0-9]+: boom"));
  EXPECT_EQ(log[1], "http: superfluous response.WriteHeader call");
}

TEST(Server, DeadlinesCutSlowAndIdleClients) {
  testServer s(hello);
  auto inBounds = [](Clock::duration d) { return d > 2500ms && d < 6s; };
  // Both clients wait at the same time, so the test takes one deadline, not two.
  auto slow = std::async(std::launch::async, [&] {
    client c(s.port());
    auto start = Clock::now();
    std::thread feeder([&] {
      for (const char* piece : {"GET / HTTP/1.1\r\n", "Host: a\r\n", "X-A: b\r\n", "X-B: c\r\n", "X-C: d\r\n"}) {
        if (!c.trySend(piece)) break;
        std::this_thread::sleep_for(900ms);
      }
    });
    std::string reply = c.readAll();
    auto took = Clock::now() - start;
    feeder.join();
    return std::pair(took, reply);
  });
  auto idle = std::async(std::launch::async, [&] {
    client c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string reply = c.readAtLeast(1);
    return std::pair(c.timeToClose(), reply);
  });
  auto [slowTime, slowReply] = slow.get();
  EXPECT_TRUE(inBounds(slowTime)) << std::chrono::duration<double>(slowTime).count();
  EXPECT_EQ(slowReply, "");
  auto [idleTime, idleReply] = idle.get();
  EXPECT_THAT(idleReply, HasSubstr("hello"));
  EXPECT_TRUE(inBounds(idleTime)) << std::chrono::duration<double>(idleTime).count();
}

// Work that blocks its thread, sent to the pool for it, holds up no share: with one worker, others
// are served meanwhile, and the handler goes on once the work is done.
TEST(Server, BlockingWorkSentToThePoolHoldsNoWorker) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  testServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/block")
          await::Offload([&] {
            entered.set_value();
            released.wait();
          });
        w.Write("done " + r.Path);
      },
      3s, [](Server& srv) { srv.Workers = 1; });
  auto blocked = std::async(std::launch::async, [&] { return exchange(s.port(), "GET /block HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"); });
  entered.get_future().wait();
  for (int i = 0; i < 4; ++i) {
    auto start = Clock::now();
    EXPECT_THAT(exchange(s.port(), "GET /quick HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), HasSubstr("done /quick"));
    EXPECT_LT(Clock::now() - start, 2500ms);  // a held worker would leave it to the 3 s deadline
  }
  release.set_value();
  EXPECT_THAT(blocked.get(), HasSubstr("done /block"));
}

// A gate that handlers wait at through await, as they wait for a child's pipe: open once the
// test writes to it.
struct awaitGate {
  int fds[2] = {-1, -1};
  awaitGate() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~awaitGate() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  Err Wait(std::chrono::milliseconds limit = 20s) { return await::Ready(fds[0], await::Readable, Clock::now() + limit); }
  void Open() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

// Requests that wait (for a child, for the client to take the reply, for the rest of a body)
// are set aside: one worker alone serves others meanwhile, with no thread added.
TEST(Server, WaitingRequestsHoldNoWorker) {
  awaitGate gate;
  std::atomic<int> waiting{0};
  testServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/child") {
          ++waiting;
          Err err = gate.Wait();
          w.Write(err ? "gate " + err->Text() : "child done");
        } else if (r.Path == "/big") {
          w.Write(std::string(8 << 20, 'b'));
        } else if (r.Path == "/body") {
          auto [body, err] = ReadAll(*r.Body);
          w.Write("body " + TextOf(err));
        } else {
          w.Write("quick");
        }
      },
      3s, [](Server& srv) { srv.Workers = 1; });
  EXPECT_THAT(exchange(s.port(), "GET /quick HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), HasSubstr("quick"));
  int before = threadCount();
  std::vector<std::unique_ptr<client>> children;
  for (int i = 0; i < 20; ++i) {
    children.push_back(std::make_unique<client>(s.port()));
    children.back()->send("GET /child HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }
  std::vector<std::unique_ptr<client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<client>(s.port()));
    slow.back()->send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");  // and never read
    slow.push_back(std::make_unique<client>(s.port()));
    slow.back()->send("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nten bytes.");
  }
  for (auto until = Clock::now() + 10s; waiting < 20 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting.load(), 20);
  auto start = Clock::now();
  EXPECT_THAT(exchange(s.port(), "GET /quick HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), HasSubstr("quick"));
  EXPECT_LT(Clock::now() - start, 2500ms);  // a held worker would leave it to the 3 s deadline
  EXPECT_LE(threadCount(), before);
  gate.Open();
  for (auto& c : children) EXPECT_THAT(c->readAll(), HasSubstr("child done"));
  // The bodies that stopped halfway fail at the read deadline, and are counted so.
  for (std::size_t i = 1; i < slow.size(); i += 2) EXPECT_THAT(slow[i]->readAll(), HasSubstr("body i/o timeout"));
  EXPECT_EQ(s.srv().Stats().CutBody, slow.size() / 2);
}

// Past the bound on requests served at once, a request whose header block arrived waits its
// turn; one whose turn does not come before its read deadline is told 503, and the bound is
// said in the log.
TEST(Server, AtTheHandlerBoundRequestsWaitTheirTurnOrGet503) {
  awaitGate gate;
  std::atomic<int> waiting{0};
  testServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/hold") {
          ++waiting;
          gate.Wait();
        }
        w.Write("done " + r.Path);
      },
      1s, [](Server& srv) { srv.MaxHandlers = 2; });
  std::vector<std::future<std::string>> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(std::async(std::launch::async, [&] {
      return exchange(s.port(), "GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    }));
  for (auto until = Clock::now() + 10s; waiting < 2 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  std::string shed = exchange(s.port(), "GET /late HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(shed, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(shed, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_EQ(s.srv().Stats().Shed, 1u);

  // The 503 gave back no slot it never held: the next request still waits for one of the two.
  client turn(s.port());
  turn.send("GET /turn HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  for (auto until = Clock::now() + 5s; s.srv().Stats().HandlersWaiting == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.srv().Stats().HandlersWaiting, 1u) << "the third request did not wait for a slot";
  gate.Open();
  EXPECT_THAT(turn.readAll(), HasSubstr("done /turn"));
  for (auto& h : held) EXPECT_THAT(h.get(), HasSubstr("done /hold"));
  EXPECT_EQ(s.srv().Stats().HandlersWaiting, 0u);
  auto lines = s.log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("http: every handler slot is taken, requests wait: 2 handlers running");
  }));
}

// A request waiting for its client (the rest of its body, room for its reply) holds no handler
// slot: one slot serves others meanwhile. It takes a slot again before its handler goes on.
TEST(Server, RequestsWaitingForTheirClientHoldNoHandlerSlot) {
  awaitGate gate;
  std::atomic<int> held{0};
  testServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/hold") {
          ++held;
          gate.Wait();
        }
        if (r.Path == "/body") {
          auto [body, err] = ReadAll(*r.Body);
          return (void)w.Write("body " + std::to_string(body.size()) + " " + TextOf(err));
        }
        if (r.Path == "/big") return (void)w.Write(std::string(8 << 20, 'b'));
        w.Write("done " + r.Path);
      },
      10s, [](Server& srv) { srv.MaxHandlers = 1; });
  std::vector<std::unique_ptr<client>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<client>(s.port()));
    waiting.back()->send("POST /body HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 10\r\n\r\nhalf.");
    waiting.push_back(std::make_unique<client>(s.port()));
    waiting.back()->send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");  // and not read for now
  }
  for (auto until = Clock::now() + 5s; s.srv().Stats().HandlersRunning < 16 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.srv().Stats().HandlersRunning, 16u);
  auto start = Clock::now();
  EXPECT_THAT(exchange(s.port(), "GET /quick HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), HasSubstr("done /quick"));
  EXPECT_LT(Clock::now() - start, 5s) << "a request waiting for its client held the one slot";

  // With the slot held by a handler of its own, a body whose rest comes waits for it to go on.
  auto hold = std::async(std::launch::async, [&] { return exchange(s.port(), "GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"); });
  for (auto until = Clock::now() + 5s; held == 0 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  for (std::size_t i = 0; i < waiting.size(); i += 2) waiting[i]->send("rest.");
  for (auto until = Clock::now() + 5s; s.srv().Stats().HandlersWaiting == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_GE(s.srv().Stats().HandlersWaiting, 1u) << "a request went on without a slot";
  gate.Open();
  EXPECT_THAT(hold.get(), HasSubstr("done /hold"));
  for (std::size_t i = 0; i < waiting.size(); i += 2) EXPECT_THAT(waiting[i]->readAll(), testing::EndsWith("\r\n\r\nbody 10 "));
  for (std::size_t i = 1; i < waiting.size(); i += 2) EXPECT_GT(waiting[i]->readAtLeast(8 << 20).size(), std::size_t(8 << 20));
}

// A client that closes its side is answered when its request is whole and let go at once
// otherwise, whatever it was waiting in; a deadline never has to end it.
TEST(Server, AHalfCloseIsNoticedAtOnce) {
  testServer s(
      [](ResponseWriter& w, Request& r) {
        auto [body, err] = ReadAll(*r.Body);
        w.Write("read " + std::to_string(body.size()) + " " + TextOf(err));
      },
      10s);
  struct row {
    const char* what;
    std::string sent;
    std::string reply;  // what the reply holds; empty: none
  };
  for (const row& c : {
           row{"a whole request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "read 0 "},
           row{"nothing", "", ""},
           row{"half a header block", "GET / HTTP/1.1\r\nHost: a\r\n", ""},
           row{"half a body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", "read 3 unexpected EOF"},
       }) {
    SCOPED_TRACE(c.what);
    client cl(s.port());
    if (!c.sent.empty()) cl.send(c.sent);
    ::shutdown(cl.fd(), SHUT_WR);
    auto start = Clock::now();
    std::string got = cl.readAll();
    EXPECT_LT(Clock::now() - start, 5s);  // well short of the 10 s deadline that would end it otherwise
    if (c.reply.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_THAT(got, HasSubstr(c.reply));
  }
}

// A stop serves every request whose bytes had arrived, even those no worker had reached yet,
// and each reply then closes its connection.
TEST(Server, ShutdownServesTheRequestsThatArrived) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  testServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/block") {
          entered.set_value();
          released.wait();
        }
        w.Write("served " + r.Path);
      },
      5s, [](Server& srv) { srv.Workers = 1; });
  auto blocked = std::async(std::launch::async, [&] { return exchange(s.port(), "GET /block HTTP/1.1\r\nHost: a\r\n\r\n"); });
  entered.get_future().wait();
  std::vector<std::unique_ptr<client>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<client>(s.port()));
    waiting.back()->send("GET /w" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  // Two requests on one connection, the second right behind the first.
  client pipelined(s.port());
  pipelined.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\nGET /second HTTP/1.1\r\nHost: a\r\n\r\n");
  // Accepted, each with its request sent in full.
  for (auto until = Clock::now() + 5s; s.srv().Stats().AcceptedConnections < 10 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.srv().Stats().AcceptedConnections, 10u);
  for (auto& c : waiting) ASSERT_TRUE(takenByPeer(c->fd()));
  ASSERT_TRUE(takenByPeer(pipelined.fd()));
  auto stopped = std::async(std::launch::async, [&] { return s.srv().Shutdown(Clock::now() + 5s); });
  // The stop has begun once serving has returned.
  ASSERT_EQ(s.serving().wait_for(5s), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(stopped.get(), nullptr);
  EXPECT_THAT(blocked.get(), HasSubstr("served /block"));
  for (int i = 0; i < 8; ++i) {
    std::string reply = waiting[std::size_t(i)]->readAll();
    EXPECT_THAT(reply, HasSubstr("served /w" + std::to_string(i)));
    EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  }
  std::string both = pipelined.readAll();
  EXPECT_THAT(both, HasSubstr("served /first"));
  EXPECT_THAT(both, HasSubstr("served /second"));
}

// A reply bound by progress goes on for as long as its client keeps taking it, however long it
// takes in all, and is cut when the client takes nothing for the bound.
TEST(Server, AReplyBoundByProgressLastsWhileTheClientReads) {
  constexpr std::size_t size = 8 << 20;  // more than the kernel holds for a slow reader
  testServer s([&](ResponseWriter& w, Request&) {
    w.BoundByProgress(300ms);
    w.Write(std::string(size, 'p'));
  });
  auto slowClient = [&](bool stall) {
    client c(s.port());
    int window = 64 << 10;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    c.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::size_t got = 0;
    std::vector<char> buf(window);
    for (auto start = Clock::now(); Clock::now() - start < 20s;) {
      ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += std::size_t(n);
      // Never near the bound between two reads, well past it in all; or, stalling, nothing for
      // five times the bound.
      std::this_thread::sleep_for(stall && got > (1 << 20) ? 1500ms : 20ms);
    }
    return got;
  };
  EXPECT_GT(slowClient(false), size) << "the whole reply";
  EXPECT_LT(slowClient(true), size) << "cut while the client took nothing";
}

// Every thread a server starts ends with it, those it keeps for blocking work among them.
TEST(Server, ItsThreadsEndWithIt) {
  // A sanitizer's runtime starts a thread of its own with the process's first; count after it.
  std::thread([] {}).join();
  int before = threadCount();
  {
    awaitGate gate;
    testServer s([&](ResponseWriter& w, Request& r) {
      if (r.Path == "/wait") gate.Wait(100ms);
      if (r.Path == "/offload") await::Offload([] {});
      w.Write("ok");
    });
    for (const char* path : {"/", "/wait", "/offload"})
      EXPECT_THAT(exchange(s.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
                  HasSubstr("ok"));
    EXPECT_GT(threadCount(), before);
  }
  // The test's own serving thread ends just after its result is in.
  for (auto until = Clock::now() + 2s; threadCount() > before && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threadCount(), before);
}

TEST(Server, WaitingConnectionsHoldNoThread) {
  testServer s(hello);
  EXPECT_THAT(exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), HasSubstr("hello"));
  int before = threadCount();
  // Half send nothing, half stop inside their header block.
  std::vector<std::unique_ptr<client>> waiting;
  for (int i = 0; i < 400; ++i) {
    waiting.push_back(std::make_unique<client>(s.port()));
    if (i % 2) waiting.back()->send("GET / HTTP/1.1\r\nHost: a\r\nX-Half: ");
  }
  EXPECT_THAT(exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), HasSubstr("hello"));
  EXPECT_LE(threadCount(), before + 1);
}

TEST(Server, UnfinishedHeaderBlocksAreBoundedLargestFirst) {
  // Blocks of 150, 80 and 40 KiB take buffers of 256, 128 and 64 KiB: the first two fit, all three
  // do not.
  testServer s(hello, 5s, [](Server& srv) { srv.MaxUnfinishedHeaderBytes = 400 * 1024; });
  // Whether the server has read, and so counted, all that the client sent: none of it is left
  // unacknowledged on the client's side, nor unread in the server's socket, the one in
  // /proc/net/tcp whose peer is the client's port.
  auto readByServer = [&](client& c) {
    int unsent = 0;
    if (::ioctl(c.fd(), SIOCOUTQ, &unsent) != 0 || unsent > 0) return false;
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&self), &len);
    char local[16], peer[16];
    std::snprintf(local, sizeof local, ":%04X", unsigned(s.port()));
    std::snprintf(peer, sizeof peer, ":%04X", unsigned(ntohs(self.sin_port)));
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, localAddr, peerAddr, state, queues;
      fields >> slot >> localAddr >> peerAddr >> state >> queues;
      if (localAddr.ends_with(local) && peerAddr.ends_with(peer))
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
    return false;
  };
  auto partial = [&](client& c, std::size_t bytes) {
    c.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Pad: " + std::string(bytes, 'p'));
    // Read and counted before the next one comes.
    for (auto until = Clock::now() + 5s; !readByServer(c) && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  };
  client big(s.port()), middle(s.port()), small(s.port());
  partial(big, 150 * 1024);
  partial(middle, 80 * 1024);
  EXPECT_FALSE(closedWithin(big.fd(), 100ms)) << "cut while within the bound";
  partial(small, 40 * 1024);
  EXPECT_TRUE(closedWithin(big.fd(), 2s)) << "the largest holder was not cut past the bound";
  EXPECT_FALSE(closedWithin(middle.fd(), 100ms));
  for (client* c : {&middle, &small}) {
    c->send("\r\n\r\n");
    EXPECT_THAT(c->readAll(), HasSubstr("hello"));
  }
}

TEST(Server, AtTheConnectionCapNewConnectionsWaitInsteadOfBeingDropped) {
  constexpr int cap = 8;
  testServer s(hello, 10s, [](Server& srv) { srv.MaxConnections = cap; });
  std::vector<std::unique_ptr<client>> holders;
  for (int i = 0; i < cap; ++i) holders.push_back(std::make_unique<client>(s.port()));
  // The server holds cap connections now; these wait in the kernel's backlog.
  std::vector<std::unique_ptr<client>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(std::make_unique<client>(s.port()));
    later.back()->send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }
  for (auto& c : later) EXPECT_FALSE(closedWithin(c->fd(), 100ms)) << "a connection past the cap was dropped";
  pollfd p{later[0]->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "served past the cap";
  holders.resize(cap - 4);
  for (auto& c : later) EXPECT_THAT(c->readAll(), HasSubstr("hello"));
}

TEST(Server, ShutdownLetsActiveRequestsFinishAndClosesIdleOnes) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  testServer s([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      entered.set_value();
      released.wait();
    }
    w.Write("finished " + r.Path);
  });
  client idle(s.port());
  idle.send("GET /idle HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(idle.readAtLeast(1), HasSubstr("finished /idle"));

  auto active = std::async(std::launch::async, [&] { return exchange(s.port(), "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"); });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return s.srv().Shutdown(Clock::now() + 5s); });
  EXPECT_EQ(s.serving().get(), ErrServerClosed);
  EXPECT_LT(idle.timeToClose(), 1s);
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // still waiting for /slow
  release.set_value();
  EXPECT_EQ(stopped.get(), nullptr);
  std::string reply = active.get();
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\nfinished /slow"));
}

TEST(Server, ShutdownPastItsDeadlineReportsIt) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  testServer s([&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    w.Write("late");
  });
  auto active = std::async(std::launch::async, [&] { return exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"); });
  entered.get_future().wait();
  auto start = Clock::now();
  Err err = s.srv().Shutdown(Clock::now() + 300ms);
  EXPECT_EQ(err, ErrDeadlineExceeded);
  EXPECT_EQ(TextOf(err), "context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 300ms);
  release.set_value();
  EXPECT_THAT(active.get(), HasSubstr("late"));
}

// A handler that hands its connection over, and the connections it handed over, for the test
// to hold; the handler returns at once.
struct handOvers {
  std::mutex mu;
  std::condition_variable came;
  std::vector<std::unique_ptr<HandedOver>> held;
  int refused = 0;  // HandOver gave null

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.Path == "/declared") w.Headers().Set("Content-Length", "2");
      w.Headers().Set("Content-Type", "text/event-stream");
      auto taken = w.HandOver();
      std::lock_guard lock(mu);
      if (taken) {
        EXPECT_EQ(w.Write("late"), ErrHandedOver);
        held.push_back(std::move(taken));
      } else {
        ++refused;
      }
      came.notify_all();
    };
  }
  // Waits until n connections were handed over or refused.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return came.wait_for(lock, 5s, [&] { return held.size() + std::size_t(refused) >= n; });
  }
  // Lets go of every connection held.
  void letGo() {
    std::vector<std::unique_ptr<HandedOver>> gone;
    std::lock_guard lock(mu);
    gone.swap(held);
  }
};

// Waits until the server's figure is what the test expects.
bool statReaches(Server& srv, std::uint64_t ServerStats::*figure, std::uint64_t want) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (srv.Stats().*figure == want) return true;
  return false;
}

// A connection handed over holds no handler, but counts against the cap until it is let go;
// its holder writes the body and the framing the request allows.
TEST(Server, AHandlerMayTakeItsConnectionOver) {
  handOvers h;
  testServer s(h.handler(), 3s, [](Server& srv) { srv.MaxConnections = 1; });
  client streamed(s.port());
  streamed.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string head = streamed.readAtLeast(1);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, HasSubstr("Connection: close\r\n"));
  ASSERT_TRUE(h.waitFor(1));
  ASSERT_EQ(h.held.size(), 1u);
  EXPECT_TRUE(h.held[0]->Chunked());
  EXPECT_TRUE(statReaches(s.srv(), &ServerStats::HandlersRunning, 0));
  EXPECT_EQ(s.srv().Stats().OpenConnections, 1u);

  // The server no longer times it (its read deadline is 3 s) nor writes to it.
  std::string_view chunk = "5\r\nhello\r\n0\r\n\r\n";
  EXPECT_EQ(::send(h.held[0]->Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL), ssize_t(chunk.size()));
  EXPECT_EQ(streamed.readAtLeast(chunk.size()), chunk);

  // At the cap of one, the next connection waits until the one handed over is let go.
  client next(s.port());
  next.send("GET / HTTP/1.0\r\n\r\n");
  pollfd p{next.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "served past the cap";
  h.letGo();
  EXPECT_EQ(streamed.readAll(), "") << "closed when let go";
  ASSERT_TRUE(h.waitFor(1));
  std::lock_guard lock(h.mu);
  ASSERT_EQ(h.held.size(), 1u);
  EXPECT_FALSE(h.held[0]->Chunked()) << "HTTP/1.0: the body ends with the connection";
}

TEST(Server, OnlyAReplyThatStreamsIsHandedOver) {
  handOvers h;
  testServer s(h.handler());
  for (const char* request : {"HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                              "GET /declared HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"}) {
    SCOPED_TRACE(request);
    std::string reply = exchange(s.port(), request);
    // Answered by the server as a reply of its own, whole.
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  ASSERT_TRUE(h.waitFor(2));
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.refused, 2);
  EXPECT_TRUE(h.held.empty());
}

// The graceful stop waits for the connections handed over to be let go; a cut shuts them down.
TEST(Server, TheStopWaitsForWhatWasHandedOverAndACutEndsIt) {
  handOvers h;
  testServer s(h.handler());
  client streamed(s.port());
  streamed.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(h.waitFor(1));
  EXPECT_EQ(s.srv().Shutdown(Clock::now() + 200ms), ErrDeadlineExceeded);
  auto stopped = std::async(std::launch::async, [&] { return s.srv().Shutdown(Clock::now() + 5s); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  s.srv().Close();
  {
    std::lock_guard lock(h.mu);
    EXPECT_TRUE(closedWithin(h.held[0]->Fd(), 2s)) << "the holder is told of the cut";
  }
  h.letGo();
  EXPECT_EQ(stopped.get(), nullptr);
}

TEST(Listen, ReportsAnAddressInUse) {
  auto [fd, err] = Listen(":0");
  ASSERT_EQ(err, nullptr);
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = ":" + std::to_string(ntohs(sa.sin6_port));
  auto [fd2, err2] = Listen(addr);
  EXPECT_EQ(fd2, -1);
  EXPECT_EQ(TextOf(err2), "listen tcp " + addr + ": bind: address already in use");
  // The all-interfaces socket takes IPv4 clients too.
  EXPECT_EQ(sa.sin6_family, AF_INET6);
  ::close(fd);
  EXPECT_THAT(TextOf(Listen("nocolon").second), HasSubstr("missing port"));
}

}  // namespace
}  // namespace kit::http
