#include "internal/fileserver/fileserver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "internal/fd/fd.hpp"
#include "internal/http/date.hpp"
#include "internal/fileserver/listing.hpp"
#include "internal/fileserver/mime.hpp"
#include "internal/fileserver/range.hpp"
#include "internal/http/error.hpp"
#include "internal/http/sniff.hpp"

namespace kit::fileserver {

namespace {

constexpr const char* notFoundText = "404 page not found";
constexpr const char* forbiddenText = "403 Forbidden";
constexpr const char* internalErrorText = "500 Internal Server Error";
constexpr const char* rangeNotSatisfiableText = "416 Range Not Satisfiable";

void replyErrno(http::ResponseWriter& w, int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return http::Error(w, notFoundText, 404);
    case EACCES:
    case EPERM:
      return http::Error(w, forbiddenText, 403);
    default:
      return http::Error(w, internalErrorText, 500);
  }
}

// Resolves repeated slashes, "." and ".." of a rooted path by its text alone, so the result is
// rooted, has no ".." and never climbs above "/".
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto seg = path.substr(0, slash);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// The last element of a URL path, trailing slashes aside.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extension(std::string_view name) {
  auto base = baseName(name);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// A redirect relative to the request's own URL, keeping its query.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
  w.Headers().Set("Location", target);
  w.WriteHeader(301);
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string newBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", (unsigned long long)rng(),
                (unsigned long long)rng());
  return buf;
}

// The media type by extension, else sniffed from the first bytes of the file.
std::pair<std::string, Err> contentType(int fd, std::string_view name) {
  if (auto type = TypeByExtension(extension(name)); !type.empty()) return {type, nullptr};
  char buf[http::SniffLen];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {{}, NewErr("read failed")};
  return {http::DetectContentType(std::string_view(buf, std::size_t(n))), nullptr};
}

// Whether every value of the field is "*", the only entity-tag condition a file without entity
// tags can meet.
bool onlyAnyTag(const http::Header& h, std::string_view field) {
  auto values = h.Values(field);
  return std::all_of(values.begin(), values.end(), [](std::string_view v) { return http::TrimBlanks(v) == "*"; });
}

// Evaluates the conditional request fields in their standard order; answers and returns true
// when the request is settled by them. No entity tags are sent, so If-Match holds only for "*"
// and If-None-Match fails only for "*"; each date field counts only when its entity-tag field
// is absent.
bool settledByConditions(http::ResponseWriter& w, const http::Request& r, std::time_t mtime) {
  const auto& h = r.Headers;
  bool safe = r.Method == "GET" || r.Method == "HEAD";
  if (h.Has("If-Match")) {
    if (!onlyAnyTag(h, "If-Match")) {
      w.WriteHeader(412);
      return true;
    }
  } else if (auto since = http::ParseHTTPDate(h.Get("If-Unmodified-Since")); since && mtime > *since) {
    w.WriteHeader(412);
    return true;
  }
  if (h.Has("If-None-Match")) {
    if (onlyAnyTag(h, "If-None-Match")) {
      w.WriteHeader(safe ? 304 : 412);
      return true;
    }
  } else if (auto since = http::ParseHTTPDate(h.Get("If-Modified-Since")); safe && since && mtime <= *since) {
    w.WriteHeader(304);
    return true;
  }
  return false;
}

// Ranges apply only when If-Range, if present, names this very modification time.
RangeRequest requestedRanges(const http::Request& r, std::time_t mtime, std::uint64_t size) {
  const auto& h = r.Headers;
  if (!h.Has("Range")) return {};
  if (h.Has("If-Range")) {
    auto date = http::ParseHTTPDate(h.Get("If-Range"));
    if (!date || *date != mtime) return {};
  }
  return ParseRange(h.Get("Range"), size);
}

void serveMultipart(http::ResponseWriter& w, int fd, const std::vector<ByteRange>& ranges,
                    std::uint64_t size, std::string_view type) {
  std::string boundary = newBoundary();
  std::vector<std::string> heads;
  std::uint64_t length = 0;
  for (const auto& range : ranges) {
    heads.push_back((heads.empty() ? "" : "\r\n") + ("--" + boundary) +
                    "\r\nContent-Range: " + contentRange(range, size) +
                    "\r\nContent-Type: " + std::string(type) + "\r\n\r\n");
    length += heads.back().size() + range.length;
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();

  w.Headers().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Headers().Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (w.Write(heads[i]) || w.WriteFile(fd, ranges[i].start, ranges[i].length)) return;
  }
  w.Write(tail);
}

void serveFile(http::ResponseWriter& w, const http::Request& r, int fd, const struct stat& st,
               std::string_view name) {
  auto [type, err] = contentType(fd, name);
  if (err) return http::Error(w, internalErrorText, 500);
  ServeContent(w, r, fd, st, type);
}

void serveListing(http::ResponseWriter& w, int dirfd) {
  auto [entries, err] = ReadDirectory(dirfd);
  if (err) return http::Error(w, internalErrorText, 500);
  std::string page = RenderListing(entries);
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Content-Length", std::to_string(page.size()));
  w.WriteHeader(200);
  w.Write(page);
}

// A directory answers with its index page when it has one, else with a listing.
void serveDirectory(http::ResponseWriter& w, const http::Request& r, int dirfd,
                    const std::string& name) {
  fd::Unique index(::openat(dirfd, "index.html", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (index.Get() < 0) {
    if (errno == ENOENT) return serveListing(w, dirfd);
    return replyErrno(w, errno);
  }
  struct stat st;
  if (::fstat(index.Get(), &st) != 0) return replyErrno(w, errno);
  if (!S_ISREG(st.st_mode)) return serveListing(w, dirfd);
  serveFile(w, r, index.Get(), st, name + "/index.html");
}

void serve(http::ResponseWriter& w, const http::Request& r, const std::string& dir) {
  std::string path = r.Path;
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  // No file name holds a NUL, and the C calls below would cut the name short at one.
  if (path.find('\0') != std::string::npos) return http::Error(w, notFoundText, 404);
  if (path.ends_with("/index.html")) return localRedirect(w, r, "./");

  fd::Unique root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return replyErrno(w, errno);
  std::string name = cleanPath(path);
  const char* relative = name == "/" ? "." : name.c_str() + 1;
  fd::Unique file(::openat(root.Get(), relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.Get() < 0) return replyErrno(w, errno);
  struct stat st;
  if (::fstat(file.Get(), &st) != 0) return replyErrno(w, errno);

  // Relative links inside a page only work when directories are reached with a trailing slash
  // and files without one.
  if (S_ISDIR(st.st_mode)) {
    if (!path.ends_with('/')) return localRedirect(w, r, EscapeRelativeURL(baseName(path)) + "/");
    return serveDirectory(w, r, file.Get(), name == "/" ? "" : name);
  }
  if (path.ends_with('/')) return localRedirect(w, r, "../" + EscapeRelativeURL(baseName(path)));
  serveFile(w, r, file.Get(), st, name);
}

// The permanent redirect of a mount path to its directory form, with a short page for clients
// that do not follow it.
http::Handler redirectTo(std::string target) {
  return [target = std::move(target)](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Location", target);
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    w.Write("<a href=\"" + EscapeHTML(target) + "\">Moved Permanently</a>.\n\n");
  };
}

}  // namespace

void ServeContent(http::ResponseWriter& w, const http::Request& r, int fd, const struct stat& st,
                  std::string_view type) {
  std::time_t mtime = st.st_mtim.tv_sec;
  auto size = std::uint64_t(st.st_size);
  w.Headers().Set("Last-Modified", http::FormatHTTPDate(mtime));
  if (settledByConditions(w, r, mtime)) return;

  auto ranges = requestedRanges(r, mtime, size);
  if (ranges.outcome == RangeOutcome::Unsatisfiable) {
    w.Headers().Set("Content-Range", "bytes */" + std::to_string(size));
    return http::Error(w, rangeNotSatisfiableText, 416);
  }
  w.Headers().Set("Accept-Ranges", "bytes");
  if (ranges.outcome == RangeOutcome::Satisfiable && ranges.ranges.size() > 1) {
    return serveMultipart(w, fd, ranges.ranges, size, type);
  }

  ByteRange body{0, size};
  int status = 200;
  if (ranges.outcome == RangeOutcome::Satisfiable) {
    body = ranges.ranges.front();
    status = 206;
    w.Headers().Set("Content-Range", contentRange(body, size));
  }
  w.Headers().Set("Content-Type", type);
  w.Headers().Set("Content-Length", std::to_string(body.length));
  w.WriteHeader(status);
  if (body.length > 0) w.WriteFile(fd, body.start, body.length);
}

http::Handler FileHandler(std::string dir) {
  return [dir = std::move(dir)](http::ResponseWriter& w, http::Request& r) { serve(w, r, dir); };
}

http::Handler StripPrefix(std::string prefix, http::Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](http::ResponseWriter& w,
                                                        http::Request& r) {
    if (!r.Path.starts_with(prefix) || !(r.RawPath.empty() || r.RawPath.starts_with(prefix))) {
      return http::Error(w, notFoundText, 404);
    }
    http::Request inner = r;
    inner.Path.erase(0, prefix.size());
    if (!inner.RawPath.empty()) inner.RawPath.erase(0, prefix.size());
    h(w, inner);
  };
}

void FileServer(router::Router& r, std::string_view path, std::string dir) {
  if (path.find_first_of("{}*") != std::string_view::npos) {
    throw std::logic_error("router: FileServer does not permit URL parameters.");
  }
  auto files = StripPrefix(std::string(path), FileHandler(std::move(dir)));
  std::string mount(path);
  if (mount != "/" && !mount.ends_with('/')) {
    r.Get(mount, redirectTo(mount + "/"));
    mount += "/";
  }
  r.Get(mount + "*", files);
}

}  // namespace kit::fileserver
