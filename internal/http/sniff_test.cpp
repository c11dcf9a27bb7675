/*
 * Runs DetectContentType over a table of bodies, each with the type it must give. The rows cover
 * the HTML rules, many of the signatures, both video parsers and the fallback to text or binary,
 * with near misses among them: a tag without its end, an ftyp box without an mp4 brand, and a
 * control byte beyond the cut.
 */
#include "internal/http/sniff.hpp"

#include <gtest/gtest.h>

namespace kit::http {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, Table) {
  // Bodies with zero bytes carry the s suffix, as a plain literal turned into a std::string ends
  // at its first zero. The two UTF-16 rows do without it and are cut there, but their marks come
  // before that. In the WebM row the ID 42 82 is at offset 16, the length byte 0x84 at 18, and
  // "webm" is read from 19.
  struct {
    std::string body, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"\x01\x02\x03", "application/octet-stream"},
      {"  \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" needs a space or '>' after it
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00qt  qt  "s, "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x01\x00\x00\x00\x00\x00\x00\x1F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x10"s, "font/otf"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // past the sniffed prefix
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the printed body tells which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.body), c.want) << testing::PrintToString(c.body);
}

}  // namespace
}  // namespace kit::http
