// The RCON packet reader on arbitrary bytes, as a game that sends anything might. It must take
// any input without harm, and read it the same however the bytes arrive: the first byte of the
// input gives the size of the pieces they come in. Every packet it gives must be what the bytes
// it took encode, within the body bound; an error, once given, stays; and it never holds more
// than one packet's worth of bytes it has not given.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hearthpanel/internal/rcon/rcon.hpp"

namespace {

using hearthpanel::rcon::Packet;
using hearthpanel::rcon::PacketReader;

void fail(const char* what) {
  std::fprintf(stderr, "rcon_packet: %s\n", what);
  std::abort();
}

// The packets read from the bytes given in pieces of `piece`, and whether it ended in an error.
std::pair<std::vector<Packet>, bool> readAll(std::string_view bytes, std::size_t piece) {
  PacketReader reader;
  std::vector<Packet> out;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.Append(bytes.substr(at, piece));
    for (;;) {
      auto [p, err] = reader.Next();
      if (err) {
        if (!reader.Next().second) fail("an error did not stay");
        return {out, true};
      }
      if (!p) break;
      if (p->Body.size() > hearthpanel::rcon::MaxReplyPacketBytes) fail("a body over the bound");
      const std::string encoded = hearthpanel::rcon::Encode(*p);
      if (bytes.substr(taken, encoded.size()) != encoded) fail("a packet that is not the bytes it took");
      taken += encoded.size();
      out.push_back(std::move(*p));
    }
    if (reader.Buffered() > 4 + 10 + hearthpanel::rcon::MaxReplyPacketBytes + piece) fail("held too much");
    if (taken + reader.Buffered() != std::min(bytes.size(), at + piece)) fail("lost bytes");
  }
  return {out, false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0] % 64) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto whole = readAll(bytes, bytes.size() + 1);
  auto pieces = readAll(bytes, piece);
  if (whole.first != pieces.first || whole.second != pieces.second) fail("pieces read otherwise than the whole");
  return 0;
}
