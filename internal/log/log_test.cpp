#include "internal/log/log.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/log/detail.hpp"

namespace {

using namespace kit::log;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Everything written to one in-memory file.
class Capture {
 public:
  Capture() : fd_(::memfd_create("log", 0)) {}
  // The outputs that build() makes do not own this descriptor, so it is closed here and nowhere
  // else.
  ~Capture() { ::close(fd_); }
  int Fd() const { return fd_; }
  // Reading with pread at offset 0 leaves the file position alone, so a test can read between two
  // entries and the next write still lands at the end. At most 1 MiB comes back; longer text would
  // be cut.
  std::string Text() const {
    std::string out(1 << 20, '\0');
    ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
  }
  // The line feeds are dropped, and a last line without one still counts, so tests that care about
  // the final line feed look at Text().
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  int fd_;
};

// Nanoseconds since the epoch. Atomic because loggers read it from several threads at once in
// ConcurrentEntriesNeverMix.
std::atomic<std::int64_t> fakeNow{0};
std::int64_t fakeClock() { return fakeNow.load(); }

// Runs with the given TZ and puts the old one back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // The old text is copied, because the pointer from getenv may not outlive the setenv below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty text: the destructor
  // then unsets it.
  std::optional<std::string> old_;
};

// Expected lines take their caller text from the same function that
// CallerKeepsLastDirectoryAndFile checks on its own, so they need no fixed line numbers.
std::string callerOf(const kit::Caller& where) {
  std::string out;
  detail::AppendCaller(out, where.file_name(), where.line());
  return out;
}

// Members are destroyed from last to first, so this reference to the logger is dropped before out
// closes the descriptor it writes to.
struct Built {
  Capture out;
  std::shared_ptr<Logger> log;
  std::shared_ptr<SharedLevel> level;
};
// The level is shared with the logger, so SetLevel on it takes effect after the build. The default
// profile is made anew for each call, so one test's level does not reach the next. Entries and
// error reports go to the same file, so a failed write would show up as an extra line.
std::unique_ptr<Built> build(LoggingProfile profile = NewProductionConfig()) {
  auto b = std::make_unique<Built>();
  fakeNow = 0;
  b->level = profile.Level;
  auto [log, err] = detail::Build(profile, fakeClock, b->out.Fd(), b->out.Fd());
  EXPECT_FALSE(err);
  b->log = log;
  return b;
}

TEST(Level, NamesInAnyCaseParse) {
  struct Case { const char* in; LogLevel want; };
  for (auto [in, want] : {Case{"debug", LogLevel::Debug}, {"DEBUG", LogLevel::Debug}, {"info", LogLevel::Info},
                          {"", LogLevel::Info}, {"warn", LogLevel::Warn}, {"WARN", LogLevel::Warn},
                          {"Warn", LogLevel::Warn}, {"eRRor", LogLevel::Error}, {"dpanic", LogLevel::DPanic},
                          {"DPanic", LogLevel::DPanic}, {"PANIC", LogLevel::Panic}, {"fatal", LogLevel::Fatal},
                          {"\u0130nfo", LogLevel::Info}}) {
    auto [level, err] = NewLevel(in);
    EXPECT_FALSE(err) << in;
    EXPECT_EQ(level, want) << in;
  }
  EXPECT_EQ(LevelName(LogLevel::DPanic), "dpanic");
  EXPECT_EQ(LevelName(LogLevel::Debug), "debug");
}

TEST(Level, OtherWordsFailWithTheTextQuoted) {
  struct Case { std::string in, quoted; };
  for (const auto& [in, quoted] : std::vector<Case>{
           {"warning", R"("warning")"}, {"trace", R"("trace")"}, {" info", R"(" info")"}, {"1", R"("1")"},
           {"in\tfo\n", R"("in\tfo\n")"}, {"a\"b\\", R"("a\"b\\")"}, {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
           {"\xff", R"("\xff")"}, {"caf\u00e9 \u00a0\u200b", "\"caf\u00e9 \\u00a0\\u200b\""},
           {"\U0001F600", "\"\U0001F600\""}, {"\U000E0001", R"("\U000e0001")"}, {"\xe2\x82", R"("\xe2\x82")"},
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"}, {"\xc0\xaf", R"("\xc0\xaf")"},
           // unassigned, soft hyphen (format), private use, ideographic space, line separator
           {"\u0378\u00ad\ue000\u3000\u2028", R"("\u0378\u00ad\ue000\u3000\u2028")"},
           {"\U0001FAFF\U0010FFFF", R"("\U0001faff\U0010ffff")"},
           // a combining mark, a symbol, a letter new in Unicode 15 and the replacement character
           {"e\u0301\u20ac\U00011F00\ufffd", "\"e\u0301\u20ac\U00011F00\ufffd\""}}) {
    auto [level, err] = NewLevel(in);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err->Text(), "unrecognized level: " + quoted);
    // The level returned beside an error is info, not an unset value.
    EXPECT_EQ(level, LogLevel::Info);
  }
}

// Every character against the data the printable table was made from: Debian's unicode-data,
// which scripts/install-deps installs and scripts/unicode-tables reads.
TEST(Quote, ShowsWhatTheUnicodeDataCallsPrintableAndEscapesEveryOtherCharacter) {
  const char* path = "/usr/share/unicode/UnicodeData.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path << " cannot be read: install unicode-data (scripts/install-deps)";
  // Letters, marks, numbers, punctuation and symbols, and the ASCII space.
  std::vector<bool> printable(0x110000);
  printable[0x20] = true;
  char32_t first = 0;  // of a range the data gives as its first and last lines
  for (std::string line; std::getline(in, line);) {
    // "0041;LATIN CAPITAL LETTER A;Lu;...", or "4E00;<CJK Ideograph, First>;Lo;..." and its Last.
    std::istringstream fields(line);
    std::string code, name, category;
    if (!std::getline(fields, code, ';') || !std::getline(fields, name, ';') || !std::getline(fields, category, ';'))
      continue;
    const char32_t c = char32_t(std::stoul(code, nullptr, 16));
    if (name.ends_with(", First>")) {
      first = c;
      continue;
    }
    const char32_t from = name.ends_with(", Last>") ? first : c;
    if (std::string_view("LMNPS").find(category[0]) == std::string_view::npos) continue;
    for (char32_t r = from; r <= c; ++r) printable[r] = true;
  }
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      s += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      s += {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
      s += {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
    }
    return s;
  };
  int wrong = 0;
  for (char32_t c = 0; c < printable.size(); ++c) {
    // Surrogates are no characters of UTF-8 text; quotes and backslashes get a backslash.
    if ((c >= 0xD800 && c <= 0xDFFF) || c == '"' || c == '\\') continue;
    const std::string text = utf8(c);
    const bool shown = detail::Quote(text) == "\"" + text + "\"";
    if (shown == printable[c]) continue;
    if (++wrong <= 10) {
      ADD_FAILURE() << std::hex << "U+" << std::uint32_t(c) << (shown ? " is shown" : " is escaped")
                    << ", the data says otherwise (run scripts/unicode-tables)";
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Encoder, LineHasMembersInOrderWithEscapedStrings) {
  ZoneScope utc("UTC");
  detail::Encoder enc(NewProductionConfig());
  auto here = kit::Caller::Here();
  std::string caller = callerOf(here);
  // Ties the caller to the line that called Here(), so the expected texts below rest on a checked
  // value.
  EXPECT_EQ(caller, "log/log_test.cpp:" + std::to_string(here.line()));

  struct Case { std::string msg, json; };
  for (const auto& [msg, json] : std::vector<Case>{
           {"Received signal", R"("Received signal")"}, {"", R"("")"}, {"a\nb\r\tc", R"("a\nb\r\tc")"},
           {"say \"hi\" \\", R"("say \"hi\" \\")"}, {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
           {"bad \xff byte", R"("bad \ufffd byte")"}, {"</a>&", R"("</a>&")"}, {"caf\u00e9", "\"caf\u00e9\""}}) {
    std::string line;
    enc.Encode({LogLevel::Info, 0, msg, &here, {String("signal", "terminated")}, ""}, line);
    EXPECT_EQ(line, R"({"level":"info","ts":"1970-01-01T00:00:00.000Z","caller":")" + caller + R"(","msg":)" + json +
                        R"(,"signal":"terminated"})" + "\n");
  }

  std::string line;
  // A null caller leaves the member out, a field's key is escaped like its value, and the stack
  // trace comes after the fields.
  enc.Encode({LogLevel::Error, 0, "m", nullptr, {String("k\"", "v\n"), ErrorField(kit::NewErr("boom"))}, "f\n\tx:1"},
             line);
  EXPECT_EQ(line, R"({"level":"error","ts":"1970-01-01T00:00:00.000Z","msg":"m","k\"":"v\n","error":"boom",)"
                  R"("stacktrace":"f\n\tx:1"})" "\n");
}

TEST(Encoder, TimeTextIsLocalWithMillisecondsAndZone) {
  struct Case { const char* tz; std::int64_t nanos; const char* want; };
  // Digits past the millisecond are cut, not rounded: 120'900'000 ns gives .120. Before the epoch
  // the cut goes downwards, so -1 ns is 23:59:59.999 of the day before. POSIX zone texts count
  // westwards, so UTC-1 is one hour ahead and prints +0100. The Paris case needs the system's time
  // zone data.
  for (auto [tz, nanos, want] : {
           Case{"UTC", 0, "1970-01-01T00:00:00.000Z"}, {"UTC", 5'000'000, "1970-01-01T00:00:00.005Z"},
           {"UTC", 120'900'000, "1970-01-01T00:00:00.120Z"}, {"UTC", -1, "1969-12-31T23:59:59.999Z"},
           {"UTC", 1'700'000'000'123'456'789, "2023-11-14T22:13:20.123Z"},
           {"UTC-1", 0, "1970-01-01T01:00:00.000+0100"}, {"EST5", 0, "1969-12-31T19:00:00.000-0500"},
           {"IST-5:30", 0, "1970-01-01T05:30:00.000+0530"},
           {"Europe/Paris", 1'720'000'000'000'000'000, "2024-07-03T11:46:40.000+0200"}}) {
    ZoneScope zone(tz);
    std::string out;
    detail::AppendISO8601(out, nanos);
    EXPECT_EQ(out, want) << tz << " " << nanos;
  }
}

TEST(Encoder, CallerKeepsLastDirectoryAndFile) {
  struct Case { const char* file; const char* want; };
  // With fewer than two slashes the whole path is kept, as in /run.cpp. For a/b/ the part after
  // the last slash is empty, so b/ is left.
  for (auto [file, want] : {Case{"/work/main/internal/service/run.cpp", "service/run.cpp:57"},
                            {"service/run.cpp", "service/run.cpp:57"}, {"run.cpp", "run.cpp:57"},
                            {"/run.cpp", "/run.cpp:57"}, {"a/b/", "b/:57"}}) {
    std::string out;
    detail::AppendCaller(out, file, 57);
    EXPECT_EQ(out, want);
  }
}

TEST(Logger, LevelDecidesWhatIsWrittenAndErrorsCarryAStackTrace) {
  ZoneScope utc("UTC");
  auto b = build();
  b->log->Debug("hidden");
  auto here = kit::Caller::Here();
  // Passing the caller by hand makes the whole line predictable; the Error call below leaves it to
  // the default argument.
  b->log->Info("shown", {String("k", "v")}, here);
  b->log->Error("failed", {});
  // Changes the level of a logger already built. Warn is then hidden, while an Error entry sent
  // through Log still passes.
  b->level->SetLevel(LogLevel::Error);
  b->log->Warn("hidden too");
  b->log->Log(LogLevel::Error, "still shown", {}, here);

  auto lines = b->out.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"level":"info","ts":"1970-01-01T00:00:00.000Z","caller":")" + callerOf(here) +
                          R"(","msg":"shown","k":"v"})");
  for (const auto& line : {lines[1], lines[2]}) {
    // The trace is the last member and starts at this test, outside the logger.
    EXPECT_THAT(line, MatchesRegex(R"(\{"level":"error",.*"msg":"[a-z ]+","stacktrace":"[^"]*"\})"));
    // 14 is the length of the searched text, from its first quote to the one that opens the value,
    // so trace starts at the first frame.
    auto trace = line.substr(line.find(R"("stacktrace":")") + 14);
    // The line is still JSON, so the pattern looks for a backslash followed by n or t, not for
    // real line feeds and tabs.
    EXPECT_THAT(trace, MatchesRegex(R"([^\\]*TestBody\(\)\\n\\t[^\\]*log_test\.cpp:[0-9]+\\n.*)")) << trace;
    EXPECT_THAT(trace, Not(HasSubstr("kit::log::Logger")));
  }
}

TEST(Stacktrace, FramesWithoutDebugInformationKeepTheirForm) {
  using kit::log::detail::Frame;
  const void* at = reinterpret_cast<const void*>(std::uintptr_t(0x7f00dead10));
  const std::pair<Frame, std::string> cases[] = {
      {{at, "run()", "service/run.cpp", 57, "", nullptr}, "run()\n\tservice/run.cpp:57"},
      {{at, "qsort_r", "", 0, "/lib/libc.so.6", nullptr}, "qsort_r\n\t/lib/libc.so.6:0"},
      {{at, "", "", 0, "/usr/bin/hearthpanel", reinterpret_cast<const void*>(std::uintptr_t(0x7f00000000))},
       "+0xdead10\n\t/usr/bin/hearthpanel:0"},
      {{at, "", "", 0, "", nullptr}, "0x7f00dead10\n\t:0"},
  };
  for (const auto& [frame, want] : cases) {
    std::string got;
    kit::log::detail::AppendFrame(got, frame);
    EXPECT_EQ(got, want);
  }
}

TEST(Logger, SamplingKeepsTheFirstHundredThenEveryHundredthPerWindow) {
  auto profile = NewProductionConfig();
  profile.DisableStacktrace = true;
  auto b = build(profile);
  // Set after build(), which puts the clock back to 0. The first entry opens a window that ends
  // one second after this time.
  fakeNow = 1'000'000'000'000;
  for (int i = 0; i < 250; ++i) b->log->Info("same");
  // Entries 1 to 100 are kept, then number 200; 300 is not reached, so 101 lines.
  EXPECT_EQ(b->out.Lines().size(), 101u);

  // Another level and another message count on their own.
  for (int i = 0; i < 150; ++i) b->log->Error("same");
  for (int i = 0; i < 150; ++i) b->log->Info("other");
  // Each run of 150 keeps its first 100 and stops short of its 200th: 101 + 100 + 100 = 301.
  EXPECT_EQ(b->out.Lines().size(), 301u);

  // A window lasts one second from its first entry; then counting starts again at 1.
  fakeNow += 999'999'999;
  b->log->Info("same");  // the 251st: dropped
  EXPECT_EQ(b->out.Lines().size(), 301u);
  // The time now equals the end of the window, which no longer belongs to it, so the next 100
  // entries are counted from 1 and all kept.
  fakeNow += 1;
  for (int i = 0; i < 100; ++i) b->log->Info("same");
  EXPECT_EQ(b->out.Lines().size(), 401u);
}

TEST(Logger, BridgeTrimsTheTextAndNamesItsCaller) {
  ZoneScope utc("UTC");
  auto b = build();
  auto bridge = NewStdLogger(b->log);
  auto here = kit::Caller::Here();
  bridge->Print(" \thttp: TLS handshake error \n", here);
  // Text that is empty after trimming is still logged, with an empty message.
  bridge->Print("\n", here);
  b->level->SetLevel(LogLevel::Warn);
  // The bridge writes at info, which the level set above now hides, so two lines remain.
  bridge->Print("dropped\n");

  auto lines = b->out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"level":"info","ts":"1970-01-01T00:00:00.000Z","caller":")" + callerOf(here) +
                          R"(","msg":"http: TLS handshake error"})");
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":""})"));
}

TEST(Logger, ProcessWideFacilityWritesDatedLinesUntilRedirected) {
  auto b = build();
  Capture err;
  // Standard error is swapped at the descriptor and put back before the first ASSERT, which would
  // leave the test early on failure and keep it redirected.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(err.Fd(), STDERR_FILENO);
  StdLog().Print("before\n");
  // The facility ends the line itself when the text does not, so the later "after" starts a line
  // of its own.
  StdLog().Print("no newline");
  auto undo = RedirectStdLog(b->log);
  StdLog().Print("inside\n");
  // From here on text goes to standard error again. The three lines counted there and the single
  // one in the logger show that "inside" went to the logger alone.
  undo();
  StdLog().Print("after");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 3u) << err.Text();
  EXPECT_THAT(lines[0], MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} before)"));
  EXPECT_THAT(lines[1], MatchesRegex(".* no newline"));
  EXPECT_THAT(lines[2], MatchesRegex(".* after"));
  EXPECT_EQ(err.Text().back(), '\n');
  ASSERT_EQ(b->out.Lines().size(), 1u);
  EXPECT_THAT(b->out.Lines()[0], HasSubstr(R"("msg":"inside"})"));
}

TEST(Logger, ConcurrentEntriesNeverMix) {
  auto profile = NewProductionConfig();
  // Zero turns sampling off; otherwise most of the 800 entries would be dropped as repeats.
  profile.SamplingInitial = 0;
  auto b = build(profile);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread repeats one letter of its own, at its own length. A line made of pieces from
      // two threads would fail the single-letter pattern, and a broken line would change the
      // count.
      for (int i = 0; i < 200; ++i) b->log->Info(std::string(100 + t, 'a' + t));
    });
  for (auto& t : threads) t.join();
  auto lines = b->out.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) EXPECT_THAT(line, MatchesRegex(R"re(\{"level":"info",.*"msg":"(a+|b+|c+|d+)"\})re"));
}

// systemd names the journal's stream in JOURNAL_STREAM as "device:inode".
std::string streamName(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Standard error that is the journal's stream gets each line's syslog priority in front, which
// the journal takes off; the line itself is as it would be anywhere else.
TEST(Logger, TheJournalsStreamGetsEachLinesPriority) {
  Capture other;
  struct Case {
    std::string journalStream;  // "" for unset; "*" for the output's own
    bool prefixed;
  };
  for (const auto& [journalStream, prefixed] : std::vector<Case>{
           {"*", true}, {"", false}, {streamName(other.Fd()), false}, {"journal", false}, {"1:", false},
           {":1", false}, {"1:2:3", false}, {"-1:-1", false}}) {
    std::optional<std::string> old;
    if (const char* v = std::getenv("JOURNAL_STREAM")) old = v;
    Capture out;
    std::string value = journalStream == "*" ? streamName(out.Fd()) : journalStream;
    if (value.empty()) ::unsetenv("JOURNAL_STREAM");
    else ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    auto profile = NewProductionConfig();
    profile.Level->SetLevel(LogLevel::Debug);
    auto [log, err] = detail::Build(profile, fakeClock, out.Fd(), out.Fd());
    if (old) ::setenv("JOURNAL_STREAM", old->c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
    ASSERT_FALSE(err);
    for (LogLevel level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error, LogLevel::DPanic})
      log->Log(level, "entry", {}, kit::Caller::Here());
    EXPECT_THROW(log->Panic("entry"), std::runtime_error);

    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 6u) << value;
    const char* priorities[] = {"<7>", "<6>", "<4>", "<3>", "<2>", "<2>"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string want = prefixed ? priorities[i] : "";
      EXPECT_EQ(lines[i].substr(0, want.size()), want) << value << ": " << lines[i];
      EXPECT_THAT(lines[i].substr(want.size()), StartsWith(R"({"level":")")) << value << ": " << lines[i];
    }
  }
}

TEST(Logger, FailedWriteIsReportedAndLoggingGoesOn) {
  Capture err;
  // Writing to a descriptor opened for reading fails with EBADF, which gives a write error without
  // a full disk.
  int readOnly = ::open("/dev/null", O_RDONLY);
  auto [log, buildErr] = detail::Build(NewProductionConfig(), fakeClock, readOnly, err.Fd());
  ASSERT_FALSE(buildErr);
  log->Info("lost");
  log->Info("lost again");
  ::close(readOnly);
  auto lines = err.Lines();
  // One report for each lost entry: the first failure neither throws nor stops the logger.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(R"([0-9T:.+Z-]+ write error: Bad file descriptor)"));
}

TEST(Logger, PanicWritesThenThrows) {
  auto b = build();
  EXPECT_THROW(
      {
        try {
          b->log->Panic("gone wrong", {String("k", "v")});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "gone wrong");
          // Thrown on so that EXPECT_THROW can check the type, after the text was checked here.
          throw;
        }
      },
      std::runtime_error);
  ASSERT_EQ(b->out.Lines().size(), 1u);
  EXPECT_THAT(b->out.Lines()[0], StartsWith(R"({"level":"panic",)"));
  // The entry is written as usual, but only Panic throws under this profile.
  b->log->DPanic("development is off, so no throw");
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithStatusOne) {
  // This style runs the test binary again for each child instead of only forking, which matters in
  // a process that may have threads. In the second case the level is set above fatal, so nothing
  // is written and the exit status alone shows the end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No exit handler runs: the regex would not match its text.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("clean-up ran", stderr); });
        auto log = detail::Build(NewProductionConfig(), fakeClock, STDERR_FILENO, STDERR_FILENO).first;
        log->Fatal("the end", {String("k", "v")});
      }, ::testing::ExitedWithCode(1), R"(^\{"level":"fatal",.*"msg":"the end","k":"v",)"
                                                        R"("stacktrace":".*"\}
$)");
  // Also when the entry is not written, the process ends.
  EXPECT_EXIT(
      {
        auto profile = NewProductionConfig();
        profile.Level->SetLevel(LogLevel(6));
        auto log = detail::Build(profile, fakeClock, STDERR_FILENO, STDERR_FILENO).first;
        log->Fatal("not written");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST(Logger, BuildSetsUpOutputsOrFails) {
  auto profile = NewProductionConfig();
  profile.Encoding = "console";
  auto [none, err] = profile.Build();
  // A failed build returns no logger beside the error.
  EXPECT_FALSE(none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), R"(unknown encoding: "console")");

  profile = NewProductionConfig();
  // Opening creates a missing file but not a missing directory, so this path fails. The system's
  // own reason after the colon is left out of the check.
  profile.OutputPaths = {"/nonexistent-dir/x.log"};
  EXPECT_THAT(kit::TextOf(profile.Build().second), StartsWith("open /nonexistent-dir/x.log: "));

  char path[] = "/tmp/kit-log-XXXXXX";
  // Creates the file only to reserve a unique name; the logger opens the path by itself.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  profile.OutputPaths = {path};
  auto [log, buildErr] = profile.Build();
  ASSERT_FALSE(buildErr);
  log->Info("to the file");
  EXPECT_FALSE(log->Flush());
  // Drops the last reference, which closes the logger's descriptor before the file is read.
  log.reset();
  std::FILE* f = std::fopen(path, "r");
  char buf[512] = {};
  // One byte less than the buffer, so the zeros it was filled with still end the text.
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  ::unlink(path);
  EXPECT_THAT(buf, MatchesRegex(R"(\{"level":"info","ts":"[^"]+","caller":"log/log_test.cpp:[0-9]+","msg":"to the file"\}
)"));
}

}  // namespace
