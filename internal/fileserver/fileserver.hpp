#pragma once
// Read-only static files from a directory on disk: index pages, directory listings, byte
// ranges and conditional requests.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "internal/http/handler.hpp"
#include "internal/router/router.hpp"

namespace kit::fileserver {

// Serves the tree under dir. The request path names a file below dir; it is cleaned first, so
// no path leads outside. dir is opened on every request, relative to the working directory of
// that moment; while it is missing every request answers 404.
http::Handler FileHandler(std::string dir);

// Answers r with the content of the open regular file fd (st is its status) as the media type:
// Last-Modified, conditional requests by date, single and multiple byte ranges (206, 416 with
// the total length), If-Range, and the bytes sent straight from the file.
void ServeContent(http::ResponseWriter& w, const http::Request& r, int fd, const struct stat& st,
                  std::string_view type);

// Removes prefix, exactly as given, from the front of the request path (both Path and RawPath)
// before handing the request on; a path without the prefix answers 404.
http::Handler StripPrefix(std::string prefix, http::Handler h);

// Registers GET routes on r serving dir under the URL path: path followed by anything goes to
// the files with path stripped off, and a path not ending in "/" itself redirects to path + "/".
// Throws std::logic_error when path holds "{", "}" or "*", which are route syntax.
void FileServer(router::Router& r, std::string_view path, std::string dir);

}  // namespace kit::fileserver
