#pragma once
// The command line. A program is set up through its environment alone, so an argument it does
// not know must not start it: an operator who typed one asked for something else.

#include <string>
#include <string_view>

#include "internal/config/config.hpp"

namespace kit::service {

// What a program tells about itself on its command line.
struct Program {
  std::string_view Name;     // "hearthpanel"
  std::string_view Summary;  // what it is: "the web panel of ..."
  config::Defaults Defaults;
};

struct Asked {
  enum { Serve, Help, Version, Misuse } What;
  std::string_view Unexpected;  // with Misuse: the first argument not taken
};

// No argument: serve. "--help" or "--version" alone: print that. Anything else is a misuse.
Asked ReadArguments(int argc, const char* const* argv);

// The text of --help: what the program is, that it takes its settings from the environment,
// which variables with this program's defaults, and where the manual page is.
std::string Usage(const Program& program);

}  // namespace kit::service
