#pragma once
// Inside the server: a chunked request body, decoded as its bytes arrive. A chunk-size line or a
// trailer line ends in CRLF or in a bare LF, as with the header block, but chunk data ends in
// CRLF only (RFC 9112 §7.1), and a trailer line must be a field (a name, a colon, a value):
// anything else there, such as a request that follows a body cut short, is malformed at once
// rather than swallowed. Chunk extensions and trailer fields are read and dropped. Every byte is
// looked at once and nothing is kept but the state, so the decoder never needs the bytes again
// and never makes its caller wait for a line to be whole.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kit::http {

// A control character other than tab, which no header field, chunk extension or trailer may
// hold: receivers disagree on what it means.
inline bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

class chunkDecoder {
 public:
  // A chunk-size line (extensions and line end included) may be this long, and the trailer section
  // this long in all: past them the body is malformed.
  static constexpr std::size_t maxLineBytes = 4096;
  static constexpr std::size_t maxTrailerBytes = 64 * 1024;

  struct progress {
    std::size_t used = 0;    // of the input
    std::size_t copied = 0;  // chunk data into the output
  };

  // Decodes the input, copying chunk data to out, until the input is used up, out holds room
  // bytes, the body ends or it proves malformed.
  progress Decode(std::string_view in, char* out, std::size_t room);

  bool Done() const { return state_ == state::done; }
  bool Malformed() const { return state_ == state::malformed; }

 private:
  enum class state {
    size,           // the chunk size's hex digits
    afterSize,      // white space after them
    extension,      // from ";" to the line's end
    sizeLineCR,     // a CR, which only a LF may follow
    data,           // the chunk's bytes
    afterData,      // the CR that follows them
    afterDataCR,    // and its LF
    trailerStart,   // the start of a trailer line, or of the empty line that ends the body
    trailerName,    // a trailer field's name, up to its colon
    trailerLine,    // its value
    trailerLineCR,
    lastCR,         // the CR of the empty line
    done,
    malformed,
  };

  // Takes one byte outside chunk data.
  void step(unsigned char c);
  void endSizeLine();

  state state_ = state::size;
  std::uint64_t size_ = 0;  // of the chunk being read; while in data, what is left of it
  std::size_t digits_ = 0;
  std::size_t lineBytes_ = 0;
  std::size_t trailerBytes_ = 0;
};

}  // namespace kit::http
