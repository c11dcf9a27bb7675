#include "hearthpanel/internal/resource/minecraft-log/events.hpp"

#include <charconv>

namespace hearthpanel::resource::minecraft_log {

namespace {

constexpr std::string_view replacementChar = "\xef\xbf\xbd";

bool special(char c) { return c == '\n' || c == '\r' || c == '\0'; }

}  // namespace

void AppendPiece(std::string& out, const Piece& piece, std::string_view bytes, int next) {
  if (piece.First()) {
    out += "id: ";
    out += std::to_string(piece.End);
    out += '\n';
  }
  // A piece after the first is inside the event's one long line, which has begun already.
  bool inLine = !piece.First();
  auto content = [&](std::string_view text) {
    if (!inLine) out += "data: ";
    inLine = true;
    out.append(text);
  };
  std::size_t plain = 0;  // where the bytes not yet appended begin
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (!special(c)) continue;
    if (i > plain) content(bytes.substr(plain, i - plain));
    plain = i + 1;
    if (c == '\n') {
      if (!inLine) out += "data:";
      out += '\n';
      inLine = false;
    } else if (c == '\r') {
      const int after = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : next;
      if (after != '\n') content(replacementChar);
    } else {
      content(replacementChar);
    }
  }
  if (plain < bytes.size()) content(bytes.substr(plain));
  if (piece.Last()) {
    // A last line without its line feed counts as whole.
    if (inLine) out += '\n';
    out += '\n';
  }
}

void FramedText::Assign(std::string_view text) {
  char size[20];
  auto end = std::to_chars(size, size + sizeof size, text.size(), 16).ptr;
  framed_.assign(size, end);
  framed_ += "\r\n";
  head_ = framed_.size();
  framed_ += text;
  framed_ += "\r\n";
}

const FramedText& RotatedText() {
  static const FramedText text("event: rotated\nid: 0\ndata:\n\n");
  return text;
}

const FramedText& HeartbeatText() {
  static const FramedText text(":\n");
  return text;
}

}  // namespace hearthpanel::resource::minecraft_log
