// Windows host: process CPU between samples, the logical CPU count cache, host
// CPU busy percentage and the re-sample for a CPU breakdown.
#include "winhost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace qorvex {
namespace {

// Non-finite values fed in as elapsed time and as CPU times; every case that uses them expects no
// row.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a sample with start id 100, the Windows environment, no source and 4096 bytes unless told
// otherwise. Environment, source, pid and start id together form the key that pairs a previous
// sample with a current one, as the index test below shows. Name and memory are only carried into
// the row.
ProcessSample process(std::uint32_t pid, std::string name, double cpu_time_secs, std::uint64_t start_id = 100,
                      Environment environment = Environment::Windows,
                      std::optional<std::string> source = std::nullopt, std::uint64_t memory_bytes = 4096) {
  ProcessSample sample;
  sample.name = std::move(name);
  sample.source = std::move(source);
  sample.start_id = start_id;
  sample.pid = pid;
  sample.environment = environment;
  sample.cpu_time_secs = cpu_time_secs;
  sample.memory_bytes = memory_bytes;
  return sample;
}

// Builds the row a case expects. The id is the pid in decimal, and environment, source, name,
// memory and start id come from the given sample, which the cases pass as the current one. ppid
// and args stay unset, as the table test requires.
ResourceRow row_for(const ProcessSample& sample, ResourceKind kind, double cpu_percent, double cpu_time_seconds) {
  ResourceRow row;
  row.environment = sample.environment;
  row.source = sample.source;
  row.kind = kind;
  row.id = std::to_string(sample.pid);
  row.pid = sample.pid;
  row.name = sample.name;
  row.cpu_percent = cpu_percent;
  row.cpu_time_seconds = cpu_time_seconds;
  row.memory_bytes = sample.memory_bytes;
  row.start_id = sample.start_id;
  return row;
}

// ---------------------------------------------------------------------------
// process_cpu_rows

struct CpuRowsCase {
  std::string name;
  std::vector<ProcessSample> previous;
  std::vector<ProcessSample> current;
  // Logical CPU count and seconds between the two samples; their product count × elapsed is the
  // denominator of the percentage.
  std::uint32_t count = 8;
  double elapsed = 2.0;
  std::vector<ResourceRow> expected;
};

std::vector<CpuRowsCase> cpu_rows_cases() {
  std::vector<CpuRowsCase> cases;
  // These two samples share a key and differ by 4 CPU seconds, so with the defaults 4 / (8 × 2) ×
  // 100 gives 25 %.
  const ProcessSample before = process(10, "app", 1.0);
  const ProcessSample after = process(10, "app", 5.0);

  // A zero count, or an elapsed time that is zero of either sign, negative, infinite or NaN,
  // yields no rows at all even though the samples pair up.
  cases.push_back({"count zero", {before}, {after}, 0, 2.0, {}});
  cases.push_back({"elapsed zero", {before}, {after}, 8, 0.0, {}});
  cases.push_back({"elapsed negative zero", {before}, {after}, 8, -0.0, {}});
  cases.push_back({"elapsed negative", {before}, {after}, 8, -2.0, {}});
  cases.push_back({"elapsed infinite", {before}, {after}, 8, kInf, {}});
  cases.push_back({"elapsed nan", {before}, {after}, 8, kNaN, {}});
  // The row's cpu_time_seconds is the current total, 5.0, not the 4-second difference.
  cases.push_back({"4 s over 8 CPUs and 2 s is 25", {before}, {after}, 8, 2.0,
                   {row_for(after, ResourceKind::Process, 25.0, 5.0)}});
  // A process that used no CPU still gets a row, at 0 %.
  cases.push_back({"unchanged gives 0 and a row", {before}, {before}, 8, 2.0,
                   {row_for(before, ResourceKind::Process, 0.0, 1.0)}});
  // Any drop in CPU time, even 1e-9 s, removes the process instead of being clamped to 0 %.
  cases.push_back({"went down a little", {before}, {process(10, "app", 1.0 - 1e-9)}, 8, 2.0, {}});
  cases.push_back({"went down a lot", {before}, {process(10, "app", 0.0)}, 8, 2.0, {}});
  // A row needs the key in both samples; a process seen only once is left out.
  cases.push_back({"only in current", {}, {after}, 8, 2.0, {}});
  cases.push_back({"only in previous", {before}, {}, 8, 2.0, {}});
  // Pid 10 under start id 101 is a new key, so the new process is not paired with the old one.
  cases.push_back({"pid reused with another start id", {before}, {process(10, "app", 5.0, 101)}, 8, 2.0, {}});
  {
    // Two WSL distributions each have pid 7 with start id 5, and the source keeps them apart.
    // Ubuntu gained 2 s, so 2 / 16 × 100 = 12.5; Debian gained 1 s, so 6.25. Rows follow the
    // current list, so Debian comes first.
    const auto a0 = process(7, "sh", 10.0, 5, Environment::Wsl, "Ubuntu");
    const auto b0 = process(7, "sh", 20.0, 5, Environment::Wsl, "Debian");
    const auto a1 = process(7, "sh", 12.0, 5, Environment::Wsl, "Ubuntu");
    const auto b1 = process(7, "sh", 21.0, 5, Environment::Wsl, "Debian");
    cases.push_back({"same pid under two sources", {a0, b0}, {b1, a1}, 8, 2.0,
                     {row_for(b1, ResourceKind::Process, 6.25, 21.0), row_for(a1, ResourceKind::Process, 12.5, 12.0)}});
  }
  {
    // An unset source and an empty source are different keys, so these two do not pair.
    const auto no_source = process(7, "sh", 10.0, 5, Environment::Wsl);
    const auto empty_source = process(7, "sh", 12.0, 5, Environment::Wsl, "");
    cases.push_back({"absent source differs from empty source", {no_source}, {empty_source}, 8, 2.0, {}});
  }
  // The environment is part of the key: the same pid and start id under Docker do not pair with
  // the Windows sample.
  cases.push_back({"same key in another environment", {before},
                   {process(10, "app", 5.0, 100, Environment::Docker)}, 8, 2.0, {}});
  {
    // When the previous list holds one key twice, the later sample wins. 8 − 4 = 4 s gives 25 %,
    // where pairing with the first would give 5 s and 31.25 %.
    const auto first = process(10, "app", 3.0);
    const auto second = process(10, "app", 4.0);
    const auto now = process(10, "app", 8.0);
    cases.push_back({"later duplicate in previous replaces the earlier", {first, second}, {now}, 8, 2.0,
                     {row_for(now, ResourceKind::Process, 25.0, 8.0)}});
  }
  // A non-finite CPU time on either side yields no row.
  cases.push_back({"current infinite", {before}, {process(10, "app", kInf)}, 8, 2.0, {}});
  cases.push_back({"current nan", {before}, {process(10, "app", kNaN)}, 8, 2.0, {}});
  cases.push_back({"previous nan", {process(10, "app", kNaN)}, {after}, 8, 2.0, {}});
  {
    // Negative totals still pair when the difference, 2 s, is valid: 2 / 16 × 100 = 12.5 %. The
    // row's time for the current total of −1.0 is given as 0.0.
    const auto negative_before = process(10, "app", -3.0);
    const auto negative_after = process(10, "app", -1.0);
    cases.push_back({"negative current with a valid difference", {negative_before}, {negative_after}, 8, 2.0,
                     {row_for(negative_after, ResourceKind::Process, 12.5, 0.0)}});
  }
  {
    // −0.0 − 0.0 is −0.0, which does not count as a drop. The row must show both percentage and
    // time as positive zero, which the signbit checks in the table test catch.
    const auto zero = process(10, "app", 0.0);
    const auto negative_zero = process(10, "app", -0.0);
    cases.push_back({"negative zero difference passes", {zero}, {negative_zero}, 8, 2.0,
                     {row_for(negative_zero, ResourceKind::Process, 0.0, 0.0)}});
  }
  // 16 × 1e308 overflows to infinity, so 4 s over it is 0 %, which still gives a row.
  cases.push_back({"infinite denominator gives 0", {before}, {after}, 16, 1e308,
                   {row_for(after, ResourceKind::Process, 0.0, 5.0)}});
  // 1 × 1e-320 is a subnormal denominator. 4 over it overflows to infinity, and a non-finite
  // percentage drops the row.
  cases.push_back({"infinite percentage gives no row", {before}, {after}, 1, 1e-320, {}});

  struct KindCase {
    std::string name;
    Environment environment;
    ResourceKind kind;
  };
  // On Windows, vmmem and vmmemwsl in any case are Host, and so is any name starting with
  // vmmemwslc-, even with nothing after the dash. plan9 in any case under WSL is Infra. Near
  // misses such as vmmemwslc, vmmem2 and plan9x stay Process, and so do these names in other
  // environments.
  const std::vector<KindCase> kinds = {
      {"VmmemWSL", Environment::Windows, ResourceKind::Host},
      {"vmmem", Environment::Windows, ResourceKind::Host},
      {"VMMEM", Environment::Windows, ResourceKind::Host},
      {"vmmemwslc-abc", Environment::Windows, ResourceKind::Host},
      {"vmmemwslc-", Environment::Windows, ResourceKind::Host},
      {"vmmemwslc", Environment::Windows, ResourceKind::Process},
      {"vmmem2", Environment::Windows, ResourceKind::Process},
      {"plan9", Environment::Windows, ResourceKind::Process},
      {"PLAN9", Environment::Wsl, ResourceKind::Infra},
      {"plan9", Environment::Wsl, ResourceKind::Infra},
      {"plan9x", Environment::Wsl, ResourceKind::Process},
      {"vmmem", Environment::Wsl, ResourceKind::Process},
      {"vmmem", Environment::Docker, ResourceKind::Process},
      {"plan9", Environment::Wslc, ResourceKind::Process},
  };
  for (const KindCase& k : kinds) {
    // Each kind case gains 2 s over 4 CPUs and 1 s, so 2 / 4 × 100 = 50 % whatever the kind.
    const auto p0 = process(3, k.name, 0.0, 9, k.environment);
    const auto p1 = process(3, k.name, 2.0, 9, k.environment);
    cases.push_back({"kind of " + k.name + " in " + std::string(environment_text(k.environment)), {p0}, {p1}, 4, 1.0,
                     {row_for(p1, k.kind, 50.0, 2.0)}});
  }
  return cases;
}

TEST(ProcessCpuRows, Table) {
  for (const CpuRowsCase& c : cpu_rows_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<ResourceRow> rows = process_cpu_rows(c.previous, c.current, c.count, c.elapsed);
    ASSERT_EQ(rows.size(), c.expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i], c.expected[i]) << "row " << i;
      // Zero is always positive zero.
      EXPECT_FALSE(std::signbit(rows[i].cpu_percent)) << "row " << i;
      // Every row must carry cpu_time_seconds. The signbit checks are needed because EXPECT_EQ on
      // doubles takes −0.0 and 0.0 as equal.
      ASSERT_TRUE(rows[i].cpu_time_seconds.has_value());
      EXPECT_FALSE(std::signbit(*rows[i].cpu_time_seconds)) << "row " << i;
      EXPECT_FALSE(rows[i].ppid.has_value());
      EXPECT_FALSE(rows[i].args.has_value());
    }
  }
}

TEST(ProcessCpuRows, KeepsTheCurrentOrder) {
  std::vector<ProcessSample> previous;
  std::vector<ProcessSample> current;
  // Start ids equal pids, so each pid is its own key. Current is built in reverse, and each
  // process gained pid seconds. With one CPU over 100 s the percentage equals the pid, so row i
  // must be pid 50 − i, in current order.
  for (std::uint32_t pid = 1; pid <= 50; ++pid) previous.push_back(process(pid, "p", 1.0, pid));
  for (std::uint32_t pid = 50; pid >= 1; --pid) current.push_back(process(pid, "p", 1.0 + pid, pid));
  const auto rows = process_cpu_rows(previous, current, 1, 100.0);
  ASSERT_EQ(rows.size(), 50u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].pid, 50 - i);
    EXPECT_DOUBLE_EQ(rows[i].cpu_percent, static_cast<double>(50 - i));
  }
}

TEST(IndexProcessSamples, KeysAndDuplicates) {
  const std::vector<ProcessSample> previous = {
      process(1, "a", 1.0),
      process(1, "a", 2.0),  // same key: replaces the first
      process(1, "a", 3.0, 101),
      process(1, "a", 4.0, 100, Environment::Wsl),
      process(1, "a", 5.0, 100, Environment::Wsl, "Debian"),
  };
  // The first two samples share a key, the third differs by start id, the fourth by environment
  // and the fifth by source, leaving four keys.
  const ProcessSampleIndex index = index_process_samples(previous);
  EXPECT_EQ(index.size(), 4u);
  const auto found = index.find(ProcessSampleKey{Environment::Windows, std::nullopt, 1, 100});
  ASSERT_NE(found, index.end());
  // The index holds pointers into the vector it was built from, so that vector must outlive it;
  // here the pointer is to the later duplicate.
  EXPECT_EQ(found->second, &previous[1]);
  const auto debian = index.find(ProcessSampleKey{Environment::Wsl, std::string("Debian"), 1, 100});
  ASSERT_NE(debian, index.end());
  EXPECT_EQ(debian->second, &previous[4]);
  EXPECT_EQ(index.find(ProcessSampleKey{Environment::Wsl, std::string("Ubuntu"), 1, 100}), index.end());
}

// ---------------------------------------------------------------------------
// The logical CPU count cache

TEST(LogicalCpuCountCache, SetOnceAndNeverZero) {
  LogicalCpuCountCache cache;
  // Offers of zero are ignored and the first non-zero offer is kept. Later offers change nothing,
  // and only the test reset empties the cache again.
  EXPECT_EQ(cache.read(), std::nullopt);
  cache.set_if_empty(0);
  EXPECT_EQ(cache.read(), std::nullopt);
  cache.set_if_empty(12);
  EXPECT_EQ(cache.read(), 12u);
  cache.set_if_empty(16);
  cache.set_if_empty(0);
  EXPECT_EQ(cache.read(), 12u);
  detail::reset_logical_cpu_count_cache_for_tests(cache);
  EXPECT_EQ(cache.read(), std::nullopt);
}

TEST(LogicalCpuCountCache, RacingOffersLeaveOneWinner) {
  LogicalCpuCountCache cache;
  std::vector<std::thread> threads;
  for (std::uint32_t i = 1; i <= 8; ++i) {
    // Eight threads race to offer 1 to 8. Each must see some value right after its own offer, and
    // the survivor must be one of the offers.
    threads.emplace_back([&cache, i] {
      cache.set_if_empty(i);
      EXPECT_TRUE(cache.read().has_value());
    });
  }
  for (auto& thread : threads) thread.join();
  const auto winner = cache.read();
  ASSERT_TRUE(winner.has_value());
  EXPECT_GE(*winner, 1u);
  EXPECT_LE(*winner, 8u);
}

// ---------------------------------------------------------------------------
// host_cpu_busy_percent

WindowsSample with_host_cpu(std::optional<HostCpuCounters> counters) {
  // Only host_cpu varies between the two samples; count and timestamp are fixed, so nothing else
  // can decide the result.
  WindowsSample sample;
  sample.host_cpu = counters;
  sample.logical_cpu_count = 8;
  sample.process_timestamp = 1;
  return sample;
}

TEST(HostCpuBusyPercent, Table) {
  struct Case {
    std::string name;
    std::optional<HostCpuCounters> previous;
    std::optional<HostCpuCounters> current;
    std::optional<double> expected;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Counters are idle, then total. Busy is (Δtotal − Δidle) / Δtotal × 100: total going from 1000
  // to 1200 and idle from 100 to 150 gives 150 / 200 = 75 %. There is no result when either side
  // lacks counters, when total does not grow, when either counter goes back, or when idle grows
  // more than total.
  const std::vector<Case> cases = {
      {"previous missing", std::nullopt, HostCpuCounters{10, 20}, std::nullopt},
      {"current missing", HostCpuCounters{10, 20}, std::nullopt, std::nullopt},
      {"both missing", std::nullopt, std::nullopt, std::nullopt},
      {"unchanged", HostCpuCounters{10, 20}, HostCpuCounters{10, 20}, std::nullopt},
      {"idle grew more than total", HostCpuCounters{10, 20}, HostCpuCounters{40, 30}, std::nullopt},
      {"total went back", HostCpuCounters{10, 20}, HostCpuCounters{10, 19}, std::nullopt},
      {"idle went back", HostCpuCounters{10, 20}, HostCpuCounters{9, 30}, std::nullopt},
      {"a quarter idle", HostCpuCounters{100, 1000}, HostCpuCounters{150, 1200}, 75.0},
      {"all idle", HostCpuCounters{100, 1000}, HostCpuCounters{300, 1200}, 0.0},
      {"all busy", HostCpuCounters{100, 1000}, HostCpuCounters{100, 1200}, 100.0},
      {"exact in 64 bits", HostCpuCounters{0, 0}, HostCpuCounters{kMax / 2, kMax}, 50.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_cpu_busy_percent(with_host_cpu(c.previous), with_host_cpu(c.current)), c.expected);
  }
}

// ---------------------------------------------------------------------------
// resample_for_breakdown

Sample native_accounting() { return Sample{}; }

// Builds a Hyper-V accounting sample with two physical and two root counters. Each physical
// counter gets busy and each root counter half of it, all over the same total.
Sample hyper_v_accounting(std::uint64_t busy, std::uint64_t total) {
  Sample sample;
  sample.kind = Sample::Kind::HyperV;
  for (int i = 0; i < 2; ++i) {
    sample.physical.push_back(Counter{"HV LP " + std::to_string(i), busy, total});
    sample.root.push_back(Counter{"Root VP " + std::to_string(i), busy / 2, total});
  }
  return sample;
}

// A sample told apart by its process timestamp.
WindowsSample sample_of(std::uint64_t marker, std::optional<Sample> accounting,
                        std::optional<HostCpuCounters> host_cpu, std::uint32_t count = 2) {
  WindowsSample sample;
  sample.process_timestamp = marker;
  // The count defaults to 2. In the cases below, a changed count in current keeps current, and a
  // changed count in the fresh sample rejects that sample.
  sample.logical_cpu_count = count;
  sample.cpu_accounting = std::move(accounting);
  sample.host_cpu = host_cpu;
  return sample;
}

TEST(ResampleForBreakdown, Table) {
  const HostCpuCounters start{1000, 2000};
  const HostCpuCounters later{1500, 3000};  // 50 % busy since `start`
  const WindowsSample native_previous = sample_of(1, native_accounting(), start);
  const WindowsSample hyper_v_previous = sample_of(1, hyper_v_accounting(100, 1000), std::nullopt);

  struct Case {
    std::string name;
    WindowsSample previous;
    WindowsSample current;
    std::optional<Result<WindowsSample>> fresh;  // nothing: the sampler must not run
    std::uint64_t expected_marker;
  };
  // Marker 1 is the previous sample, 2 the current one and 3 the fresh one. In these cases the
  // sampler runs only when current cannot give a breakdown against previous.
  std::vector<Case> cases;
  // Without accounting in previous, or with a different CPU count in current, no re-sample is
  // tried and current is returned as it is.
  cases.push_back({"previous without accounting", sample_of(1, std::nullopt, start),
                   sample_of(2, native_accounting(), later), std::nullopt, 2});
  cases.push_back({"count changed", native_previous, sample_of(2, native_accounting(), later, 4), std::nullopt, 2});
  cases.push_back({"current yields a breakdown", native_previous, sample_of(2, native_accounting(), later),
                   std::nullopt, 2});
  cases.push_back({"hyper-v current yields a breakdown", hyper_v_previous,
                   sample_of(2, hyper_v_accounting(600, 2000), std::nullopt), std::nullopt, 2});
  // Here current lacks accounting, lacks host counters, or is Hyper-V after a native previous. In
  // each case the sampler runs and its sample is returned.
  cases.push_back({"fresh yields", native_previous, sample_of(2, std::nullopt, later),
                   Result<WindowsSample>(sample_of(3, native_accounting(), later)), 3});
  cases.push_back({"current without host cpu, fresh yields", native_previous,
                   sample_of(2, native_accounting(), std::nullopt),
                   Result<WindowsSample>(sample_of(3, native_accounting(), later)), 3});
  cases.push_back({"kind changed, fresh yields", native_previous,
                   sample_of(2, hyper_v_accounting(600, 2000), later),
                   Result<WindowsSample>(sample_of(3, native_accounting(), later)), 3});
  // The fresh sample is dropped and current kept when the sampler fails, when its count differs,
  // when it has no accounting, or when its host counters equal previous's and so yield no busy
  // share.
  cases.push_back({"fresh fails", native_previous, sample_of(2, std::nullopt, later),
                   Result<WindowsSample>(Error::msg("powershell.exe failed: boom")), 2});
  cases.push_back({"fresh count differs", native_previous, sample_of(2, std::nullopt, later),
                   Result<WindowsSample>(sample_of(3, native_accounting(), later, 4)), 2});
  cases.push_back({"fresh without accounting", native_previous, sample_of(2, std::nullopt, later),
                   Result<WindowsSample>(sample_of(3, std::nullopt, later)), 2});
  cases.push_back({"fresh yields nothing either", native_previous, sample_of(2, std::nullopt, later),
                   Result<WindowsSample>(sample_of(3, native_accounting(), start)), 2});
  // Hyper-V counters that match previous give no breakdown, so the fresh sample, whose counters
  // advanced, is taken.
  cases.push_back({"hyper-v counters did not advance, fresh did", hyper_v_previous,
                   sample_of(2, hyper_v_accounting(100, 1000), std::nullopt),
                   Result<WindowsSample>(sample_of(3, hyper_v_accounting(600, 2000), std::nullopt)), 3});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Counts its calls. For a case that expects no call it returns an error, so an unwanted call
    // also shows up in the result.
    const WindowsHostSampler sampler = [&]() -> Result<WindowsSample> {
      ++calls;
      if (!c.fresh) return Error::msg("unexpected sample");
      return *c.fresh;
    };
    const WindowsSample result = resample_for_breakdown(c.previous, c.current, sampler);
    EXPECT_EQ(result.process_timestamp, c.expected_marker);
    // The sampler must run exactly once when a fresh result is given, and not at all otherwise.
    EXPECT_EQ(calls, c.fresh ? 1 : 0);
  }
}

}  // namespace
}  // namespace qorvex
