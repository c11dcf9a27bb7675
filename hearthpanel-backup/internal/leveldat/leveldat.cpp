#include "hearthpanel-backup/internal/leveldat/leveldat.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace hearthpanel_backup::leveldat {

namespace {

// A level.dat is some kilobytes; more than this is no level.dat.
constexpr std::size_t maxBytes = 16 << 20;
// NBT nests compounds and lists; a file nested deeper than this is refused, not recursed into.
constexpr int maxDepth = 64;

enum tag : std::uint8_t { End = 0, Byte, Short, Int, Long, Float, Double, ByteArray, String, List, Compound, IntArray, LongArray };

std::optional<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < maxBytes) {
    std::size_t had = out.size();
    out.resize(had + 65536);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z.avail_out = 65536;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(had + 65536 - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // cut short
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Reads NBT, big-endian, skipping what it is not looking for.
class reader {
 public:
  explicit reader(std::string_view data) : data_(data) {}

  // The string at the path of compound names below the root compound.
  std::optional<std::string> Find(const std::vector<std::string_view>& path) {
    std::uint8_t type;
    std::string name;
    if (!u8(type) || type != Compound || !str(name)) return std::nullopt;
    return inCompound(path, 0, 0);
  }

 private:
  bool take(std::size_t n, std::string_view& out) {
    if (data_.size() - at_ < n) return false;
    out = data_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    std::string_view b;
    if (!take(1, b)) return false;
    v = std::uint8_t(b[0]);
    return true;
  }
  bool be(std::size_t n, std::uint64_t& v) {
    std::string_view b;
    if (!take(n, b)) return false;
    v = 0;
    for (char c : b) v = v << 8 | std::uint8_t(c);
    return true;
  }
  bool str(std::string& s) {
    std::uint64_t n;
    std::string_view b;
    if (!be(2, n) || !take(n, b)) return false;
    s = b;
    return true;
  }
  bool skipN(std::uint64_t count, std::size_t each) {
    if (count > (data_.size() - at_) / each) return false;
    at_ += count * each;
    return true;
  }

  // Skips one payload of the type.
  bool skip(std::uint8_t type, int depth) {
    if (depth > maxDepth) return false;
    std::uint64_t n;
    std::string s;
    switch (type) {
      case Byte: return skipN(1, 1);
      case Short: return skipN(1, 2);
      case Int: case Float: return skipN(1, 4);
      case Long: case Double: return skipN(1, 8);
      case ByteArray: return be(4, n) && skipN(n, 1);
      case IntArray: return be(4, n) && skipN(n, 4);
      case LongArray: return be(4, n) && skipN(n, 8);
      case String: return str(s);
      case List: {
        std::uint8_t each;
        if (!u8(each) || !be(4, n)) return false;
        if (n > data_.size()) return false;
        for (std::uint64_t i = 0; i < n; ++i)
          if (!skip(each, depth + 1)) return false;
        return true;
      }
      case Compound: {
        for (;;) {
          std::uint8_t t;
          if (!u8(t)) return false;
          if (t == End) return true;
          if (!str(s) || !skip(t, depth + 1)) return false;
        }
      }
      default: return false;
    }
  }

  // Looks through the compound being read for path[i], a compound on the way or the string at
  // its end.
  std::optional<std::string> inCompound(const std::vector<std::string_view>& path, std::size_t i, int depth) {
    for (;;) {
      std::uint8_t t;
      std::string name;
      if (!u8(t) || t == End || !str(name)) return std::nullopt;
      bool last = i + 1 == path.size();
      if (name == path[i] && t == (last ? String : Compound)) {
        if (!last) return inCompound(path, i + 1, depth + 1);
        std::string value;
        if (!str(value)) return std::nullopt;
        return value;
      }
      if (!skip(t, depth + 1)) return std::nullopt;
    }
  }

  std::string_view data_;
  std::size_t at_ = 0;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str().substr(0, maxBytes);
}

}  // namespace

std::pair<std::string, kit::Err> VersionOf(std::string_view compressed) {
  auto nbt = gunzip(compressed);
  if (!nbt) return {"", kit::NewErr("level.dat: not gzip")};
  auto version = reader(*nbt).Find({"Data", "Version", "Name"});
  if (!version) return {"", kit::NewErr("level.dat: no Data.Version.Name")};
  return {*version, nullptr};
}

std::string ServerVersion(const std::string& server) {
  namespace fs = std::filesystem;
  std::vector<fs::path> worlds{fs::path(server) / "world"};
  std::error_code ec;
  std::vector<fs::path> others;
  for (const auto& e : fs::directory_iterator(server, ec))
    if (e.is_directory(ec) && e.path().filename() != "world") others.push_back(e.path());
  std::sort(others.begin(), others.end());
  worlds.insert(worlds.end(), others.begin(), others.end());
  for (const fs::path& w : worlds) {
    if (!fs::is_regular_file(w / "level.dat", ec)) continue;
    if (auto [version, err] = VersionOf(readFile(w / "level.dat")); !err) return version;
  }
  return "";
}

}  // namespace hearthpanel_backup::leveldat
