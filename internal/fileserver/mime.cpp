/*
 * Finds a media type for a file extension in two tables, a fixed one and one parsed from the
 * host's file. Both are built on first use and then kept for the life of the process. The exact
 * spelling is tried in both tables before the lower-case one.
 */
#include "internal/fileserver/mime.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace kit::fileserver {

namespace {

using typeTable = std::unordered_map<std::string, std::string>;

// Browsers act on these types, so they are fixed here rather than left to whatever the host
// has installed.
const typeTable& builtinTypes() {
  // Keys are lower case with the dot, so ".CSS" is found only through the second attempt in
  // TypeByExtension.
  static const typeTable table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

// Lines of "type ext ext ..."; '#' starts a comment. The first file to name an extension wins.
typeTable loadHostTypes(const char* file) {
  typeTable table;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string type, ext;
    // Blank lines and pure comments end here.
    if (!(fields >> type)) continue;
    while (fields >> ext) table.emplace("." + ext, type);
  }
  return table;
}

const typeTable& hostTypes() {
  // Read once, so later edits to the file take effect only after a restart. If it cannot be opened
  // the table stays empty and just the built-in types remain.
  static const typeTable table = loadHostTypes("/etc/mime.types");
  return table;
}

std::string lookup(const std::string& ext) {
  if (auto it = builtinTypes().find(ext); it != builtinTypes().end()) return it->second;
  if (auto it = hostTypes().find(ext); it != hostTypes().end()) return it->second;
  return {};
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  std::string exact(ext);
  if (auto type = lookup(exact); !type.empty()) return type;
  std::string lower = exact;
  // Going through unsigned char matters because tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  // An extension already in lower case has just been looked up, so it is not tried again.
  return lower == exact ? std::string() : lookup(lower);
}

}  // namespace kit::fileserver
