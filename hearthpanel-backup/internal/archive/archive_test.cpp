#include "hearthpanel-backup/internal/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/fd/fd.hpp"
#include "tests/support/tempdir.hpp"

namespace hearthpanel_backup::archive {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A file's data regions with their offsets: its content, holes aside, read without reading them.
std::string dataOf(const fs::path& p) {
  kit::fd::Unique fd(::open(p.c_str(), O_RDONLY));
  std::string out;
  for (off_t at = 0;; ) {
    off_t data = ::lseek(fd.Get(), at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd.Get(), data, SEEK_HOLE);
    std::string part(std::size_t(hole - data), '\0');
    ::pread(fd.Get(), part.data(), part.size(), data);
    out += "@" + std::to_string(data) + ":" + part;
    at = hole;
  }
  return out;
}

// What a tree holds, entry by entry, in a form two trees can be compared in: type, mode,
// modification second (but a folder's, with folderTimes false), and the content or the link's
// target.
std::map<std::string, std::string> describe(const fs::path& top, bool folderTimes = true) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string rel = it->path().lexically_relative(top).string();
    std::ostringstream d;
    d << std::oct << (st.st_mode & 07777) << std::dec;
    if (folderTimes || !S_ISDIR(st.st_mode)) d << " t" << st.st_mtim.tv_sec;
    if (S_ISDIR(st.st_mode)) d << " dir";
    if (S_ISLNK(st.st_mode)) d << " link " << fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) d << " file " << st.st_size << " links " << st.st_nlink << " " << std::hash<std::string>()(dataOf(it->path()));
    out[rel] = d.str();
  }
  return out;
}

// A small world of the kinds of entries a server folder holds, and what must be left out.
void makeWorld(const fs::path& w) {
  writeFile(w / "server.properties", "enable-rcon=true\n");
  writeFile(w / "world/region/r.0.0.mca", std::string(100000, 'r'));
  writeFile(w / "world/DIM-1/data/deep/er/still.dat", "nested");
  fs::create_directories(w / "world/empty folder");
  writeFile(w / "plugins/Welt ü 世界/config file.yml", "name: ü\n");
  fs::create_symlink("world/region", w / "region-link");
  fs::create_symlink("../server.properties", w / "plugins/props");
  ::link((w / "server.properties").c_str(), (w / "hard-link").c_str());
  ::chmod((w / "world/DIM-1/data/deep").c_str(), 0750);
  ::chmod((w / "server.properties").c_str(), 0600);
  // 1 GiB with data at three places: holes stay holes.
  {
    kit::fd::Unique f(::open((w / "world/sparse.bin").c_str(), O_WRONLY | O_CREAT, 0644));
    for (off_t at : {off_t(0), off_t(512) << 20, (off_t(1) << 30) - 4096}) ::pwrite(f.Get(), "data", 4, at);
    ::ftruncate(f.Get(), off_t(1) << 30);
  }
  writeFile(w / "logs/latest.log", "log");
  writeFile(w / "crash-reports/crash.txt", "crash");
  struct timespec old[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (w / "world/DIM-1/data/deep/er/still.dat").c_str(), old, 0);
  ::utimensat(AT_FDCWD, (w / "world/empty folder").c_str(), old, 0);
}

Source worldSource(const fs::path& w) { return {w.string(), {"logs", "crash-reports"}}; }

std::pair<Written, kit::Err> createTo(const Source& src, const fs::path& out) {
  kit::fd::Unique fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return Create(src, fd.Get(), out.string(), nullptr);
}

kit::Err extractFrom(const fs::path& archive, const fs::path& dest, std::uint64_t* done = nullptr) {
  kit::fd::Unique fd(::open(archive.c_str(), O_RDONLY));
  fs::create_directories(dest);
  return Extract(fd.Get(), dest.string(), [done](std::uint64_t n) {
    if (done) *done = n;
    return true;
  });
}

TEST(Archive, RoundTripKeepsEveryEntry) {
  testsupport::TempDir t;
  makeWorld(fs::path(t.Path()) / "world");
  auto [measured, measureErr] = Measure(worldSource(fs::path(t.Path()) / "world"));
  ASSERT_EQ(measureErr, nullptr) << kit::TextOf(measureErr);
  std::uint64_t lastProgress = 0;
  kit::fd::Unique out(::open((fs::path(t.Path()) / "a.tar.zst").c_str(), O_WRONLY | O_CREAT, 0644));
  auto [written, err] = Create(worldSource(fs::path(t.Path()) / "world"), out.Get(), "a.tar.zst",
                               [&](std::uint64_t n) {
                                 lastProgress = n;
                                 return true;
                               });
  ASSERT_EQ(err, nullptr) << kit::TextOf(err);
  EXPECT_EQ(lastProgress, measured) << "the estimate is what archiving goes through";
  EXPECT_LT(measured, 1u << 20) << "holes are not data";
  EXPECT_EQ(written.Bytes, fs::file_size(fs::path(t.Path()) / "a.tar.zst"));
  EXPECT_LT(written.Bytes, 1u << 20);

  std::uint64_t extracted = 0;
  kit::Err extractErr = extractFrom(fs::path(t.Path()) / "a.tar.zst", fs::path(t.Path()) / "back", &extracted);
  ASSERT_EQ(extractErr, nullptr) << kit::TextOf(extractErr);
  EXPECT_EQ(extracted, measured);
  auto want = describe(fs::path(t.Path()) / "world");
  want.erase("logs");
  want.erase("logs/latest.log");
  want.erase("crash-reports");
  want.erase("crash-reports/crash.txt");
  EXPECT_EQ(describe(fs::path(t.Path()) / "back"), want);
  struct stat st;
  ASSERT_EQ(::stat((fs::path(t.Path()) / "back/world/sparse.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(1) << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the sparse file came back sparse";

  // The operator's own way in: GNU tar reads it to the same tree. It sets a folder's time on
  // leaving it, and the archive comes back to some folders later, so those times are its own.
  fs::create_directories(fs::path(t.Path()) / "by-tar");
  std::string cmd = "tar --zstd -xf " + (fs::path(t.Path()) / "a.tar.zst").string() + " -C " + (fs::path(t.Path()) / "by-tar").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(describe(fs::path(t.Path()) / "by-tar", false), describe(fs::path(t.Path()) / "back", false));
}

TEST(Archive, RefusesALinkPointingOutWhenCreating) {
  testsupport::TempDir t;
  writeFile(fs::path(t.Path()) / "w/a", "a");
  fs::create_symlink("../../etc/passwd", fs::path(t.Path()) / "w/out");
  auto [written, err] = createTo({(fs::path(t.Path()) / "w").string(), {}}, fs::path(t.Path()) / "a.tar.zst");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(kit::TextOf(err).find("out: a symbolic link pointing out of"), std::string::npos) << kit::TextOf(err);
}

TEST(Archive, ANoSpaceFailureNamesTheDisk) {
  kit::fd::Unique full(::open("/dev/full", O_WRONLY));
  if (full.Get() < 0) GTEST_SKIP() << "no /dev/full";
  testsupport::TempDir t;
  writeFile(fs::path(t.Path()) / "w/data", std::string(1 << 20, 'x'));
  auto [written, err] = Create({(fs::path(t.Path()) / "w").string(), {}}, full.Get(), "out.tar.zst", nullptr);
  EXPECT_EQ(kit::TextOf(err), "write out.tar.zst: no space left on device");
}

// One entry of a hand-made archive.
struct entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string data;      // a file's content
  std::string link;      // a symbolic link's target
  std::string hardlink;  // a hard link's target
};
entry file(std::string path, std::string data = "x") { return {std::move(path), AE_IFREG, std::move(data), "", ""}; }
entry folder(std::string path) { return {std::move(path), AE_IFDIR, "", "", ""}; }
entry symlink(std::string path, std::string to) { return {std::move(path), AE_IFLNK, "", std::move(to), ""}; }
entry hardlink(std::string path, std::string to) { return {std::move(path), AE_IFREG, "", "", std::move(to)}; }
entry special(std::string path, mode_t type) { return {std::move(path), type, "", "", ""}; }

void writeArchive(const fs::path& out, const std::vector<entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_zstd(a);
  archive_write_open_filename(a, out.c_str());
  for (const entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, 0644);
    if (!e.link.empty()) archive_entry_set_symlink(ae, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(ae, e.hardlink.c_str());
    archive_entry_set_size(ae, la_int64_t(e.data.size()));
    archive_write_header(a, ae);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(Archive, RefusesHostileEntries) {
  struct row {
    const char* what;
    std::vector<entry> entries;
    kit::Err kind;
  };
  const std::vector<row> rows{
      {"a climbing path", {file("ok"), file("../escaped")}, ErrOutside},
      {"a climbing path inside", {file("a/../../escaped")}, ErrOutside},
      {"an absolute path", {file("/tmp/escaped")}, ErrOutside},
      {"an absolute link", {symlink("l", "/etc")}, ErrOutside},
      {"a climbing link", {symlink("d/l", "../../etc")}, ErrOutside},
      {"links leading out together", {symlink("b", "."), symlink("a", "b/..")}, ErrOutside},
      {"a file through a link", {folder("sub"), symlink("l", "sub"), file("l/x")}, ErrOutside},
      {"a hard link out", {hardlink("h", "../escaped")}, ErrOutside},
      {"a hard link through a link", {symlink("l", "."), hardlink("h", "l/x")}, ErrOutside},
      {"a device", {special("dev", AE_IFCHR)}, ErrType},
      {"a FIFO", {special("fifo", AE_IFIFO)}, ErrType},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    testsupport::TempDir t;
    writeArchive(fs::path(t.Path()) / "h.tar.zst", r.entries);
    kit::Err err = extractFrom(fs::path(t.Path()) / "h.tar.zst", fs::path(t.Path()) / "top/dest");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kit::CauseOf(err), r.kind) << kit::TextOf(err);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(t.Path()) / "top"), fs::directory_iterator()), 1)
        << "nothing beside the folder";
    EXPECT_FALSE(fs::exists(fs::path(t.Path()) / "escaped"));
  }
}

TEST(Archive, SHA256OfAFile) {
  testsupport::TempDir t;
  writeFile(fs::path(t.Path()) / "f", "abc");
  kit::fd::Unique fd(::open((fs::path(t.Path()) / "f").c_str(), O_RDONLY));
  EXPECT_EQ(SHA256Of(fd.Get(), nullptr).first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace hearthpanel_backup::archive
