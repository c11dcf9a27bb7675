#pragma once
// TCP connections of the program's own to a peer (the game's status ping and its remote
// console), non-blocking, with every wait through kit::await::Ready, so that inside the HTTP
// engine none holds a thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/await/await.hpp"
#include "internal/errors/errors.hpp"
#include "internal/fd/fd.hpp"

namespace kit::tcp {

// "192.0.2.7:25575", "[2001:db8::7]:25575".
std::string HostPort(const std::string& host, std::uint16_t port);

// A connection to an IPv4 or IPv6 address (a name is not looked up) and port, made by the
// deadline. Errors: "connect to <host:port>: <reason>", "\"<host>\" is not an IP address",
// and the wait's own: kit::await::ErrTimeout, kit::await::ErrCancelled.
std::pair<fd::Unique, Err> Dial(const std::string& host, std::uint16_t port, await::Deadline deadline);

// Sends all of data on a non-blocking socket by the deadline. Errors: "send: <reason>" and the
// wait's own.
Err SendAll(int fd, std::string_view data, await::Deadline deadline);

}  // namespace kit::tcp
