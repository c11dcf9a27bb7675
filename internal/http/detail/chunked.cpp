#include "internal/http/detail/chunked.hpp"

#include <algorithm>
#include <cstring>

namespace kit::http {

namespace {

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

// A character of a field name (RFC 9110 §5.6.2).
bool tokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

chunkDecoder::progress chunkDecoder::Decode(std::string_view in, char* out, std::size_t room) {
  progress p;
  while (p.used < in.size() && state_ != state::done && state_ != state::malformed) {
    if (state_ != state::data) {
      step(static_cast<unsigned char>(in[p.used++]));
      continue;
    }
    std::size_t n = std::min<std::uint64_t>({size_, in.size() - p.used, room - p.copied});
    if (n == 0) break;  // the output is full
    std::memcpy(out + p.copied, in.data() + p.used, n);
    p.used += n, p.copied += n, size_ -= n;
    if (size_ == 0) state_ = state::afterData;
  }
  return p;
}

void chunkDecoder::endSizeLine() {
  state_ = size_ == 0 ? state::trailerStart : state::data;
  lineBytes_ = 0;
}

void chunkDecoder::step(unsigned char c) {
  const bool inSizeLine = state_ == state::size || state_ == state::afterSize || state_ == state::extension ||
                          state_ == state::sizeLineCR;
  if (inSizeLine && ++lineBytes_ > maxLineBytes) {
    state_ = state::malformed;
    return;
  }
  const bool inTrailer = state_ == state::trailerStart || state_ == state::trailerName ||
                         state_ == state::trailerLine || state_ == state::trailerLineCR || state_ == state::lastCR;
  if (inTrailer && ++trailerBytes_ > maxTrailerBytes) {
    state_ = state::malformed;
    return;
  }
  switch (state_) {
    case state::size:
      if (int d = hexDigit(c); d >= 0) {
        // Sixteen hex digits fill 64 bits; a longer size is no size.
        if (++digits_ > 16) break;
        size_ = size_ << 4 | std::uint64_t(d);
        return;
      }
      if (digits_ == 0) break;
      if (blank(c)) return void(state_ = state::afterSize);
      [[fallthrough]];
    case state::afterSize:
      if (blank(c)) return;
      if (c == ';') return void(state_ = state::extension);
      [[fallthrough]];
    case state::extension:
      if (c == '\r') return void(state_ = state::sizeLineCR);
      if (c == '\n') return endSizeLine();
      if (state_ == state::extension && !isControl(c)) return;
      break;
    case state::sizeLineCR:
      if (c == '\n') return endSizeLine();
      break;
    case state::afterData:
      if (c == '\r') return void(state_ = state::afterDataCR);
      break;
    case state::afterDataCR:
      if (c != '\n') break;
      state_ = state::size, size_ = 0, digits_ = 0;
      return;
    case state::trailerStart:
      if (c == '\r') return void(state_ = state::lastCR);
      if (c == '\n') return void(state_ = state::done);
      // A blank here would continue the line before (obs-fold), a colon name nothing.
      if (!tokenChar(c)) break;
      return void(state_ = state::trailerName);
    case state::trailerName:
      if (c == ':') return void(state_ = state::trailerLine);
      if (tokenChar(c)) return;
      break;
    case state::trailerLine:
      if (c == '\r') return void(state_ = state::trailerLineCR);
      if (c == '\n') return void(state_ = state::trailerStart);
      if (!isControl(c)) return;
      break;
    case state::trailerLineCR:
      if (c == '\n') return void(state_ = state::trailerStart);
      break;
    case state::lastCR:
      if (c == '\n') return void(state_ = state::done);
      break;
    case state::data:
    case state::done:
    case state::malformed: return;
  }
  state_ = state::malformed;
}

}  // namespace kit::http
