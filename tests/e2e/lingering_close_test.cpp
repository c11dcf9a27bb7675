// A refusal has to reach a client that is still sending. A server that closes a connection with
// unread bytes in it resets the connection: the client's send fails, and a client that writes
// its whole request before it reads (as curl does) gives up without the reply, which a reset may
// even wipe out. So after refusing, the server reads away what still comes for a while before it
// closes. With small socket buffers the client is still sending when the refusal is written,
// which is where a server that does not linger loses the reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/netns.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

struct outcome {
  bool sentAll = false;
  std::string reply;
};

// Sends the whole request, then reads what comes back, as a client does that writes its request
// before it reads: one that fails to send gives up on the reply, as curl does.
outcome sendThenRead(int port, const std::string& request) {
  outcome out;
  int fd = Dial(port);
  if (fd < 0) return out;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  out.sentAll = sent == request.size();
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.reply.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

TEST(LingeringClose, ARefusedBodyStillGetsItsReplyWithSmallSocketBuffers) {
  NetNamespace ns;
  if (!ns.Made()) GTEST_SKIP() << "no network namespace for small socket buffers: " << ns.Why();
  ASSERT_TRUE(ns.Run("echo 4096 16384 65536 > /proc/sys/net/ipv4/tcp_rmem && "
                     "echo 4096 16384 65536 > /proc/sys/net/ipv4/tcp_wmem"));
  NetNamespace::Inside inside(ns);
  TestPanel panel({}, ns.Wrapper());
  ASSERT_TRUE(panel.ready);

  constexpr int tries = 20;
  int answered = 0;
  for (int i = 0; i < tries; ++i) {
    // 100 to 200 KiB past the 1 MiB a body may hold.
    std::size_t size = (1 << 20) + (100 << 10) + std::size_t(i) * (5 << 10);
    std::string request = "PUT /logger HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                          "{\"level\":\"" + std::string(size - 12, 'a') + "\"}";
    auto [sentAll, reply] = sendThenRead(panel.port, request);
    if (sentAll && reply.starts_with("HTTP/1.1 400 ") && reply.find("http: request body too large") != std::string::npos)
      ++answered;
  }
  EXPECT_EQ(answered, tries) << "refusals lost to a reset while the client was still sending";
  EXPECT_EQ(panel.Stop(), 0);
}

}  // namespace
}  // namespace e2e
