// Host CPU accounting: counter shares, the breakdown between two samples, and
// the CPU history with its sparkline.
#include "cpu_accounting.hpp"

#include "json_read.hpp"
#include "json_write.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace qorvex {
namespace {

// Readings that must be rejected or handled at the edge: NaN and infinity as percentages, and kMax
// for counters near the top of the unsigned 64-bit range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// n counters named "{prefix}{i}", each with the same busy and total readings.
std::vector<Counter> counters(const std::string& prefix, std::size_t n, std::uint64_t busy, std::uint64_t total) {
  std::vector<Counter> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(Counter{prefix + std::to_string(i), busy, total});
  return list;
}

// A default Sample with empty counter lists; the tables use it as the native host's sample.
Sample native() { return Sample{}; }

Sample hyper_v(std::vector<Counter> physical, std::vector<Counter> root, std::vector<Counter> guest) {
  Sample sample;
  sample.kind = Sample::Kind::HyperV;
  sample.physical = std::move(physical);
  sample.root = std::move(root);
  sample.guest = std::move(guest);
  return sample;
}

// A previous Hyper-V sample: every counter of n physical and n root
// processors (and `guests` guest ones) at busy 1000, total 1000.
Sample hyper_v_before(std::size_t n, std::size_t guests = 0) {
  return hyper_v(counters("lp", n, 1000, 1000), counters("root", n, 1000, 1000), counters("vp", guests, 1000, 1000));
}

// The matching current sample: each counter advanced by the busy delta out of
// a total delta of 100.
Sample hyper_v_after(std::size_t n, std::uint64_t physical_busy, std::uint64_t root_busy, std::size_t guests = 0,
                     std::uint64_t guest_busy = 0) {
  // Totals go from 1000 to 1100, so each counter's busy delta over a total delta of 100 is its
  // busy percent: physical_busy 50 gives 50.
  return hyper_v(counters("lp", n, 1000 + physical_busy, 1100), counters("root", n, 1000 + root_busy, 1100),
                 counters("vp", guests, 1000 + guest_busy, 1100));
}

// Compares the doubles exactly and also rejects a negative zero in total or other, which EXPECT_EQ
// alone accepts because -0.0 == 0.0.
void expect_same_breakdown(const std::optional<CpuBreakdown>& actual, const std::optional<CpuBreakdown>& expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!expected) return;
  EXPECT_EQ(actual->total, expected->total);
  EXPECT_EQ(actual->windows, expected->windows);
  EXPECT_EQ(actual->virtual_machines, expected->virtual_machines);
  EXPECT_EQ(actual->other, expected->other);
  EXPECT_FALSE(std::signbit(actual->total));
  EXPECT_FALSE(std::signbit(actual->other));
}

// ---- counters_busy_percent -------------------------------------------------

struct SharesCase {
  const char* name;
  std::vector<Counter> previous;
  std::vector<Counter> current;
  // The logical CPU count that the summed percentages are divided by.
  std::uint32_t count;
  std::optional<double> expected;
};

// Counters are matched by name. Each gives busy delta times 100 over total delta, and the sum is
// divided by count: busy 10 to 60 over total 100 to 200 gives 50, and count 4 gives 12.5. Empty
// lists give 0 whatever the count.
TEST(CountersBusyPercent, Table) {
  // Count 0, a duplicate or unmatched name, a total that does not advance, busy going back, or
  // busy growing more than total gives nullopt, and one bad counter spoils the whole result. Near
  // the top of u64 the deltas are 5 and 20, giving exactly 25.
  const std::vector<SharesCase> cases = {
      {"two empty lists", {}, {}, 4, 0.0},
      {"one counter, half busy", {{"a", 10, 100}}, {{"a", 60, 200}}, 1, 50.0},
      {"divided by the count", {{"a", 10, 100}}, {{"a", 60, 200}}, 4, 12.5},
      {"lists in different orders", {{"b", 0, 0}, {"a", 0, 0}}, {{"a", 50, 100}, {"b", 100, 100}}, 2, 75.0},
      {"differences exact near the top of u64", {{"a", kMax - 10, kMax - 20}}, {{"a", kMax - 5, kMax}}, 1, 25.0},
      {"busy unchanged", {{"a", 7, 100}}, {{"a", 7, 200}}, 1, 0.0},
      {"busy equal to total", {{"a", 0, 0}}, {{"a", 100, 100}}, 1, 100.0},
      {"count 0", {{"a", 0, 0}}, {{"a", 50, 100}}, 0, std::nullopt},
      {"duplicate name in the current list", {{"a", 0, 0}, {"b", 0, 0}}, {{"a", 5, 10}, {"a", 5, 10}}, 2,
       std::nullopt},
      {"duplicate name in the previous list", {{"a", 0, 0}, {"a", 0, 0}}, {{"a", 5, 10}, {"b", 5, 10}}, 2,
       std::nullopt},
      {"duplicate in both lists", {{"a", 0, 0}, {"a", 0, 0}}, {{"a", 5, 10}, {"a", 5, 10}}, 2, std::nullopt},
      {"counter appeared", {{"a", 0, 0}}, {{"a", 5, 10}, {"b", 5, 10}}, 2, std::nullopt},
      {"counter vanished", {{"a", 0, 0}, {"b", 0, 0}}, {{"a", 5, 10}}, 2, std::nullopt},
      {"counter renamed", {{"a", 0, 0}}, {{"b", 5, 10}}, 1, std::nullopt},
      {"total did not advance", {{"a", 0, 10}}, {{"a", 0, 10}}, 1, std::nullopt},
      {"total went backwards", {{"a", 0, 10}}, {{"a", 0, 5}}, 1, std::nullopt},
      {"busy went backwards", {{"a", 5, 10}}, {{"a", 4, 20}}, 1, std::nullopt},
      {"busy grew more than total", {{"a", 0, 0}}, {{"a", 11, 10}}, 1, std::nullopt},
      {"one bad counter among good ones", {{"a", 0, 0}, {"b", 0, 10}}, {{"a", 5, 10}, {"b", 0, 10}}, 2,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counters_busy_percent(c.previous, c.current, c.count), c.expected);
  }
}

// Adding doubles in another order can change the last bits, and the expected value is built in one
// fixed order and compared exactly, so the order of summing is part of the result.
TEST(CountersBusyPercent, SumsInByteOrderOfNames) {
  // Names compared as unsigned bytes: "\xc3\xa9" sorts after "z".
  const std::vector<Counter> previous = {{"\xc3\xa9", 0, 0}, {"z", 0, 0}, {"A", 0, 0}};
  const std::vector<Counter> current = {{"z", 1, 3}, {"\xc3\xa9", 2, 7}, {"A", 1, 9}};
  double expected = 0.0;
  expected += (1.0 * 100.0) / 9.0 / 3.0;  // "A"
  expected += (1.0 * 100.0) / 3.0 / 3.0;  // "z"
  expected += (2.0 * 100.0) / 7.0 / 3.0;  // "\xc3\xa9"
  EXPECT_EQ(counters_busy_percent(previous, current, 3), expected);
}

// ---- compute_cpu_breakdown -------------------------------------------------

struct BreakdownCase {
  const char* name;
  Sample current;
  Sample previous;
  std::uint32_t count;
  std::optional<double> native;
  std::optional<CpuBreakdown> expected;
};

// A native sample takes the given percentage as total and windows when it is finite and within
// 0..100. Hyper-V samples ignore it and use the physical share as total, root as windows, guest as
// virtual_machines, and the remainder as other.
TEST(ComputeCpuBreakdown, Table) {
  // In "guests", two physical counters at 75 give 75 and two root counters at 25 give 25. Four
  // guest counters at 10 sum to 40, and dividing by count 2 gives 20, so other is 75 - 25 - 20 =
  // 30. Count 0, mixed kinds, physical or root lists not of count length, mismatched or duplicate
  // names, and root plus guest above physical all give nullopt.
  const std::vector<BreakdownCase> cases = {
      // Logical CPU count 0.
      {"count 0, native", native(), native(), 0, 50.0, std::nullopt},
      {"count 0, hyper-v", hyper_v_after(4, 50, 20), hyper_v_before(4), 0, std::nullopt, std::nullopt},
      // Native host.
      {"native 100", native(), native(), 8, 100.0, CpuBreakdown{100, 100, 0, 0}},
      {"native 0", native(), native(), 8, 0.0, CpuBreakdown{0, 0, 0, 0}},
      {"native 37.5", native(), native(), 8, 37.5, CpuBreakdown{37.5, 37.5, 0, 0}},
      {"native 100.0001", native(), native(), 8, 100.0001, std::nullopt},
      {"native a hair above 100", native(), native(), 8, 100.00000000000001, std::nullopt},
      {"native NaN", native(), native(), 8, kNaN, std::nullopt},
      {"native infinite", native(), native(), 8, kInf, std::nullopt},
      {"native negative", native(), native(), 8, -0.5, std::nullopt},
      {"native missing", native(), native(), 8, std::nullopt, std::nullopt},
      // Native and Hyper-V mixed.
      {"native then hyper-v", hyper_v_after(4, 50, 20), native(), 4, 50.0, std::nullopt},
      {"hyper-v then native", native(), hyper_v_before(4), 4, 50.0, std::nullopt},
      // List lengths against the count.
      {"8 physical and 7 root, count 8",
       hyper_v(counters("lp", 8, 1050, 1100), counters("root", 7, 1020, 1100), {}),
       hyper_v(counters("lp", 8, 1000, 1000), counters("root", 7, 1000, 1000), {}), 8, std::nullopt, std::nullopt},
      {"8 and 8, count 16", hyper_v_after(8, 50, 20), hyper_v_before(8), 16, std::nullopt, std::nullopt},
      {"previous lists shorter than the count", hyper_v_after(4, 50, 20), hyper_v_before(3), 4, std::nullopt,
       std::nullopt},
      // Hyper-V breakdowns.
      {"empty guest lists", hyper_v_after(4, 50, 20), hyper_v_before(4), 4, std::nullopt,
       CpuBreakdown{50, 20, 0, 30}},
      {"native percentage ignored for hyper-v", hyper_v_after(4, 50, 20), hyper_v_before(4), 4, kNaN,
       CpuBreakdown{50, 20, 0, 30}},
      {"guests", hyper_v_after(2, 75, 25, 4, 10), hyper_v_before(2, 4), 2, std::nullopt,
       CpuBreakdown{75, 25, 20, 30}},
      {"idle host", hyper_v_after(4, 0, 0), hyper_v_before(4), 4, std::nullopt, CpuBreakdown{0, 0, 0, 0}},
      {"guest present only in the current sample", hyper_v_after(2, 75, 25, 1, 10), hyper_v_before(2), 2,
       std::nullopt, std::nullopt},
      {"guest present only in the previous sample", hyper_v_after(2, 75, 25), hyper_v_before(2, 1), 2, std::nullopt,
       std::nullopt},
      {"physical total not advanced",
       hyper_v({{"lp0", 1000, 1000}, {"lp1", 1050, 1100}}, counters("root", 2, 1020, 1100), {}), hyper_v_before(2),
       2, std::nullopt, std::nullopt},
      {"physical busy grew more than total",
       hyper_v({{"lp0", 1101, 1100}, {"lp1", 1050, 1100}}, counters("root", 2, 1020, 1100), {}), hyper_v_before(2),
       2, std::nullopt, std::nullopt},
      {"root total not advanced", hyper_v(counters("lp", 2, 1050, 1100), counters("root", 2, 1000, 1000), {}),
       hyper_v_before(2), 2, std::nullopt, std::nullopt},
      {"root and guest above physical", hyper_v_after(2, 50, 30, 2, 30), hyper_v_before(2, 2), 2, std::nullopt,
       std::nullopt},
      {"root and guest exactly physical", hyper_v_after(2, 50, 30, 2, 20), hyper_v_before(2, 2), 2, std::nullopt,
       CpuBreakdown{50, 30, 20, 0}},
      {"duplicate physical name in the current sample",
       hyper_v({{"lp0", 1050, 1100}, {"lp0", 1050, 1100}}, counters("root", 2, 1020, 1100), {}),
       hyper_v(counters("lp", 2, 1000, 1000), counters("root", 2, 1000, 1000), {}), 2, std::nullopt, std::nullopt},
      {"duplicate root name in the previous sample", hyper_v_after(2, 50, 20),
       hyper_v(counters("lp", 2, 1000, 1000), {{"root0", 1000, 1000}, {"root0", 1000, 1000}}, {}), 2, std::nullopt,
       std::nullopt},
      {"duplicate guest names", hyper_v_after(2, 50, 20, 2, 5),
       hyper_v(counters("lp", 2, 1000, 1000), counters("root", 2, 1000, 1000), {{"vp", 1000, 1000}, {"vp", 1000, 1000}}),
       2, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_breakdown(compute_cpu_breakdown(c.current, c.previous, c.count, c.native), c.expected);
  }
}

// Summing 100/count over fully busy processors is not exactly 100 for some
// counts (6, 7, 9, 11, 24, ...); a fully busy host still has a breakdown.
TEST(ComputeCpuBreakdown, FullyBusyHostForEveryCount) {
  // Counts 1 to 64 include each count named above.
  for (std::uint32_t n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    const auto all_physical = compute_cpu_breakdown(hyper_v_after(n, 100, 0), hyper_v_before(n), n, std::nullopt);
    expect_same_breakdown(all_physical, CpuBreakdown{100, 0, 0, 100});

    // All root processors busy leaves nothing for other.
    const auto all_root = compute_cpu_breakdown(hyper_v_after(n, 100, 100), hyper_v_before(n), n, std::nullopt);
    expect_same_breakdown(all_root, CpuBreakdown{100, 100, 0, 0});

    // Half the root processors busy, guests (one per processor) making up the rest.
    const auto root_half = compute_cpu_breakdown(hyper_v_after(n, 100, 50, n, 50), hyper_v_before(n, n), n,
                                                 std::nullopt);
    ASSERT_TRUE(root_half.has_value());
    EXPECT_EQ(root_half->total, 100.0);
    EXPECT_LE(root_half->windows, 100.0);
    EXPECT_LE(root_half->virtual_machines, 100.0);
    EXPECT_EQ(root_half->other, 0.0);
    EXPECT_FALSE(std::signbit(root_half->other));
  }
}

TEST(ComputeCpuBreakdown, RoundingReallyOccurs) {
  // The summed share itself keeps the rounding; only the breakdown treats it as 100.
  const auto sample_after = hyper_v_after(6, 100, 0);
  const auto sample_before = hyper_v_before(6);
  EXPECT_EQ(counters_busy_percent(sample_before.physical, sample_after.physical, 6), 100.00000000000001);
}

struct SharesBreakdownCase {
  const char* name;
  double physical;
  double root;
  double guest;
  std::optional<CpuBreakdown> expected;
};

// Total is the physical share, and other is physical minus root minus guest. A physical share past
// 100 by rounding, or by as little as 100.0000000005, counts as 100, while 100.0001 fails; one
// just under 100 by rounding also counts as 100, but 99.9999 stays. An other within rounding of 0
// on either side becomes 0, while 0.0001 stays and -0.0001 fails. Negative zeros come out as
// positive 0, and NaN, infinity or a negative share fails.
TEST(CpuBreakdownFromShares, Table) {
  const std::vector<SharesBreakdownCase> cases = {
      {"plain", 60, 20, 10, CpuBreakdown{60, 20, 10, 30}},
      {"exactly 100", 100, 40, 0, CpuBreakdown{100, 40, 0, 60}},
      {"rounding above 100", 100.00000000000001, 100.00000000000001, 0, CpuBreakdown{100, 100, 0, 0}},
      {"within the tolerance above 100", 100.0000000005, 0, 0, CpuBreakdown{100, 0, 0, 100}},
      {"rounding below 100", 99.99999999999999, 99.99999999999999, 0, CpuBreakdown{100, 100, 0, 0}},
      {"a little below 100", 99.9999, 50, 0, CpuBreakdown{99.9999, 50, 0, 99.9999 - 50}},
      {"other a rounding error above 0", 30, 19.999999999999996, 10, CpuBreakdown{30, 19.999999999999996, 10, 0}},
      {"small other kept", 30, 19.9999, 10, CpuBreakdown{30, 19.9999, 10, 30 - 19.9999 - 10}},
      {"negative zero shares", -0.0, -0.0, -0.0, CpuBreakdown{0, 0, 0, 0}},
      {"a little above 100", 100.0001, 50, 0, std::nullopt},
      {"other a rounding error below 0", 30, 20.000000000000004, 10, CpuBreakdown{30, 20.000000000000004, 10, 0}},
      {"other well below 0", 50, 30, 30, std::nullopt},
      {"other a little below 0", 50, 30, 20.0001, std::nullopt},
      {"NaN physical", kNaN, 0, 0, std::nullopt},
      {"NaN root", 50, kNaN, 0, std::nullopt},
      {"infinite guest", 50, 0, kInf, std::nullopt},
      {"negative root", 50, -1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_breakdown(cpu_breakdown_from_shares(c.physical, c.root, c.guest), c.expected);
  }
}

// ---- CpuHistory ------------------------------------------------------------

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Lies 1000 s past the clock's zero, leaving room for times before the start such as kStart -
// seconds(5).
const MonoTime kStart = MonoTime{} + seconds(1000);

// The start of slot `slot` when slots are one second long.
MonoTime at_slot(std::int64_t slot) { return kStart + seconds(slot); }

struct Push {
  MonoTime at;
  // nullopt pushes an absent reading, which is kept as an invalid entry.
  std::optional<double> value;
};

// Pushes are applied in order, and a push may be dropped or may replace an earlier one, so the
// order of pushes matters.
CpuHistory history_with(const std::vector<Push>& pushes, nanoseconds slot_length = seconds(1)) {
  CpuHistory history = cpu_history_new(kStart, slot_length);
  for (const auto& push : pushes) cpu_history_push(history, push.at, push.value);
  return history;
}

struct EntryView {
  SlotNumber slot;
  bool valid;
  double value;  // compared only when valid
};

struct PushCase {
  const char* name;
  std::vector<Push> pushes;
  std::vector<EntryView> expected;
};

// The slot is (at - start) / slot length rounded down, so 2.999999999 s falls in slot 2. Times
// before the start and pushes for a slot older than the newest are dropped. A later push in the
// same slot replaces the entry, valid or not. NaN, infinity, nullopt and values outside 0..100 are
// kept as invalid entries, and skipped slots get no entry.
TEST(CpuHistoryPush, Table) {
  const std::vector<PushCase> cases = {
      {"empty", {}, {}},
      {"one value", {{at_slot(2), 40.0}}, {{2, true, 40.0}}},
      {"slot counted down", {{kStart + nanoseconds(2'999'999'999), 40.0}}, {{2, true, 40.0}}},
      {"at the start", {{kStart, 1.0}}, {{0, true, 1.0}}},
      {"before the start", {{kStart - nanoseconds(1), 40.0}}, {}},
      {"before the start after a value", {{at_slot(1), 40.0}, {kStart - seconds(5), 10.0}}, {{1, true, 40.0}}},
      {"late value for an old slot", {{at_slot(5), 40.0}, {at_slot(3), 10.0}}, {{5, true, 40.0}}},
      {"valid then absent", {{at_slot(5), 40.0}, {at_slot(5) + nanoseconds(10), std::nullopt}}, {{5, false, 0}}},
      {"absent then valid", {{at_slot(5), std::nullopt}, {at_slot(5) + nanoseconds(10), 40.0}}, {{5, true, 40.0}}},
      {"valid then valid", {{at_slot(5), 40.0}, {at_slot(5), 60.0}}, {{5, true, 60.0}}},
      {"0 and 100 are valid", {{at_slot(1), 0.0}, {at_slot(2), 100.0}}, {{1, true, 0.0}, {2, true, 100.0}}},
      {"invalid values",
       {{at_slot(1), std::nullopt}, {at_slot(2), kNaN}, {at_slot(3), kInf}, {at_slot(4), -0.5}, {at_slot(5), 100.5}},
       {{1, false, 0}, {2, false, 0}, {3, false, 0}, {4, false, 0}, {5, false, 0}}},
      {"gaps kept", {{at_slot(3), 10.0}, {at_slot(7), 20.0}}, {{3, true, 10.0}, {7, true, 20.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuHistory history = history_with(c.pushes);
    ASSERT_EQ(history.entries.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(history.entries[i].slot == c.expected[i].slot);
      EXPECT_EQ(history.entries[i].valid, c.expected[i].valid);
      if (c.expected[i].valid) {
        EXPECT_EQ(history.entries[i].value, c.expected[i].value);
      }
    }
  }
}

// Even slots 0..44 fill 23 places, and slot 46 drops slot 0, so the front becomes 2. Further slots
// keep the size at kCpuHistoryCapacity with slots increasing.
TEST(CpuHistoryPush, TwentyFourthSlotDropsTheOldest) {
  CpuHistory history = cpu_history_new(kStart, seconds(1));
  for (int slot = 0; slot < 23; ++slot) cpu_history_push(history, at_slot(slot * 2), 1.0 * slot);
  ASSERT_EQ(history.entries.size(), 23u);
  EXPECT_TRUE(history.entries.front().slot == 0);
  cpu_history_push(history, at_slot(46), 50.0);
  ASSERT_EQ(history.entries.size(), 23u);
  EXPECT_TRUE(history.entries.front().slot == 2);
  EXPECT_TRUE(history.entries.back().slot == 46);
  for (int slot = 47; slot < 200; ++slot) cpu_history_push(history, at_slot(slot), 50.0);
  EXPECT_EQ(history.entries.size(), kCpuHistoryCapacity);
  for (std::size_t i = 1; i < history.entries.size(); ++i) {
    EXPECT_TRUE(history.entries[i - 1].slot < history.entries[i].slot);
  }
}

// A start 10 s back with 2.5 s slots gives 10 / 2.5 = 4. A zero slot length counts nanoseconds, so
// 5 ns is slot 5, and 1 ns slots give 3,000,000,000 for 3 s.
TEST(CpuHistorySlot, Table) {
  struct Case {
    const char* name;
    nanoseconds slot_length;
    MonoTime now;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"before the start", seconds(1), kStart - nanoseconds(1), std::nullopt},
      {"at the start", seconds(1), kStart, 0},
      {"end of slot 0", seconds(1), kStart + nanoseconds(999'999'999), 0},
      {"slot 1", seconds(1), kStart + seconds(1), 1},
      {"zero slot length counts nanoseconds", nanoseconds(0), kStart + nanoseconds(5), 5},
      {"one nanosecond", nanoseconds(1), kStart + seconds(3), 3'000'000'000},
      {"2.5 s slots", nanoseconds(2'500'000'000), kStart + seconds(10), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slot = cpu_history_slot(cpu_history_new(kStart, c.slot_length), c.now);
    ASSERT_EQ(slot.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_TRUE(*slot == static_cast<SlotNumber>(*c.expected));
    }
  }
}

// With slot length 0, each nanosecond is its own slot, so pushes 1 ns apart make two entries.
TEST(CpuHistoryPush, ZeroSlotLength) {
  const CpuHistory history =
      history_with({{kStart + nanoseconds(5), 10.0}, {kStart + nanoseconds(6), 20.0}}, nanoseconds(0));
  ASSERT_EQ(history.entries.size(), 2u);
  EXPECT_TRUE(history.entries[0].slot == 5);
  EXPECT_TRUE(history.entries[1].slot == 6);
}

// The eight block glyphs, lowest first.
const std::string kB[8] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};

std::string repeat(const std::string& glyph, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += glyph;
  return text;
}

struct SparklineCase {
  const char* name;
  std::vector<Push> pushes;
  std::size_t width;
  MonoTime now;
  bool ascii;
  std::string expected;
};

TEST(CpuHistorySparkline, Table) {
  // The expected glyphs fit the level value / 12.5 rounded down and capped at 7: 12.4 is level 0,
  // 12.5 level 1, and 87.5 and 100 level 7, in both ASCII and blocks. Invalid entries, including
  // 100.5, draw '!' and carry forward to the next slots.
  const std::vector<Push> slots_3_and_7 = {{at_slot(3), 25.0}, {at_slot(7), 75.0}};
  const std::vector<SparklineCase> cases = {
      {"slots 3 and 7, current 9, width 10", slots_3_and_7, 10, at_slot(9), true, "   ::::***"},
      {"slots 3 and 7, current 9, width 10, blocks", slots_3_and_7, 10, at_slot(9), false,
       "   " + repeat(kB[2], 4) + repeat(kB[6], 3)},
      {"slots 3 and 7, width 3", slots_3_and_7, 3, at_slot(9), true, "***"},
      {"now older than the newest entry", slots_3_and_7, 6, at_slot(5), true, "   :::"},
      {"now before the first entry", slots_3_and_7, 4, at_slot(2), true, "    "},
      {"positions before slot 0", {{kStart, 100.0}}, 5, at_slot(2), true, "  ###"},
      {"empty history", {}, 5, at_slot(9), false, "     "},
      {"now before the start", slots_3_and_7, 5, kStart - nanoseconds(1), true, "     "},
      {"width 0", slots_3_and_7, 0, at_slot(9), false, ""},
      {"width 40 draws 23", {{kStart, 50.0}}, 40, at_slot(30), true, repeat("=", 23)},
      {"width 40 draws 23 blocks", {{kStart, 50.0}}, 40, at_slot(30), false, repeat(kB[4], 23)},
      {"levels",
       {{at_slot(0), 0.0},
        {at_slot(1), 12.4},
        {at_slot(2), 12.5},
        {at_slot(3), 37.5},
        {at_slot(4), 50.0},
        {at_slot(5), 87.4},
        {at_slot(6), 87.5},
        {at_slot(7), 99.9},
        {at_slot(8), 100.0},
        {at_slot(9), 100.5}},
       10, at_slot(9), true, "__.-=*###!"},
      {"levels, blocks",
       {{at_slot(0), 0.0}, {at_slot(1), 12.4}, {at_slot(2), 12.5}, {at_slot(3), 87.5}, {at_slot(4), 100.0}}, 5,
       at_slot(4), false, kB[0] + kB[0] + kB[1] + kB[7] + kB[7]},
      {"invalid values draw !",
       {{at_slot(0), std::nullopt}, {at_slot(1), kNaN}, {at_slot(2), -1.0}, {at_slot(3), kInf}}, 4, at_slot(3),
       false, "!!!!"},
      {"invalid carried forward", {{at_slot(0), std::nullopt}}, 3, at_slot(2), true, "!!!"},
      {"valid then absent in one slot", {{at_slot(1), 50.0}, {at_slot(1), std::nullopt}}, 2, at_slot(1), true, " !"},
      {"absent then valid in one slot", {{at_slot(1), std::nullopt}, {at_slot(1), 50.0}}, 2, at_slot(1), true, " ="},
      {"late push ignored", {{at_slot(4), 100.0}, {at_slot(2), 0.0}}, 5, at_slot(4), true, "    #"},
      {"push before the start ignored", {{kStart - seconds(1), 50.0}}, 3, at_slot(2), true, "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu_history_sparkline(history_with(c.pushes), c.width, c.now, c.ascii), c.expected);
  }
}

TEST(CpuHistorySparkline, OldestSlotsDroppedDrawBlank) {
  CpuHistory history = cpu_history_new(kStart, seconds(1));
  // Thirty pushes into 23 places keep only the last 23 slots.
  for (int slot = 0; slot < 30; ++slot) cpu_history_push(history, at_slot(slot), 100.0);
  // Entries hold slots 7..29; drawing 23 slots from 29 back reaches slot 7.
  EXPECT_EQ(cpu_history_sparkline(history, 23, at_slot(29), true), repeat("#", 23));
  // Slots older than the oldest kept entry are blank.
  EXPECT_EQ(cpu_history_sparkline(history, 23, at_slot(10), true), repeat(" ", 19) + "####");
}

TEST(CpuHistorySparkline, DirectlyBuiltEntriesStayInRange) {
  // Values outside 0..=100 in an entry marked valid never index past the ramp.
  CpuHistory history = cpu_history_new(kStart, seconds(1));
  history.entries.push_back(CpuHistoryEntry{0, true, -50.0});
  history.entries.push_back(CpuHistoryEntry{1, true, kNaN});
  history.entries.push_back(CpuHistoryEntry{2, true, 1e300});
  // -50 and NaN draw the lowest glyph '_' and 1e300 the highest '#', not '!', because the entries
  // are marked valid.
  EXPECT_EQ(cpu_history_sparkline(history, 3, at_slot(2), true), "__#");
}

// Keys come out sorted by name, not in member order: other, total, virtual_machines, windows.
TEST(CpuBreakdownJson, MembersInKeyOrder) {
  JsonWriter writer;
  writer.value(cpu_breakdown_to_json(CpuBreakdown{50.0, 30.0, 12.5, 7.5}));
  EXPECT_EQ(writer.text(), R"({"other":7.5,"total":50.0,"virtual_machines":12.5,"windows":30.0})");
}

// NaN and infinity become null, while -0.0 keeps its sign in the text.
TEST(CpuBreakdownJson, NonFiniteIsNull) {
  JsonWriter writer;
  writer.value(cpu_breakdown_to_json(CpuBreakdown{kNaN, -0.0, kInf, 0.0}));
  EXPECT_EQ(writer.text(), R"({"other":0.0,"total":null,"virtual_machines":null,"windows":-0.0})");
}

}  // namespace
}  // namespace qorvex
