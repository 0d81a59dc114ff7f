// Copying rows: the views clone rows freely, so a copy must stay cheap.
#include "records.hpp"

#include <benchmark/benchmark.h>
#include <vector>

static void BM_CopyRows(benchmark::State& state) {
  std::vector<qorvex::ResourceRow> rows(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].id = std::to_string(i);
    rows[i].name = "process-name-" + std::to_string(i);
  }
  for (auto _ : state) {
    auto copy = rows;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyRows)->Arg(1000);
