// The terminal UI loop: its idle pass, one frame of a 40-row snapshot drawn on
// a 130x30 off-screen terminal when nothing changed since the last one; the
// taking of one snapshot of the large simulated host (views re-sorted, table
// rendered, selectable lines found); and floods of 20,000 keys that have all
// come at once, of each shape a raw paste has, through the loop on the large
// host, with the rows rebuilt and the views measured per flood.
#include <benchmark/benchmark.h>

#include <random>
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

qorvex::term::Event char_key(char c) { return qorvex::term::KeyEvent{qorvex::term::KeyCode::Char, static_cast<char32_t>(c)}; }

qorvex::term::Event code_key(qorvex::term::KeyCode code) { return qorvex::term::KeyEvent{code, 0}; }

constexpr std::size_t kFloodKeys = 20000;
// Lines of the large host's flat table at least: the default limit of rows.
constexpr std::size_t kLargeHostLines = 30;

// The keys of flood shape `shape`, kFloodKeys of them after its lead-in.
std::vector<qorvex::term::Event> flood(std::int64_t shape) {
  using qorvex::term::KeyCode;
  std::vector<qorvex::term::Event> keys;
  std::mt19937 random(7);
  const auto repeat = [&keys](std::string_view text) {
    while (keys.size() < kFloodKeys) {
      for (char c : text) keys.push_back(char_key(c));
    }
  };
  switch (shape) {
    case 0: repeat("ie"); break;
    case 1: repeat("ri"); break;
    case 2:  // random printable bytes, q left out
      while (keys.size() < kFloodKeys) {
        const char c = static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7e)(random));
        keys.push_back(char_key(c == 'q' ? 'x' : c));
      }
      break;
    case 3:  // a row selected, then i
      keys = {char_key('s'), code_key(KeyCode::Down)};
      repeat("i");
      break;
    case 4:  // the help scrolled down, then more Down
      keys = {char_key('?')};
      while (keys.size() < kFloodKeys) keys.push_back(code_key(KeyCode::Down));
      break;
    case 5:  // the dialog open for the first WSL process, then keys it ignores
      keys = {char_key('s'), char_key('w'), code_key(KeyCode::Down), char_key('k')};
      repeat("x");
      break;
    case 6:  // a row selected, then i and Down
      keys = {char_key('s'), code_key(KeyCode::Down)};
      while (keys.size() < kFloodKeys) {
        keys.push_back(char_key('i'));
        keys.push_back(code_key(KeyCode::Down));
      }
      break;
    case 7:  // a Windows application selected, then i and k (refused)
      keys = {char_key('s'), code_key(KeyCode::Down)};
      repeat("ik");
      break;
    default:  // the first WSL process selected, then k and n (the dialog opened and cancelled)
      keys = {char_key('s'), char_key('w'), code_key(KeyCode::Down)};
      repeat("kn");
      break;
  }
  return keys;
}

// What the flood of `shape` leaves, checked after it; an empty text when it
// is so.
std::string flood_fault(std::int64_t shape, const qorvex::TuiState& tui) {
  switch (shape) {
    case 5:
      if (!tui.dialog_fits) return "the dialog was not shown: " + tui.action_text;
      break;
    case 6:
      if (!tui.selection) return "no row is selected";
      break;
    case 7:
      if (!tui.selection || tui.selection->environment != qorvex::Environment::Windows || tui.action_text.empty()) {
        return "k was not refused for a selected Windows row: " + tui.action_text;
      }
      break;
    case 8:
      if (tui.pending || tui.action_text != qorvex::kTuiTerminationCancelled) {
        return "the dialog was not opened and cancelled: " + tui.action_text;
      }
      break;
    default: break;
  }
  if (tui.table_lines.size() < kLargeHostLines) {
    return "the large host's rows are not shown: " + std::to_string(tui.table_lines.size());
  }
  return {};
}

// arg 0: the flood's shape (0 "ie", 1 "ri", 2 random printable bytes, 3 "s",
// Down, then "i", 4 Down in the help, 5 "x" in the dialog, 6 "s", Down, then
// "i" and Down, 7 "s", Down, then "ik", 8 "s", "w", Down, then "kn"). Every
// key is there at once, as after a paste; the loop takes them in batches of
// 100 ms and q ends it. Checks that the loop ended on q with the large host's
// rows shown, and what each shape leaves (flood_fault).
void BM_TuiKeyFloodLargeHost(benchmark::State& state) {
  qorvex::MonitorSnapshot snapshot = qorvex::bench::large_host_snapshot();
  // The WSL processes of the primary distro, which k may ask to end.
  snapshot.action_scope = qorvex::ActionScope{"Ubuntu", "boot", "pid:[1]", "mnt:[2]", "1000"};
  for (qorvex::ResourceRow& row : snapshot.query_source->resources) {
    if (row.environment == qorvex::Environment::Wsl) row.source.reset();
  }
  const std::vector<qorvex::term::Event> keys = flood(state.range(0));
  std::uint64_t rebuilds = 0;
  std::uint64_t measured = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qorvex::TuiState tui = qorvex::tui_state_new(qorvex::CollectorOptions{}, false, qorvex::CpuScale::Core, true);
    qorvex::tui_take_snapshot(tui, snapshot);
    const std::uint64_t rebuilds_before = tui.rebuilds;
    qorvex::term::OffscreenTerminal terminal({130, 30});
    for (const qorvex::term::Event& key : keys) terminal.push_event(key);
    terminal.push_event(char_key('q'));
    qorvex::term::Screen screen(terminal, true);
    qorvex::StreamHandle stream;
    state.ResumeTiming();
    qorvex::Result<void> ran = qorvex::tui_event_loop(
        terminal, screen, tui, stream, qorvex::TuiFrameSettings{qorvex::HeaderMode::Compact, false, {3, 0}},
        [](qorvex::Sender<std::string>, qorvex::TerminationRequest) {});
    state.PauseTiming();
    if (!ran || terminal.poll_event(std::chrono::milliseconds(0))->has_value()) {
      state.SkipWithError("the loop did not end on the q after the flood");
      break;
    }
    if (const std::string fault = flood_fault(state.range(0), tui); !fault.empty()) {
      state.SkipWithError(fault.c_str());
      break;
    }
    rebuilds += tui.rebuilds - rebuilds_before;
    measured += tui.views_measured;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
  state.counters["rebuilds"] = static_cast<double>(rebuilds) / static_cast<double>(state.iterations());
  state.counters["measured"] = static_cast<double>(measured) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TuiKeyFloodLargeHost)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

}  // namespace
