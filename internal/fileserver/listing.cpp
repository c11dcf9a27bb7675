/*
 * Reads the entries of an open directory and turns them into a small HTML page of links. Reading
 * yields a sorted list and rendering works on that list alone, so no descriptor is needed by then.
 * Each name is escaped once as link text and twice as a link target.
 */
#include "internal/fileserver/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/http/handler.hpp"

namespace kit::fileserver {

namespace {

// A symbolic link counts as a directory when it leads to one, since following it serves one.
bool isDirectory(int dirfd, const dirent& d) {
  // Most file systems report the type with the entry, which saves a stat call; only links and
  // unknown types need one.
  if (d.d_type == DT_DIR) return true;
  if (d.d_type != DT_UNKNOWN && d.d_type != DT_LNK) return false;
  struct stat st;
  // Flags of 0 follow the link. A dangling link makes the call fail and is listed as a file.
  return ::fstatat(dirfd, d.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::pair<std::vector<DirEntry>, Err> ReadDirectory(int dirfd) {
  // Opening "." gives a descriptor with its own read position, which closedir can close without
  // touching the caller's.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, NewErr(std::string("open directory: ") + std::strerror(errno))};
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return {{}, NewErr(std::string("open directory: ") + std::strerror(e))};
  }
  std::vector<DirEntry> entries;
  Err err;
  for (;;) {
    // A null from readdir means either the end or an error, and only errno tells which. It is
    // cleared in each round because isDirectory may have set it.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      if (errno) err = NewErr(std::string("read directory: ") + std::strerror(errno));
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), isDirectory(::dirfd(dir), *d)});
  }
  ::closedir(dir);
  if (err) return {{}, err};
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {entries, nullptr};
}

std::string RenderListing(const std::vector<DirEntry>& entries) {
  std::string out = "<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    // The URL escaping must come first; the other way round it would work on the HTML entities.
    out += "<a href=\"" + EscapeHTML(EscapeRelativeURL(name)) + "\">" + EscapeHTML(name) + "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

std::string EscapeRelativeURL(std::string_view path) {
  std::string out;
  for (char c : http::EscapePath(path)) {
    if (c == ':') {
      out += "%3A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace kit::fileserver
