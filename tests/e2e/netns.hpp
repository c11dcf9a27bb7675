#pragma once
// A network namespace of the test's own, made with `ip netns` (which takes root): its ports and
// its socket settings are nobody else's, so a test may take a fixed port or shrink the kernel's
// socket buffers there without touching the host.

#include <string>
#include <vector>

namespace e2e {

class NetNamespace {
 public:
  // Makes the namespace with its loopback up; Made() tells whether that worked.
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool Made() const { return made_; }
  // Why it could not be made.
  const std::string& Why() const { return why_; }

  // Runs a shell command inside; true when it exits with 0.
  bool Run(const std::string& command) const;
  // The wrapper (Options::wrapper) that runs a program inside.
  std::vector<std::string> Wrapper() const { return {"ip", "netns", "exec", name_}; }

  // While one lives, the sockets the calling thread opens are opened inside; they stay there
  // after it is gone.
  class Inside {
   public:
    explicit Inside(const NetNamespace& ns);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    int home_;  // the thread's own namespace, to go back to
  };

 private:
  std::string name_;
  bool added_ = false;
  bool made_ = false;
  std::string why_;
};

}  // namespace e2e
