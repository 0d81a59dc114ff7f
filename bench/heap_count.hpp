// The heap counters of the benchmark binary (operator new is counted in
// monitor_bench.cpp): the bytes now allocated and the peak since a restart.
#pragma once

#include <cstdint>

namespace qorvex::bench {

// False where the counters are not kept (no glibc); the figures are then 0.
bool heap_counted();
std::int64_t heap_bytes_now();
// Starts a new peak from the bytes now allocated.
void heap_peak_restart();
// The peak since the last restart, above the bytes allocated at the restart.
std::int64_t heap_peak_above_restart();

}  // namespace qorvex::bench
