#pragma once
// The archive of the server folder: a tar stream (pax, so long and UTF-8 names, sparse files
// and symbolic links survive) compressed with zstd, as `tar --zstd -xf` opens it. libarchive
// reads the folder and writes the stream with bounded memory; extraction is our own, through
// folder descriptors opened without following links, so nothing in an archive can make it
// write outside the folder it fills.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"

namespace hearthpanel_backup::archive {

// What is archived: the folder Root with everything below it, but for the paths of Excluded
// (relative to Root, "logs") and all they hold.
struct Source {
  std::string Root;
  std::vector<std::string> Excluded;
};

// Told the bytes of file data done so far, as the work goes on; false stops the work, which
// then fails with ErrStopped.
using Progress = std::function<bool(std::uint64_t done)>;

// The bytes of file data below the source, holes of sparse files left out: what archiving or
// extracting it goes through, and about what it takes on disk.
std::pair<std::uint64_t, kit::Err> Measure(const Source& src);

struct Written {
  std::uint64_t Bytes = 0;  // the archive's size
  std::string SHA256;       // of the archive, lower-case hex
};

// Writes the source's archive to out (named outName in errors). Entries are the paths below
// Root; a symbolic link that points out of Root fails it, since no restore would take it back.
// A failure of the disk (no space left, say) fails it with that error.
std::pair<Written, kit::Err> Create(const Source& src, int out, const std::string& outName, const Progress& progress);

// The SHA-256 of what fd holds from its start, lower-case hex.
std::pair<std::string, kit::Err> SHA256Of(int fd, const Progress& progress);

// Extracts the archive read from in into the empty folder dest: files with their data (holes
// kept), folders, symbolic links and hard links, with their permissions and modification times;
// owners are not restored. An entry whose path is absolute or climbs out with "..", a link that
// points out of dest, or an entry of another type (a device, a FIFO) fails it with
// ErrOutside or ErrType named in the error, having written nothing outside dest.
kit::Err Extract(int in, const std::string& dest, const Progress& progress);

extern const kit::Err& ErrOutside;  // "leaves the folder"
extern const kit::Err& ErrType;     // "is not a file, folder or link"
extern const kit::Err& ErrStopped;  // the progress callback asked to stop

}  // namespace hearthpanel_backup::archive
