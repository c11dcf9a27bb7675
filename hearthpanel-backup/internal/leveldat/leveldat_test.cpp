#include "hearthpanel-backup/internal/leveldat/leveldat.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/tempdir.hpp"

namespace hearthpanel_backup::leveldat {
namespace {

// NBT pieces, big-endian.
std::string be(std::uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(char(v >> (8 * i)));
  return out;
}
std::string name(std::string_view s) { return be(s.size(), 2) + std::string(s); }
std::string named(std::uint8_t type, std::string_view n, const std::string& payload) {
  return std::string(1, char(type)) + name(n) + payload;
}
std::string compound(const std::string& body) { return body + std::string(1, '\0'); }

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A level.dat as the game writes it, with tags of every kind before the version to be skipped.
std::string levelDat(const std::string& version) {
  std::string data = named(1, "hardcore", "\x01") + named(3, "GameType", be(0, 4)) +
                     named(4, "Time", be(12345, 8)) + named(8, "LevelName", name("My World")) +
                     named(9, "ServerBrands", "\x08" + be(1, 4) + name("vanilla")) +
                     named(11, "Ints", be(2, 4) + be(1, 4) + be(2, 4)) +
                     named(10, "WorldGenSettings", compound(named(4, "seed", be(42, 8)))) +
                     named(10, "Version", compound(named(3, "Id", be(3700, 4)) + named(8, "Name", name(version))));
  return gzip(named(10, "", compound(named(10, "Data", compound(data)))));
}

TEST(LevelDat, VersionOfAWorld) {
  auto [version, err] = VersionOf(levelDat("1.20.4"));
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(version, "1.20.4");
}

TEST(LevelDat, RefusesWhatIsNoLevelDat) {
  std::string whole = levelDat("1.20.4");
  for (const std::string& bad : {std::string("plain text"), whole.substr(0, whole.size() / 2),
                                 gzip(named(10, "", compound(named(10, "Data", compound(""))))),
                                 gzip(named(10, "", named(9, "x", "\x09" + be(0xffffffff, 4)))),
                                 gzip(std::string(100, '\x0a'))}) {
    EXPECT_NE(VersionOf(bad).second, nullptr);
  }
}

TEST(LevelDat, ServerVersionPrefersTheDefaultWorld) {
  testsupport::TempDir d;
  EXPECT_EQ(ServerVersion(d.Path()), "");
  d.Write("a_world/level.dat", levelDat("1.19"));
  EXPECT_EQ(ServerVersion(d.Path()), "1.19");
  d.Write("world/level.dat", levelDat("1.20.4"));
  EXPECT_EQ(ServerVersion(d.Path()), "1.20.4");
}

}  // namespace
}  // namespace hearthpanel_backup::leveldat
