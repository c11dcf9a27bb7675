#pragma once
// The log file as every form of the resource opens it, and what each form answers when it
// cannot.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/fd/fd.hpp"
#include "internal/http/handler.hpp"

namespace hearthpanel::resource::minecraft_log {

// The log file, open for reading, with its status.
struct LogFile {
  kit::fd::Unique fd;
  struct stat status {};
};

// The platform's file-error text: "<operation> <path>: <reason>".
kit::Err FileError(const char* operation, const std::string& path, int errnum);

// Opens the log for reading. Only a regular file is read: a FIFO would block and a device might
// never end, so anything else is refused and never opened (the status is looked at before
// opening and again after, should the path change between). Errors are file-error texts.
std::pair<LogFile, kit::Err> OpenLog(const std::string& path);

// The whole of s as a decimal number (an offset, say); none for anything else.
std::optional<std::uint64_t> Decimal(std::string_view s);

// A refusal or failure as text, with no Content-Type: the server labels it by sniffing it.
void ReplyText(kit::http::ResponseWriter& w, int status, const std::string& text);

// A reply that may take long (a stream, or the whole raw log over a slow link) is cut when its
// client takes no byte for this long: the server's write deadline, applied to each wait instead
// of to the whole reply.
inline constexpr std::chrono::seconds IdleBound{35};

}  // namespace hearthpanel::resource::minecraft_log
