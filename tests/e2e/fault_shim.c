// Preloaded into a program (LD_PRELOAD), makes chosen ways of getting a resource fail as a system
// out of them would, so that what the program does then can be seen:
//   FAULT_STACKS=N    the first N mappings made for a request's stack (anonymous, MAP_STACK and
//                     MAP_NORESERVE; a thread's stack is mapped without MAP_NORESERVE) fail with
//                     ENOMEM, as under an address-space limit or a full vm.max_map_count;
//   FAULT_THREADS=N   N threads start, and every later pthread_create fails with EAGAIN, as at a
//                     limit on tasks;
//   FAULT_DESCRIPTORS=FILE  while FILE exists, the calls it names ("pipe2,eventfd,socket,dup",
//                     dup being fcntl's F_DUPFD_CLOEXEC) fail with EMFILE, as at the open-file
//                     limit; the sanitizers, which make their own descriptors without these calls,
//                     are not touched, as they would be by a lowered limit.
// Everything else passes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether the call is one to fail now.
static int failing(const char* call) {
  static ssize_t (*read_)(int, void*, size_t);
  if (!read_) read_ = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  const char* flag = getenv("FAULT_DESCRIPTORS");
  char calls[256] = {0};
  int fd = flag ? open(flag, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return 0;
  ssize_t n = read_(fd, calls, sizeof calls - 1);
  close(fd);
  if (n <= 0) return 0;
  size_t len = strlen(call);
  for (const char* p = strstr(calls, call); p; p = strstr(p + 1, call))
    if ((p == calls || p[-1] == ',') && (p[len] == ',' || p[len] == 0 || p[len] == '\n')) return 1;
  return 0;
}

int pipe2(int fds[2], int flags) {
  static int (*next)(int*, int);
  if (!next) next = (int (*)(int*, int))dlsym(RTLD_NEXT, "pipe2");
  if (failing("pipe2")) return errno = EMFILE, -1;
  return next(fds, flags);
}

int eventfd(unsigned int count, int flags) {
  static int (*next)(unsigned int, int);
  if (!next) next = (int (*)(unsigned int, int))dlsym(RTLD_NEXT, "eventfd");
  if (failing("eventfd")) return errno = EMFILE, -1;
  return next(count, flags);
}

int socket(int domain, int type, int protocol) {
  static int (*next)(int, int, int);
  if (!next) next = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  if (failing("socket")) return errno = EMFILE, -1;
  return next(domain, type, protocol);
}

int fcntl(int fd, int cmd, ...) {
  static int (*next)(int, int, ...);
  if (!next) next = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  if (cmd == F_DUPFD_CLOEXEC && failing("dup")) return errno = EMFILE, -1;
  return next(fd, cmd, arg);
}
