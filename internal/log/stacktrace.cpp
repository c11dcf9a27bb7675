// Must precede the library's headers: it selects the backend with file and line information.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include "internal/log/detail.hpp"

namespace kit::log::detail {

namespace {

// Frames of the logger itself and of the capture, which sit at the top of every trace.
bool ownFrame(const std::string& name) {
  return name.starts_with("kit::log::Logger::") || name.starts_with("kit::log::detail::") ||
         name.starts_with("boost::stacktrace::");
}

}  // namespace

std::string TakeStacktrace() {
  std::vector<boost::stacktrace::frame> frames = boost::stacktrace::stacktrace().as_vector();
  std::size_t begin = 0;
  while (begin < frames.size() && ownFrame(frames[begin].name())) ++begin;
  // The outermost frame is the thread's start-up, of no use to a reader.
  std::size_t end = frames.size() > begin ? frames.size() - 1 : begin;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += '\n';
    out += frames[i].name();
    out += "\n\t";
    out += frames[i].source_file();
    out += ':';
    out += std::to_string(frames[i].source_line());
  }
  return out;
}

}  // namespace kit::log::detail
