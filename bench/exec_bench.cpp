// One run of a program that does nothing (/bin/true) through run_command:
// what the run costs this process, every thread of it counted (the child's
// own CPU is not), and how long it takes.
#include <benchmark/benchmark.h>

#include <chrono>

#include "exec.hpp"

namespace {

void BM_RunCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto run = qorvex::run_command("/bin/true", {}, std::chrono::seconds(5));
    if (!run || run->exit_code != 0) {
      state.SkipWithError("/bin/true did not run");
      break;
    }
  }
}
BENCHMARK(BM_RunCommandTrue)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
