#pragma once
// The service's HTTP server: fixed timeouts, run until stopped, stopped gracefully within
// a deadline.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/http/handler.hpp"
#include "internal/http/server.hpp"
#include "internal/log/log.hpp"

namespace kit::server {

class Server;

// Changes the server under construction; applied in order after the defaults.
using Option = std::function<void(Server&)>;

class Server {
 public:
  explicit Server(std::unique_ptr<http::Server> server);

  // How long Stop waits for active requests.
  std::chrono::nanoseconds ShutdownTimeout{std::chrono::seconds(10)};

  // The engine server, for options that change its settings.
  http::Server& HTTP() { return *server_; }

  // Listens and serves until stopped; returns null when ended by Stop, any other error as is.
  // listening, when given, runs once the port is bound, before the first connection is taken.
  Err Start(const std::function<void()>& listening = {});
  // Graceful shutdown bounded by ShutdownTimeout from now; "context deadline exceeded" when
  // requests were still active at the deadline, which are then cut.
  Err Stop();

  // The engine's own operations, forwarded unchanged.
  Err Close() { return server_->Close(); }
  Err ListenAndServe() { return server_->ListenAndServe(); }
  Err Serve(int listener) { return server_->Serve(listener); }
  void RegisterOnShutdown(std::function<void()> f) { server_->RegisterOnShutdown(std::move(f)); }
  void SetKeepAlivesEnabled(bool enabled) { server_->SetKeepAlivesEnabled(enabled); }
  Err Shutdown(http::Server::Clock::time_point deadline) { return server_->Shutdown(deadline); }

 private:
  std::unique_ptr<http::Server> server_;
};

// A server for the address and handler: read timeout 3 s, write timeout 35 s, diagnostics
// to the process-wide plain-text log unless an option says otherwise.
std::shared_ptr<Server> New(std::string addr, http::Handler handler, std::initializer_list<Option> options = {});

// Sends the server's diagnostics to the line logger, one line each.
Option WithErrorLog(std::shared_ptr<log::LineLogger> logger);

}  // namespace kit::server
