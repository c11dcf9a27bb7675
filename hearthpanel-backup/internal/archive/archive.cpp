#include "hearthpanel-backup/internal/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "hearthpanel-backup/internal/durable/durable.hpp"
#include "internal/fd/fd.hpp"

namespace hearthpanel_backup::archive {

const kit::Err& ErrOutside = kit::NewSharedErr("leaves the folder");
const kit::Err& ErrType = kit::NewSharedErr("is not a file, folder or link");
const kit::Err& ErrStopped = kit::NewSharedErr("stopped");

namespace {

// The zstd level of `zstd` and `tar --zstd` by default: fast, and region files are compressed
// already.
constexpr const char* zstdLevel = "3";
constexpr std::size_t blockBytes = 1 << 16;

// An error about one entry of an archive or of the folder, wrapping its kind.
class entryError final : public kit::error, public kit::causer {
 public:
  entryError(std::string path, kit::Err kind) : path_(std::move(path)), kind_(std::move(kind)) {}
  std::string Text() const override { return "archive entry \"" + path_ + "\": " + kind_->Text(); }
  kit::Err Cause() const override { return kind_; }

 private:
  std::string path_;
  kit::Err kind_;
};

kit::Err entryErr(std::string_view path, const kit::Err& kind) {
  return std::make_shared<entryError>(std::string(path), kind);
}

kit::Err libError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return kit::NewErr(std::string(what) + ": " + (text ? text : "archive error"));
}

struct archiveFree {
  void operator()(struct archive* a) const {
    // Read handles and write handles free alike; free closes what is still open.
    archive_free(a);
  }
};
using archivePtr = std::unique_ptr<struct archive, archiveFree>;
struct entryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using entryPtr = std::unique_ptr<archive_entry, entryFree>;

class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string Hex() {
    std::array<unsigned char, 32> digest{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &n);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out.push_back(digits[digest[i] >> 4]);
      out.push_back(digits[digest[i] & 15]);
    }
    return out;
  }

 private:
  struct ctxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, ctxFree> ctx_;
};

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

// The names of a path inside the folder, "." and empty ones dropped; none for a path that is
// absolute, climbs with "..", or names the folder itself.
std::optional<std::vector<std::string_view>> insidePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string_view> names;
  for (std::string_view name : split(path)) {
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// Whether a link in a folder depth names below the top, pointing at target, stays inside the
// top read as written: relative, and never climbing above it.
bool linkStaysInside(std::size_t depth, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  for (std::string_view name : split(target)) {
    if (name.empty() || name == ".") continue;
    if (name != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return false;
    }
  }
  return true;
}

bool excluded(const Source& src, std::string_view rel) {
  return std::any_of(src.Excluded.begin(), src.Excluded.end(), [&](const std::string& ex) {
    return rel == ex || (rel.starts_with(ex) && rel.size() > ex.size() && rel[ex.size()] == '/');
  });
}

// The bytes of data a regular file's entry holds, holes left out.
std::uint64_t dataBytes(archive_entry* e) {
  if (archive_entry_sparse_reset(e) == 0) return std::uint64_t(archive_entry_size(e));
  std::uint64_t total = 0;
  la_int64_t offset = 0, length = 0;
  while (archive_entry_sparse_next(e, &offset, &length) == ARCHIVE_OK) total += std::uint64_t(length);
  return total;
}

// The folder read entry by entry with libarchive's disk reader, links not followed. Each entry
// but the top and what is excluded is handed to fn with its path below the top; fn returns
// an error to stop.
template <class F>
kit::Err walk(const Source& src, F&& fn) {
  archivePtr disk(archive_read_disk_new());
  if (!disk) return kit::NewErr("archive: out of memory");
  archive_read_disk_set_symlink_physical(disk.get());
  // The game's files carry none of these, and a restore would not set them.
  archive_read_disk_set_behavior(disk.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                                 ARCHIVE_READDISK_NO_FFLAGS);
  std::string root = src.Root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (archive_read_disk_open(disk.get(), root.c_str()) != ARCHIVE_OK) return libError(disk.get(), "read " + root);
  entryPtr entry(archive_entry_new());
  for (;;) {
    archive_entry_clear(entry.get());
    int r = archive_read_next_header2(disk.get(), entry.get());
    if (r == ARCHIVE_EOF) return nullptr;
    if (r < ARCHIVE_WARN) return libError(disk.get(), "read " + root);
    std::string_view path = archive_entry_pathname(entry.get());
    if (path == root) {
      archive_read_disk_descend(disk.get());
      continue;
    }
    std::string_view rel = path.substr(std::min(path.size(), root.size() + 1));
    if (excluded(src, rel)) continue;
    if (archive_read_disk_can_descend(disk.get())) archive_read_disk_descend(disk.get());
    if (kit::Err err = fn(disk.get(), entry.get(), std::string(rel))) return err;
  }
}

// Where the archive's bytes go: the output file, the digest and the count. A failed write
// keeps its errno, so the error names the disk's reason (ENOSPC) rather than libarchive's.
struct sink {
  int fd;
  sha256 digest;
  std::uint64_t bytes = 0;
  int errnum = 0;
  bool discard = false;  // after a failure: what the writer still flushes on its way out goes nowhere

  static la_ssize_t write(struct archive*, void* self, const void* buf, std::size_t n) {
    auto* s = static_cast<sink*>(self);
    if (s->discard) return la_ssize_t(n);
    const char* p = static_cast<const char*>(buf);
    std::size_t left = n;
    while (left > 0) {
      ssize_t k = ::write(s->fd, p, left);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        s->errnum = k < 0 ? errno : EIO;
        return -1;
      }
      p += k;
      left -= std::size_t(k);
    }
    s->digest.Update(buf, n);
    s->bytes += n;
    return la_ssize_t(n);
  }
};

// Copies a regular file's data from the disk reader into the archive, holes as zeros, which the
// pax writer leaves out again for an entry it knows to be sparse.
template <class F>
kit::Err copyData(struct archive* disk, struct archive* out, const std::string& rel, std::uint64_t& done,
                  const Progress& progress, F&& writeFailed) {
  static const std::array<char, blockBytes> zeros{};
  const void* buf = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t at = 0;
  int r;
  while ((r = archive_read_data_block(disk, &buf, &size, &offset)) == ARCHIVE_OK) {
    for (; at < offset; at += std::min<la_int64_t>(offset - at, blockBytes))
      if (archive_write_data(out, zeros.data(), std::size_t(std::min<la_int64_t>(offset - at, blockBytes))) < 0)
        return writeFailed();
    if (size > 0 && archive_write_data(out, buf, size) < 0) return writeFailed();
    at = offset + la_int64_t(size);
    done += size;
    if (progress && !progress(done)) return ErrStopped;
  }
  if (r != ARCHIVE_EOF) return libError(disk, "read " + rel);
  return nullptr;
}

// The folder named by the first count names below top, opened without following a link on the
// way; made when missing and create is set. A link or file in the way is ErrOutside: the
// entry would go through it.
std::pair<kit::fd::Unique, kit::Err> openFolder(int top, const std::vector<std::string_view>& names, std::size_t count,
                                                bool create, std::string_view entry) {
  kit::fd::Unique cur(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; i < count && cur.Get() >= 0; ++i) {
    std::string name(names[i]);
    int next = ::openat(cur.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create && ::mkdirat(cur.Get(), name.c_str(), 0755) == 0)
      next = ::openat(cur.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return {kit::fd::Unique(), entryErr(entry, ErrOutside)};
      return {kit::fd::Unique(), durable::PathError("open", std::string(entry), errno)};
    }
    cur.Reset(next);
  }
  if (cur.Get() < 0) return {kit::fd::Unique(), durable::PathError("open", std::string(entry), errno)};
  return {std::move(cur), nullptr};
}

// Makes room for a new entry: what is there by that name goes, but a folder.
void clearName(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    ::unlinkat(dir, name.c_str(), 0);
}

// Whether the link at rel, followed as the game would, ends inside top. The kernel resolves it
// refusing to leave top, which catches links that each look inside yet lead out together ("a"
// to "b/.." and "b" to "."). Kernels without openat2 keep only the check by the text.
bool resolvesInside(int top, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, top, rel.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(int(fd));
    return true;
  }
  return errno != EXDEV;  // a link to nothing, or a loop, leads nowhere outside
}

struct folderTimes {
  std::string rel;
  mode_t mode;
  struct timespec mtime;
};

struct timespec mtimeOf(archive_entry* e) {
  return {archive_entry_mtime(e), archive_entry_mtime_is_set(e) ? archive_entry_mtime_nsec(e) : 0};
}

// Writes one entry below top. Folders get their mode and time at the end (pending), as their
// entries would change the time and a read-only mode would keep them out.
kit::Err extractEntry(struct archive* a, archive_entry* e, int top, std::vector<folderTimes>& pending,
                      std::vector<std::string>& links, std::uint64_t& done, const Progress& progress) {
  const char* raw = archive_entry_pathname(e);
  std::string path = raw ? raw : "";
  auto names = insidePath(path);
  if (!names) return entryErr(path, ErrOutside);
  std::string rel;  // the path as it lands, "./" and doubled slashes gone
  for (std::string_view name : *names) rel.append(rel.empty() ? "" : "/").append(name);
  auto [dir, err] = openFolder(top, *names, names->size() - 1, true, path);
  if (err) return err;
  const std::string leaf(names->back());
  const mode_t mode = archive_entry_perm(e) & 0777;

  if (const char* hardlink = archive_entry_hardlink(e)) {
    auto from = insidePath(hardlink);
    if (!from) return entryErr(path, ErrOutside);
    auto [fromDir, fromErr] = openFolder(top, *from, from->size() - 1, false, path);
    if (fromErr) return fromErr;
    clearName(dir.Get(), leaf);
    if (::linkat(fromDir.Get(), std::string(from->back()).c_str(), dir.Get(), leaf.c_str(), 0) != 0)
      return durable::PathError("link", path, errno);
    return nullptr;
  }

  const struct timespec times[2] = {{0, UTIME_OMIT}, mtimeOf(e)};
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR: {
      if (::mkdirat(dir.Get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) return durable::PathError("mkdir", path, errno);
      pending.push_back({rel, mode, times[1]});
      return nullptr;
    }
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      if (!target || !linkStaysInside(names->size() - 1, target)) return entryErr(path, ErrOutside);
      clearName(dir.Get(), leaf);
      if (::symlinkat(target, dir.Get(), leaf.c_str()) != 0) return durable::PathError("symlink", path, errno);
      ::utimensat(dir.Get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
      links.push_back(rel);
      return nullptr;
    }
    case AE_IFREG: {
      clearName(dir.Get(), leaf);
      kit::fd::Unique file(::openat(dir.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file.Get() < 0) return durable::PathError("open", path, errno);
      const void* buf = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int r;
      while ((r = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK) {
        const char* p = static_cast<const char*>(buf);
        while (size > 0) {
          ssize_t n = ::pwrite(file.Get(), p, size, offset);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return durable::PathError("write", path, n < 0 ? errno : EIO);
          p += n;
          size -= std::size_t(n);
          offset += n;
          done += std::uint64_t(n);
        }
        if (progress && !progress(done)) return ErrStopped;
      }
      if (r != ARCHIVE_EOF) return libError(a, "read archive entry \"" + path + "\"");
      // A file ending in a hole has its size only from here.
      if (::ftruncate(file.Get(), archive_entry_size(e)) != 0) return durable::PathError("write", path, errno);
      if (::fchmod(file.Get(), mode) != 0 || ::futimens(file.Get(), times) != 0)
        return durable::PathError("chmod", path, errno);
      return nullptr;
    }
    default:
      return entryErr(path, ErrType);
  }
}

// Names are bytes on Linux, nearly always UTF-8. Read in this thread's locale as UTF-8, they are
// stored as pax's UTF-8 names unchanged, and read back the same, whatever the process's locale
// (a name that is not UTF-8 is stored as its bytes, marked so).
class utf8Names {
 public:
  utf8Names() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0))), saved_(loc_ ? ::uselocale(loc_) : locale_t(0)) {}
  ~utf8Names() {
    if (!loc_) return;
    ::uselocale(saved_);
    ::freelocale(loc_);
  }
  utf8Names(const utf8Names&) = delete;
  utf8Names& operator=(const utf8Names&) = delete;

 private:
  locale_t loc_;
  locale_t saved_;
};

}  // namespace

std::pair<std::uint64_t, kit::Err> Measure(const Source& src) {
  utf8Names names;
  std::uint64_t total = 0;
  std::set<std::pair<la_int64_t, la_int64_t>> linked;  // a file with hard links counts once
  kit::Err err = walk(src, [&](struct archive*, archive_entry* e, const std::string&) -> kit::Err {
    if (archive_entry_filetype(e) != AE_IFREG) return nullptr;
    if (archive_entry_nlink(e) > 1 && !linked.emplace(la_int64_t(archive_entry_dev(e)), archive_entry_ino64(e)).second)
      return nullptr;
    total += dataBytes(e);
    return nullptr;
  });
  return {total, err};
}

std::pair<Written, kit::Err> Create(const Source& src, int out, const std::string& outName, const Progress& progress) {
  utf8Names names;
  sink s{out, {}, 0, 0, false};  // before the writer, which may still write while it is freed
  archivePtr w(archive_write_new());
  if (!w) return {Written(), kit::NewErr("archive: out of memory")};
  archive_write_set_format_pax_restricted(w.get());
  archive_write_add_filter_zstd(w.get());
  // The stream ends with its last frame, unpadded, so `zstd -t` finds nothing after it.
  archive_write_set_bytes_per_block(w.get(), blockBytes);
  archive_write_set_bytes_in_last_block(w.get(), 1);
  archive_write_set_filter_option(w.get(), "zstd", "compression-level", zstdLevel);
  if (archive_write_open2(w.get(), &s, nullptr, &sink::write, nullptr, nullptr) != ARCHIVE_OK)
    return {Written(), libError(w.get(), "write " + outName)};
  // A file reached by several hard links is stored once, the others as links to it.
  std::unique_ptr<archive_entry_linkresolver, void (*)(archive_entry_linkresolver*)> links(
      archive_entry_linkresolver_new(), archive_entry_linkresolver_free);
  archive_entry_linkresolver_set_strategy(links.get(), archive_format(w.get()));

  std::uint64_t done = 0;
  auto failed = [&](const std::string& what) {
    return s.errnum ? durable::PathError("write", outName, s.errnum) : libError(w.get(), what);
  };
  kit::Err err = walk(src, [&](struct archive* disk, archive_entry* e, const std::string& rel) -> kit::Err {
    auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return nullptr;  // sockets, FIFOs: nothing to keep
    if (type == AE_IFLNK && !linkStaysInside(insidePath(rel)->size() - 1, archive_entry_symlink(e)))
      return kit::NewErr(rel + ": a symbolic link pointing out of " + src.Root + " cannot be restored");
    archive_entry_copy_pathname(e, rel.c_str());
    archive_entry* entry = e;
    archive_entry* deferred = nullptr;  // only formats other than tar hold entries back
    archive_entry_linkify(links.get(), &entry, &deferred);
    if (archive_write_header(w.get(), entry) < ARCHIVE_WARN) return failed("write " + outName);
    if (type == AE_IFREG && !archive_entry_hardlink(entry)) {
      auto writeFailed = [&] { return failed("write " + outName); };
      if (kit::Err copyErr = copyData(disk, w.get(), src.Root + "/" + rel, done, progress, writeFailed)) return copyErr;
    }
    if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN) return failed("write " + outName);
    return nullptr;
  });
  if (err) {
    // Closed rather than marked failed, which would leave the writer's buffers unfreed.
    s.discard = true;
    archive_write_close(w.get());
    return {Written(), err};
  }
  if (archive_write_close(w.get()) != ARCHIVE_OK) return {Written(), failed("write " + outName)};
  return {Written{s.bytes, s.digest.Hex()}, nullptr};
}

std::pair<std::string, kit::Err> SHA256Of(int fd, const Progress& progress) {
  sha256 digest;
  std::vector<char> buf(blockBytes * 4);
  std::uint64_t done = 0;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", kit::NewErr("read: " + kit::ErrnoText(errno))};
    if (n == 0) break;
    digest.Update(buf.data(), std::size_t(n));
    at += n;
    done += std::uint64_t(n);
    if (progress && !progress(done)) return {"", ErrStopped};
  }
  return {digest.Hex(), nullptr};
}

kit::Err Extract(int in, const std::string& dest, const Progress& progress) {
  utf8Names names;
  kit::fd::Unique top(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.Get() < 0) return durable::PathError("open", dest, errno);
  archivePtr a(archive_read_new());
  if (!a) return kit::NewErr("archive: out of memory");
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_zstd(a.get());
  if (archive_read_open_fd(a.get(), in, blockBytes) != ARCHIVE_OK) return libError(a.get(), "read archive");
  std::vector<folderTimes> pending;
  std::vector<std::string> links;
  std::uint64_t done = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return libError(a.get(), "read archive");
    if (kit::Err err = extractEntry(a.get(), e, top.Get(), pending, links, done, progress)) return err;
  }
  for (const std::string& link : links)
    if (!resolvesInside(top.Get(), link)) return entryErr(link, ErrOutside);
  // Deepest first, so a folder's own time is set after its entries are done with.
  std::sort(pending.begin(), pending.end(), [](const folderTimes& x, const folderTimes& y) { return x.rel > y.rel; });
  for (const folderTimes& f : pending) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, f.mtime};
    if (::utimensat(top.Get(), f.rel.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(top.Get(), f.rel.c_str(), f.mode, 0) != 0)
      return durable::PathError("chmod", dest + "/" + f.rel, errno);
  }
  return nullptr;
}

}  // namespace hearthpanel_backup::archive
