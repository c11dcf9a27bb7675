#include "internal/http/detail/readbuffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <cstring>
#include <vector>

namespace kit::http {

namespace {
// Enough for the header block of nearly every request in one read.
constexpr std::size_t firstCapacity = 4096;
// Buffers larger than the first are mapped on their own, so that their memory goes back to the
// system the moment they are given up, instead of staying with the allocator, whose arenas a
// flood of growing header blocks would leave full of holes: what is cut leaves nothing behind.
constexpr std::size_t mappedFrom = 2 * firstCapacity;

// Buffers of the first size that connections gave back on this thread, for the next one that
// needs one: a connection between requests holds none, and taking one costs no allocation.
class spareBuffers {
 public:
  ~spareBuffers() {
    for (std::size_t i = 0; i < count_; ++i) delete[] spare_[i];
  }
  char* Take() { return count_ > 0 ? spare_[--count_] : new char[firstCapacity]; }
  // Takes no memory, so that giving a buffer back cannot fail when the process is out of it.
  void Give(char* b) {
    if (count_ < maxSpare)
      spare_[count_++] = b;
    else
      delete[] b;
  }

 private:
  static constexpr std::size_t maxSpare = 16;
  char* spare_[maxSpare] = {};
  std::size_t count_ = 0;
};

spareBuffers& spares() {
  thread_local spareBuffers s;
  return s;
}

// Large buffers, mapped once and kept for reuse. One given back hands its pages to the system
// at once, but keeps its mapping: mapping and unmapping take the process's memory map for
// writing, and a flood of large header blocks, each growing and cut, would otherwise make every
// worker wait on that lock whenever it touches a new page.
class mappedBuffers {
 public:
  char* Take(std::size_t capacity) {
    {
      std::lock_guard lock(mu_);
      auto it = kept_.find(capacity);
      if (it != kept_.end() && !it->second.empty()) {
        char* b = it->second.back();
        it->second.pop_back();
        keptBytes_ -= capacity;
        return b;
      }
    }
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  void Give(char* b, std::size_t capacity) {
    ::madvise(b, capacity, MADV_DONTNEED);
    {
      std::lock_guard lock(mu_);
      if (keptBytes_ + capacity <= maxKeptBytes) {
        try {
          kept_[capacity].push_back(b);
          keptBytes_ += capacity;
          return;
        } catch (const std::bad_alloc&) {
          // No memory to keep it: it goes back to the system.
        }
      }
    }
    ::munmap(b, capacity);
  }

 private:
  // Address space only: what is kept holds no memory.
  static constexpr std::size_t maxKeptBytes = std::size_t(256) << 20;
  std::mutex mu_;
  std::map<std::size_t, std::vector<char*>> kept_;
  std::size_t keptBytes_ = 0;
};

mappedBuffers& mapped() {
  static mappedBuffers m;
  return m;
}

char* allocate(std::size_t capacity) {
  if (capacity == 0) return nullptr;
  if (capacity == firstCapacity) return spares().Take();
  if (capacity < mappedFrom) return new char[capacity];
  return mapped().Take(capacity);
}

void release(char* data, std::size_t capacity) {
  if (!data) return;
  if (capacity == firstCapacity)
    spares().Give(data);
  else if (capacity < mappedFrom)
    delete[] data;
  else
    mapped().Give(data, capacity);
}
}  // namespace

readBuffer::~readBuffer() { release(data_, capacity_); }

void readBuffer::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

void readBuffer::reallocate(std::size_t capacity) {
  char* fresh = allocate(capacity);
  if (fresh && Size() > 0) std::memcpy(fresh, data_ + begin_, Size());
  end_ -= begin_;
  begin_ = 0;
  release(data_, capacity_);
  data_ = fresh;
  capacity_ = capacity;
}

void readBuffer::makeRoom() {
  if (end_ < capacity_) return;
  if (begin_ > 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (end_ < capacity_) return;
  }
  // Doubling keeps what a growing header block holds under twice its size; past the largest
  // block that is ever needed, growth is by small steps.
  std::size_t grown = std::min(capacity_ * 2, maxCapacity_);
  reallocate(grown > capacity_ ? std::max(firstCapacity, grown) : capacity_ + firstCapacity);
}

Err readBuffer::Fill(deadlineSocket& sock, Deadline deadline) {
  makeRoom();
  std::size_t room = capacity_ - end_;
  auto [n, err] = sock.ReadSome(data_ + end_, room, deadline);
  end_ += n;
  drained_ = !err && n < room;
  return err;
}

Err readBuffer::FillNow(deadlineSocket& sock) {
  makeRoom();
  std::size_t room = capacity_ - end_;
  auto [n, err] = sock.ReadNow(data_ + end_, room);
  end_ += n;
  drained_ = err == ErrWouldBlock || (!err && n < room);
  return err;
}

void readBuffer::Trim() {
  if (Empty()) {
    if (capacity_ > 0) reallocate(0);
    return;
  }
  if (capacity_ > 4 * firstCapacity && Size() <= capacity_ / 4) reallocate(std::max(firstCapacity, Size()));
}

}  // namespace kit::http
