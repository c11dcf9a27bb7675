#include "hearthpanel-backup/internal/durable/durable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/fd/fd.hpp"

namespace hearthpanel_backup::durable {

namespace {

kit::Err syncPath(const std::string& path, int flags, bool wholeFileSystem) {
  kit::fd::Unique fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.Get() < 0) return PathError("open", path, errno);
  if ((wholeFileSystem ? ::syncfs(fd.Get()) : ::fsync(fd.Get())) != 0) return PathError("sync", path, errno);
  return nullptr;
}

// Removes what the folder fd holds, depth first; path names it in errors.
kit::Err removeContents(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return PathError("open", path, e);
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  kit::Err err;
  for (const auto& [name, isDir] : entries) {
    std::string child = path + "/" + name;
    if (isDir) {
      // A folder the game or an archive left without write or search rights is still ours.
      ::fchmodat(::dirfd(dir), name.c_str(), 0700, 0);
      int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        err = PathError("open", child, errno);
        break;
      }
      if ((err = removeContents(sub, child))) break;
    }
    if (::unlinkat(::dirfd(dir), name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      err = PathError("remove", child, errno);
      break;
    }
  }
  ::closedir(dir);
  return err;
}

}  // namespace

kit::Err PathError(std::string_view operation, const std::string& path, int errnum) {
  return kit::NewErr(std::string(operation) + " " + path + ": " + kit::ErrnoText(errnum));
}

kit::Err SyncDir(const std::string& dir) { return syncPath(dir, O_RDONLY | O_DIRECTORY, false); }

kit::Err SyncFileSystem(const std::string& path) { return syncPath(path, O_RDONLY, true); }

kit::Err WriteFile(const std::string& dir, const std::string& name, std::string_view content, bool durable) {
  const std::string partial = dir + "/." + name + ".partial";
  const std::string target = dir + "/" + name;
  kit::fd::Unique fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (fd.Get() < 0) return PathError("open", partial, errno);
  auto fail = [&](const char* op) {
    kit::Err err = PathError(op, partial, errno);
    ::unlink(partial.c_str());
    return err;
  };
  while (!content.empty()) {
    ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    content.remove_prefix(std::size_t(n));
  }
  if (durable && ::fsync(fd.Get()) != 0) return fail("sync");
  fd.Close();
  if (::rename(partial.c_str(), target.c_str()) != 0) return fail("rename");
  return durable ? SyncDir(dir) : nullptr;
}

kit::Err RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? nullptr : PathError("remove", path, errno);
  if (S_ISDIR(st.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    if (kit::Err err = removeContents(fd, path)) return err;
  }
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return nullptr;
}

}  // namespace hearthpanel_backup::durable
