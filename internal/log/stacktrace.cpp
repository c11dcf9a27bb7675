// Must precede the library's headers: it selects the backend with file and line information.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <cinttypes>
#include <cstdio>

#include "internal/log/detail.hpp"

namespace kit::log::detail {

namespace {

// Frames of the logger itself and of the capture, which sit at the top of every trace.
bool ownFrame(const std::string& name) {
  return name.starts_with("kit::log::Logger::") || name.starts_with("kit::log::detail::") ||
         name.starts_with("boost::stacktrace::");
}

// The frame as the library sees it (its name comes from the dynamic symbol table, else from
// the debug information), and the object it lies in when that leaves a gap.
Frame describe(const boost::stacktrace::frame& f) {
  Frame out{f.address(), f.name(), f.source_file(), f.source_line(), {}};
  ::Dl_info info;
  if ((out.Function.empty() || out.File.empty()) && ::dladdr(f.address(), &info) && info.dli_fname) {
    out.Object = info.dli_fname;
    out.ObjectBase = info.dli_fbase;
  }
  return out;
}

}  // namespace

void AppendFrame(std::string& out, const Frame& f) {
  if (!f.Function.empty()) {
    out += f.Function;
  } else {
    // Loaded at a random place, the code is found again by its offset in its object.
    auto address = reinterpret_cast<std::uintptr_t>(f.Address);
    auto base = reinterpret_cast<std::uintptr_t>(f.ObjectBase);
    bool inObject = !f.Object.empty() && base != 0 && address >= base;
    char hex[1 + 2 + 16 + 1];
    std::snprintf(hex, sizeof hex, inObject ? "+0x%" PRIxPTR : "0x%" PRIxPTR, inObject ? address - base : address);
    out += hex;
  }
  out += "\n\t";
  out += f.File.empty() ? f.Object : f.File;
  out += ':';
  out += std::to_string(f.Line);
}

std::string TakeStacktrace() {
  std::vector<boost::stacktrace::frame> frames = boost::stacktrace::stacktrace().as_vector();
  std::size_t begin = 0;
  while (begin < frames.size() && ownFrame(frames[begin].name())) ++begin;
  // The outermost frame is the thread's start-up, of no use to a reader.
  std::size_t end = frames.size() > begin ? frames.size() - 1 : begin;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += '\n';
    AppendFrame(out, describe(frames[i]));
  }
  return out;
}

}  // namespace kit::log::detail
