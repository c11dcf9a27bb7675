#include "internal/await/await.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace kit::await {
namespace {

struct pipeEnds {
  int read = -1, write = -1;
  pipeEnds() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0], write = fds[1];
  }
  ~pipeEnds() {
    ::close(read);
    ::close(write);
  }
};

TEST(AwaitReady, ReturnsWhenTheDescriptorBecomesReady) {
  pipeEnds p;
  // Declared after the pipe, so it is joined before the pipe's ends are closed.
  std::jthread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(p.write, "x", 1), 1);
  });
  EXPECT_EQ(Ready(p.read, Readable, Clock::now() + std::chrono::seconds(10)), nullptr);
}

TEST(AwaitReady, TimesOutAtTheDeadline) {
  pipeEnds p;
  auto start = Clock::now();
  EXPECT_EQ(Ready(p.read, Readable, start + std::chrono::milliseconds(30)), ErrTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(Ready(p.read, Readable, start), ErrTimeout) << "a deadline already past";
}

TEST(AwaitReady, AHangUpCountsAsReady) {
  pipeEnds p;
  ::close(p.write);
  // Keeps the destructor from closing a descriptor that has since been given the same number.
  p.write = -1;
  EXPECT_EQ(Ready(p.read, Readable, NoDeadline), nullptr);
}

// A set is ready when any descriptor it watches is, and one it no longer watches wakes it no more.
TEST(AwaitSet, IsReadyWhenAnyOfItsDescriptorsIs) {
  pipeEnds a, b;
  Set set;
  ASSERT_EQ(set.Add(a.read), nullptr);
  ASSERT_EQ(set.Add(b.read), nullptr);
  EXPECT_EQ(set.Wait(Clock::now()), ErrTimeout) << "nothing to read yet";
  // The byte is never read, so this pipe stays readable; the timeout after Remove therefore comes
  // from the removal alone.
  ASSERT_EQ(::write(b.write, "x", 1), 1);
  EXPECT_EQ(set.Wait(Clock::now() + std::chrono::seconds(10)), nullptr);
  set.Remove(b.read);
  EXPECT_EQ(set.Wait(Clock::now() + std::chrono::milliseconds(20)), ErrTimeout);
  EXPECT_NE(set.Add(-1), nullptr) << "a descriptor that is none is refused";
}

TEST(AwaitReady, WaitsAndOffloadsGoThroughTheInstalledParker) {
  struct recorder : Parker {
    int fd = -1;
    unsigned interest = 0;
    int offloads = 0;
    Err Park(int f, unsigned i, Deadline) override {
      fd = f, interest = i;
      return ErrCancelled;
    }
    void Offload(const std::function<void()>& work) override {
      ++offloads;
      work();
    }
  } parker;
  int ran = 0;
  Offload([&] { ++ran; });
  EXPECT_EQ(ran, 1) << "without a parker, on the calling thread";
  Parker* before = SetParker(&parker);
  EXPECT_EQ(Ready(7, Writable, NoDeadline), ErrCancelled);
  Offload([&] { ++ran; });
  EXPECT_EQ(SetParker(before), &parker);
  EXPECT_EQ(parker.fd, 7);
  EXPECT_EQ(parker.interest, unsigned(Writable));
  EXPECT_EQ(parker.offloads, 1);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace kit::await
