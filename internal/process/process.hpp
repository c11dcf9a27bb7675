#pragma once
// Runs a program as a child process with fixed arguments and no shell, and collects what it
// writes to standard output. Every call has its own child and pipe, so calls may run at once
// from any number of threads; a request's handler that waits for a child holds no worker.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"

namespace kit::process {

struct Options {
  // Once this has passed the child is killed and the run fails with "signal: killed". The
  // default stays under the server's 35 s write time-out, so a client still gets that reply.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
};

// Runs program, looked up in the absolute directories of $PATH as it is at the call (a name
// holding a "/" is taken as a path), with args after the program name. The child inherits the
// environment and working directory, reads an empty standard input, and its standard error is
// dropped (it goes to /dev/null). Returns the whole standard output; the error is set when the
// program cannot be found or started ("exec: ...", "fork/exec ..."), exits non-zero ("exit
// status N") or is ended by a signal ("signal: killed", also when the time limit passes or the
// request waiting for it is cut). The output collected so far is returned with an error too.
// When the service is out of what a run needs (a pipe, a descriptor for the child, a process),
// the error is a resource error (kit::IsResourceErr), such as "pipe: too many open files", and
// no child is left running.
std::pair<std::string, Err> Run(std::string_view program, std::vector<std::string> args, Options opts = {});

// The conventional description of a signal: "killed", "terminated", "segmentation fault", ...
std::string SignalName(int sig);

}  // namespace kit::process
