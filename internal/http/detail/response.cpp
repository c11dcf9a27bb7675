#include "internal/http/detail/response.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/container/small_vector.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "internal/http/date.hpp"
#include "internal/http/sniff.hpp"
#include "internal/http/status.hpp"

namespace kit::http {

const Err& ErrBodyNotAllowed = NewSharedErr("http: request method or response status code does not allow body");
const Err& ErrContentLength = NewSharedErr("http: wrote more than the declared Content-Length");

namespace {

// A body up to this size is held back so the reply can carry its exact length.
constexpr std::size_t bufferedBodyMax = 4096;

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::int64_t parseLength(std::string_view v) {
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return (ec == std::errc() && end == v.data() + v.size() && n >= 0) ? n : -1;
}

// Whether a name is a token: every byte visible ASCII, none a colon. Names of eight bytes and
// more are looked at eight bytes at a time, the last eight overlapping the others.
bool validFieldName(std::string_view name) {
  static const auto token = [] {
    std::array<bool, 256> ok{};
    for (int c = '!'; c < 0x7f; ++c) ok[std::size_t(c)] = c != ':';
    return ok;
  }();
  if (name.size() < 8) {
    bool ok = !name.empty();
    for (unsigned char c : name) ok &= token[c];
    return ok;
  }
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto bad = [](std::uint64_t x) {
    std::uint64_t colon = x ^ (':' * ones);
    return (((x - '!' * ones) & ~x) | (x + ones) | x | ((colon - ones) & ~colon)) & highs;
  };
  std::uint64_t found = 0, x;
  for (std::size_t i = 0; i + 8 <= name.size(); i += 8) {
    std::memcpy(&x, name.data() + i, 8);
    found |= bad(x);
  }
  std::memcpy(&x, name.data() + name.size() - 8, 8);
  return !(found | bad(x));
}

void appendReason(std::string& out, int status) {
  auto text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(status);
  } else {
    out += text;
  }
}

// Fields the server adds to a reply's header that the handler's header did not hold: one of
// each kind at most, written in this order; an empty name is a kind left out.
struct addedFields {
  enum kind { framing, type, connection, date, kinds };
  std::pair<std::string_view, std::string_view> items[kinds];
  void Set(kind k, std::string_view name, std::string_view value) { items[k] = {name, value}; }
};

// Whether a value holds a byte that would end its line. Most hold no control byte at all, which
// one pass tells; only one that does is looked at for those three.
bool breaksLine(std::string_view v) {
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  std::size_t i = 0;
  bool control = false;
#if defined(__SSE2__)
  const __m128i highestControl = _mm_set1_epi8(0x1f);
  for (; i + 16 <= v.size() && !control; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    control = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, highestControl), x)) != 0;
  }
#endif
  // Eight bytes at a time: whether any is below 0x20.
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  for (; i + 8 <= v.size() && !control; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    control = ((x - 0x20 * ones) & ~x & highs) != 0;
  }
  for (; i < v.size() && !control; ++i) control = p[i] < 0x20;
  return control && (std::memchr(v.data(), '\r', v.size()) || std::memchr(v.data(), '\n', v.size()) ||
                     std::memchr(v.data(), '\0', v.size()));
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Writes a status line and header fields, in the fields' order and then the added ones, into
// out (replacing it). Field text cannot break the block apart: names that are not tokens are
// left out, line breaks in values become spaces, and blanks around values are dropped.
void serializeHeader(std::string& out, int status, const Header& fields, const addedFields& added = {}) {
  std::string_view reason = StatusText(status);
  std::string unknown;
  if (reason.empty()) reason = unknown = "status code " + std::to_string(status);
  // Most replies' fields go out as they were given, in one copy of their lines; else each is
  // looked at once, then sized, then copied in pieces. Either way the header is written with no
  // growth checks.
  std::string_view given = fields.Lines();
  bool asGiven = !given.empty();
  for (std::size_t i = 0; asGiven && i < fields.Len(); ++i) {
    auto [name, value] = fields.At(i);
    asGiven = validFieldName(name) && (value.empty() || (!blank(value.front()) && !blank(value.back()))) &&
              !breaksLine(value);
  }
  struct line {
    std::string_view name, value;
  };
  boost::container::small_vector<line, 16> lines;
  std::size_t size = 9 + 4 + reason.size() + 2 + 2;
  if (asGiven) {
    size += given.size();
  } else {
    for (std::size_t i = 0; i < fields.Len(); ++i) {
      auto [name, value] = fields.At(i);
      if (!validFieldName(name)) continue;
      lines.push_back({name, TrimBlanks(value)});
      size += name.size() + 2 + lines.back().value.size() + 2;
    }
  }
  for (const auto& [name, value] : added.items)
    if (!name.empty()) size += name.size() + 2 + value.size() + 2;
  out.resize(size);
  char* at = out.data();
  auto put = [&at](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  char code[4] = {char('0' + status / 100), char('0' + status / 10 % 10), char('0' + status % 10), ' '};
  put("HTTP/1.1 ");
  put({code, 4});
  put(reason);
  put("\r\n");
  if (asGiven) put(given);
  for (const line& l : lines) {
    put(l.name);
    put(": ");
    char* v = at;
    put(l.value);
    if (breaksLine(l.value))
      for (; v < at; ++v)
        if (*v == '\r' || *v == '\n' || *v == '\0') *v = ' ';
    put("\r\n");
  }
  for (const auto& [name, value] : added.items) {
    if (name.empty()) continue;
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  put("\r\n");
}

// What a reply's own fields say of its framing and labels, found in one pass over them.
struct fieldSurvey {
  bool transferEncoding = false, contentType = false, emptyContentType = false, contentEncoding = false;
  bool connection = false, connectionClose = false, date = false;
};

fieldSurvey survey(const Header& h) {
  fieldSurvey s;
  bool typeSeen = false, encodingSeen = false;
  for (std::size_t i = 0; i < h.Len(); ++i) {
    auto [name, value] = h.At(i);
    // Names are told apart by their length first, so most fields cost one comparison.
    switch (name.size()) {
      case 4:
        s.date = s.date || EqualFold(name, "Date");
        break;
      case 10:
        if (EqualFold(name, "Connection")) {
          s.connection = true;
          s.connectionClose = s.connectionClose || value.find("close") != std::string_view::npos;
        }
        break;
      case 12:
        if (!typeSeen && EqualFold(name, "Content-Type")) {
          typeSeen = s.contentType = true;
          s.emptyContentType = value.empty();
        }
        break;
      case 16:
        if (!encodingSeen && EqualFold(name, "Content-Encoding")) {
          encodingSeen = true;
          s.contentEncoding = !value.empty();
        }
        break;
      case 17:
        s.transferEncoding = s.transferEncoding || EqualFold(name, "Transfer-Encoding");
        break;
    }
  }
  return s;
}

}  // namespace

std::string_view httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char text[HTTPDateLen + 1];
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    FormatHTTPDate(now, text);
    cachedAt = now;
  }
  return text;
}

response::response(deadlineSocket& sock, const serveSettings& settings, Deadline writeDeadline, exchange ex,
                   std::string& head)
    : sock_(sock), settings_(settings), bound_{writeDeadline, {}}, ex_(ex), head_(head) {}

void response::WriteHeader(int status) {
  if (status < 100 || status > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  if (status_ != 0) {
    settings_.logLine("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 200) {
    // An interim reply goes out at once and leaves the final status to come.
    if (!err_) {
      serializeHeader(head_, status, status == 100 ? Header() : handlerHeader_);
      err_ = sock_.WriteAll(head_, bound_);
    }
    return;
  }
  status_ = status;
  if (!out_->Has("Content-Length")) return;
  declaredLength_ = parseLength(out_->Find("Content-Length"));
  // An empty or invalid one says nothing.
  if (declaredLength_ < 0) out_->Del("Content-Length");
}

Header& response::Headers() {
  if (status_ != 0 && out_ == &handlerHeader_) {
    frozen_ = handlerHeader_;
    out_ = &frozen_;
  }
  return handlerHeader_;
}

Err response::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (err_) return err_;
  if (!bodyAllowed(status_)) return ErrBodyNotAllowed;
  if (declaredLength_ >= 0 && written_ + data.size() > std::uint64_t(declaredLength_)) return ErrContentLength;
  written_ += data.size();
  bodyWritten_ = true;
  if (!sent_) {
    if (buffered_.size() + data.size() <= bufferedBodyMax) {
      buffered_.append(data);
      return nullptr;
    }
    if ((err_ = sendHeader(false, data))) return err_;
  }
  return sendBody(data);
}

Err response::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) WriteHeader(200);
  if (err_) return err_;
  if (ex_.head || !bodyAllowed(status_) || (!sent_ && buffered_.size() + length <= bufferedBodyMax))
    return ResponseWriter::WriteFile(fd, offset, length);
  if (declaredLength_ >= 0 && written_ + length > std::uint64_t(declaredLength_)) return ErrContentLength;
  written_ += length;
  bodyWritten_ = true;
  if (!sent_) {
    // The file's first bytes label the body when nothing before them can.
    std::string first;
    if (buffered_.size() < SniffLen) {
      first.resize(std::min<std::uint64_t>(SniffLen - buffered_.size(), length));
      ssize_t n = ::pread(fd, first.data(), first.size(), off_t(offset));
      first.resize(n > 0 ? std::size_t(n) : 0);
    }
    if ((err_ = sendHeader(false, first))) return err_;
  }
  if (framing_ == framing::chunked) {
    char size[24];
    auto end = std::to_chars(size, size + sizeof size - 2, length, 16).ptr;
    *end++ = '\r', *end++ = '\n';
    if ((err_ = sock_.WriteAll(std::string_view(size, std::size_t(end - size)), bound_))) return err_;
    if ((err_ = sock_.SendFile(fd, offset, length, bound_))) return err_;
    return err_ = sock_.WriteAll("\r\n", bound_);
  }
  return err_ = sock_.SendFile(fd, offset, length, bound_);
}

std::pair<std::size_t, Err> response::AwaitRoom(std::size_t most) {
  if (err_) return {0, err_};
  auto [room, err] = sock_.AwaitRoom(most, bound_);
  err_ = err;
  return {room, err};
}

Err response::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (err_ || sent_) return err_;
  return err_ = sendHeader(false, {});
}

void response::Abort() {
  if (!err_) err_ = ErrAborted;
}

std::unique_ptr<HandedOver> response::HandOver() {
  if (status_ == 0) WriteHeader(200);
  if (err_ || ex_.head || !bodyAllowed(status_) || declaredLength_ >= 0) return nullptr;
  // The holder gets a descriptor of its own, so the connection closes its own as ever: nothing
  // the server does with its number afterwards can reach a socket that number names later.
  fd::Unique copy(::fcntl(sock_.fd(), F_DUPFD_CLOEXEC, 0));
  if (copy.Get() < 0) return nullptr;
  closeAfter_ = true;
  if (Flush()) return nullptr;
  auto taken = ex_.next->HandOver(std::move(copy), framing_ == framing::chunked);
  handedOver_ = true;
  err_ = ErrHandedOver;
  return taken;
}

Err response::sendHeader(bool complete, std::string_view next) {
  // Fields found absent below go after the handler's ones, in this order, without a copy.
  addedFields added;
  char length[24];
  std::string sniffed;
  Header& header = *out_;
  const fieldSurvey fields = survey(header);
  if (fields.transferEncoding) header.Del("Transfer-Encoding");
  if (!bodyAllowed(status_)) {
    framing_ = framing::none;
    if (status_ == 204) header.Del("Content-Length");
  } else {
    if (declaredLength_ >= 0) {
      framing_ = framing::length;
    } else if (complete && (!ex_.head || !buffered_.empty())) {
      // No valid Content-Length is left in the header here.
      auto end = std::to_chars(length, length + sizeof length, buffered_.size()).ptr;
      added.Set(addedFields::framing, "Content-Length", std::string_view(length, std::size_t(end - length)));
      framing_ = framing::length;
    } else if (ex_.head) {
      framing_ = framing::none;
    } else if (ex_.http11) {
      added.Set(addedFields::framing, "Transfer-Encoding", "chunked");
      framing_ = framing::chunked;
    } else {
      framing_ = framing::untilClose;
      closeAfter_ = true;
    }
    if (fields.contentType) {
      // A handler that set an empty type wants none, not a guess.
      if (fields.emptyContentType) header.Del("Content-Type");
    } else if (bodyWritten_ && !fields.contentEncoding) {
      std::string first = buffered_.substr(0, SniffLen);
      first.append(next.substr(0, SniffLen - first.size()));
      sniffed = DetectContentType(first);
      added.Set(addedFields::type, "Content-Type", sniffed);
    }
  }
  if (fields.connectionClose || !ex_.next->KeepAfterReply()) closeAfter_ = true;
  std::string_view connection;
  if (!ex_.keepAlive || closeAfter_) {
    connection = "close";
    closeAfter_ = true;
  } else if (!ex_.http11) {
    connection = "keep-alive";
  }
  if (!connection.empty()) {
    if (fields.connection)
      header.Set("Connection", connection);
    else
      added.Set(addedFields::connection, "Connection", connection);
  }
  if (!fields.date) added.Set(addedFields::date, "Date", httpDate());

  std::string& head = head_;
  serializeHeader(head, status_, header, added);
  std::string_view body = (framing_ == framing::none || ex_.head) ? std::string_view() : std::string_view(buffered_);
  sent_ = true;
  if (framing_ == framing::chunked && !body.empty()) {
    char size[24];
    auto end = std::to_chars(size, size + sizeof size - 2, body.size(), 16).ptr;
    *end++ = '\r', *end++ = '\n';
    iovec pieces[] = {{head.data(), head.size()},
                      {size, std::size_t(end - size)},
                      {const_cast<char*>(body.data()), body.size()},
                      {const_cast<char*>("\r\n"), 2}};
    return sock_.WriteAll(pieces, 4, bound_);
  }
  iovec pieces[] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  return sock_.WriteAll(pieces, 2, bound_);
}

Err response::sendBody(std::string_view data) {
  if (data.empty() || framing_ == framing::none || ex_.head) return nullptr;
  if (framing_ == framing::chunked) {
    char size[24];
    auto end = std::to_chars(size, size + sizeof size - 2, data.size(), 16).ptr;
    *end++ = '\r', *end++ = '\n';
    iovec pieces[] = {{size, std::size_t(end - size)},
                      {const_cast<char*>(data.data()), data.size()},
                      {const_cast<char*>("\r\n"), 2}};
    return err_ = sock_.WriteAll(pieces, 3, bound_);
  }
  return err_ = sock_.WriteAll(data, bound_);
}

bool response::Finish(bool bodyConsumed) {
  // A reply cut short by a failed write or by the handler has nothing more to send.
  if (err_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!bodyConsumed) closeAfter_ = true;
  if (!sent_)
    err_ = sendHeader(true, {});
  else if (framing_ == framing::chunked)
    err_ = sock_.WriteAll("0\r\n\r\n", bound_);
  // A body shorter than its declared length cannot be completed; closing shows it cut.
  if (declaredLength_ >= 0 && bodyAllowed(status_) && !ex_.head && written_ < std::uint64_t(declaredLength_))
    closeAfter_ = true;
  return !err_ && !closeAfter_ && ex_.keepAlive;
}

std::string protocolErrorText(int status, std::string_view text, std::string_view retryAfter) {
  std::string head;
  std::string body;
  if (text.empty()) {
    body = std::to_string(status) + " ";
    appendReason(body, status);
  } else {
    body = text;
  }
  body += "\n";
  Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Date", httpDate());
  if (!retryAfter.empty()) h.Set("Retry-After", retryAfter);
  h.Set("Connection", "close");
  serializeHeader(head, status, h);
  return head + body;
}

std::string_view shedReply(char (&out)[shedReplyMax]) {
  // What protocolErrorText(503, {}, "1") gives, with the date of the moment.
  static constexpr std::string_view body = "503 Service Unavailable\n";
  std::string_view date = httpDate();
  int n = std::snprintf(out, shedReplyMax,
                        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "X-Content-Type-Options: nosniff\r\nContent-Length: %zu\r\nDate: %.*s\r\nRetry-After: 1\r\n"
                        "Connection: close\r\n\r\n%.*s",
                        body.size(), int(date.size()), date.data(), int(body.size()), body.data());
  return {out, std::size_t(std::clamp(n, 0, int(shedReplyMax) - 1))};
}

Err writeProtocolError(deadlineSocket& sock, int status, writeBound bound, std::string& head, std::string_view text,
                       std::string_view retryAfter) {
  head = protocolErrorText(status, text, retryAfter);
  return sock.WriteAll(head, bound);
}

}  // namespace kit::http
