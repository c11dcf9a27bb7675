// Preloaded into a program (LD_PRELOAD), makes its reads of one file fail with EIO from a given
// offset on, as a disk with a bad block would; a regular file cannot be made to do that by
// itself. EIO_SHIM_PATH names the file (a relative name is taken from the program's working
// directory) and EIO_SHIM_OFFSET the offset. Reads of anything else pass through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// How much of a read at the file's current offset may succeed: n, fewer when the read would
// cross the failing offset, and 0 when it starts at or past it.
static size_t allowed(int fd, size_t n) {
  const char* path = getenv("EIO_SHIM_PATH");
  const char* offset = getenv("EIO_SHIM_OFFSET");
  struct stat want, got;
  if (!path || !offset || stat(path, &want) != 0 || fstat(fd, &got) != 0) return n;
  if (want.st_dev != got.st_dev || want.st_ino != got.st_ino) return n;
  off_t at = lseek(fd, 0, SEEK_CUR), failFrom = (off_t)atoll(offset);
  if (at < 0 || at >= failFrom) return 0;
  return (off_t)n > failFrom - at ? (size_t)(failFrom - at) : n;
}

ssize_t read(int fd, void* buf, size_t n) {
  static ssize_t (*next)(int, void*, size_t);
  if (!next) next = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  size_t ok = n == 0 ? 0 : allowed(fd, n);
  if (n > 0 && ok == 0) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, ok);
}
