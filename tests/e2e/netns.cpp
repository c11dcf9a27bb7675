#include "tests/e2e/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace e2e {

namespace {

// Runs a shell command with its output discarded; true when it exits with 0.
bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

NetNamespace::NetNamespace() {
  static std::atomic<int> count{0};
  name_ = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
  if (::geteuid() != 0) {
    why_ = "making a network namespace takes root";
    return;
  }
  added_ = quietly("ip netns add " + name_);
  if (!added_) {
    why_ = "ip netns add " + name_ + " failed";
    return;
  }
  made_ = Run("ip link set lo up");
  if (!made_) why_ = "the loopback of " + name_ + " would not come up";
}

NetNamespace::~NetNamespace() {
  if (added_) quietly("ip netns delete " + name_);
}

bool NetNamespace::Run(const std::string& command) const {
  return quietly("ip netns exec " + name_ + " sh -c '" + command + "'");
}

NetNamespace::Inside::Inside(const NetNamespace& ns) : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  int target = ::open(("/run/netns/" + ns.name_).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!entered) throw std::runtime_error("cannot enter the network namespace " + ns.name_);
}

NetNamespace::Inside::~Inside() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

}  // namespace e2e
