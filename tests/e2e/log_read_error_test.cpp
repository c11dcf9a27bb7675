// A log that fails to read once its JSON reply has begun: the status is sent by then, so the
// only honest end is a reset, which no client takes for a whole reply. A clean end would hand
// the client a cut log as a success.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

struct Read {
  std::string bytes;
  bool reset = false;  // the connection ended in a reset rather than a close
};

Read exchangeNotingReset(int port, const std::string& request) {
  Read out;
  int fd = Dial(port);
  if (fd < 0) return out;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.append(buf, std::size_t(n));
      continue;
    }
    out.reset = n < 0 && errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return out;
}

TEST(LogReadError, AJSONReplyBrokenOffByAReadErrorEndsInAReset) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // A sanitized panel would otherwise refuse a library preloaded before its runtime.
  std::string asanOptions = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  TestPanel panel({{"LD_PRELOAD", EIO_SHIM},
                   {"EIO_SHIM_PATH", "latest.log"},  // the panel's working directory holds its log
                   {"EIO_SHIM_OFFSET", std::to_string(1 << 20)},
                   {"ASAN_OPTIONS", asanOptions}});
  ASSERT_TRUE(panel.ready);
  // Far more than one block of reading and of replying, so the reply has begun at the error.
  std::string line = "[12:00:00 INFO]: Done\n";
  std::string log;
  while (log.size() < (4 << 20)) log += line;
  panel.work.Write("latest.log", log);

  Read got = exchangeNotingReset(panel.port, "GET /minecraft-log HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto replies = ParseResponses(got.bytes);
  EXPECT_TRUE(got.reset) << "the reply ended as if it were whole";
  EXPECT_TRUE(replies.empty() || !replies[0].complete) << "a cut log was sent as a whole reply";
  if (!replies.empty()) {
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_LT(replies[0].body.size(), log.size());
  }

  // Below the failing offset the same log is whole, and the panel goes on serving.
  panel.work.Write("latest.log", log.substr(0, 512 << 10));
  auto whole = Send(panel.port, "GET", "/minecraft-log");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(JSONMember(whole.body, "log").size(), std::size_t(512 << 10));
  EXPECT_EQ(panel.Stop(), 0);
}

}  // namespace
}  // namespace e2e
