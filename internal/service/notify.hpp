#pragma once
// Tells the service manager how the service is doing, over the datagram socket it names in
// NOTIFY_SOCKET: "READY=1" once the port is bound, "STOPPING=1" when the stop begins. Run by
// hand, no socket is named and nothing is sent.

#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace kit::service {

class Manager {
 public:
  // socket: a path, or "@" and an abstract name, as NOTIFY_SOCKET holds it; empty for none.
  explicit Manager(std::string socket) : socket_(std::move(socket)) {}

  // Whether a service manager waits to hear from this process.
  bool Watching() const { return !socket_.empty(); }
  // Sends the state lines ("READY=1") as one datagram; nothing to do when not watching.
  Err Notify(std::string_view state) const;

 private:
  std::string socket_;
};

}  // namespace kit::service
