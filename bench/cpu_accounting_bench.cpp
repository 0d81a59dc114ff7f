// Host CPU accounting: the busy share of a large Hyper-V host's counters
// (64 logical processors, 64 root and 256 guest virtual processors).
#include "cpu_accounting.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

// Builds n counters named prefix plus index, from n-1 down to 0; counter i gets busy + i and the
// shared total, so with n = 64 and busy 1,000,000 the busy values run 1,000,063 down to 1,000,000.
std::vector<qorvex::Counter> make_counters(const std::string& prefix, int n, std::uint64_t busy, std::uint64_t total) {
  std::vector<qorvex::Counter> list;
  // Reverse order, as the counter sets do not promise any.
  for (int i = n - 1; i >= 0; --i) {
    list.push_back(qorvex::Counter{prefix + std::to_string(i), busy + static_cast<std::uint64_t>(i), total});
  }
  return list;
}

// Every set shares one total, while root gets half and guest an eighth of the busy value; the two
// samples used below move busy from 1,000,000 to 5,000,000 and total from 10,000,000 to
// 40,000,000.
qorvex::Sample make_sample(std::uint64_t busy, std::uint64_t total) {
  qorvex::Sample sample;
  sample.kind = qorvex::Sample::Kind::HyperV;
  sample.physical = make_counters("Hv LP ", 64, busy, total);
  sample.root = make_counters("Root VP ", 64, busy / 2, total);
  sample.guest = make_counters("guest-vm:Hv VP ", 256, busy / 8, total);
  return sample;
}

void BM_CountersBusyPercentGuests(benchmark::State& state) {
  const qorvex::Sample before = make_sample(1'000'000, 10'000'000);
  const qorvex::Sample after = make_sample(5'000'000, 40'000'000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qorvex::counters_busy_percent(before.guest, after.guest, 64));
  }
}
BENCHMARK(BM_CountersBusyPercentGuests);

void BM_ComputeCpuBreakdown(benchmark::State& state) {
  const qorvex::Sample before = make_sample(1'000'000, 10'000'000);
  const qorvex::Sample after = make_sample(5'000'000, 40'000'000);
  for (auto _ : state) {
    // Unlike counters_busy_percent, this call takes the later sample first.
    benchmark::DoNotOptimize(qorvex::compute_cpu_breakdown(after, before, 64, std::nullopt));
  }
}
BENCHMARK(BM_ComputeCpuBreakdown);

void BM_CpuHistorySparkline(benchmark::State& state) {
  const auto start = qorvex::MonoTime{};
  qorvex::CpuHistory history = qorvex::cpu_history_new(start, std::chrono::seconds(1));
  // Twenty pushes of 50.0 at seconds 0, 2, …, 38 leave the odd seconds without a value; the
  // sparkline is then read at 45 seconds, past the last push.
  for (int slot = 0; slot < 40; slot += 2) qorvex::cpu_history_push(history, start + std::chrono::seconds(slot), 50.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qorvex::cpu_history_sparkline(history, 23, start + std::chrono::seconds(45), false));
  }
}
BENCHMARK(BM_CpuHistorySparkline);

}  // namespace
