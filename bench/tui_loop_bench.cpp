// The terminal UI loop: its idle pass, one frame of a 40-row snapshot drawn on
// a 130x30 off-screen terminal when nothing changed since the last one; and
// the taking of one snapshot of the large simulated host (views re-sorted,
// table rendered, selectable lines found).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "large_host.hpp"
#include "query_api.hpp"
#include "tui_loop.hpp"

namespace {

using namespace std::chrono_literals;

qorvex::MonitorSnapshot make_snapshot() {
  std::vector<qorvex::ResourceRow> rows;
  for (std::uint32_t i = 0; i < 40; ++i) {
    qorvex::ResourceRow r;
    r.environment = qorvex::Environment::Wsl;
    r.kind = qorvex::ResourceKind::Process;
    r.pid = 1000 + i;
    r.id = std::to_string(1000 + i);
    r.name = "process-" + std::to_string(i);
    r.cpu_percent = 0.25 * i;
    r.memory_bytes = 1048576ull * i;
    r.start_id = 10 + i;
    rows.push_back(r);
  }
  qorvex::AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  tree.unmapped_children = rows;
  qorvex::MonitorSnapshot snapshot = qorvex::query_build_views(rows, tree, {}, qorvex::CollectorOptions{});
  snapshot.host_logical_cpu_count = 8;
  const qorvex::MonoTime now = std::chrono::steady_clock::now();
  snapshot.cpu_history = qorvex::cpu_history_new(now - 30s, 3s);
  snapshot.memory_history = qorvex::cpu_history_new(now - 30s, 3s);
  return snapshot;
}

void BM_TuiIdleFrame(benchmark::State& state) {
  qorvex::term::OffscreenTerminal terminal({130, 30});
  qorvex::term::Screen screen(terminal, true);
  qorvex::TuiState tui = qorvex::tui_state_new(qorvex::CollectorOptions{}, false, qorvex::CpuScale::Core, true);
  qorvex::tui_take_snapshot(tui, make_snapshot());
  for (auto _ : state) {
    auto drawn = screen.draw([&](qorvex::term::Buffer& buffer) {
      qorvex::tui_draw_frame(buffer, buffer.area(), tui, qorvex::HeaderMode::Compact, false, qorvex::Duration{3, 0},
                             std::chrono::steady_clock::now());
    });
    benchmark::DoNotOptimize(drawn);
    terminal.written.clear();
  }
}
BENCHMARK(BM_TuiIdleFrame);

void BM_TuiTakeSnapshotLargeHost(benchmark::State& state) {
  const qorvex::MonitorSnapshot snapshot = qorvex::bench::large_host_snapshot();
  qorvex::TuiState tui = qorvex::tui_state_new(qorvex::CollectorOptions{}, false, qorvex::CpuScale::Core, true);
  for (auto _ : state) {
    state.PauseTiming();
    qorvex::MonitorSnapshot copy = snapshot;
    state.ResumeTiming();
    qorvex::tui_take_snapshot(tui, std::move(copy));
    benchmark::DoNotOptimize(tui.table_lines.data());
  }
}
BENCHMARK(BM_TuiTakeSnapshotLargeHost)->Unit(benchmark::kMillisecond);

}  // namespace
