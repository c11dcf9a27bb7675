#pragma once
// The usual figures of the running process, read from the kernel when a scrape asks.

#include "internal/metrics/exposition.hpp"

namespace kit::metrics {

// Writes process_resident_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds and process_cpu_seconds_total. A figure the kernel does not give
// (no /proc, say) is left out.
void WriteProcess(Writer& w);

}  // namespace kit::metrics
