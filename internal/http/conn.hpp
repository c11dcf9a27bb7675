#pragma once
// Inside the server: what the listener side and the connection side share. Not for handlers.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/http/server.hpp"

namespace kit::http {

// The settings a connection is served with, fixed when serving starts.
struct serveSettings {
  Server* owner;
  Handler handler;
  std::chrono::nanoseconds readTimeout;
  std::chrono::nanoseconds writeTimeout;
  std::size_t maxHeaderBytes;
  ErrorLogFunc errorLog;

  void logLine(std::string_view line, kit::Caller where = kit::Caller::Here()) const;
};

// A connection as the server tracks it. Its phase decides whether Shutdown may cut it.
struct trackedConn {
  enum : int { fresh, idle, active, cut };  // fresh: no request seen yet
  int fd;
  std::atomic<int> phase{fresh};
};

struct Server::state {
  std::mutex mu;
  std::condition_variable connEnded;
  std::vector<int> listeners;
  std::string boundAddr;
  std::unordered_set<trackedConn*> conns;
  std::vector<std::function<void()>> onShutdown;
  std::atomic<bool> closing{false};
  std::atomic<bool> keepAlives{true};

  // False when the server is closing: the caller then drops the connection.
  bool track(trackedConn* c);
  // After this no one but the connection's own thread touches its socket.
  void untrack(trackedConn* c);
};

// Serves an accepted socket on a thread of its own; false when no thread could be started
// (the socket is closed then).
bool startConnection(std::shared_ptr<Server::state> server, std::shared_ptr<const serveSettings> settings, int fd);

}  // namespace kit::http
