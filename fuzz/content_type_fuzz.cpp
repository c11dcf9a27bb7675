// The media-type parser on arbitrary header values: it must never fail, and every piece it
// returns must be a trimmed part of the input from its own place (the type before the first
// "/", the subtype before any "+" or ";", parameters from the ";"-separated rest).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/rest/rest.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "content_type: %s\n", what);
  std::abort();
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void checkPiece(std::string_view piece, std::string_view input, std::string_view forbidden, const char* what) {
  if (!piece.empty() && (space(piece.front()) || space(piece.back()))) fail(what);
  if (piece.find_first_of(forbidden) != std::string_view::npos) fail(what);
  if (input.find(piece) == std::string_view::npos) fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kit::rest::ContentType ct = kit::rest::ParseContentType(in);

  std::size_t slash = in.find('/');
  if (slash == std::string_view::npos || slash + 1 == in.size()) {
    if (!ct.Type.empty() || !ct.Subtype.empty() || !ct.Suffix.empty() || ct.Parameters) fail("fields without a subtype");
    return 0;
  }
  std::string_view before = in.substr(0, slash), after = in.substr(slash + 1);
  checkPiece(ct.Type, before, "/", "bad type");
  checkPiece(ct.Subtype, after, ";+", "bad subtype");
  checkPiece(ct.Suffix, after, ";", "bad suffix");
  if (!ct.Suffix.empty() && after.substr(0, after.find(';')).find('+') == std::string_view::npos) fail("suffix without +");
  if (ct.Parameters) {
    if (ct.Parameters->empty()) fail("an empty parameter map instead of none");
    std::size_t segments = 0;
    for (char c : after) segments += c == ';';
    if (ct.Parameters->size() > segments) fail("more parameters than segments");
    for (const auto& [k, v] : *ct.Parameters) {
      checkPiece(k, after, ";=", "bad parameter name");
      checkPiece(v, after, ";", "bad parameter value");
    }
  }
  return 0;
}
