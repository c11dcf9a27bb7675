#pragma once
// The whole log searched for a text, for a page that holds only the file's end: each line that
// holds the text, with where it starts, so that the page can read the log around it.
//
// The text is a plain string, compared without regard to case (Unicode simple case folding) and
// never read as a pattern, so a search costs one pass over the file whatever it looks for. The
// file is read a block at a time, the worker is let go between blocks, and a search stops at a
// bound in time or in matches, saying where it stopped, so that the client can go on from there.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hearthpanel/internal/resource/minecraft-log/file.hpp"
#include "internal/await/await.hpp"
#include "internal/http/handler.hpp"
#include "internal/json/json.hpp"

namespace hearthpanel::resource::minecraft_log {

// The most matches one search sends; past them it stops and says where.
inline constexpr std::size_t MaxSearchMatches = 500;
// How long one search may read; past it it stops and says where.
inline constexpr std::chrono::seconds SearchTimeLimit{3};
// A longer text is refused: no log line worth finding is that long.
inline constexpr std::size_t MaxSearchTextBytes = 1000;
// A matching line longer than this is sent cut; its offset still leads to the whole of it.
inline constexpr std::size_t MaxMatchLineBytes = 1000;

struct Match {
  std::uint64_t Offset = 0;  // where the line starts in the file
  // The time the line's entry carries: what stands between "[" and "]" at the start of the line,
  // or of the last line before it that starts with "[" and a digit (a stack trace's lines carry
  // none of their own), as in "[10:02:31] [Server thread/ERROR]: ...".
  std::string Stamp;
  std::string Line;  // the line without its line feed, at most MaxMatchLineBytes of it
  bool operator==(const Match&) const = default;
};

struct SearchResult {
  std::vector<Match> Matches;
  std::uint64_t End = 0;   // where the search stopped: the next search goes on from here
  std::uint64_t Size = 0;  // the file's size when the search began; later lines are not searched
  bool Complete = false;   // it reached Size
};

// {"matches":[{"offset":..,"stamp":"..","line":".."}],"end":..,"size":..,"complete":true}
void WriteJSON(kit::json::Writer& w, const SearchResult& result);

// Whether a line holds a text, without regard to case, as the line's bytes are fed to it in
// parts: a line of any length costs no more memory than the text.
class LineMatcher {
 public:
  explicit LineMatcher(std::string_view text);

  // The next bytes of the current line.
  void Feed(std::string_view part);
  // Ends the line: whether it held the text.
  bool EndLine();

 private:
  std::string needle_;   // the text, folded
  std::string window_;   // the folded end of the line so far, one byte short of the text
  std::string pending_;  // a UTF-8 sequence cut by the end of a part
  bool found_ = false;
};

// Searches the open file for text from byte from (a line's start) up to its present size, until
// deadline or MaxSearchMatches. Errors are file-error texts.
std::pair<SearchResult, kit::Err> Search(const LogFile& file, const std::string& path, std::string_view text,
                                         std::uint64_t from, kit::await::Deadline deadline);

// Whether the request asks for a search (a "search" parameter in its query).
bool AsksForSearch(const kit::http::Request& r);

// GET /minecraft-log?search=TEXT[&from=OFFSET]: 200 with the SearchResult as JSON; 400 with the
// reason for a query that is not one (an empty or overlong text, an offset that is no number);
// 500 with the file-error text when the log cannot be read.
void ServeSearch(kit::http::ResponseWriter& w, kit::http::Request& r, const std::string& path);

}  // namespace hearthpanel::resource::minecraft_log
