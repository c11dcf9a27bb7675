#include "internal/http/detail/chunked.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kit::http {
namespace {

enum class ending { done, malformed, unfinished };
void PrintTo(ending e, std::ostream* os) {
  *os << (e == ending::done ? "done" : e == ending::malformed ? "malformed" : "unfinished");
}

struct decoded {
  std::string data;
  ending end;
  std::size_t used;  // of the input, when done
};

// Decodes the input handed over piece bytes at a time, into room bytes of output at a time.
decoded decode(std::string_view in, std::size_t piece, std::size_t room) {
  chunkDecoder d;
  decoded out{"", ending::unfinished, 0};
  std::string buf(room, '\0');
  while (!d.Done() && !d.Malformed() && out.used < in.size()) {
    auto [used, copied] = d.Decode(in.substr(out.used, piece), buf.data(), room);
    out.used += used;
    out.data.append(buf, 0, copied);
  }
  out.end = d.Done() ? ending::done : d.Malformed() ? ending::malformed : ending::unfinished;
  return out;
}

TEST(ChunkDecoder, Cases) {
  struct {
    const char* name;
    std::string in;
    std::string data;
    ending end;
  } cases[] = {
      {"CRLF lines", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", ending::done},
      {"a bare LF ends a size line or a trailer line", "3\nabc\r\n2;x\nde\r\n0\nX-A: 1\n\n", "abcde", ending::done},
      {"hex sizes in either case", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", "0123456789abcdefghijk", ending::done},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc", ending::done},
      {"extensions", "3;a=b;c=\"d;e\"\r\nabc\r\n0;last\r\n\r\n", "abc", ending::done},
      {"blanks after the size", "3 \t;a\r\nabc\r\n0 \r\n\r\n", "abc", ending::done},
      {"trailer fields", "1\r\nx\r\n0\r\nX-A: 1\r\nX-B: 2\n\r\n", "x", ending::done},
      {"a trailer field of every name character and no value", "0\r\n!#$%&'*+-.^_`|~09azAZ:\r\n\r\n", "", ending::done},
      {"data may hold line ends", "4\r\n\r\n\n\r\r\n0\r\n\r\n", "\r\n\n\r", ending::done},
      {"sixteen hex digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", "abc", ending::done},
      {"cut in the data", "3\r\nab", "ab", ending::unfinished},
      {"cut in the trailer", "0\r\nX-A: 1\r\n", "", ending::unfinished},
      {"cut after a CR", "3\r", "", ending::unfinished},
      {"no size", "\r\nabc\r\n0\r\n\r\n", "", ending::malformed},
      {"not hex", "x\r\n", "", ending::malformed},
      {"a sign", "+3\r\nabc\r\n0\r\n\r\n", "", ending::malformed},
      {"junk after the size", "3x\r\nabc\r\n0\r\n\r\n", "", ending::malformed},
      {"seventeen hex digits", "00000000000000003\r\nabc\r\n0\r\n\r\n", "", ending::malformed},
      {"a bare CR ends no line", "3\rabc\r\n0\r\n\r\n", "", ending::malformed},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "abc", ending::malformed},
      {"a bare CR after the data", "3\r\nabc\r0\r\n\r\n", "abc", ending::malformed},
      {"a bare LF after the data", "3\r\nabc\n0\r\n\r\n", "abc", ending::malformed},
      {"nothing but the next size after the data", "3\r\nabc0\r\n\r\n", "abc", ending::malformed},
      {"a control in an extension", "3;a\x01\r\nabc\r\n0\r\n\r\n", "", ending::malformed},
      {"a control in a trailer", "0\r\nX-A: \x01\r\n\r\n", "", ending::malformed},
      // A request after a body cut short must not pass for trailer lines, to be swallowed whole.
      {"a request line where a trailer was", "0\r\nGET /logger HTTP/1.1\r\nHost: a\r\n\r\n", "", ending::malformed},
      {"a trailer line without a colon", "0\r\nX-A\r\n\r\n", "", ending::malformed},
      {"a blank before the colon", "0\r\nX-A : 1\r\n\r\n", "", ending::malformed},
      {"a trailer field without a name", "0\r\n: 1\r\n\r\n", "", ending::malformed},
      {"a trailer line continued on the next", "0\r\nX-A: 1\r\n 2\r\n\r\n", "", ending::malformed},
      {"a bare CR in the last line", "0\r\n\rX", "", ending::malformed},
      {"a size line at its bound", "3;" + std::string(chunkDecoder::maxLineBytes - 4, 'e') + "\r\nabc\r\n0\r\n\r\n",
       "abc", ending::done},
      {"past it", "3;" + std::string(chunkDecoder::maxLineBytes - 3, 'e') + "\r\nabc\r\n0\r\n\r\n", "", ending::malformed},
      {"a trailer at its bound", "0\r\nX:" + std::string(chunkDecoder::maxTrailerBytes - 6, 't') + "\r\n\r\n", "",
       ending::done},
      {"a trailer past its bound", "0\r\nX:" + std::string(chunkDecoder::maxTrailerBytes - 5, 't') + "\r\n\r\n", "",
       ending::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and a byte at a time into one byte of room: the pieces never change the outcome.
    for (auto [piece, room] : {std::pair<std::size_t, std::size_t>{c.in.size(), 1 << 16}, {1, 1}, {7, 2}}) {
      auto got = decode(c.in, piece, room);
      EXPECT_EQ(got.data, c.data) << piece << " bytes at a time";
      EXPECT_EQ(got.end, c.end) << piece << " bytes at a time";
    }
  }
}

TEST(ChunkDecoder, StopsAtTheEndOfTheBody) {
  const std::string body = "2\nok\r\n0\n\n";
  auto got = decode(body + "GET / HTTP/1.1\r\n", 1 << 10, 64);
  EXPECT_EQ(got.end, ending::done);
  EXPECT_EQ(got.used, body.size()) << "the next request's bytes were taken as the body's";
}

}  // namespace
}  // namespace kit::http
