// Host CPU accounting: the CPU-accounting block of a Windows host sample
// (native or Hyper-V run-time counters), the breakdown of host CPU between two
// samples, and the CPU history ring drawn as a sparkline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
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

// How far a share summed from per-processor terms may stray from 0 or 100 by
// rounding alone and still count as that bound (equal busy and total deltas on
// 6 processors sum to 100.00000000000001).
inline constexpr double kCpuShareTolerance = 1e-9;

// The summed busy share of the counters between two samples, in percent of the
// whole host: each counter's busy delta over its time-base delta, divided by
// the logical CPU count. Absent when a list names a counter twice, the two
// lists name different counters, a counter did not advance soundly, or the
// count is 0. Two empty lists give 0.
std::optional<double> counters_busy_percent(std::span<const Counter> previous, std::span<const Counter> current,
                                            std::uint32_t logical_cpu_count);

// The host CPU breakdown between two CPU-accounting samples; absent when it
// cannot be computed soundly. `native_busy_percent` is the host's own busy
// percentage over the same interval, used only for two native samples.
std::optional<CpuBreakdown> compute_cpu_breakdown(const Sample& current, const Sample& previous,
                                                  std::uint32_t logical_cpu_count,
                                                  std::optional<double> native_busy_percent);

// The breakdown from the three summed shares (physical, root, guest): absent
// when a share is negative or not finite, the physical share is above 100 or
// the root and guest shares exceed it. A share within kCpuShareTolerance of
// 100 is 100, an `other` within it of 0 is +0.0.
std::optional<CpuBreakdown> cpu_breakdown_from_shares(double physical, double root, double guest);

struct JsonValue;  // json_read.hpp

// The breakdown as an in-memory JSON object with the number members `other`,
// `total`, `virtual_machines` and `windows` (held in key order; a value that
// is not finite is null).
JsonValue cpu_breakdown_to_json(const CpuBreakdown& breakdown);

// An empty history counting slots of `slot_length` from `start`.
CpuHistory cpu_history_new(MonoTime start, std::chrono::nanoseconds slot_length);

// The slot of an instant: whole slot lengths (a zero length counts as 1 ns)
// since the start; absent before the start.
std::optional<SlotNumber> cpu_history_slot(const CpuHistory& history, MonoTime now);

// Records a percentage, or its absence, in the slot of `now`. A value that is
// absent, not finite or outside 0..=100 is recorded as invalid. The newest
// slot is overwritten, an older one ignored, a newer one appended (dropping
// the oldest beyond the capacity); nothing happens before the start.
void cpu_history_push(CpuHistory& history, MonoTime now, std::optional<double> value);

// The last min(width, 23) slots up to the slot of `now`, one glyph each:
// U+2581..U+2588 (or "_.:-=+*#" when `ascii`) by level, "!" for an invalid
// entry, a space before the first entry; a slot without an entry of its own
// repeats the newest earlier one.
std::string cpu_history_sparkline(const CpuHistory& history, std::size_t width, MonoTime now, bool ascii);

}  // namespace qorvex
