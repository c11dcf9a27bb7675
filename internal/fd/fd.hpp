#pragma once
// A file descriptor with one owner, closed when the owner ends: an open file, a directory, a
// pipe's end.

#include <utility>

namespace kit::fd {

class Unique {
 public:
  explicit Unique(int fd = -1) : fd_(fd) {}
  Unique(Unique&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Unique& operator=(Unique&& other) noexcept;
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { Close(); }

  // The descriptor, or -1 when none is held.
  int Get() const { return fd_; }
  // Closes what is held and takes fd instead.
  void Reset(int fd);
  void Close() { Reset(-1); }

 private:
  int fd_;
};

}  // namespace kit::fd
