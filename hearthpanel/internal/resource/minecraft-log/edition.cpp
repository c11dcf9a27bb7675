#include "hearthpanel/internal/resource/minecraft-log/edition.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hearthpanel::resource::minecraft_log {

bool EditionReader::readAt(const Edition& f, std::uint64_t from, std::size_t n, std::string& buf) {
  buf.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(f.File->fd.Get(), buf.data() + got, n - got, off_t(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += std::size_t(r);
  }
  buf.resize(got);
  return got == n;
}

std::optional<char> EditionReader::ByteBefore(const Edition& f, std::uint64_t offset) {
  if (offset == 0 || !readAt(f, offset - 1, 1, scan_)) return std::nullopt;
  return scan_[0];
}

std::uint64_t EditionReader::LastLineEnd(const Edition& f, std::uint64_t size) {
  const std::uint64_t from = size > BlockSize ? size - BlockSize : 0;
  readAt(f, from, std::size_t(size - from), scan_);
  auto lf = scan_.rfind('\n');
  if (lf != std::string::npos) return from + lf + 1;
  return from == 0 ? 0 : size;
}

std::optional<std::uint64_t> EditionReader::EventEnd(const Edition& f, std::uint64_t offset, std::uint64_t limit,
                                                     bool openEnd, std::uint64_t& searched) {
  if (!readAt(f, offset, std::size_t(std::min<std::uint64_t>(BlockSize, limit - offset)), block_)) return std::nullopt;
  if (auto lf = block_.rfind('\n'); lf != std::string::npos) return offset + lf + 1;
  for (std::uint64_t at = std::max(searched, offset + block_.size()); at < limit;) {
    if (!readAt(f, at, std::size_t(std::min<std::uint64_t>(BlockSize, limit - at)), scan_)) return std::nullopt;
    if (auto lf = scan_.find('\n'); lf != std::string::npos) return at + lf + 1;
    at += scan_.size();
    searched = at;
  }
  if (openEnd) return limit;
  return std::nullopt;
}

bool EditionReader::Make(const Edition& f, const Piece& piece, FramedText& out, bool fromBlock) {
  const std::size_t size = piece.Size();
  if (!(fromBlock && piece.First() && piece.Last() && block_.size() >= size) &&
      !readAt(f, piece.At, size + (piece.Last() ? 0 : 1), block_))
    return false;
  text_.clear();
  AppendPiece(text_, piece, std::string_view(block_).substr(0, size),
              piece.Last() ? -1 : static_cast<unsigned char>(block_[size]));
  out.Assign(text_);
  return true;
}

}  // namespace hearthpanel::resource::minecraft_log
