#include "internal/server/server.hpp"

namespace kit::server {

Server::Server(std::unique_ptr<http::Server> server) : server_(std::move(server)) {}

Err Server::Start(const std::function<void()>& listening) {
  auto [listener, err] = http::Listen(server_->Addr);
  if (err) return err;
  if (listening) listening();
  err = server_->Serve(listener);
  return err == http::ErrServerClosed ? nullptr : err;
}

Err Server::Stop() {
  Err err = server_->Shutdown(http::Server::Clock::now() + ShutdownTimeout);
  // What could not finish in time is cut: a reply still going out ends in a reset, never in
  // what could pass for a whole one.
  if (err) server_->Close();
  return err;
}

std::shared_ptr<Server> New(std::string addr, http::Handler handler, std::initializer_list<Option> options) {
  auto engine = std::make_unique<http::Server>(std::move(addr), std::move(handler));
  engine->ReadTimeout = std::chrono::seconds(3);
  engine->WriteTimeout = std::chrono::seconds(35);
  engine->ErrorLog = [](std::string_view line, kit::Caller where) { log::StdLog().Print(line, where); };
  auto s = std::make_shared<Server>(std::move(engine));
  for (const Option& option : options) option(*s);
  return s;
}

Option WithErrorLog(std::shared_ptr<log::LineLogger> logger) {
  return [logger = std::move(logger)](Server& s) {
    s.HTTP().ErrorLog = [logger](std::string_view line, kit::Caller where) { logger->Print(line, where); };
  };
}

}  // namespace kit::server
