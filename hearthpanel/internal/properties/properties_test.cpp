#include "hearthpanel/internal/properties/properties.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/tempdir.hpp"

namespace hearthpanel::properties {
namespace {

using testsupport::TempDir;

TEST(Parse, ReadsTheFileAsTheGameDoes) {
  const Properties defaults;
  auto with = [](auto change) {
    Properties p;
    change(p);
    return p;
  };
  struct Case {
    std::string name, text;
    Properties want;
  } cases[] = {
      {"as the game writes it",
       "#Minecraft server properties\n#Sat Dec 26 10:00:00 UTC 2026\nenable-rcon=true\nmotd=A world\n"
       "rcon.password=s3cret\\=with\\:signs\nrcon.port=25576\nserver-ip=\nserver-port=25570\n",
       with([](Properties& p) {
         p.EnableRcon = true;
         p.RconPassword = "s3cret=with:signs";
         p.RconPort = 25576;
         p.ServerPort = 25570;
       })},
      {"nothing of ours", "motd=x\n", defaults},
      {"spaces and a colon", "  server-port :  25580 \r\nserver-ip = 192.0.2.7 \r\n", with([](Properties& p) {
         p.ServerPort = 25580;
         p.ServerIP = "192.0.2.7";
       })},
      {"a blank for a separator", "rcon.port 25590\n", with([](Properties& p) { p.RconPort = 25590; })},
      {"the last line wins", "server-port=25570\nserver-port=25571\n", with([](Properties& p) { p.ServerPort = 25571; })},
      {"comments", "#server-port=1\n  !enable-rcon=true\n", defaults},
      {"out of range, zero, not a number", "server-port=70000\nrcon.port=0\n", defaults},
      {"a bad value after a good one", "rcon.port=25590\nrcon.port=abc\n", defaults},
      {"another key that starts alike", "server-portal=1\nenable-rcon-x=true\n", defaults},
      {"true in any case", "enable-rcon=TRUE\n", with([](Properties& p) { p.EnableRcon = true; })},
      {"not quite true", "enable-rcon=yes\n", defaults},
      {"a password keeps its blanks inside and at the end", "rcon.password=  two words  \n",
       with([](Properties& p) { p.RconPassword = "two words  "; })},
      {"a password's escapes", "rcon.password=a\\\\b\\tc\\u00e9\\ud83d\\ude00\\#\n",
       with([](Properties& p) { p.RconPassword = "a\\b\tc\xc3\xa9\xf0\x9f\x98\x80#"; })},
      {"a surrogate without its other half", "rcon.password=a\\ud83db\n", with([](Properties& p) { p.RconPassword = "a\xef\xbf\xbd" "b"; })},
      {"a line that goes on", "rcon.password=first\\\n    second\n", with([](Properties& p) { p.RconPassword = "firstsecond"; })},
      {"an escaped separator in a key", "rcon\\=port=1\n", defaults},
      {"carriage returns alone end lines", "server-port=25572\rrcon.port=25573\r",
       with([](Properties& p) {
         p.ServerPort = 25572;
         p.RconPort = 25573;
       })},
      {"a key with no value", "rcon.password\n", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.text), c.want);
  }
}

TEST(Properties, TheHostToReachTheGameAt) {
  struct Case {
    std::string serverIP, host;
  } cases[] = {
      {"", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::", "::1"}, {"192.0.2.7", "192.0.2.7"}, {"2001:db8::7", "2001:db8::7"},
  };
  for (const auto& c : cases) {
    Properties p;
    p.ServerIP = c.serverIP;
    EXPECT_EQ(p.Host(), c.host) << c.serverIP;
  }
}

TEST(PathForLog, InTheFolderAboveTheLogsFolder) {
  EXPECT_EQ(PathForLog("/srv/minecraft/logs/latest.log"), "/srv/minecraft/server.properties");
}

TEST(File, ReadsAgainWhenTheFileChanges) {
  TempDir dir;
  const std::string path = dir.Write("server.properties", "rcon.port=25580\n");
  File file(path);
  EXPECT_EQ(file.Read().first.RconPort, 25580);

  // Same size, other bytes: only the modification time tells.
  dir.Write("server.properties", "rcon.port=25581\n");
  timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(file.Read().first.RconPort, 25581);

  // Another size.
  dir.Write("server.properties", "rcon.port=2558\n");
  ::utimensat(AT_FDCWD, path.c_str(), later, 0);
  EXPECT_EQ(file.Read().first.RconPort, 2558);

  // Replaced by another file with the same size and time: the inode tells.
  const std::string other = dir.Write("new.properties", "rcon.port=2559\n");
  ::utimensat(AT_FDCWD, other.c_str(), later, 0);
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(file.Read().first.RconPort, 2559);
}

TEST(File, SaysWhyItCannotBeRead) {
  TempDir dir;
  File missing(dir.Path("missing.properties"));
  auto [p, err] = missing.Read();
  EXPECT_EQ(p, Properties());
  EXPECT_EQ(kit::TextOf(err), "stat " + dir.Path("missing.properties") + ": no such file or directory");

  File folder(dir.Path());
  EXPECT_EQ(kit::TextOf(folder.Read().second), dir.Path() + " is not a regular file");

  const std::string path = dir.Write("server.properties", "enable-rcon=true\n");
  ::chmod(path.c_str(), 0);
  File locked(path);
  auto [lockedProps, lockedErr] = locked.Read();
  // Root reads it anyway.
  if (::geteuid() != 0) {
    EXPECT_EQ(kit::TextOf(lockedErr), "open " + path + ": permission denied");
    EXPECT_FALSE(lockedProps.EnableRcon);
  }
}

TEST(File, ReadsOnlyTheFirstPartOfAHugeFile) {
  TempDir dir;
  File file(dir.Write("server.properties", "rcon.port=25590\n" + std::string(MaxBytes, '#') + "\nrcon.port=25591\n"));
  EXPECT_EQ(file.Read().first.RconPort, 25590);
}

}  // namespace
}  // namespace hearthpanel::properties
