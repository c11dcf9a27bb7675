#pragma once
// The text of the log's server-sent events, made in pieces that any stream can make again from
// the file alone, so that a stream that has to wait for its client needs to keep no copy.
//
// An event carries whole lines: its id line (the byte offset just after its last line), one
// "data:" line per log line, and the blank line that ends it. Log text is outside input, and in
// an event stream a carriage return ends a line as a line feed does, so the text after it would
// be read as a field of its own: a carriage return right before a line feed is that line's
// ending and is dropped; any other carriage return, and every NUL, is sent as U+FFFD.
//
// An event holds the lines that end within BlockSize bytes of its start, or else the one line
// longer than that. It is made in pieces of BlockSize log bytes each: only a long line has more
// than one, and each piece's text depends only on its own bytes and the byte after it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hearthpanel::resource::minecraft_log {

inline constexpr std::size_t BlockSize = 64 * 1024;

// One piece of an event: the log bytes of [At, At + BlockSize) within [Start, End).
struct Piece {
  std::uint64_t Start = 0, End = 0;  // the event's bytes; End is its id
  std::uint64_t At = 0;              // where this piece's bytes begin
  // Whether the event's last line may lack its line feed (the end of a file the log has left).
  bool OpenEnd = false;

  bool First() const { return At == Start; }
  bool Last() const { return At + BlockSize >= End; }
  std::size_t Size() const { return std::size_t((Last() ? End : At + BlockSize) - At); }
  bool operator==(const Piece&) const = default;
};

// Appends the piece's text to out: its bytes (Size() of them) and next, the byte after them
// within the event (-1 when they end it).
void AppendPiece(std::string& out, const Piece& piece, std::string_view bytes, int next);

// Text as a stream's framing wants it: a chunk of the reply (its size line, the text, its end)
// or the bare text for a reply that ends with its connection. Made once, sent to many.
class FramedText {
 public:
  FramedText() = default;
  explicit FramedText(std::string_view text) { Assign(text); }
  void Assign(std::string_view text);
  std::size_t Size() const { return framed_.size(); }
  std::string_view For(bool chunked) const {
    return chunked ? std::string_view(framed_) : std::string_view(framed_).substr(head_, framed_.size() - head_ - 2);
  }

 private:
  std::string framed_;
  std::size_t head_ = 0;
};

// What every stream may be sent besides lines: the file was replaced, a comment that keeps
// proxies from closing a quiet stream, and a chunked reply's end.
const FramedText& RotatedText();
const FramedText& HeartbeatText();
inline constexpr std::string_view LastChunk = "0\r\n\r\n";

}  // namespace hearthpanel::resource::minecraft_log
