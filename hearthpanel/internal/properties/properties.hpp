#pragma once
// The game's settings file, server.properties, as the game reads it (Java's properties format:
// "key=value", "key: value" or "key value", # and ! comments, backslash escapes and a backslash
// at a line's end continuing it), for what the panel and its programs need from it: where the
// game listens and how its remote console is reached. A later line overrides an earlier one; a
// value that is missing or does not parse leaves the game's default.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "hearthpanel/internal/rcon/rcon.hpp"
#include "internal/errors/errors.hpp"

namespace hearthpanel::properties {

// The port the game listens on for players unless the file says otherwise.
inline constexpr std::uint16_t DefaultGamePort = 25565;
// The file is a few kilobytes; what lies beyond this is not read.
inline constexpr std::size_t MaxBytes = 64 * 1024;

struct Properties {
  bool EnableRcon = false;                    // enable-rcon
  std::uint16_t RconPort = rcon::DefaultPort;  // rcon.port
  std::string RconPassword;                   // rcon.password, exactly as the game takes it
  std::string ServerIP;                       // server-ip: the one address the game listens on; empty: every one
  std::uint16_t ServerPort = DefaultGamePort;  // server-port
  bool operator==(const Properties&) const = default;

  // The address at which this host reaches the game: server-ip when it names one address, else
  // 127.0.0.1 (the game listens on every interface then).
  std::string Host() const;
};

// The settings the text gives.
Properties Parse(std::string_view text);

// The game's server.properties for the game's log at logPath: in the folder above the log's.
std::string PathForLog(const std::string& logPath);

// The file at a path, read again only when it changed: when its inode, size or modification
// time differs from the last reading. Safe to use from several threads at once.
class File {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // The settings the file holds now. When it cannot be read (missing, not a regular file, no
  // permission) the defaults, with the error: "open <path>: permission denied".
  std::pair<Properties, kit::Err> Read();

 private:
  struct stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtimeNs = 0;
    bool operator==(const stamp&) const = default;
  };

  std::string path_;
  std::mutex mu_;
  stamp last_;  // of the reading held; size -1: none held
  Properties held_;
};

}  // namespace hearthpanel::properties
