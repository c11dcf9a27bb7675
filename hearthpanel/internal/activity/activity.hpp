#pragma once
// The record of who did what through the panel: every start, stop, console command and log-level
// change, one JSON line each, with when, the client the credential check believes, the user it
// let through, the action, its argument, the outcome and the seconds it took. It is not the
// structured log: no level silences it. With a file, each record is appended to it whole and on
// disk before the action's reply goes out; either way the newest are kept in memory for the page.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/fd/fd.hpp"
#include "internal/http/handler.hpp"
#include "internal/json/json.hpp"
#include "internal/log/log.hpp"
#include "internal/server/client.hpp"

namespace hearthpanel::activity {

// How many records are kept in memory, and how many GET answers.
inline constexpr std::size_t Kept = 1000;
inline constexpr std::size_t Shown = 100;
// The longest argument a record keeps; a longer one is cut, and ends in "…".
inline constexpr std::size_t MaxArgumentBytes = 2048;

// The outcome of an action that went as asked.
inline constexpr std::string_view Done = "done";

struct Record {
  std::string Time;                  // UTC with milliseconds: "2026-12-25T03:00:00.123Z"
  std::string Client;                // "203.0.113.7"
  std::optional<std::string> User;   // while credentials are set (possibly empty)
  std::string Action;                // "start", "stop", "command", "log-level"
  std::string Argument;              // the command's text, the level asked for; empty for none
  std::string Outcome;               // Done, or what went wrong as the reply said it
  double Seconds = 0;                // to the millisecond
  bool operator==(const Record&) const = default;
};

// {"time":..,"client":..,"user":..,"action":..,"argument":..,"outcome":..,"seconds":..}, with
// "user" only when set and "argument" only when not empty.
void WriteJSON(kit::json::Writer& w, const Record& r);
// The record a line holds; none for a line that is not one (such as one cut short by a crash).
std::optional<Record> ParseRecord(std::string_view line);

// Who asked for something: the client the credential check believes (through TRUSTED_PROXIES)
// and the user name it let the request through with, while credentials are set.
struct Who {
  std::string Client;
  std::optional<std::string> User;
};

class Log {
 public:
  // Kept in memory only. A record that cannot be written is told to logger at error, if given.
  explicit Log(std::vector<kit::server::IP> trustedProxies, std::shared_ptr<kit::log::Logger> logger = nullptr);
  // Appended to the file at path as well, made (mode 0640, less the umask) when missing; the
  // newest records it holds are taken in first. Fails when it cannot be opened for appending.
  static std::pair<std::shared_ptr<Log>, kit::Err> Open(const std::string& path, std::vector<kit::server::IP> trustedProxies,
                                                        std::shared_ptr<kit::log::Logger> logger = nullptr);

  Who WhoOf(const kit::http::Request& r) const;

  // Records an action asked for by r, taken seconds long. With a file, the line is written
  // whole and flushed to disk (fdatasync) before this returns; a file moved away meanwhile (by
  // logrotate) is made anew at its path first. The record is kept in memory even when it could
  // not be written, and the error says why (and is logged).
  kit::Err Add(const kit::http::Request& r, std::string_view action, std::string_view argument,
               std::string_view outcome, double seconds);
  kit::Err Add(Record record);

  // The newest records, newest first, at most n.
  std::vector<Record> Newest(std::size_t n = Shown) const;

  // GET: {"activity":[records, newest first]}, the newest Shown, with an ETag that changes
  // with every record added; a request whose If-None-Match holds it gets 304, so a page that
  // looks often costs little while nothing happens.
  void Get(kit::http::ResponseWriter& w, kit::http::Request& r) const;

 private:
  kit::Err append(const std::string& line);
  kit::Err reopenIfMoved();

  std::vector<kit::server::IP> proxies_;
  std::shared_ptr<kit::log::Logger> logger_;
  std::string path_;  // empty: memory only
  mutable std::mutex mu_;
  kit::fd::Unique file_;
  std::deque<Record> kept_;  // oldest first
  std::uint64_t added_ = 0;  // records added since the start, for the ETag
  const std::string epoch_;  // tells this process's tags from an earlier one's
};

}  // namespace hearthpanel::activity
