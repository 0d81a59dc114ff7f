// The bench binary's heap counters: bytes held now and the peak since it was
// last reset. The counting operator new and delete live in monitor_bench.cpp
// (one definition per program); without glibc both stay at 0.
#pragma once

#include <atomic>
#include <cstdint>

namespace qorvex_bench {

inline std::atomic<std::int64_t> heap_now{0};
inline std::atomic<std::int64_t> heap_peak{0};

// Starts a peak measurement from what the heap holds now; returns that baseline.
inline std::int64_t heap_peak_reset() {
  const std::int64_t baseline = heap_now.load();
  heap_peak.store(baseline);
  return baseline;
}

}  // namespace qorvex_bench
