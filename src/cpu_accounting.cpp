// Host CPU breakdown between two CPU-accounting samples, and the CPU history
// ring with its sparkline. Pure computation; nothing here runs a program.
#include "cpu_accounting.hpp"

#include "json_read.hpp"

#include <algorithm>
#include <cmath>

namespace qorvex {
namespace {

// The counters of one list sorted by name (byte order); absent when a name
// occurs twice.
std::optional<std::vector<const Counter*>> sorted_by_name(std::span<const Counter> counters) {
  // The pointers refer to `counters` and stay valid only while it lives.
  std::vector<const Counter*> sorted;
  sorted.reserve(counters.size());
  for (const Counter& counter : counters) sorted.push_back(&counter);
  // std::string compares through char_traits<char>, which orders bytes as unsigned char.
  std::sort(sorted.begin(), sorted.end(), [](const Counter* a, const Counter* b) { return a->name < b->name; });
  // After sorting, duplicates sit next to each other; for example names b, a, b sort to a, b, b
  // and give nullopt.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name == sorted[i]->name) return std::nullopt;
  }
  return sorted;
}

// A share already checked against its bounds: within the tolerance of 100 it
// is 100; below 0 (only a negative zero gets here) it is +0.0.
double within_0_100(double share) {
  // For example a share half the tolerance below 100 gives exactly 100. A -0.0 fails `> 0.0` and
  // so becomes +0.0.
  if (share >= 100.0 - kCpuShareTolerance) return 100.0;
  return share > 0.0 ? share : 0.0;
}

}  // namespace

// Counters are paired by name, so the two lists may come in any order. Each counter adds its busy
// share of its own total delta, divided by the CPU count; for example with 2 CPUs, busy deltas of
// 50/100 and 100/100 give 25 + 50 = 75.
std::optional<double> counters_busy_percent(std::span<const Counter> previous, std::span<const Counter> current,
                                            std::uint32_t logical_cpu_count) {
  if (logical_cpu_count == 0) return std::nullopt;
  const auto before = sorted_by_name(previous);
  const auto after = sorted_by_name(current);
  // Different lengths mean a counter came or went between the samples, and no partial sum is
  // returned.
  if (!before || !after || before->size() != after->size()) return std::nullopt;

  const double count = static_cast<double>(logical_cpu_count);
  double sum = 0.0;
  for (std::size_t i = 0; i < before->size(); ++i) {
    const Counter& p = *(*before)[i];
    const Counter& c = *(*after)[i];
    // Equal lengths with a differing name at the same place mean the two name sets differ.
    if (p.name != c.name) return std::nullopt;
    // A counter that went backwards or whose total did not advance gives no result; an equal total
    // would also divide by zero.
    if (c.total < p.total || c.busy < p.busy || c.total == p.total) return std::nullopt;
    const std::uint64_t busy_delta = c.busy - p.busy;
    const std::uint64_t total_delta = c.total - p.total;
    if (busy_delta > total_delta) return std::nullopt;
    sum += (static_cast<double>(busy_delta) * 100.0) / static_cast<double>(total_delta) / count;
  }
  return sum;
}

std::optional<CpuBreakdown> compute_cpu_breakdown(const Sample& current, const Sample& previous,
                                                  std::uint32_t logical_cpu_count,
                                                  std::optional<double> native_busy_percent) {
  if (logical_cpu_count == 0) return std::nullopt;

  // A native sample has no counters: the caller's busy percentage serves as both total and
  // windows, with 0 for virtual machines and other. A native sample paired with a counter sample
  // gives nothing.
  if (previous.kind == Sample::Kind::Native) {
    if (current.kind != Sample::Kind::Native || !native_busy_percent) return std::nullopt;
    const double busy = *native_busy_percent;
    if (!std::isfinite(busy) || busy < 0.0 || busy > 100.0) return std::nullopt;
    return CpuBreakdown{busy, busy, 0.0, 0.0};
  }
  if (current.kind == Sample::Kind::Native) return std::nullopt;

  // Only the physical and root lists are checked against the CPU count; guest lists that are empty
  // in both samples give 0.
  if (current.physical.size() != logical_cpu_count || current.root.size() != logical_cpu_count) {
    return std::nullopt;
  }
  const auto physical = counters_busy_percent(previous.physical, current.physical, logical_cpu_count);
  const auto root = counters_busy_percent(previous.root, current.root, logical_cpu_count);
  const auto guest = counters_busy_percent(previous.guest, current.guest, logical_cpu_count);
  if (!physical || !root || !guest) return std::nullopt;

  return cpu_breakdown_from_shares(*physical, *root, *guest);
}

std::optional<CpuBreakdown> cpu_breakdown_from_shares(double physical, double root, double guest) {
  // The shares are sums of per-processor quotients, so a fully busy host can
  // come out a few units in the last place above or below 100, and an exactly
  // accounted one a hair off 0 in `other`: such values are the bound itself.
  if (!(physical >= 0.0 && root >= 0.0 && guest >= 0.0)) return std::nullopt;
  if (!(physical <= 100.0 + kCpuShareTolerance)) return std::nullopt;
  // Root plus guest may exceed physical by no more than the tolerance.
  if (!(physical - root - guest >= -kCpuShareTolerance)) return std::nullopt;

  CpuBreakdown breakdown;
  breakdown.total = within_0_100(physical);
  breakdown.windows = within_0_100(root);
  breakdown.virtual_machines = within_0_100(guest);
  const double other = breakdown.total - breakdown.windows - breakdown.virtual_machines;
  // A remainder within the tolerance of zero, or a slightly negative one, becomes 0.
  breakdown.other = other > kCpuShareTolerance ? other : 0.0;
  return breakdown;
}

CpuHistory cpu_history_new(MonoTime start, std::chrono::nanoseconds slot_length) {
  CpuHistory history;
  history.start = start;
  history.slot_length = slot_length;
  return history;
}

// Slots count whole slot lengths since start; for example 2.5 s after start with 1 s slots is slot
// 2. A slot length that is not positive divides by 1, so each nanosecond is its own slot.
std::optional<SlotNumber> cpu_history_slot(const CpuHistory& history, MonoTime now) {
  if (now < history.start) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - history.start).count();
  const auto length = history.slot_length.count();
  const SlotNumber divisor = length > 0 ? static_cast<SlotNumber>(length) : 1;
  return static_cast<SlotNumber>(elapsed) / divisor;
}

void cpu_history_push(CpuHistory& history, MonoTime now, std::optional<double> value) {
  const auto slot = cpu_history_slot(history, now);
  if (!slot) return;
  // An absent or out-of-range value is kept as invalid, which the sparkline draws as '!'. The
  // stored number is the value itself, or 0 when it is absent.
  const bool valid = value && std::isfinite(*value) && *value >= 0.0 && *value <= 100.0;
  const double recorded = value ? *value : 0.0;

  if (!history.entries.empty()) {
    CpuHistoryEntry& newest = history.entries.back();
    // A time before the newest slot is dropped, and a later push in the same slot overwrites it,
    // so the last value of a slot wins.
    if (*slot < newest.slot) return;
    if (*slot == newest.slot) {
      newest.valid = valid;
      newest.value = recorded;
      return;
    }
    // Only a new slot evicts the oldest entry, which keeps at most kCpuHistoryCapacity entries.
    // Skipped slots get no entry.
    if (history.entries.size() >= kCpuHistoryCapacity) history.entries.pop_front();
  }
  history.entries.push_back(CpuHistoryEntry{*slot, valid, recorded});
}

std::string cpu_history_sparkline(const CpuHistory& history, std::size_t width, MonoTime now, bool ascii) {
  static constexpr const char* kBlocks[8] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                             "\u2585", "\u2586", "\u2587", "\u2588"};
  static constexpr const char* kAscii[8] = {"_", ".", ":", "-", "=", "+", "*", "#"};
  const auto& ramp = ascii ? kAscii : kBlocks;

  // Column i shows the slot w - 1 - i before the current one, so the rightmost column is now and
  // columns before start are blank.
  const std::size_t w = std::min(width, kCpuHistoryCapacity);
  const auto current = cpu_history_slot(history, now);
  if (!current) return std::string(w, ' ');

  std::string text;
  text.reserve(w * 3);
  for (std::size_t i = 0; i < w; ++i) {
    const SlotNumber back = w - 1 - i;
    if (*current < back) {
      text += ' ';
      continue;
    }
    const SlotNumber target = *current - back;
    // The newest entry at or before the target stands for it, so a slot with no push repeats the
    // one before it; for example entries at slots 3 and 6 make slots 4 and 5 draw slot 3's value.
    const auto found = std::find_if(history.entries.rbegin(), history.entries.rend(),
                                    [target](const CpuHistoryEntry& entry) { return entry.slot <= target; });
    if (found == history.entries.rend()) {
      text += ' ';
    } else if (!found->valid) {
      text += '!';
    } else {
      // For example 50% gives level 4.0 and index 4 ('=' in ASCII), 100% gives 8.0 and is capped
      // at 7, and 12% gives 0.96 and index 0.
      const double level = found->value * 8.0 / 100.0;
      // NaN and negative levels draw the lowest glyph; large ones the highest.
      const std::size_t index = level >= 7.0 ? 7 : level > 0.0 ? static_cast<std::size_t>(level) : 0;
      text += ramp[index];
    }
  }
  return text;
}

JsonValue cpu_breakdown_to_json(const CpuBreakdown& breakdown) {
  // A value that is not finite leaves the member default-constructed instead of a Float.
  const auto number = [](double value) {
    JsonValue member;
    if (std::isfinite(value)) {
      member.type = JsonValue::Type::Float;
      member.floating = value;
    }
    return member;
  };
  JsonValue object;
  object.type = JsonValue::Type::Object;
  object.members = {{"other", number(breakdown.other)},
                    {"total", number(breakdown.total)},
                    {"virtual_machines", number(breakdown.virtual_machines)},
                    {"windows", number(breakdown.windows)}};
  return object;
}

}  // namespace qorvex
