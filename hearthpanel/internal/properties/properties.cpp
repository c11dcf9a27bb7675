#include "hearthpanel/internal/properties/properties.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>

#include "internal/fd/fd.hpp"
#include "internal/json/json.hpp"

namespace hearthpanel::properties {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view trimmedEnd(std::string_view s) {
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The four hex digits of a \u escape at the front of s, taken off; none when they are not there.
std::optional<char32_t> hex4(std::string_view& s) {
  unsigned v = 0;
  if (s.size() < 4) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
  if (ec != std::errc() || end != s.data() + 4) return std::nullopt;
  s.remove_prefix(4);
  return char32_t(v);
}

// A key or value with its escapes undone: \t, \n, \r, \f, \uXXXX, and a backslash before any
// other character standing for that character.
std::string unescape(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    char c = s.front();
    s.remove_prefix(1);
    if (c != '\\' || s.empty()) {
      out += c;
      continue;
    }
    char e = s.front();
    s.remove_prefix(1);
    switch (e) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        auto unit = hex4(s);
        if (!unit) {
          out += 'u';
          break;
        }
        char32_t cp = *unit;
        // A surrogate pair written as two escapes is one character.
        if (cp >= 0xd800 && cp < 0xdc00 && s.size() >= 6 && s[0] == '\\' && s[1] == 'u') {
          std::string_view rest = s.substr(2);
          if (auto low = hex4(rest); low && *low >= 0xdc00 && *low < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
            s = rest;
          }
        }
        // A surrogate left without its other half is no character.
        kit::json::AppendRune(out, cp >= 0xd800 && cp < 0xe000 ? 0xfffd : cp);
        break;
      }
      default: out += e;
    }
  }
  return out;
}

// A port number; none for anything else.
std::optional<std::uint16_t> port(std::string_view s) {
  s = trimmedEnd(s);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return std::uint16_t(v);
}

bool isTrue(std::string_view s) {
  s = trimmedEnd(s);
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((s[i] | 0x20) != "true"[i]) return false;
  }
  return true;
}

void apply(Properties& p, std::string_view key, const std::string& value) {
  if (key == "enable-rcon") {
    p.EnableRcon = isTrue(value);
  } else if (key == "rcon.port") {
    p.RconPort = port(value).value_or(rcon::DefaultPort);
  } else if (key == "rcon.password") {
    p.RconPassword = value;
  } else if (key == "server-ip") {
    p.ServerIP = std::string(trimmedEnd(value));
  } else if (key == "server-port") {
    p.ServerPort = port(value).value_or(DefaultGamePort);
  }
}

// Takes the next natural line off the front of text: up to a line feed, a carriage return, or
// both together.
std::string_view naturalLine(std::string_view& text) {
  auto end = text.find_first_of("\r\n");
  std::string_view line = text.substr(0, end);
  if (end == std::string_view::npos) {
    text = {};
  } else {
    text.remove_prefix(end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1));
  }
  return line;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

// Whether the line ends in a backslash that is not itself escaped: it goes on on the next line.
bool continues(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

std::string Properties::Host() const {
  if (ServerIP.empty() || ServerIP == "0.0.0.0") return "127.0.0.1";
  if (ServerIP == "::") return "::1";
  return ServerIP;
}

Properties Parse(std::string_view text) {
  Properties p;
  while (!text.empty()) {
    std::string_view first = skipBlanks(naturalLine(text));
    if (first.empty() || first.front() == '#' || first.front() == '!') continue;
    std::string line(first);
    while (continues(line) && !text.empty()) {
      line.pop_back();
      line += skipBlanks(naturalLine(text));
    }
    if (continues(line)) line.pop_back();
    // The key ends at the first '=', ':' or blank that no backslash escapes.
    std::size_t end = 0;
    while (end < line.size() && line[end] != '=' && line[end] != ':' && !blank(line[end])) {
      end += line[end] == '\\' ? 2 : 1;
    }
    end = std::min(end, line.size());
    std::string_view rest = std::string_view(line).substr(end);
    rest = skipBlanks(rest);
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest = skipBlanks(rest.substr(1));
    apply(p, unescape(std::string_view(line).substr(0, end)), unescape(rest));
  }
  return p;
}

std::string PathForLog(const std::string& logPath) {
  return (std::filesystem::path(logPath).parent_path().parent_path() / "server.properties").string();
}

std::pair<Properties, kit::Err> File::Read() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {Properties(), kit::SystemErr("stat " + path_, errno)};
  auto stampOf = [](const struct stat& s) {
    return stamp{s.st_dev, s.st_ino, s.st_size, std::int64_t(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec};
  };
  std::lock_guard lock(mu_);
  if (stampOf(st) == last_) return {held_, nullptr};
  // A FIFO or device is never opened for reading: it might block or never end.
  if (!S_ISREG(st.st_mode)) return {Properties(), kit::NewErr(path_ + " is not a regular file")};
  kit::fd::Unique fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) return {Properties(), kit::SystemErr("open " + path_, errno)};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {Properties(), kit::NewErr(path_ + " is not a regular file")};
  std::string text(MaxBytes, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::read(fd.Get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Properties(), kit::SystemErr("read " + path_, errno)};
    if (n == 0) break;
    used += std::size_t(n);
  }
  text.resize(used);
  held_ = Parse(text);
  last_ = stampOf(st);
  return {held_, nullptr};
}

}  // namespace hearthpanel::properties
