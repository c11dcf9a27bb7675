#include "internal/http/detail/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIT_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KIT_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIT_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KIT_FIBER_TSAN 1
#endif
#if KIT_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if KIT_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace kit::http {

namespace bctx = boost::context::detail;

namespace {

// Handlers need little stack: the deepest path (a body read into a 16 KiB buffer under the
// router and the JSON decoder, or a log line with its stack trace) stays far below this. The
// sanitizers' frames are several times larger.
#if KIT_FIBER_ASAN || KIT_FIBER_TSAN
constexpr std::size_t stackSize = 1024 * 1024;
#else
constexpr std::size_t stackSize = 256 * 1024;
#endif

std::size_t pageSize() {
  static const std::size_t size = std::size_t(::sysconf(_SC_PAGESIZE));
  return size;
}

// Fibers whose tasks ended on this thread, kept for the next requests; a burst of waiting
// requests leaves at most this many behind. Keeping one takes no memory, so that giving a fiber
// back cannot fail when the process is out of it.
class spareFibers {
 public:
  ~spareFibers() {
    for (std::size_t i = 0; i < count_; ++i) delete spares_[i];
  }
  fiber* Take() { return count_ > 0 ? spares_[--count_] : nullptr; }
  bool Keep(fiber* f) {
    if (count_ == maxSpares) return false;
    spares_[count_++] = f;
    return true;
  }

 private:
  static constexpr std::size_t maxSpares = 16;
  fiber* spares_[maxSpares] = {};
  std::size_t count_ = 0;
};

thread_local spareFibers spares;
thread_local fiber* current = nullptr;

}  // namespace

fiber::fiber(char* mapping, std::size_t mappingSize) : mapping_(mapping), mappingSize_(mappingSize) {
#if KIT_FIBER_TSAN
  tsanFiber_ = __tsan_create_fiber(0);
#endif
}

fiber::~fiber() {
#if KIT_FIBER_TSAN
  __tsan_destroy_fiber(tsanFiber_);
#endif
#if KIT_FIBER_ASAN
  // The sanitizer's marks of the frames that lived here would outlast the mapping, and wrong
  // whatever is mapped at these addresses next.
  ASAN_UNPOISON_MEMORY_REGION(mapping_ + pageSize(), mappingSize_ - pageSize());
#endif
  ::munmap(mapping_, mappingSize_);
}

fiber* fiber::Take() {
  if (fiber* f = spares.Take()) return f;
  // The stack's pages are taken only as they are touched; the page below it is a guard, so an
  // overflow faults instead of writing over whatever lies there.
  std::size_t size = stackSize + pageSize();
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                         -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  fiber* f = nullptr;
  if (::mprotect(mapping, pageSize(), PROT_NONE) == 0) f = new (std::nothrow) fiber(static_cast<char*>(mapping), size);
  if (!f) ::munmap(mapping, size);
  return f;
}

void fiber::Give(fiber* f) {
  assert(f->Done());
  if (!spares.Keep(f)) delete f;
}

fiber* fiber::Current() { return current; }

void fiber::entry(bctx::transfer_t from) {
  auto* f = static_cast<fiber*>(from.data);
  f->threadContext_ = from.fctx;
#if KIT_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->threadStackBottom_, &f->threadStackSize_);
#endif
  // A fiber runs one task after another; between them it waits here, switched out.
  for (;;) {
    f->task_(f->arg_);
    f->task_ = nullptr;
    f->arg_ = nullptr;
    f->switchOut();
  }
}

void fiber::Start(Task task, void* arg) {
  assert(Done());
  task_ = task;
  arg_ = arg;
  if (!context_) context_ = bctx::make_fcontext(mapping_ + mappingSize_, mappingSize_ - pageSize(), entry);
  switchIn();
}

void fiber::Resume() {
  assert(!Done());
  switchIn();
}

void fiber::Suspend() {
  assert(current == this);
  switchOut();
}

void fiber::switchIn() {
  assert(current == nullptr);
  current = this;
#if KIT_FIBER_ASAN
  __sanitizer_start_switch_fiber(&threadFakeStack_, mapping_ + pageSize(), mappingSize_ - pageSize());
#endif
#if KIT_FIBER_TSAN
  tsanThread_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
  bctx::transfer_t back = bctx::jump_fcontext(context_, this);
  context_ = back.fctx;
#if KIT_FIBER_ASAN
  __sanitizer_finish_switch_fiber(threadFakeStack_, nullptr, nullptr);
#endif
  current = nullptr;
}

void fiber::switchOut() {
#if KIT_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fakeStack_, threadStackBottom_, threadStackSize_);
#endif
#if KIT_FIBER_TSAN
  __tsan_switch_to_fiber(tsanThread_, 0);
#endif
  bctx::transfer_t in = bctx::jump_fcontext(threadContext_, nullptr);
  threadContext_ = in.fctx;
#if KIT_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack_, &threadStackBottom_, &threadStackSize_);
#endif
}

}  // namespace kit::http
