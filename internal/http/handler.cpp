#include "internal/http/handler.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cerrno>
#include <cstring>

namespace kit::http {

namespace {

// Leaves out '%', so a path with an escape is never taken for one that needs no decoding.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Percent-decodes an escaped path; fails on a malformed escape.
std::pair<std::string, Err> decodePath(std::string_view escaped) {
  auto pct = boost::urls::make_pct_string_view(escaped);
  if (!pct) return {{}, NewErr("invalid URL escape in " + std::string(escaped))};
  std::string out;
  out.reserve(pct->decoded_size());
  for (char c : pct->decode()) out.push_back(c);
  return {out, nullptr};
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      // c is unsigned, so the shift stays within the table: 0xE9 gives 14 and 9, written %E9.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string Request::EscapedPath() const { return RawPath.empty() ? EscapePath(Path) : RawPath; }

Err ParseTarget(std::string_view target, Request& r) {
  r.Target.assign(target);
  std::string_view rawPath, rawQuery;
  if (target == "*") {
    rawPath = target;
  } else if (!target.empty() && target.front() == '/') {
    auto q = target.find('?');
    rawPath = target.substr(0, q);
    if (q != std::string_view::npos) rawQuery = target.substr(q + 1);
  } else {
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return NewErr("invalid request target " + std::string(target));
    // These views point into target, not into uri, so they outlive this block.
    rawPath = uri->encoded_path();
    rawQuery = uri->encoded_query();
  }
  r.RawQuery.assign(rawQuery);
  // Most paths hold only characters that stand for themselves: decoding and escaping them
  // again changes nothing.
  if (std::all_of(rawPath.begin(), rawPath.end(), [](unsigned char c) { return keptInPath(c); })) {
    r.Path.assign(rawPath);
    r.RawPath.clear();
    return nullptr;
  }
  auto [path, err] = decodePath(rawPath);
  if (err) return err;
  r.Path = std::move(path);
  // "/a%20b" decodes to "/a b" and escapes back unchanged, so RawPath stays empty; "/a%2Fb"
  // decodes to "/a/b", which escapes differently, so the sent form is kept to show that the slash
  // was escaped.
  r.RawPath = (EscapePath(r.Path) == rawPath) ? std::string() : std::string(rawPath);
  return nullptr;
}

const Err& ErrAborted = NewSharedErr("http: reply aborted");
const Err& ErrHandedOver = NewSharedErr("http: connection handed over");
const Err& ErrBodyTooLarge = NewSharedErr("http: request body too large");

std::pair<std::string, Err> ReadAll(BodyReader& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a body of exactly the limit from a longer one.
    std::size_t room = std::min(sizeof buf, limit - std::min(limit, out.size()) + 1);
    auto [n, err] = body.Read(buf, room);
    // The piece that crosses the limit is not appended, so the caller gets at most limit bytes
    // along with the error.
    if (out.size() + n > limit) {
      body.Abandon();
      return {std::move(out), ErrBodyTooLarge};
    }
    out.append(buf, n);
    if (err == ErrEOF) return {std::move(out), nullptr};
    if (err) return {std::move(out), err};
  }
}

Err ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  char buf[65536];
  while (length > 0) {
    // pread takes its own offset and leaves the descriptor's position alone. A length of 150000
    // goes out as 65536, 65536 and 18928 bytes if no read comes up short.
    ssize_t n = ::pread(fd, buf, std::min<std::uint64_t>(sizeof buf, length), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewErr(std::string("read: ") + std::strerror(errno));
    // The file ended before length bytes were read; an error tells the caller that the body is
    // incomplete.
    if (n == 0) return ErrUnexpectedEOF;
    if (auto err = Write(std::string_view(buf, std::size_t(n)))) return err;
    offset += std::uint64_t(n);
    length -= std::uint64_t(n);
  }
  return nullptr;
}

}  // namespace kit::http
