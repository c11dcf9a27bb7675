/*
 * Picks a media type for a body by running its first bytes through a fixed series of checks, where
 * the first hit wins. HTML tags are tried first, then a table of masked signatures, then two small
 * parsers for MP4 and WebM, whose marks do not sit at one fixed place. What is left is split into
 * text and binary by looking for control bytes. The helpers share no mutable state and work on
 * views into the caller's data, so nothing is copied before the result.
 */
#include "internal/http/sniff.hpp"

#include <cstdint>

namespace kit::http {

namespace {

using bytes = std::string_view;

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// A tab, a newline or a slash does not end a tag, so "<br/>" is no match.
bool isTagEnd(unsigned char c) { return c == ' ' || c == '>'; }
// Changes ASCII letters only, whatever the locale.
unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// substr clamps to the end of the data, so data shorter than the prefix compares unequal.
bool startsWith(bytes data, bytes prefix) { return data.substr(0, prefix.size()) == prefix; }

// A pattern with a mask: data matches where (byte & mask) == pattern.
struct masked {
  // Views carry their length, so a pattern may hold zero bytes, which the sv literals in the table
  // keep.
  bytes pattern;
  // Must be at least as long as the pattern. A 00 mask byte lets any data byte pass, and the
  // pattern byte there must be 00 too, or the entry could never match.
  bytes mask;
  bool skipWS;
  const char* type;
};

// For a RIFF entry, a size byte of 0x10 is masked to 0x10 & 0x00 = 0x00 and equals the pattern,
// while the letters around it are compared in full.
bool matches(bytes data, const masked& m) {
  if (m.skipWS)
    while (!data.empty() && isWS(data.front())) data.remove_prefix(1);
  // Also keeps data[i] in range below.
  if (data.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i]))
      return false;
  return true;
}

// An HTML start that counts only when a space or '>' follows it; letters match in any case.
bool htmlTag(bytes data, bytes tag) {
  while (!data.empty() && isWS(data.front())) data.remove_prefix(1);
  // The extra byte is the one that ends the tag: a body of just "<p" is too short to count, and
  // the last line may read data[tag.size()].
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (upper(data[i]) != static_cast<unsigned char>(tag[i])) return false;
  return isTagEnd(data[tag.size()]);
}

// Written in upper case, because only the data is folded before the comparison. As each tag needs
// its end byte, "<B" does not catch "<BR>" or "<BODY>".
constexpr bytes htmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                              "<FONT",          "<TABLE", "<A",   "<STYLE",  "<TITLE",  "<B",  "<BODY",
                              "<BR",            "<P",     "<!--"};

using namespace std::string_view_literals;

// Exact signatures, in the order they are tried after the markup checks.
const masked signatures[] = {
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/postscript"},
    {"\xFE\xFF"sv, "\xFF\xFF"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, false, "text/plain; charset=utf-8"},
    // images
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"},
    // audio and video
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    // fonts
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff2"},
    // archives
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
};

std::uint32_t bigEndian32(bytes b) {
  // The caller ensures four bytes. Going through unsigned char keeps bytes from 0x80 up from being
  // sign-extended over the others. 00 00 00 18 gives 24.
  return std::uint32_t(static_cast<unsigned char>(b[0])) << 24 | std::uint32_t(static_cast<unsigned char>(b[1])) << 16 |
         std::uint32_t(static_cast<unsigned char>(b[2])) << 8 | std::uint32_t(static_cast<unsigned char>(b[3]));
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool isMP4(bytes data) {
  // Room for the box size, "ftyp" and the first brand, four bytes each.
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  // The whole box has to lie within the data, which keeps the loop below in range. As the data was
  // cut to SniffLen, a longer box is not recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each and only the first three are compared, so mp41 and mp42 both match.
  // A box of 24 bytes is looked at in 8, 16 and 20.
  for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An EBML document whose DocType element says "webm".
bool isWebM(bytes data) {
  if (!startsWith(data, "\x1A\x45\xDF\xA3")) return false;
  // Searches byte by byte for the element's ID, 42 82, without parsing the elements before it; the
  // ID must start before offset 38.
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data[at] != '\x42' || data[at + 1] != '\x82') continue;
    at += 2;
    if (at >= data.size()) break;
    std::size_t size = 1;
    // The zero bits before the first set bit of the length field tell how many bytes the field
    // takes: 0x84 has none, so 1 byte; 0x40 has one, so 2. The length itself is not decoded, only
    // stepped over.
    for (unsigned mask = 0x80; size < 8 && (static_cast<unsigned char>(data[at]) & mask) == 0; mask >>= 1) ++size;
    at += size;
    if (at + 4 > data.size()) break;
    // The first ID found decides; the search does not go on after another DocType.
    return data.substr(at, 4) == "webm";
  }
  return false;
}

// Tab, newline, form feed, carriage return and escape (0x1B) are left out, as text may contain
// them. Bytes from 0x80 up are not binary either, so UTF-8 passes.
bool isBinaryByte(unsigned char c) { return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

std::string DetectContentType(std::string_view data) {
  // substr accepts data shorter than SniffLen and takes all of it.
  data = data.substr(0, SniffLen);
  for (bytes tag : htmlTags)
    if (htmlTag(data, tag)) return "text/html; charset=utf-8";
  for (const masked& m : signatures)
    if (matches(data, m)) return m.type;
  if (isMP4(data)) return "video/mp4";
  if (isWebM(data)) return "video/webm";
  // Has to come after the signatures: UTF-16 text often holds zero bytes, which would count as
  // binary here, but its byte order mark has already settled it. Empty data has no such byte and
  // ends up as plain text.
  for (unsigned char c : data)
    if (isBinaryByte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace kit::http
