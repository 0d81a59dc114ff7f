// The one-shot outputs over the large simulated host at 1, 4 and 8 times its
// size: the flat table and tree texts and their JSON forms, with every row
// shown, each with its peak heap use; and the flat table of many rows whose
// names are long runs of wide and combining characters.
#include "output.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <benchmark/benchmark.h>

#include "heap_count.hpp"
#include "large_host.hpp"
#include "query_api.hpp"

namespace {

using namespace qorvex;

// The host's snapshot with its views built to show every row and every
// container's processes.
MonitorSnapshot shown_whole(std::uint32_t scale) {
  MonitorSnapshot snapshot = bench::large_host_snapshot(scale, true);
  ViewOptions view;
  view.limit = std::numeric_limits<std::uint64_t>::max();
  view.container_process_limit = std::numeric_limits<std::uint64_t>::max();
  view.show_wsl_host = true;
  query_resort_views(snapshot, view);
  return snapshot;
}

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Runs `render` over the snapshot; reports its lines, bytes and peak heap.
template <typename Render>
void measure_text(benchmark::State& state, const MonitorSnapshot& snapshot, Render render) {
  std::int64_t peak = 0;
  std::string text;
  for (auto _ : state) {
    text.clear();
    text.shrink_to_fit();
    bench::heap_peak_reset();
    text = render(snapshot);
    peak = std::max(peak, bench::heap_peak_bytes());
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["lines"] = static_cast<double>(line_count(text));
  state.counters["text_MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void BM_FlatTableText(benchmark::State& state) {
  const MonitorSnapshot snapshot = shown_whole(static_cast<std::uint32_t>(state.range(0)));
  measure_text(state, snapshot, [](const MonitorSnapshot& s) { return output_render_flat(s, CpuScale::Core); });
  state.counters["resources"] = static_cast<double>(snapshot.resources.size());
}
BENCHMARK(BM_FlatTableText)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_TreeText(benchmark::State& state) {
  const MonitorSnapshot snapshot = shown_whole(static_cast<std::uint32_t>(state.range(0)));
  measure_text(state, snapshot, [](const MonitorSnapshot& s) { return output_render_tree(s, CpuScale::Core); });
}
BENCHMARK(BM_TreeText)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_JsonRowsText(benchmark::State& state) {
  const MonitorSnapshot snapshot = shown_whole(static_cast<std::uint32_t>(state.range(0)));
  measure_text(state, snapshot, [](const MonitorSnapshot& s) { return output_json_rows_text(s.resources); });
}
BENCHMARK(BM_JsonRowsText)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_JsonTreeText(benchmark::State& state) {
  const MonitorSnapshot snapshot = shown_whole(static_cast<std::uint32_t>(state.range(0)));
  measure_text(state, snapshot, [](const MonitorSnapshot& s) { return output_json_tree_text(s.tree); });
}
BENCHMARK(BM_JsonTreeText)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// The views themselves: filtered, sorted and limited copies, with every
// container's processes under it.
void BM_BuildViews(benchmark::State& state) {
  MonitorSnapshot snapshot = bench::large_host_snapshot(static_cast<std::uint32_t>(state.range(0)), true);
  ViewOptions shown;
  shown.limit = std::numeric_limits<std::uint64_t>::max();
  shown.container_process_limit = std::numeric_limits<std::uint64_t>::max();
  ViewOptions other = shown;
  other.descending = false;
  bool flip = false;
  std::int64_t peak = 0;
  for (auto _ : state) {
    bench::heap_peak_reset();
    query_resort_views(snapshot, flip ? other : shown);
    peak = std::max(peak, bench::heap_peak_bytes());
    flip = !flip;
    benchmark::DoNotOptimize(snapshot.resources.data());
  }
  state.counters["rows"] = static_cast<double>(snapshot.rows.size());
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BuildViews)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// Rows named by `length` wide characters each followed by a combining mark,
// in the flat table and the tree: 1,000 rows, at name lengths 1, 4 and 8 KiB.
void BM_WideNamesTables(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::string name;
  for (std::size_t i = 0; i < length; ++i) name += "\xe4\xb8\x80\xcc\x81";  // U+4E00 U+0301
  MonitorSnapshot snapshot = bench::large_host_snapshot(1, true);
  auto rename = [&](std::vector<ResourceRow>& rows) {
    for (ResourceRow& row : rows) row.name = name;
  };
  rename(snapshot.query_source->rows);
  rename(snapshot.query_source->resources);
  for (HostGroup& group : snapshot.query_source->tree.groups) rename(group.children);
  ViewOptions view;
  view.limit = 1000;
  query_resort_views(snapshot, view);
  measure_text(state, snapshot, [](const MonitorSnapshot& s) {
    return output_render_flat(s, CpuScale::Core) + output_render_tree(s, CpuScale::Core);
  });
  state.counters["name_bytes"] = static_cast<double>(name.size());
}
BENCHMARK(BM_WideNamesTables)->Arg(1024)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace
