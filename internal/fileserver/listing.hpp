#pragma once
// The HTML page listing a directory that has no index page.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"

namespace kit::fileserver {

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The entries of an open directory ("." and ".." left out), sorted by name. The fd stays open.
std::pair<std::vector<DirEntry>, Err> ReadDirectory(int dirfd);

// "<pre>\n", one link per entry, "</pre>\n"; directories get a "/" after their name.
std::string RenderListing(const std::vector<DirEntry>& entries);

// A path as a relative URL: escaped as a path, with ':' escaped too so that a name such as
// "javascript:x" cannot read as a URL with a scheme.
std::string EscapeRelativeURL(std::string_view path);

// Escapes & < > " ' for HTML text and attribute values.
std::string EscapeHTML(std::string_view s);

}  // namespace kit::fileserver
