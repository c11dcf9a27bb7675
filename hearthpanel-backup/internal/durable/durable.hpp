#pragma once
// Writing so that a kill or a power cut leaves the old state or the new one, never a piece:
// files are written beside their place, pushed to storage and renamed into it, and the folder
// that holds them is pushed too, so the rename itself survives.

#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace hearthpanel_backup::durable {

// "<operation> <path>: <reason>", as the platform words a failed file operation.
kit::Err PathError(std::string_view operation, const std::string& path, int errnum);

// Pushes the folder's entries (names added, removed or renamed) to storage.
kit::Err SyncDir(const std::string& dir);

// Pushes everything written on the file system that holds path to storage.
kit::Err SyncFileSystem(const std::string& path);

// Writes content as dir/name: first as a hidden ".<name>.partial" beside it, then pushed to
// storage, renamed over name, and the folder pushed. With durable false the two pushes are
// left out, for a file that only tells how something goes (a lost one costs nothing), yet a
// reader still never sees half of it.
kit::Err WriteFile(const std::string& dir, const std::string& name, std::string_view content, bool durable = true);

// Removes path and, for a folder, everything below it, without following a symbolic link; a
// path that is not there is no error.
kit::Err RemoveTree(const std::string& path);

}  // namespace hearthpanel_backup::durable
