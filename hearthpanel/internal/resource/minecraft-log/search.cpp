#include "hearthpanel/internal/resource/minecraft-log/search.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cerrno>
#include <memory>
#include <optional>

#include "internal/json/decode.hpp"
#include "internal/rest/rest.hpp"

namespace hearthpanel::resource::minecraft_log {

namespace {

using Clock = kit::await::Clock;

// The file is read in blocks of this size; a search holds one.
constexpr std::size_t blockSize = 64 * 1024;
// A search lets its worker serve others at least this often.
constexpr auto turn = std::chrono::milliseconds(1);
// The longest stamp taken from a line's start; anything longer is not one.
constexpr std::size_t maxStampBytes = 40;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How many bytes at the end of s begin a UTF-8 sequence that s ends before it is whole: the
// next part of the line may finish it.
std::size_t cutSequence(std::string_view s) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (isContinuation(b)) continue;
    const std::size_t length = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
    return b < 0xF5 && length > back ? back : 0;
  }
  return 0;
}

// Lets the worker serve other requests for a round: a wait on a descriptor that is always ready
// parks this request until the engine comes back to it. Outside the engine it returns at once.
kit::Err letOthersRun() {
  static const int alwaysReady = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  if (alwaysReady < 0) return nullptr;  // then the search only goes on without letting go
  return kit::await::Ready(alwaysReady, kit::await::Readable, kit::await::NoDeadline);
}

// The line's own stamp: the text between a leading "[" and the "]" after it, when a digit
// follows the "[".
std::optional<std::string_view> stampOf(std::string_view line) {
  if (line.size() < 2 || line[0] != '[' || line[1] < '0' || line[1] > '9') return std::nullopt;
  auto close = line.find(']');
  if (close == std::string_view::npos || close > maxStampBytes) return std::nullopt;
  return line.substr(1, close - 1);
}

// One pass over the file: the lines fed to it, one part at a time, and what it found.
class searcher {
 public:
  searcher(std::string_view text, std::uint64_t from, std::uint64_t size) : matcher_(text), lineStart_(from) {
    result_.End = from;
    result_.Size = size;
  }

  // Takes the bytes of the file from at on; false once the matches are at their bound.
  bool Take(std::string_view block, std::uint64_t at) {
    for (;;) {
      auto lf = block.find('\n');
      addToLine(block.substr(0, lf));
      if (lf == std::string_view::npos) return true;
      endLine(at + lf + 1);
      if (result_.Matches.size() >= MaxSearchMatches) return false;
      block.remove_prefix(lf + 1);
      at += lf + 1;
    }
  }

  // The search stops at `at`: before the line under way, so that a search that goes on reads
  // it whole, unless that line is all it read.
  SearchResult StopAt(std::uint64_t at) {
    result_.End = lineStart_ > result_.End ? lineStart_ : at;
    return std::move(result_);
  }

  // The search reached the end; a last line without its line feed counts too.
  SearchResult Finish(std::uint64_t size) {
    if (size > lineStart_) endLine(size);
    result_.End = result_.Size = size;
    result_.Complete = true;
    return std::move(result_);
  }

  // The search stopped at its bound in matches, right after the last one.
  SearchResult Full() {
    result_.End = lineStart_;
    result_.Complete = lineStart_ >= result_.Size;
    return std::move(result_);
  }

 private:
  void addToLine(std::string_view part) {
    matcher_.Feed(part);
    lineBytes_ += part.size();
    if (head_.size() < MaxMatchLineBytes) head_.append(part.substr(0, MaxMatchLineBytes - head_.size()));
  }

  void endLine(std::uint64_t next) {
    // A line ended by CR LF is sent without its CR; one sent cut ends at a whole character.
    if (lineBytes_ <= MaxMatchLineBytes) {
      if (!head_.empty() && head_.back() == '\r') head_.pop_back();
    } else {
      head_.resize(head_.size() - cutSequence(head_));
    }
    if (auto own = stampOf(head_)) stamp_ = *own;
    if (matcher_.EndLine()) result_.Matches.push_back(Match{lineStart_, stamp_, head_});
    head_.clear();
    lineBytes_ = 0;
    lineStart_ = next;
  }

  LineMatcher matcher_;
  SearchResult result_;
  std::uint64_t lineStart_;
  std::string head_;   // the first bytes of the line under way
  std::uint64_t lineBytes_ = 0;
  std::string stamp_;  // the last stamp seen
};

// s percent-decoded, "+" standing for a space as forms send it; none when an escape is bad.
std::optional<std::string> decoded(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  return pct->decode(plus);
}

// The value of the query's first parameter named key, decoded: none when there is no such
// parameter, an error when its value is badly escaped. Other parameters are not looked at.
std::pair<std::optional<std::string>, kit::Err> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    auto eq = param.find('=');
    if (decoded(param.substr(0, eq)) != key) continue;
    if (eq == std::string_view::npos) return {std::string(), nullptr};
    auto value = decoded(param.substr(eq + 1));
    if (!value) return {std::nullopt, kit::NewErr("search: a badly escaped " + std::string(key))};
    return {value, nullptr};
  }
  return {std::nullopt, nullptr};
}

}  // namespace

void WriteJSON(kit::json::Writer& w, const SearchResult& result) {
  w.BeginObject().Key("matches").BeginArray();
  for (const Match& m : result.Matches) {
    w.BeginObject().Key("offset").Uint(m.Offset).Key("stamp").String(m.Stamp).Key("line").String(m.Line).EndObject();
  }
  w.EndArray().Key("end").Uint(result.End).Key("size").Uint(result.Size).Key("complete").Bool(result.Complete);
  w.EndObject();
}

LineMatcher::LineMatcher(std::string_view text) { kit::json::AppendFolded(needle_, text); }

void LineMatcher::Feed(std::string_view part) {
  if (found_ || part.empty()) return;
  if (!pending_.empty()) {
    // The bytes that may finish the cut sequence join it.
    std::size_t joining = 0;
    while (joining < part.size() && pending_.size() + joining < 4 && isContinuation(part[joining])) ++joining;
    pending_.append(part.substr(0, joining));
    part.remove_prefix(joining);
    if (part.empty() && cutSequence(pending_) == pending_.size()) return;  // still not whole
    kit::json::AppendFolded(window_, pending_);
    pending_.clear();
  }
  const std::size_t cut = cutSequence(part);
  kit::json::AppendFolded(window_, part.substr(0, part.size() - cut));
  pending_.assign(part.substr(part.size() - cut));
  if (window_.find(needle_) != std::string::npos) {
    found_ = true;
    return;
  }
  // Only the end of the line so far can begin a match with what comes next.
  if (window_.size() >= needle_.size()) window_.erase(0, window_.size() - needle_.size() + 1);
}

bool LineMatcher::EndLine() {
  if (!found_ && !pending_.empty()) {
    kit::json::AppendFolded(window_, pending_);
    found_ = window_.find(needle_) != std::string::npos;
  }
  const bool found = found_;
  found_ = false;
  window_.clear();
  pending_.clear();
  return found;
}

std::pair<SearchResult, kit::Err> Search(const LogFile& file, const std::string& path, std::string_view text,
                                         std::uint64_t from, kit::await::Deadline deadline) {
  std::uint64_t size = std::uint64_t(file.status.st_size);
  from = std::min(from, size);
  searcher s(text, from, size);
  auto block = std::make_unique_for_overwrite<char[]>(blockSize);
  auto lastTurn = Clock::now();
  for (std::uint64_t at = from; at < size;) {
    ssize_t n = ::pread(file.fd.Get(), block.get(), std::size_t(std::min<std::uint64_t>(blockSize, size - at)), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, FileError("read", path, errno)};
    if (n == 0) {
      size = at;  // the file shrank meanwhile
      break;
    }
    if (!s.Take({block.get(), std::size_t(n)}, at)) return {s.Full(), nullptr};
    at += std::uint64_t(n);
    if (at >= size) break;
    const auto now = Clock::now();
    if (now >= deadline) return {s.StopAt(at), nullptr};
    if (now - lastTurn >= turn) {
      if (letOthersRun() == kit::await::ErrCancelled) return {{}, kit::await::ErrCancelled};
      lastTurn = Clock::now();
    }
  }
  return {s.Finish(size), nullptr};
}

bool AsksForSearch(const kit::http::Request& r) {
  auto [search, err] = queryValue(r.RawQuery, "search");
  return search || err;
}

void ServeSearch(kit::http::ResponseWriter& w, kit::http::Request& r, const std::string& path) {
  auto [search, err] = queryValue(r.RawQuery, "search");
  if (err) return ReplyText(w, 400, err->Text());
  if (!search || search->empty()) return ReplyText(w, 400, "search: the text to look for is empty");
  if (search->size() > MaxSearchTextBytes) {
    return ReplyText(w, 400, "search: the text to look for is longer than " + std::to_string(MaxSearchTextBytes) + " bytes");
  }
  auto [from, fromErr] = queryValue(r.RawQuery, "from");
  std::optional<std::uint64_t> offset = from ? Decimal(*from) : std::uint64_t(0);
  if (fromErr || !offset) return ReplyText(w, 400, "search: from is not a byte offset");
  auto [file, openErr] = OpenLog(path);
  if (openErr) return ReplyText(w, 500, openErr->Text());
  auto [result, searchErr] = Search(file, path, *search, *offset, Clock::now() + SearchTimeLimit);
  if (searchErr) return ReplyText(w, 500, searchErr->Text());
  kit::rest::JSON(w, r, result);
}

}  // namespace hearthpanel::resource::minecraft_log
