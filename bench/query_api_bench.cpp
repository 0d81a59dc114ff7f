// The resource graph over the large simulated host: building it, and a list
// (limit 50, by CPU) and an inspection over it, each from a fresh graph.
#include "query_api.hpp"

#include <benchmark/benchmark.h>

#include "large_host.hpp"

namespace {

using namespace qorvex;

// Each iteration builds the whole graph from the retained snapshot and returns only its entry
// count from the callback, so the timed work is the build plus one size read.
void BM_BuildGraph(benchmark::State& state) {
  const RetainedSnapshot retained = bench::large_host_retained();
  for (auto _ : state) {
    auto size = query_build_graph(retained, [](const ResourceGraph& graph) { return graph.entries().size(); });
    benchmark::DoNotOptimize(size);
  }
  // The graph is built once more, outside the timed loop, just to report how many entries it
  // holds; a failed build reports 0 rather than ending the run.
  const auto size = query_build_graph(retained, [](const ResourceGraph& graph) { return graph.entries().size(); });
  state.counters["resources"] = static_cast<double>(size.ok() ? *size : 0);
}
BENCHMARK(BM_BuildGraph)->Unit(benchmark::kMillisecond);

// Only the limit is set (50), so the list uses the query's default filters and sort, and each
// iteration pays for a fresh graph build as well as the listing.
void BM_ListTop50ByCpu(benchmark::State& state) {
  const RetainedSnapshot retained = bench::large_host_retained();
  ListQuery query;
  query.limit = 50;
  for (auto _ : state) {
    auto first = query_build_graph(retained, [&](const ResourceGraph& graph) {
      // The first listed view's resource id is copied into an owned std::string so the callback
      // returns a value that does not point into the graph.
      return std::string(query_list(graph, std::nullopt, query).views.front().entry->resource_id);
    });
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_ListTop50ByCpu)->Unit(benchmark::kMillisecond);

void BM_Inspect(benchmark::State& state) {
  const RetainedSnapshot retained = bench::large_host_retained();
  // The target is chosen once, before timing: the id at the middle index of the entries, e.g.
  // index 500 of 1,000 entries.
  const auto wanted = query_build_graph(retained, [](const ResourceGraph& graph) {
    return std::string(graph.resource_id(graph.entries().size() / 2));
  });
  for (auto _ : state) {
    auto name = query_build_graph(retained, [&](const ResourceGraph& graph) {
      const auto detail = query_inspect(graph, *wanted);
      // A failed inspection returns an empty name instead of an error, so the loop measures the
      // build and lookup either way.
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
  // Emptying the tree and the resources list leaves the rows list as the only input, so the
  // measured cost grows with the copied rows alone.
  source.tree = AttributionTree{};
  source.resources.clear();
  std::vector<ResourceRow> rows;
  const auto copies = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t copy = 0; copy < copies; ++copy) {
    // The row is taken by value, so the suffix is added to a copy and source.rows stays intact
    // until it is replaced below; ids gain "-0", "-1" and so on, so "42" becomes "42-0" and "42-3"
    // with four copies and no two copies share an id.
    for (ResourceRow r : source.rows) {
      r.id += "-" + std::to_string(copy);
      rows.push_back(std::move(r));
    }
  }
  source.rows = std::move(rows);
  for (auto _ : state) {
    // query_check_graph is what gets timed here, and SetComplexityN below gives it the total row
    // count, e.g. four times the host's rows at argument 4.
    auto ok = query_check_graph(retained);
    benchmark::DoNotOptimize(ok);
  }
  state.SetComplexityN(static_cast<std::int64_t>(source.rows.size()));
}
BENCHMARK(BM_BuildGraphScaling)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

namespace {

using namespace qorvex;

// A filtered, sorted and limited listing over the host at 1, 4 and 8 times its
// size: WSL processes whose name holds "worker-1", by name, the first 50.
void BM_ListFilteredScaling(benchmark::State& state) {
  const RetainedSnapshot retained = bench::large_host_retained(static_cast<std::uint32_t>(state.range(0)));
  ListQuery query;
  query.limit = 50;
  query.environment = Environment::Wsl;
  query.name_contains = "worker-1";
  query.sort_key = SortKey::Name;
  query.descending = false;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto count = query_build_graph(retained, [&](const ResourceGraph& graph) { return query_list(graph, std::nullopt, query).views.size(); });
    listed = count.ok() ? *count : 0;
    benchmark::DoNotOptimize(listed);
  }
  // The check uses only the last iteration's count: if fewer than 50 WSL processes match
  // "worker-1" at this scale, the case is marked as an error.
  if (listed != 50) state.SkipWithError("the listing did not hold 50 resources");
  state.counters["resources"] = static_cast<double>(retained.snapshot.query_source->rows.size());
}
BENCHMARK(BM_ListFilteredScaling)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

ResourceRow chain_row(std::uint32_t i) {
  // A given index always yields the same pid and name, so chain_row(i) in two groups names one
  // resource.
  return bench::large_host_process(Environment::Wsl, 100 + i, "chain-" + std::to_string(i), 1.0);
}

// Host groups whose one child is the next group's host: one parent chain of
// n resources; with `closed` the last child is the first host (a cycle).
RetainedSnapshot chain_retained(std::uint32_t n, bool closed) {
  RetainedSnapshot retained = bench::large_host_retained();
  QuerySource& source = *retained.snapshot.query_source;
  // Replacing the whole source drops the host's own rows, so only the chain groups remain.
  source = QuerySource{};
  // Writing the bound as i + 1 < n rather than i < n - 1 keeps an n of 0 from wrapping the
  // unsigned subtraction. There are n - 1 groups: at n = 4, open gives 0→1, 1→2, 2→3 and closed
  // turns the last link into 2→0.
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    HostGroup group;
    group.name = "group";
    group.host = chain_row(i);
    group.children.push_back(chain_row(closed && i + 2 == n ? 0 : i + 1));
    source.tree.groups.push_back(std::move(group));
  }
  return retained;
}

// Building the graph of a parent chain, open (it builds) and closed (the
// cycle is found).
void BM_GraphParentChain(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const bool closed = state.range(1) != 0;
  const RetainedSnapshot retained = chain_retained(n, closed);
  bool ok = false;
  for (auto _ : state) {
    ok = query_check_graph(retained).ok();
    benchmark::DoNotOptimize(ok);
  }
  // A successful check is expected exactly when the chain is open, so ok equal to closed means the
  // wrong outcome.
  if (ok == closed) state.SkipWithError(closed ? "the cycle was not found" : "the chain was refused");
  state.counters["depth"] = static_cast<double>(n);
}
BENCHMARK(BM_GraphParentChain)
    ->Args({10000, 0})->Args({40000, 0})->Args({80000, 0})
    ->Args({10000, 1})->Args({40000, 1})->Args({80000, 1})
    ->Unit(benchmark::kMillisecond);

// One host with n children, and the children listing of that host.
void BM_ListManyChildren(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  RetainedSnapshot retained = bench::large_host_retained();
  QuerySource& source = *retained.snapshot.query_source;
  source = QuerySource{};
  HostGroup group;
  group.name = "group";
  group.host = bench::large_host_process(Environment::Windows, 4, "vmmem", 1.0);
  for (std::uint32_t i = 0; i < n; ++i) group.children.push_back(chain_row(i));
  source.tree.groups.push_back(std::move(group));
  // The id at index 0 is read once, before timing, and used as the parent whose children are
  // listed.
  const auto host = query_build_graph(retained, [](const ResourceGraph& graph) { return std::string(graph.resource_id(0)); });
  ListQuery query;
  query.limit = 100;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto count = query_build_graph(retained, [&](const ResourceGraph& graph) {
      const auto children = query_list_children(graph, *host, query);
      return children.ok() ? children->views.size() : 0;
    });
    listed = count.ok() ? *count : 0;
    benchmark::DoNotOptimize(listed);
  }
  // With at least 100 children and a limit of 100, a correct listing holds exactly 100.
  if (listed != 100) state.SkipWithError("the listing did not hold 100 children");
  state.counters["children"] = static_cast<double>(n);
}
BENCHMARK(BM_ListManyChildren)->Arg(10000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

// One resource that is a child of n host groups.
void BM_GraphManyParents(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  RetainedSnapshot retained = bench::large_host_retained();
  QuerySource& source = *retained.snapshot.query_source;
  source = QuerySource{};
  for (std::uint32_t i = 0; i < n; ++i) {
    HostGroup group;
    group.name = "group";
    // Hosts use indices from 1 upward so none of them is the shared child chain_row(0), which
    // gives that one resource n distinct parents.
    group.host = chain_row(i + 1);
    group.children.push_back(chain_row(0));
    source.tree.groups.push_back(std::move(group));
  }
  bool ok = false;
  for (auto _ : state) {
    ok = query_check_graph(retained).ok();
    benchmark::DoNotOptimize(ok);
  }
  if (!ok) state.SkipWithError("the graph was refused");
  state.counters["parents"] = static_cast<double>(n);
}
BENCHMARK(BM_GraphManyParents)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
