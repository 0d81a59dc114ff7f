// The resource graph over the large simulated host: building it, and a list
// (limit 50, by CPU) and an inspection over it, each from a fresh graph.
#include "query_api.hpp"

#include <benchmark/benchmark.h>

#include "large_host.hpp"

namespace {

using namespace qorvex;

void BM_BuildGraph(benchmark::State& state) {
  const RetainedSnapshot retained = bench::large_host_retained();
  for (auto _ : state) {
    auto size = query_build_graph(retained, [](const ResourceGraph& graph) { return graph.entries().size(); });
    benchmark::DoNotOptimize(size);
  }
  const auto size = query_build_graph(retained, [](const ResourceGraph& graph) { return graph.entries().size(); });
  state.counters["resources"] = static_cast<double>(size.ok() ? *size : 0);
}
BENCHMARK(BM_BuildGraph)->Unit(benchmark::kMillisecond);

void BM_ListTop50ByCpu(benchmark::State& state) {
  const RetainedSnapshot retained = bench::large_host_retained();
  ListQuery query;
  query.limit = 50;
  for (auto _ : state) {
    auto first = query_build_graph(retained, [&](const ResourceGraph& graph) {
      return std::string(query_list(graph, std::nullopt, query).views.front().entry->resource_id);
    });
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_ListTop50ByCpu)->Unit(benchmark::kMillisecond);

void BM_Inspect(benchmark::State& state) {
  const RetainedSnapshot retained = bench::large_host_retained();
  const auto wanted = query_build_graph(retained, [](const ResourceGraph& graph) {
    return std::string(graph.resource_id(graph.entries().size() / 2));
  });
  for (auto _ : state) {
    auto name = query_build_graph(retained, [&](const ResourceGraph& graph) {
      const auto detail = query_inspect(graph, *wanted);
      return detail.ok() ? detail->view.row->name : std::string();
    });
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond);

// Linear growth: the graph of n copies of the host's rows lists.
void BM_BuildGraphScaling(benchmark::State& state) {
  RetainedSnapshot retained = bench::large_host_retained();
  QuerySource& source = *retained.snapshot.query_source;
  source.tree = AttributionTree{};
  source.resources.clear();
  std::vector<ResourceRow> rows;
  const auto copies = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t copy = 0; copy < copies; ++copy) {
    for (ResourceRow r : source.rows) {
      r.id += "-" + std::to_string(copy);
      rows.push_back(std::move(r));
    }
  }
  source.rows = std::move(rows);
  for (auto _ : state) {
    auto ok = query_check_graph(retained);
    benchmark::DoNotOptimize(ok);
  }
  state.SetComplexityN(static_cast<std::int64_t>(source.rows.size()));
}
BENCHMARK(BM_BuildGraphScaling)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
