#pragma once
// Inside the server: the settings a connection is served with, fixed when serving starts.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "internal/caller/caller.hpp"
#include "internal/http/handler.hpp"

namespace kit::http {

class Server;

// Where the server's own diagnostics go, one line each (the public ErrorLogFunc).
using logSink = std::function<void(std::string_view line, kit::Caller where)>;

struct serveSettings {
  Server* owner;  // only named in each request's context
  Handler handler;
  std::chrono::nanoseconds readTimeout;
  std::chrono::nanoseconds writeTimeout;
  std::size_t maxHeaderBytes;
  std::size_t maxHeaderFields;
  logSink errorLog;

  void logLine(std::string_view line, kit::Caller where = kit::Caller::Here()) const {
    if (errorLog) errorLog(line, where);
  }
};

}  // namespace kit::http
