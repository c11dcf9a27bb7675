#pragma once
// The log file as every form of the resource opens it.

#include <sys/stat.h>

#include <string>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/fd/fd.hpp"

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

}  // namespace hearthpanel::resource::minecraft_log
