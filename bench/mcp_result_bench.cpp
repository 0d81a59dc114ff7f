// MCP tool calls over a retained snapshot of the large simulated host, from
// opening the snapshot (lookup and graph) to the result's bytes.
#include "mcp_result.hpp"

#include <benchmark/benchmark.h>

#include "large_host.hpp"

namespace {

using namespace qorvex;

const MonoTime kNow = MonoTime{} + std::chrono::hours(1);
MonoTime fixed_now() { return kNow; }

struct RetainedHost {
  SnapshotStore store = snapshot_store_new("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  std::string snapshot_id;
  RetainedHost() {
    auto id = snapshot_store_insert(store, bench::large_host_snapshot(), CaptureTiming{WallTime{}, kNow, kNow}, true,
                                    fixed_now);
    snapshot_id = id.ok() ? *id : std::string();
  }
};

void run_call(benchmark::State& state, const McpToolQuery& call) {
  static const RetainedHost host;
  std::size_t bytes = 0;
  std::size_t held = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = query_open_snapshot(
        host.store, SnapshotById{host.snapshot_id},
        [&](const ResourceGraph& graph) { return mcp_tool_result(call, "windows_host", graph); }, fixed_now);
    bytes = result.ok() ? result->structured_json.size() + result->content_json.size() : 0;
    held = result.ok() ? result->structured_json.capacity() + result->content_json.capacity() : 0;
    rows = 0;
    if (result.ok()) {
      for (std::size_t at = result->structured_json.find("\"usage\":"); at != std::string::npos;
           at = result->structured_json.find("\"usage\":", at + 1)) {
        ++rows;
      }
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["result_bytes"] = static_cast<double>(bytes);
  state.counters["result_rows"] = static_cast<double>(rows);
  // The memory the result's two texts hold, against their bytes.
  state.counters["held_per_byte"] = bytes == 0 ? 0.0 : static_cast<double>(held) / static_cast<double>(bytes);
}

void BM_ListResourcesTop50ByCpu(benchmark::State& state) {
  McpToolQuery call;
  call.tool = std::string(kToolListResources);
  call.list.limit = 50;
  run_call(state, call);
}
BENCHMARK(BM_ListResourcesTop50ByCpu)->Unit(benchmark::kMillisecond);

// arg 0: the listing's limit (rows in the result), up to the largest a call may ask.
void BM_ListResourcesRows(benchmark::State& state) {
  McpToolQuery call;
  call.tool = std::string(kToolListResources);
  call.list.limit = static_cast<std::size_t>(state.range(0));
  run_call(state, call);
  if (state.counters["result_rows"] != static_cast<double>(call.list.limit)) state.SkipWithError("rows missing");
}
BENCHMARK(BM_ListResourcesRows)->Arg(125)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_InspectResource(benchmark::State& state) {
  McpToolQuery call;
  call.tool = std::string(kToolInspectResource);
  // A WSL process of the host: the third resource listed by CPU.
  RetainedSnapshot retained = bench::large_host_retained();
  auto id = query_build_graph(retained, [](const ResourceGraph& graph) {
    ListQuery top;
    top.limit = 3;
    return std::string(query_list(graph, std::nullopt, top).views.back().entry->resource_id);
  });
  call.resource_id = id.ok() ? *id : std::string();
  run_call(state, call);
}
BENCHMARK(BM_InspectResource)->Unit(benchmark::kMillisecond);

}  // namespace
