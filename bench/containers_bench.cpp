// The container and WSL-guest readers over outputs of growing shape: docker
// and wslc.exe statistics, ps listings, the per-distro /proc output with its
// BuildKit lines, the cgroup probe, the counter histories with the overlap
// over many passes as containers come and go, and the host's busy share over
// many guest processors. Each case reports the
// records it read (so a case that parsed nothing shows it) and the peak heap
// of one run above what the heap held before it.
// Where a run frees more than 128 KiB at the top of the heap, glibc gives the
// memory back and the next run maps it again; on a VM each such trim costs
// far more than the parsing, and a case's time leaps from one size to the
// next. Compare sizes with the trim and the mmap threshold moved out of the
// way: GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cpu_accounting.hpp"
#include "docker.hpp"
#include "guest_cpu.hpp"
#include "heap_count.hpp"
#include "multiwsl.hpp"
#include "wslc.hpp"
#include "../tests/stats_outputs.hpp"

namespace {

using namespace qorvex;

// Peak heap of one call of `run` above the heap before it, in bytes, and the
// records it reported.
template <typename Run>
void measure(benchmark::State& state, std::size_t input_bytes, Run run) {
  std::int64_t peak = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    bench::heap_peak_reset();
    records = run();
    peak = std::max(peak, bench::heap_peak_bytes());
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["input_KiB"] = static_cast<double>(input_bytes) / 1024.0;
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["heap_per_input"] = input_bytes == 0 ? 0.0 : static_cast<double>(peak) / static_cast<double>(input_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input_bytes));
}

std::string docker_stats_line(std::size_t i, std::string_view extra = {}) {
  const std::string id = std::to_string(1000000 + i);
  return "{\"BlockIO\":\"0B / 0B\",\"CPUPerc\":\"1.25%\",\"Container\":\"" + id + "\",\"ID\":\"" + id +
         "\",\"MemPerc\":\"0.10%\",\"MemUsage\":\"12.5MiB / 7.6GiB\",\"Name\":\"web-" + std::to_string(i) +
         "\",\"NetIO\":\"1kB / 0B\",\"PIDs\":\"4\"" + std::string(extra) + "}\n";
}

// A JSON array of `count` zeros.
std::string zeros(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

// ---- docker stats: containers x1/x4/x8 ----
void BM_DockerStatsContainers(benchmark::State& state) {
  std::string output;
  for (std::int64_t i = 0; i < state.range(0); ++i) output += docker_stats_line(static_cast<std::size_t>(i));
  measure(state, output.size(), [&] {
    auto entries = docker_stats_from_output(output, 8);
    return entries.ok() ? entries->size() : 0;
  });
}
BENCHMARK(BM_DockerStatsContainers)->Arg(64)->Arg(256)->Arg(512);

// ---- docker stats: one line holding many small values in a member docker adds ----
void BM_DockerStatsManyValues(benchmark::State& state) {
  const std::string output =
      docker_stats_line(0, ",\"Extra\":" + zeros(static_cast<std::size_t>(state.range(0))));
  measure(state, output.size(), [&] {
    auto entries = docker_stats_from_output(output, 8);
    return entries.ok() ? entries->size() : 0;
  });
}
BENCHMARK(BM_DockerStatsManyValues)->Arg(1 << 16)->Arg(1 << 18)->Arg(1 << 19);

// ---- docker stats: one very long line (a long name) ----
void BM_DockerStatsLongName(benchmark::State& state) {
  std::string output = docker_stats_line(0);
  output.insert(output.find("web-0") + 3, std::string(static_cast<std::size_t>(state.range(0)), 'n'));
  measure(state, output.size(), [&] {
    auto entries = docker_stats_from_output(output, 8);
    return entries.ok() ? entries->size() : 0;
  });
}
BENCHMARK(BM_DockerStatsLongName)->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 21);

// ---- wslc.exe stats: an array of containers x1/x4/x8 ----
std::string wslc_record(std::size_t i, std::string_view extra = {}) {
  const std::string id = std::to_string(1000000 + i);
  return "{\"CPUPerc\":\"1.25%\",\"ID\":\"" + id + "\",\"MemUsage\":\"12.5MiB / 7.6GiB\",\"Name\":\"c-" +
         std::to_string(i) + "\"" + std::string(extra) + "}";
}

void BM_WslcStatsContainers(benchmark::State& state) {
  std::string output = "[";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) output += ',';
    output += wslc_record(static_cast<std::size_t>(i));
  }
  output += "]\n";
  measure(state, output.size(), [&] {
    auto collection = wslc_stats_from_output(output, 8);
    return collection.ok() ? collection->rows.size() : 0;
  });
}
BENCHMARK(BM_WslcStatsContainers)->Arg(64)->Arg(256)->Arg(512);

void BM_WslcStatsManyValues(benchmark::State& state) {
  const std::string output = "[" + wslc_record(0, ",\"Extra\":" + zeros(static_cast<std::size_t>(state.range(0)))) + "]";
  measure(state, output.size(), [&] {
    auto collection = wslc_stats_from_output(output, 8);
    return collection.ok() ? collection->rows.size() : 0;
  });
}
BENCHMARK(BM_WslcStatsManyValues)->Arg(1 << 16)->Arg(1 << 18)->Arg(1 << 19);

// ---- statistics outputs whose records carry many values the readers ignore ----
// The shapes of the reading tests (test::kManyValueShapes) and one near the
// 64 MiB output cap (1,200 records with 2,000 labels), each as wslc.exe
// lines, as one wslc.exe array and as docker lines. A case that does not read
// every record fails with the reader's error.
const test::StatsShape kNearCapShape = {1200, 2000, 0, false};

void BM_StatsIgnoredValues(benchmark::State& state) {
  const auto index = static_cast<std::size_t>(state.range(0));
  const std::int64_t form = state.range(1);  // 0 wslc.exe lines, 1 wslc.exe array, 2 docker lines
  const bool near_cap = index == std::size(test::kManyValueShapes);
  test::StatsShape shape = near_cap ? kNearCapShape : test::kManyValueShapes[index].shape;
  shape.array = form == 1;
  const std::string output = test::stats_output(shape);
  std::string error;
  measure(state, output.size(), [&]() -> std::size_t {
    if (form == 2) {
      auto entries = docker_stats_from_output(output, 8);
      if (!entries.ok()) error = entries.error().message;
      return entries.ok() ? entries->size() : 0;
    }
    auto collection = wslc_stats_from_output(output, 8);
    if (!collection.ok()) error = collection.error().message;
    return collection.ok() ? collection->rows.size() : 0;
  });
  const char* forms[] = {"wslc lines", "wslc array", "docker lines"};
  state.SetLabel(std::string(near_cap ? "1,200 records with 2,000 labels" : test::kManyValueShapes[index].name) +
                 ", " + forms[form]);
  if (!error.empty()) {
    state.SkipWithError(("refused: " + error).c_str());
  } else if (state.counters["records"] != static_cast<double>(shape.records)) {
    state.SkipWithError("not every record was read");
  }
}
BENCHMARK(BM_StatsIgnoredValues)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2}});

// ---- one record that repeats a read key (Name) to 1, 4 and 16 MiB ----
// Only the first two members of a read key are kept (the second one is the
// "duplicate field" error), so the peak stays what two cost whatever the
// record repeats; the case fails unless the output was refused with that
// error. Forms: 0 a wslc.exe line, 1 a wslc.exe array, 2 a docker line.
void BM_StatsRepeatedKey(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::int64_t form = state.range(1);
  std::string record = R"({"CPUPerc":"1%","ID":"c1000000","MemUsage":"1B","Name":"web-0")";
  while (record.size() < size) record += R"(,"Name":"web-0")";
  record += "}";
  const std::string output = form == 1 ? "[" + record + "]\n" : record + "\n";
  std::string error;
  measure(state, output.size(), [&]() -> std::size_t {
    if (form == 2) {
      auto entries = docker_stats_from_output(output, 8);
      error = entries.ok() ? "" : entries.error().message;
      return entries.ok() ? entries->size() : 0;
    }
    auto collection = wslc_stats_from_output(output, 8);
    error = collection.ok() ? "" : collection.error().message;
    return collection.ok() ? collection->rows.size() : 0;
  });
  const char* forms[] = {"wslc line", "wslc array", "docker line"};
  state.SetLabel(forms[form]);
  if (error.rfind("duplicate field `Name`", 0) != 0) state.SkipWithError(("not refused as a duplicate: " + error).c_str());
}
BENCHMARK(BM_StatsRepeatedKey)->ArgsProduct({{1 << 20, 1 << 22, 1 << 24}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// ---- ps listings: processes x1/x4/x8, and one row with many arguments ----
std::string ps_output(std::size_t processes, std::size_t args_words) {
  std::string output = "PID PPID %CPU RSS TIME COMMAND COMMAND\n";
  for (std::size_t i = 0; i < processes; ++i) {
    output += std::to_string(i + 2) + " 1 0.5 2048 00:01:02 worker /usr/bin/worker";
    for (std::size_t w = 0; w < args_words; ++w) output += " -a";
    output += '\n';
  }
  return output;
}

void BM_ContainerPsProcesses(benchmark::State& state) {
  const std::string output = ps_output(static_cast<std::size_t>(state.range(0)), 2);
  measure(state, output.size(), [&] {
    auto rows = container_ps_from_output(kDockerListing, output, "c1", 8);
    return rows.ok() ? rows->size() : 0;
  });
}
BENCHMARK(BM_ContainerPsProcesses)->Arg(1000)->Arg(4000)->Arg(8000);

void BM_ContainerPsLongArgs(benchmark::State& state) {
  const std::string output = ps_output(1, static_cast<std::size_t>(state.range(0)));
  measure(state, output.size(), [&] {
    auto rows = container_ps_from_output(kWslcListing, output, "c1", 8);
    return rows.ok() ? rows->size() : 0;
  });
}
BENCHMARK(BM_ContainerPsLongArgs)->Arg(1 << 15)->Arg(1 << 17)->Arg(1 << 18);

// ---- the per-distro output: processes x1/x4/x8, all of them BuildKit ----
std::string stat_text(std::size_t pid, std::string_view name) {
  const std::string p = std::to_string(pid);
  return p + " (" + std::string(name) + ") S 1 1 1 0 -1 4194560 100 0 0 0 12 3 0 0 20 0 1 0 " +
         std::to_string(777 + pid) + " 1000000 2560";
}

std::string distro_output(std::size_t processes, std::size_t buildkit_lines_each, std::string_view name) {
  std::string output = "100 4096\n";
  for (std::size_t i = 0; i < processes; ++i) {
    const std::string path = "/proc/" + std::to_string(i + 1) + "/stat:";
    std::string stat = stat_text(i + 1, name);
    // A line feed inside the name continues the record under the same path.
    for (std::size_t at = 0; (at = stat.find('\n', at)) != std::string::npos; at += path.size() + 1) {
      stat.insert(at + 1, path);
    }
    output += path + stat + "\n";
  }
  for (std::size_t i = 0; i < processes; ++i) {
    for (std::size_t k = 0; k < buildkit_lines_each; ++k) {
      output += "/proc/" + std::to_string(i + 1) + "/cgroup:" + std::to_string(k) + "::/docker/buildkit/b" +
                std::to_string(i % 7) + "\n";
    }
  }
  if (buildkit_lines_each > 0) {
    for (std::size_t i = 0; i < processes; ++i) {
      output += "/proc/" + std::to_string(i + 1) + "/stat:" + stat_text(i + 1, name) + "\n";
    }
  }
  return output;
}

std::size_t docker_marked(const DistroSample& sample) {
  return static_cast<std::size_t>(std::count_if(sample.processes.begin(), sample.processes.end(),
                                                [](const ProcessSample& p) { return p.environment == Environment::Docker; }));
}

void BM_DistroOutputBuildKit(benchmark::State& state) {
  const std::string output = distro_output(static_cast<std::size_t>(state.range(0)), 13, "buildkit-runc");
  std::size_t marked = 0;
  measure(state, output.size(), [&] {
    auto sample = multiwsl_parse_distro_output("Ubuntu", std::nullopt, output);
    marked = sample.ok() ? docker_marked(*sample) : 0;
    return sample.ok() ? sample->processes.size() : 0;
  });
  state.counters["buildkit"] = static_cast<double>(marked);
}
BENCHMARK(BM_DistroOutputBuildKit)->Arg(1000)->Arg(4000)->Arg(8000);

// One process whose name is many line feeds: many short lines of one record.
void BM_DistroOutputNameLines(benchmark::State& state) {
  std::string name;
  for (std::int64_t i = 0; i < state.range(0); ++i) name += "x\n";
  const std::string output = distro_output(1, 0, name);
  measure(state, output.size(), [&] {
    auto sample = multiwsl_parse_distro_output("Ubuntu", std::nullopt, output);
    return sample.ok() ? sample->processes.size() : 0;
  });
}
BENCHMARK(BM_DistroOutputNameLines)->Arg(1 << 14)->Arg(1 << 16)->Arg(1 << 17);

// The same stat file many times over (duplicates of one key).
void BM_DistroOutputDuplicates(benchmark::State& state) {
  std::string output = "100 4096\n";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    output += "/proc/7/stat:" + stat_text(7, "dup") + "\n/proc/8/cgroup:0::/\n";
  }
  measure(state, output.size(), [&] {
    auto sample = multiwsl_parse_distro_output("Ubuntu", std::nullopt, output);
    return sample.ok() ? sample->processes.size() : 0;
  });
}
BENCHMARK(BM_DistroOutputDuplicates)->Arg(1 << 13)->Arg(1 << 15)->Arg(1 << 16);

// ---- wsl.exe's listing of running distros: names x1/x4/x8, UTF-16LE ----
void BM_RunningDistros(benchmark::State& state) {
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "Distro-" + std::to_string(i) + "\r\n";
  CommandOutput output;
  for (char c : text) {
    output.stdout_bytes += c;
    output.stdout_bytes += '\0';
  }
  measure(state, output.stdout_bytes.size(), [&] {
    auto names = multiwsl_running_distros_from_output(output);
    return names.ok() ? names->size() : 0;
  });
}
BENCHMARK(BM_RunningDistros)->Arg(1 << 10)->Arg(1 << 12)->Arg(1 << 13);

// ---- the cgroup probe: many lines ----
void BM_ProbeManyLines(benchmark::State& state) {
  std::string output = "BOOT 01234567-89ab-cdef-0123-456789abcdef\nGROUP 1:1\nUSAGE 1000000\nTIME 7.5 7.5\n";
  for (std::int64_t i = 0; i < state.range(0); ++i) output += "K" + std::to_string(i) + " v\n";
  measure(state, output.size(), [&] { return guest_cpu_parse_probe(output) ? std::size_t{1} : 0; });
}
BENCHMARK(BM_ProbeManyLines)->Arg(1 << 12)->Arg(1 << 14)->Arg(1 << 15);

// ---- carrying entries over: containers x1/x4/x8 ----
void BM_WslcKeepCurrentEntries(benchmark::State& state) {
  std::vector<ContainerEntry> entries(static_cast<std::size_t>(state.range(0)));
  std::vector<ResourceRow> rows(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].container.id = "container-" + std::to_string(i);
    rows[i].id = "container-" + std::to_string(entries.size() - 1 - i);
  }
  measure(state, 0, [&] { return wslc_keep_current_entries(entries, rows).size(); });
}
BENCHMARK(BM_WslcKeepCurrentEntries)->Arg(32)->Arg(128)->Arg(256);

// ---- counter histories and the overlap over many passes ----
// Each pass probes `count` containers, a quarter of them replaced by new ones
// every tenth pass, and resolves the overlap; reports the histories held
// after the last pass and the passes whose overlap resolved (a new
// container's window is incomplete for its first pass).
void BM_GuestCpuPasses(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::size_t passes = static_cast<std::size_t>(state.range(1));
  const std::string boot = "01234567-89ab-cdef-0123-456789abcdef";
  std::size_t held = 0;
  std::size_t resolved = 0;
  measure(state, 0, [&] {
    GuestCpuHistories histories;
    const MonoTime start = std::chrono::steady_clock::now();
    resolved = 0;
    for (std::size_t pass = 0; pass < passes; ++pass) {
      const MonoTime now = start + std::chrono::seconds(2 * pass);
      const double uptime = 100.0 + 2.0 * static_cast<double>(pass);
      SystemCounters counters;
      counters.boot_id = boot;
      counters.user = 1000 * pass;
      counters.uptime_seconds = uptime;
      counters.clock_ticks = 100.0;
      counters.cpu_count = 8;
      guest_cpu_update_wsl_history(histories, counters, now);
      std::vector<ContainerProbe> probes;
      std::vector<OverlapContainer> containers;
      for (std::size_t i = 0; i < count; ++i) {
        // Every fourth container lives ten passes only; the rest stay.
        const std::size_t serial = i % 4 == 3 ? (pass / 10) * count + i : i;
        CpuCounterSample sample{"1:" + std::to_string(serial), boot, now, uptime, 0.001 * static_cast<double>(pass)};
        probes.push_back(ContainerProbe{"c" + std::to_string(serial), sample});
        containers.push_back(OverlapContainer{Environment::Docker, "c" + std::to_string(serial)});
      }
      guest_cpu_update_container_history(histories, Environment::Docker, probes);
      EnvironmentTotals totals;
      totals.wsl = EnvironmentUsage{};
      totals.wsl->cpu_percent = 50.0;
      totals.docker = EnvironmentUsage{};
      totals.docker->cpu_percent = 1.0;
      bool unresolved = false;
      std::vector<std::string> warnings;
      guest_cpu_resolve_overlap(OverlapSubject{totals, 8, unresolved, warnings}, histories, containers, true,
                                Duration{2, 0}, now);
      if (!unresolved) ++resolved;
    }
    held = histories.containers.size();
    return passes;
  });
  state.counters["histories_held"] = static_cast<double>(held);
  state.counters["passes_resolved"] = static_cast<double>(resolved);
}
BENCHMARK(BM_GuestCpuPasses)->Args({4, 100})->Args({16, 100})->Args({16, 400})->Args({16, 800});

// ---- host CPU accounting: guest processors x1/x4/x8, in reverse name order ----
std::vector<Counter> guest_counters(std::size_t count, std::uint64_t busy, std::uint64_t total) {
  std::vector<Counter> list;
  for (std::size_t i = count; i-- > 0;) list.push_back(Counter{"vm:Hv VP " + std::to_string(i), busy + i, total});
  return list;
}

void BM_CountersBusyPercentScaled(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto before = guest_counters(count, 1'000'000, 10'000'000);
  const auto after = guest_counters(count, 5'000'000, 40'000'000);
  measure(state, 0, [&] { return counters_busy_percent(before, after, 64) ? count : 0; });
}
BENCHMARK(BM_CountersBusyPercentScaled)->Arg(256)->Arg(1024)->Arg(2048);

}  // namespace
