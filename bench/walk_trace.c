// Linked into a build made with -finstrument-functions (bench/file_walk.sh does both): notes
// each function every thread enters, and at exit writes one file for each thread,
// WALK_TRACE_DIR/<thread id>, one address a line. Only what is built with the instrumentation
// is seen: the project's own code.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { most = 1 << 20, threads = 256 };

struct trace {
  long tid;
  size_t count;
  void* fns[most];
};

static struct trace* traces[threads];
static int traced;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static __thread struct trace* mine;
static __thread int inside;

__attribute__((no_instrument_function)) static void writeAll(void) {
  const char* dir = getenv("WALK_TRACE_DIR");
  if (!dir) return;
  for (int i = 0; i < traced; ++i) {
    char path[512];
    snprintf(path, sizeof path, "%s/%ld", dir, traces[i]->tid);
    FILE* f = fopen(path, "w");
    if (!f) continue;
    for (size_t k = 0; k < traces[i]->count; ++k) fprintf(f, "%p\n", traces[i]->fns[k]);
    fclose(f);
  }
}

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) {
  (void)site;
  if (inside) return;
  inside = 1;
  if (!mine) {
    pthread_mutex_lock(&lock);
    if (traced == 0) atexit(writeAll);
    if (traced < threads) {
      mine = calloc(1, sizeof *mine);
      mine->tid = syscall(SYS_gettid);
      traces[traced++] = mine;
    }
    pthread_mutex_unlock(&lock);
  }
  if (mine && mine->count < most) mine->fns[mine->count++] = fn;
  inside = 0;
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* fn, void* site) {
  (void)fn;
  (void)site;
}
