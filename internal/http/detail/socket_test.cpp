#include "internal/http/detail/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kit::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of a loopback TCP connection, the client's receive window kept small so that the
// server's writes wait on it soon.
struct tcpPair {
  int server = -1, client = -1;
  tcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    int window = 64 << 10;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~tcpPair() {
    ::close(server);
    ::close(client);
  }
  // What the client reads without waiting, up to n bytes.
  std::size_t clientReads(std::size_t n) {
    std::vector<char> buf(n);
    ssize_t got = ::recv(client, buf.data(), n, MSG_DONTWAIT);
    return got > 0 ? std::size_t(got) : 0;
  }
};

// Waits as the engine does when nothing but the time wakes the socket: until the deadline,
// noting how far off each one was and letting the test act at each wait.
struct timeOnlyWaiter : socketWaiter {
  std::function<void()> onWait;
  std::vector<Clock::duration> waits;
  Err WaitSocket(unsigned, Deadline until) override {
    if (until != noDeadline && Clock::now() >= until) return ErrTimeout;
    waits.push_back(until - Clock::now());
    if (onWait) onWait();
    std::this_thread::sleep_until(until);
    return nullptr;
  }
};

// A write bound by progress goes on for as long as the client acknowledges bytes, though the
// socket never says it has room, and ends once the client has taken nothing for the bound. It
// looks at what the client took often within the bound, so a client that stops is cut about
// the bound after its last byte.
TEST(DeadlineSocket, AWriteBoundByProgressLastsAsLongAsTheClientTakesBytes) {
  tcpPair pair;
  timeOnlyWaiter waiter;
  deadlineSocket sock(pair.server, waiter);
  constexpr auto idle = 400ms;
  const std::string data(64 << 20, 'x');
  const auto start = Clock::now();
  Clock::time_point lastRead;
  std::size_t read = 0;
  waiter.onWait = [&] {
    if (Clock::now() - start > 3 * idle) return;  // the client stops
    if (std::size_t n = pair.clientReads(128 << 10)) {  // enough to open the window at once
      read += n;
      lastRead = Clock::now();
    }
  };
  Err err = sock.WriteAll(data, writeBound{.idle = idle});
  const auto end = Clock::now();

  EXPECT_EQ(err, ErrTimeout);
  EXPECT_GT(read, 0u);
  EXPECT_GE(end - lastRead, idle) << "the bound counts from the client's last byte";
  EXPECT_GT(lastRead - start, 2 * idle) << "the write went on while the client read, past the bound";
  for (auto wait : waiter.waits) EXPECT_LE(wait, idle / 8 + 5ms) << "each wait ends in a look";
}

// A write under a fixed deadline waits for it at once and ends there, whatever the client does.
TEST(DeadlineSocket, AWriteUnderAFixedDeadlineEndsAtIt) {
  tcpPair pair;
  timeOnlyWaiter waiter;
  deadlineSocket sock(pair.server, waiter);
  const std::string data(16 << 20, 'x');
  const auto until = Clock::now() + 300ms;
  waiter.onWait = [&] { pair.clientReads(16 << 10); };
  EXPECT_EQ(sock.WriteAll(data, writeBound{.until = until}), ErrTimeout);
  EXPECT_GE(Clock::now(), until);
  EXPECT_LE(waiter.waits.size(), 1u) << "one wait for the deadline, no looks in between";
}

}  // namespace
}  // namespace kit::http
