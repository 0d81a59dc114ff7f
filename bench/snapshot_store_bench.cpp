// The snapshot store over many passes: `passes` insertions of the large
// simulated host, each a pass later on the store's clock. Reports the cost of
// one insertion and the heap the store holds after the last, which must not
// grow with the number of passes.
#include "snapshot_store.hpp"

#include <chrono>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "heap_count.hpp"
#include "large_host.hpp"

namespace {

using namespace qorvex;

void BM_StoreManyPasses(benchmark::State& state) {
  const auto passes = static_cast<std::uint64_t>(state.range(0));
  const MonitorSnapshot snapshot = bench::large_host_snapshot();
  std::int64_t held = 0;
  std::size_t entries = 0;
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::duration inserting{};
  std::uint64_t inserts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::int64_t before = bench::heap_now_bytes();
    {
      SnapshotStore store = snapshot_store_new(std::string(64, 'a'));
      MonoTime now{};
      const MonoClock clock = [&now] { return now; };
      state.ResumeTiming();
      for (std::uint64_t pass = 0; pass < passes; ++pass) {
        now += std::chrono::seconds(3);
        CaptureTiming timing;
        timing.started = now - std::chrono::seconds(2);
        timing.finished = now;
        state.PauseTiming();
        MonitorSnapshot copy = snapshot;
        state.ResumeTiming();
        const auto insert_start = std::chrono::steady_clock::now();
        auto id = snapshot_store_insert(store, std::move(copy), timing, true, clock);
        inserting += std::chrono::steady_clock::now() - insert_start;
        ++inserts;
        if (!id.ok()) {
          state.SkipWithError("an insertion failed");
          break;
        }
      }
      state.PauseTiming();
      held = bench::heap_now_bytes() - before;
      entries = store.entries.size();
      sequence = store.sequence;
    }
    state.ResumeTiming();
  }
  if (sequence != passes) state.SkipWithError("not every pass was inserted");
  // Wall time of one insertion, the snapshot's copy left out.
  state.counters["per_pass_ms"] =
      std::chrono::duration<double, std::milli>(inserting).count() / static_cast<double>(inserts > 0 ? inserts : 1);
  state.counters["held_MB"] = static_cast<double>(held) / (1024.0 * 1024.0);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_StoreManyPasses)->Arg(8)->Arg(32)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
