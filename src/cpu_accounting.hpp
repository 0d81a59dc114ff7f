// Host CPU accounting: the CPU-accounting block of a Windows host sample
// (native or Hyper-V run-time counters), the breakdown of host CPU between two
// samples, and the CPU history ring drawn as a sparkline.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qorvex {

// One "% Total Run Time" counter instance.
struct Counter {
  std::string name;
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Counter&, const Counter&) = default;
};

// The CPU-accounting block: Native (no hypervisor) or HyperV with the three
// counter lists.
struct Sample {
  enum class Kind { Native, HyperV };
  Kind kind = Kind::Native;
  std::vector<Counter> physical;  // HyperV only
  std::vector<Counter> root;      // HyperV only
  std::vector<Counter> guest;     // HyperV only
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Host CPU over one interval, each in percent of the whole host.
struct CpuBreakdown {
  double total = 0.0;
  double windows = 0.0;
  double virtual_machines = 0.0;
  double other = 0.0;
  friend bool operator==(const CpuBreakdown&, const CpuBreakdown&) = default;
};

using MonoTime = std::chrono::steady_clock::time_point;

// Slot numbers are unsigned 128-bit.
__extension__ typedef unsigned __int128 SlotNumber;

struct CpuHistoryEntry {
  SlotNumber slot = 0;
  bool valid = false;
  double value = 0.0;
};

// At most 23 time slots of a percentage, oldest first.
struct CpuHistory {
  std::deque<CpuHistoryEntry> entries;
  MonoTime start{};
  std::chrono::nanoseconds slot_length{0};
};

inline constexpr std::size_t kCpuHistoryCapacity = 23;

}  // namespace qorvex
