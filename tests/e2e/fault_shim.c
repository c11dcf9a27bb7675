// Preloaded into a program (LD_PRELOAD), makes chosen ways of getting a resource fail as a system
// out of them would, so that what the program does then can be seen:
//   FAULT_STACKS=N    the first N mappings made for a request's stack (anonymous, MAP_STACK and
//                     MAP_NORESERVE; a thread's stack is mapped without MAP_NORESERVE) fail with
//                     ENOMEM, as under an address-space limit or a full vm.max_map_count;
//   FAULT_THREADS=N   N threads start, and every later pthread_create fails with EAGAIN, as at a
//                     limit on tasks.
// Everything else passes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/mman.h>

static long limit(const char* name) {
  const char* v = getenv(name);
  return v ? atol(v) : -1;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  static void* (*next)(void*, size_t, int, int, int, off_t);
  static atomic_long failed;
  if (!next) next = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  const int stack = MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE;
  if ((flags & stack) == stack && atomic_fetch_add(&failed, 1) < limit("FAULT_STACKS")) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return next(addr, length, prot, flags, fd, offset);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*next)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static atomic_long started;
  if (!next) next = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  long most = limit("FAULT_THREADS");
  if (most >= 0 && atomic_fetch_add(&started, 1) >= most) return EAGAIN;
  return next(thread, attr, start, arg);
}
