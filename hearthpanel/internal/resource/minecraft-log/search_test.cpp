#include "hearthpanel/internal/resource/minecraft-log/search.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hearthpanel/internal/resource/minecraft-log/log.hpp"
#include "internal/http/httptest.hpp"
#include "internal/json/encode.hpp"

namespace hearthpanel::resource::minecraft_log {
namespace {

namespace fs = std::filesystem;
using kit::http::httptest::NewRequest;
using kit::http::httptest::ResponseRecorder;

class TempLog {
 public:
  explicit TempLog(const std::string& content) {
    char tmpl[] = "/tmp/search_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(Path(), std::ios::binary) << content;
  }
  ~TempLog() { fs::remove_all(dir_); }
  std::string Path() const { return dir_ + "/latest.log"; }

 private:
  std::string dir_;
};

// Feeds line to a matcher in parts of `part` bytes (0: whole), which cut its characters apart.
bool holds(std::string_view text, std::string_view line, std::size_t part) {
  LineMatcher m(text);
  if (part == 0) part = line.size();
  for (std::size_t at = 0; at < line.size(); at += part) m.Feed(line.substr(at, part));
  return m.EndLine();
}

TEST(LineMatcher, FindsThePlainTextWithoutRegardToCase) {
  struct {
    const char* name;
    std::string text, line;
    bool holds;
  } cases[] = {
      {"the same case", "joined", "[10:00:00] Steve joined the game", true},
      {"another case", "STEVE", "[10:00:00] Steve joined the game", true},
      {"letters beyond ASCII", "ZOË", "<zoë> hi", true},
      {"the Kelvin sign folds to k", "\xe2\x84\xaa", "kick", true},
      {"a long s folds to s", "\xc5\xbftatus", "STATUS", true},
      {"a character cut in two by nothing", "\xc3\xa9", "cafe\xcc\x81", false},
      {"not there", "creeper", "[10:00:00] Steve joined the game", false},
      {"longer than the line", "Steve joined the game and left", "Steve joined", false},
      {"a pattern is only text", ".*(a+)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", false},
      {"a pattern found as text", "(a+)+", "x(A+)+y", true},
      {"at the very end", "end", "the END", true},
      {"bytes that are no UTF-8 match themselves", "\xff", "a\xff" "b", true},
  };
  for (const auto& c : cases) {
    for (std::size_t part : {0, 1, 2, 3, 5}) {
      SCOPED_TRACE(std::string(c.name) + ", parts of " + std::to_string(part));
      EXPECT_EQ(holds(c.text, c.line, part), c.holds);
    }
  }
}

TEST(LineMatcher, EachLineStartsAfresh) {
  LineMatcher m("ab");
  m.Feed("xa");
  EXPECT_FALSE(m.EndLine());
  m.Feed("b");
  EXPECT_FALSE(m.EndLine()) << "a match across two lines";
  m.Feed("ab");
  EXPECT_TRUE(m.EndLine());
}

std::pair<SearchResult, kit::Err> searchFile(const std::string& content, std::string_view text, std::uint64_t from = 0,
                                             kit::await::Deadline deadline = kit::await::NoDeadline) {
  TempLog log(content);
  auto [file, err] = OpenLog(log.Path());
  EXPECT_EQ(err, nullptr);
  return Search(file, log.Path(), text, from, deadline);
}

void PrintTo(const Match& m, std::ostream* os) { *os << "{" << m.Offset << ", " << m.Stamp << ", " << m.Line << "}"; }

TEST(Search, GivesEachMatchingLineWithItsOffsetAndTime) {
  const std::vector<std::string> lines = {
      "[10:00:00] [Server thread/INFO]: Steve joined the game\r\n",
      "[10:00:05] [Server thread/ERROR]: Encountered an unexpected exception\n",
      "java.lang.NullPointerException: Cannot invoke\n",
      "\tat net.minecraft.Server.tick(Server.java:1)\n",
      "[10:00:09] [Server thread/INFO]: steve left the game\n",
      "[Not a time] steve\n",
      "[10:00:12] steve is still writing",
  };
  std::string log;
  std::vector<std::uint64_t> at;
  for (const auto& line : lines) {
    at.push_back(log.size());
    log += line;
  }
  auto [result, err] = searchFile(log, "Steve");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(result.Matches, (std::vector<Match>{
                                {at[0], "10:00:00", "[10:00:00] [Server thread/INFO]: Steve joined the game"},
                                {at[4], "10:00:09", "[10:00:09] [Server thread/INFO]: steve left the game"},
                                {at[5], "10:00:09", "[Not a time] steve"},
                                {at[6], "10:00:12", "[10:00:12] steve is still writing"},
                            }));
  EXPECT_TRUE(result.Complete);
  EXPECT_EQ(result.End, log.size());
  EXPECT_EQ(result.Size, log.size());

  // A stack trace's lines carry the time of the line that began it.
  auto [trace, traceErr] = searchFile(log, "nullpointer");
  EXPECT_EQ(trace.Matches, (std::vector<Match>{{at[2], "10:00:05", "java.lang.NullPointerException: Cannot invoke"}}));
}

TEST(Search, LinesLongerThanABlockAndCutForTheReply) {
  // Long lines cross the ends of the blocks the file is read in, and a character in the cut.
  std::string longLine = std::string(MaxMatchLineBytes - 1, 'x') + "\xc3\xa9" + std::string(200000, 'y') + "needle";
  std::string log = "first\n" + longLine + "\nneedle after\n";
  auto [result, err] = searchFile(log, "NEEDLE");
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(result.Matches.size(), 2u);
  EXPECT_EQ(result.Matches[0].Offset, 6u);
  EXPECT_EQ(result.Matches[0].Line, std::string(MaxMatchLineBytes - 1, 'x')) << "cut at a whole character";
  EXPECT_EQ(result.Matches[1].Offset, 6 + longLine.size() + 1);
  EXPECT_EQ(result.Matches[1].Line, "needle after");
}

// Lines "000000 hit", "000001 hit", ..., each 11 bytes with its line feed; with `every`, only
// each line whose number leaves 17 over when divided by it is a hit, the others "... abc".
std::string numbered(int count, int every = 1) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    out += std::string(6 - n.size(), '0') + n + (i % every == 17 % every ? " hit\n" : " abc\n");
  }
  return out;
}

// Searches on from where each search stopped until one is complete; the matches of all of them.
std::vector<Match> searchToTheEnd(const std::string& log, kit::await::Deadline (*deadline)(), int& searches) {
  std::vector<Match> all;
  std::uint64_t from = 0;
  for (searches = 1; searches < 10000; ++searches) {
    auto [result, err] = searchFile(log, "hit", from, deadline());
    EXPECT_EQ(err, nullptr);
    all.insert(all.end(), result.Matches.begin(), result.Matches.end());
    if (result.Complete) break;
    EXPECT_GT(result.End, from) << "a search that stopped made no way";
    from = result.End;
  }
  return all;
}

void expectEveryHitOnce(const std::vector<Match>& matches, int count, int every = 1) {
  std::vector<std::uint64_t> offsets, want;
  for (const auto& m : matches) offsets.push_back(m.Offset);
  for (int i = 17 % every; i < count; i += every) want.push_back(std::uint64_t(i) * 11);
  EXPECT_EQ(offsets, want);
}

TEST(Search, StopsAtItsBoundInMatchesAndGoesOnFromThere) {
  const int count = int(MaxSearchMatches) * 2 + 17;
  std::string log = numbered(count);
  auto [first, err] = searchFile(log, "hit");
  EXPECT_EQ(first.Matches.size(), MaxSearchMatches);
  EXPECT_FALSE(first.Complete);
  EXPECT_EQ(first.End, MaxSearchMatches * 11) << "right after the last match";
  int searches = 0;
  expectEveryHitOnce(searchToTheEnd(log, [] { return kit::await::NoDeadline; }, searches), count);
  EXPECT_EQ(searches, 3);
}

TEST(Search, StopsAtItsDeadlineAndGoesOnWithoutLosingALine) {
  // Past the deadline a search still reads one block (65,536 bytes), then stops before the line
  // it is in: here line 5957, a hit, cut after "005957 hi".
  const int count = 20000, every = 20;
  std::string log = numbered(count, every);
  int searches = 0;
  auto matches = searchToTheEnd(log, [] { return kit::await::Clock::now(); }, searches);
  expectEveryHitOnce(matches, count, every);
  EXPECT_EQ(searches, 4) << "one a block";
}

TEST(Search, FromTheEndFindsNothing) {
  auto [result, err] = searchFile("a hit\n", "hit", 1000);
  EXPECT_TRUE(result.Matches.empty());
  EXPECT_TRUE(result.Complete);
  EXPECT_EQ(result.End, 6u);
}

ResponseRecorder get(const std::string& path, std::string_view target, const char* accept = nullptr) {
  Resource res(nullptr, path);
  auto req = NewRequest("GET", target);
  if (accept) req.Headers.Set("Accept", accept);
  ResponseRecorder w;
  res.Get(w, req);
  return w;
}

TEST(Get, SearchFormAnswersItsMatchesAsJSON) {
  TempLog log("[10:00:00] <Steve> a b\n[10:00:01] <Alex> a  b\n");  // 46 bytes, the second line at 23
  struct {
    const char* name;
    std::string target;
    const char* accept;
    std::string body;
  } cases[] = {
      {"a plain search", "/minecraft-log?search=steve", nullptr,
       R"({"matches":[{"offset":0,"stamp":"10:00:00","line":"[10:00:00] \u003cSteve\u003e a b"}],"end":46,"size":46,"complete":true})"
       "\n"},
      {"escapes and a plus for a space", "/minecraft-log?search=%3CAlex%3E+a", "text/plain",
       R"({"matches":[{"offset":23,"stamp":"10:00:01","line":"[10:00:01] \u003cAlex\u003e a  b"}],"end":46,"size":46,"complete":true})"
       "\n"},
      {"from an offset", "/minecraft-log?from=23&search=a", nullptr,
       R"({"matches":[{"offset":23,"stamp":"10:00:01","line":"[10:00:01] \u003cAlex\u003e a  b"}],"end":46,"size":46,"complete":true})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = get(log.Path(), c.target, c.accept);
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.Sent.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body, c.body);
  }
}

TEST(Get, SearchFormRefusesWhatIsNoSearch) {
  TempLog log("a\n");
  struct {
    const char* name;
    std::string target;
    int code;
    std::string body;
  } cases[] = {
      {"an empty text", "/minecraft-log?search=", 400, "search: the text to look for is empty"},
      {"no value", "/minecraft-log?search", 400, "search: the text to look for is empty"},
      {"a text too long", "/minecraft-log?search=" + std::string(MaxSearchTextBytes + 1, 'a'), 400,
       "search: the text to look for is longer than 1000 bytes"},
      {"a bad escape", "/minecraft-log?search=%zz", 400, "search: a badly escaped search"},
      {"an offset that is no number", "/minecraft-log?search=a&from=-1", 400, "search: from is not a byte offset"},
      {"a log that cannot be read", "/minecraft-log?search=a", 500, "open /nonexistent/latest.log: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = get(c.code == 500 ? "/nonexistent/latest.log" : log.Path(), c.target);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Body, c.body);
  }
}

TEST(Get, AQueryWithoutASearchStillGetsTheLog) {
  TempLog log("a\n");
  for (const char* target : {"/minecraft-log?searching=a", "/minecraft-log?x=%zz", "/minecraft-log?from=3"}) {
    SCOPED_TRACE(target);
    auto w = get(log.Path(), target);
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.Body, "{\"log\":\"a\\n\"}\n");
  }
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_log
