#include "hearthpanel/internal/resource/minecraft-log/events.hpp"

#include <gtest/gtest.h>

namespace hearthpanel::resource::minecraft_log {
namespace {

using namespace std::string_literals;
const std::string fffd = "\xef\xbf\xbd";

// The text of the event holding bytes, made piece by piece as a stream would.
std::string eventOf(const std::string& bytes) {
  std::string out;
  for (Piece p{0, bytes.size(), 0};; p.At += BlockSize) {
    std::size_t next = p.At + p.Size();
    AppendPiece(out, p, std::string_view(bytes).substr(p.At, p.Size()),
                next < bytes.size() ? static_cast<unsigned char>(bytes[next]) : -1);
    if (p.Last()) return out;
  }
}

// Log text can never end a data line or start a field of its own, in one piece or across two.
TEST(AppendPiece, LogTextCannotBreakTheFraming) {
  const std::string longLine(BlockSize - 1, 'x');
  struct {
    const char* name;
    std::string bytes, text;
  } cases[] = {
      {"lines", "one\ntwo\n", "id: 8\ndata: one\ndata: two\n\n"},
      {"an empty line", "\n\r\n", "id: 3\ndata:\ndata:\n\n"},
      {"returns and NULs", "a\rid: 1\r\nnul\0byte\r\r\n<b>&\xff\n"s,
       "id: 26\ndata: a" + fffd + "id: 1\ndata: nul" + fffd + "byte" + fffd + "\ndata: <b>&\xff\n\n"},
      {"the open end of a file left", "last\r", "id: 5\ndata: last" + fffd + "\n\n"},
      {"a line ending right after a piece's end", longLine + "\r\n", "id: " + std::to_string(BlockSize + 1) + "\ndata: " + longLine + "\n\n"},
      {"a return at a piece's end", longLine + "\ry\n", "id: " + std::to_string(BlockSize + 2) + "\ndata: " + longLine + fffd + "y\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eventOf(c.bytes), c.text);
  }
}

TEST(FramedText, IsAChunkOrTheBareText) {
  FramedText t("hello, world");
  EXPECT_EQ(t.For(true), "c\r\nhello, world\r\n");
  EXPECT_EQ(t.For(false), "hello, world");
  EXPECT_EQ(RotatedText().For(false), "event: rotated\nid: 0\ndata:\n\n");
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_log
