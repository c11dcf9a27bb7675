#pragma once
// Inside the server: the sweeper, one thread that keeps waiting connections within their
// bounds whatever the workers are doing. Every round it cuts the connections past their phase's
// deadline and, while unfinished header blocks together hold more than the server allows, those
// holding the most; and it adds a worker when every worker is stuck on one connection. It ends
// once the server is closing and no connection is left.

#include <memory>

#include "internal/http/state.hpp"

namespace kit::http {

// Starts the sweeper on a thread of its own; false when no thread could be started.
bool startSweeper(std::shared_ptr<Server::state> server, ErrorLogFunc errorLog);

}  // namespace kit::http
