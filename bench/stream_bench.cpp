// One stream snapshot composition over a large simulated host: the
// interactive mode composes one after every event.
#include "stream.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qorvex::ContainerEntry;
using qorvex::Environment;
using qorvex::ResourceKind;
using qorvex::ResourceRow;

// Every field is derived from the pid and id: start_id is pid × 7 + 1 (pid 4 gives 29), names
// repeat every 300 pids (pid 304 is "process-4"), CPU time is three times the CPU percentage and
// memory is 1,000,000 + pid bytes.
ResourceRow bench_row(Environment environment, ResourceKind kind, const std::string& id, std::uint32_t pid,
                      double cpu) {
  ResourceRow row;
  row.environment = environment;
  row.kind = kind;
  row.id = id;
  row.pid = pid;
  row.start_id = pid * 7ULL + 1;
  row.name = "process-" + std::to_string(pid % 300);
  row.args = "/usr/bin/" + row.name + " --flag " + id;
  row.cpu_percent = cpu;
  row.cpu_time_seconds = cpu * 3;
  row.memory_bytes = 1'000'000ULL + pid;
  return row;
}

// 2,000 Windows processes (with a WSL VM host), 1,500 WSL processes, 40
// Docker containers with 20 processes each; every source has delivered.
qorvex::StreamState large_host(const qorvex::CollectorOptions& options) {
  const auto now = qorvex::MonoTime{} + std::chrono::seconds(1000);
  qorvex::StreamState state = qorvex::stream_initial_state(options, 16, now);
  // Clearing loading and warnings and marking the Windows count known makes the state look as if
  // every source had already delivered.
  state.loading.clear();
  state.windows_count_known = true;
  state.warnings = {};
  // Windows pids run 4, 8, … 8000, and CPU cycles through 0.0 to 1.6 in steps of 0.1.
  for (std::uint32_t i = 0; i < 2000; ++i) {
    state.windows_rows.push_back(
        bench_row(Environment::Windows, ResourceKind::Process, std::to_string(4 + i * 4), 4 + i * 4, (i % 17) * 0.1));
  }
  ResourceRow host = bench_row(Environment::Windows, ResourceKind::Host, "vmmemWSL", 9000, 30.0);
  host.name = "vmmemWSL";
  state.windows_rows.push_back(host);
  for (std::uint32_t i = 0; i < 1500; ++i) {
    state.wsl_rows.push_back(
        bench_row(Environment::Wsl, ResourceKind::Process, std::to_string(100 + i), 100 + i, (i % 13) * 0.01));
  }
  state.wsl_cpu_percent = 12.0;
  state.docker.available = true;
  for (std::uint32_t c = 0; c < 40; ++c) {
    const std::string id = "container" + std::to_string(c);
    ContainerEntry entry{bench_row(Environment::Docker, ResourceKind::Container, id, 0, 1.0), {}};
    // The container row has its pid cleared, while its 20 processes get pids 20000 + c × 100 + p
    // (container 3, process 5 gives 20305), which never collide because p stays below 100.
    entry.container.pid.reset();
    for (std::uint32_t p = 0; p < 20; ++p) {
      ResourceRow process = bench_row(Environment::Docker, ResourceKind::Process, id + ":" + std::to_string(p),
                                      20000 + c * 100 + p, 0.05);
      process.source = id;
      entry.processes.push_back(std::move(process));
    }
    state.docker.entries.push_back(std::move(entry));
  }
  state.wslc.available = true;
  return state;
}

void BM_StreamComposeSnapshot(benchmark::State& bench) {
  qorvex::CollectorOptions options;
  const qorvex::StreamState state = large_host(options);
  // The snapshot is composed one second after the state's time, and the state is const, so every
  // iteration composes from the same input.
  const auto now = qorvex::MonoTime{} + std::chrono::seconds(1001);
  for (auto _ : bench) {
    qorvex::MonitorSnapshot snapshot = qorvex::stream_compose_snapshot(state, options, now);
    benchmark::DoNotOptimize(snapshot.rows.data());
  }
}
BENCHMARK(BM_StreamComposeSnapshot)->Unit(benchmark::kMillisecond);

// The container events of one pass with `count` containers of each runtime:
// statistics, then their process listings, as the workers send them. The
// engine carries processes over by id.
void BM_StreamContainerEvents(benchmark::State& bench) {
  const auto count = static_cast<std::uint32_t>(bench.range(0));
  qorvex::CollectorOptions options;
  const auto now = qorvex::MonoTime{} + std::chrono::seconds(1000);
  qorvex::ContainerCollection wslc;
  qorvex::DockerCollection docker;
  wslc.available = docker.available = true;
  for (std::uint32_t c = 0; c < count; ++c) {
    // Ids of one length that differ only at the end, as runtime ids are.
    const std::string id = std::string(56, 'f') + std::to_string(10'000'000 + c);
    ResourceRow row = bench_row(Environment::Wslc, ResourceKind::Container, id, 0, 1.0);
    std::vector<ResourceRow> processes = {bench_row(Environment::Wslc, ResourceKind::Process, "1", 1, 0.1)};
    wslc.rows.push_back(row);
    wslc.entries.push_back(ContainerEntry{row, processes});
    // The wslc copies are already pushed, so relabelling the row here affects only the Docker
    // entry.
    row.environment = Environment::Docker;
    docker.entries.push_back(ContainerEntry{row, processes});
  }
  // The state is created once, outside the loop, so from the second iteration on the events update
  // entries that already exist instead of creating them.
  qorvex::StreamState state = qorvex::stream_initial_state(options, 16, now);
  std::size_t entries = 0;
  for (auto _ : bench) {
    qorvex::ContainerCollection stats = wslc;
    // The stats event carries the rows with no entries, and the processes event that follows
    // carries the full entries, in the order the comment above describes.
    stats.entries.clear();
    qorvex::stream_apply_event(state, qorvex::stream_event::WslcStats{{.value = stats, .logical_cpu_count = 16}}, now);
    qorvex::stream_apply_event(state, qorvex::stream_event::WslcProcesses{{.value = wslc, .logical_cpu_count = 16}},
                               now);
    qorvex::stream_apply_event(state, qorvex::stream_event::DockerStats{{.value = docker, .logical_cpu_count = 16}},
                               now);
    qorvex::stream_apply_event(state,
                               qorvex::stream_event::DockerProcesses{{.value = docker, .logical_cpu_count = 16}}, now);
    entries = state.wslc.entries.size() + state.docker.entries.size();
  }
  // Each runtime should hold one entry per container after the last pass, so the total must be 2 ×
  // count.
  if (entries != 2 * count) bench.SkipWithError("the containers were not all carried over");
  bench.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_StreamContainerEvents)->Arg(250)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
