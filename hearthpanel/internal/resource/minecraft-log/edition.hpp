#pragma once
// The files the log has been in, as its streams read them, and the reading they share: where an
// event ends, and the text of a piece of one made from the file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hearthpanel/internal/resource/minecraft-log/events.hpp"
#include "hearthpanel/internal/resource/minecraft-log/file.hpp"

namespace hearthpanel::resource::minecraft_log {

// One file the log has been in. The game writes a new one at every start, and a file cut
// shorter counts as a new one too, since what streams had read of it is gone. The hub sets End
// and Next once, before it tells anyone that the log moved on; after that they never change.
struct Edition {
  explicit Edition(std::shared_ptr<const LogFile> file) : File(std::move(file)) {}
  const std::shared_ptr<const LogFile> File;
  // Where this file ends for the streams still reading it (0 when its bytes are gone), and the
  // file after it.
  std::optional<std::uint64_t> End;
  std::shared_ptr<Edition> Next;
};
using EditionPtr = std::shared_ptr<Edition>;

// Reads a file of the log for one thread, with buffers kept from one read to the next.
class EditionReader {
 public:
  // The byte before offset; none at the start, or when it is not there.
  std::optional<char> ByteBefore(const Edition& f, std::uint64_t offset);
  // Whether offset is where a line of the file begins.
  bool EndsLine(const Edition& f, std::uint64_t offset) { return offset == 0 || ByteBefore(f, offset) == '\n'; }
  // The offset after the last line feed in the last block before size; size when the last
  // line is longer than a block.
  std::uint64_t LastLineEnd(const Edition& f, std::uint64_t size);
  // Where the event from offset ends: after the last line feed within a block of it, else after
  // the line feed of the one line longer than that, searched for from searched on (the search
  // moves it); at limit for the open last line of a file the log has left (openEnd). None while
  // the last line is open, or when the bytes are not there. Block() then holds the first block.
  std::optional<std::uint64_t> EventEnd(const Edition& f, std::uint64_t offset, std::uint64_t limit, bool openEnd,
                                        std::uint64_t& searched);
  // Makes the piece's text into out from the file; false when its bytes are not there. A piece
  // that is a whole event within Block() is made from there.
  bool Make(const Edition& f, const Piece& piece, FramedText& out, bool fromBlock = false);

  const std::string& Block() const { return block_; }

 private:
  // Reads [from, from + n) into buf; false when fewer bytes are there.
  static bool readAt(const Edition& f, std::uint64_t from, std::size_t n, std::string& buf);

  std::string block_, scan_, text_;
};

}  // namespace hearthpanel::resource::minecraft_log
