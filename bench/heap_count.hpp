// The heap use of the benchmark binary: every allocation is counted by the
// size malloc really gave its block (glibc only; elsewhere the figures are 0).
#pragma once

#include <cstdint>

namespace qorvex::bench {

// Bytes allocated and not yet freed.
std::int64_t heap_now_bytes();
// Starts a new peak at the present use; heap_peak_bytes() is then the most
// allocated since, above that start.
void heap_peak_reset();
std::int64_t heap_peak_bytes();

}  // namespace qorvex::bench
