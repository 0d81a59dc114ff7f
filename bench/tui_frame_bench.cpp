// The terminal UI's per-key cost against the size of what it shows: one arrow
// key in selection mode and the frame that follows it (130x40), with 1,000,
// 4,000 and 8,000 flat rows; one frame of a row whose name is 1,000, 4,000 or
// 8,000 wide or combining characters long; and frames on terminals from very
// narrow to very wide. Each case checks the rows it drew.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "query_api.hpp"
#include "tui_loop.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qorvex;

MonitorSnapshot snapshot_of(std::size_t count, const std::string& name_tail) {
  std::vector<ResourceRow> rows;
  for (std::uint32_t i = 0; i < count; ++i) {
    ResourceRow r;
    r.environment = Environment::Wsl;
    r.kind = ResourceKind::Process;
    r.pid = 1000 + i;
    r.id = std::to_string(1000 + i);
    r.name = "process-" + std::to_string(i) + name_tail;
    r.cpu_percent = 0.25 * (i % 400) + 0.01;
    r.memory_bytes = 1048576ull * i;
    r.start_id = 10 + i;
    rows.push_back(r);
  }
  AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  tree.unmapped_children = rows;
  CollectorOptions options;
  options.limit = count;
  MonitorSnapshot snapshot = query_build_views(rows, tree, {}, options);
  snapshot.host_logical_cpu_count = 8;
  const MonoTime now = std::chrono::steady_clock::now();
  snapshot.cpu_history = cpu_history_new(now - 30s, 3s);
  snapshot.memory_history = cpu_history_new(now - 30s, 3s);
  return snapshot;
}

TuiState state_of(std::size_t count, const std::string& name_tail) {
  CollectorOptions options;
  options.limit = count;
  TuiState tui = tui_state_new(options, false, CpuScale::Core, true);
  tui_take_snapshot(tui, snapshot_of(count, name_tail));
  return tui;
}

term::KeyEvent key(term::KeyCode code, char32_t ch = 0) {
  term::KeyEvent event;
  event.code = code;
  event.ch = ch;
  return event;
}

void draw(term::Buffer& buffer, TuiState& tui) {
  tui_draw_frame(buffer, buffer.area(), tui, HeaderMode::Compact, false, Duration{3, 0},
                 std::chrono::steady_clock::now());
}

// arg 0: flat rows. One Down (or Up, at the end) key in selection mode and the
// frame drawn after it.
void BM_TuiSelectionKey(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  TuiState tui = state_of(count, "");
  if (tui.selectable_rows.size() != count) state.SkipWithError("rows missing from the table");
  tui_apply_key(tui, key(term::KeyCode::Char, U's'));
  tui_rebuild_rows(tui);
  term::Buffer buffer(130, 40);
  bool down = true;
  std::size_t steps = 0;
  for (auto _ : state) {
    if (steps++ % (count - 1) == 0 && steps > 1) down = !down;
    tui_apply_key(tui, key(down ? term::KeyCode::Down : term::KeyCode::Up));
    draw(buffer, tui);
  }
  if (!tui.selection) state.SkipWithError("no selection");
  state.counters["rows"] = static_cast<double>(tui.selectable_rows.size());
}
BENCHMARK(BM_TuiSelectionKey)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMicrosecond);

// arg 0: flat rows. One Down key scrolling (not selecting) and its frame.
void BM_TuiScrollKey(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  TuiState tui = state_of(count, "");
  if (tui.selectable_rows.size() != count) state.SkipWithError("rows missing from the table");
  term::Buffer buffer(130, 40);
  for (auto _ : state) {
    if (tui.table_scroll + 40 >= count) tui.table_scroll = 0;
    tui_apply_key(tui, key(term::KeyCode::Down));
    draw(buffer, tui);
  }
  state.counters["rows"] = static_cast<double>(tui.table_lines.size());
}
BENCHMARK(BM_TuiScrollKey)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMicrosecond);

// arg 0: characters in each of 40 names; arg 1: 0 wide (CJK), 1 combining
// (a letter and a mark). One frame.
void BM_TuiFrameLongNames(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::string tail;
  for (std::size_t i = 0; i < length; ++i) tail += state.range(1) == 0 ? "\u4e16" : "e\u0301";
  TuiState tui = state_of(40, tail);
  term::Buffer buffer(130, 40);
  for (auto _ : state) draw(buffer, tui);
  if (tui.table_lines.size() < 40) state.SkipWithError("rows missing from the table");
  state.counters["name_bytes"] = static_cast<double>(tail.size());
}
BENCHMARK(BM_TuiFrameLongNames)
    ->Args({1000, 0})
    ->Args({4000, 0})
    ->Args({8000, 0})
    ->Args({1000, 1})
    ->Args({4000, 1})
    ->Args({8000, 1})
    ->Unit(benchmark::kMicrosecond);

// arg 0: width, arg 1: height. One frame of 1,000 rows through the screen
// (diffed against the previous one), with a key between frames.
void BM_TuiFrameTerminalSize(benchmark::State& state) {
  const auto width = static_cast<std::uint16_t>(state.range(0));
  const auto height = static_cast<std::uint16_t>(state.range(1));
  TuiState tui = state_of(1000, "");
  term::OffscreenTerminal terminal({width, height});
  term::Screen screen(terminal, true);
  for (auto _ : state) {
    if (tui.table_scroll + height >= 1000) tui.table_scroll = 0;
    tui_apply_key(tui, key(term::KeyCode::Down));
    auto drawn = screen.draw([&](term::Buffer& buffer) { draw(buffer, tui); });
    if (!drawn) state.SkipWithError("draw failed");
    terminal.written.clear();
  }
  state.counters["cells"] = static_cast<double>(std::size_t{width} * height);
}
BENCHMARK(BM_TuiFrameTerminalSize)
    ->Args({1, 1})
    ->Args({20, 5})
    ->Args({130, 40})
    ->Args({520, 160})
    ->Args({1040, 320})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
