#pragma once
// The Range request field: byte ranges of a representation of known size.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kit::fileserver {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeOutcome {
  Ignored,        // malformed or not in bytes: answer with the whole representation
  Satisfiable,    // answer with the ranges
  Unsatisfiable,  // no range overlaps the representation
};

struct RangeRequest {
  RangeOutcome outcome = RangeOutcome::Ignored;
  std::vector<ByteRange> ranges;  // clipped to the size, in the order asked
};

// Reads a Range field value ("bytes=0-99,-50") against a representation of size bytes.
RangeRequest ParseRange(std::string_view value, std::uint64_t size);

}  // namespace kit::fileserver
