// One one-shot measurement's own work over a large simulated host: the
// outside programs' outputs are parsed from prepared texts and the sleeps
// return at once, so what is timed is parsing, rows, attribution, views and
// totals. Also reports the measurement's peak heap use.
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "docker.hpp"
#include "heap_use.hpp"
#include "monitor.hpp"
#include "wslc.hpp"

#ifdef __GLIBC__
#include <malloc.h>

// Heap use, counted by the size malloc really gave each block.
namespace {
using qorvex_bench::heap_now;
using qorvex_bench::heap_peak;

// Allocates with malloc and counts the usable size malloc reports, which may exceed the request,
// so it matches what counted_free later subtracts. A zero-byte request asks for one byte, so a
// distinct non-null block returns. A null result throws bad_alloc, as operator new must.
void* counted_alloc(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // fetch_add returns the total before the add, so the size is added again to get the total
  // including this block.
  const auto now = heap_now.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block))) +
                   static_cast<std::int64_t>(malloc_usable_size(block));
  // Raises the peak to `now` unless a higher one is already stored. On failure
  // compare_exchange_weak reloads `peak`, so the loop ends once the peak is at least `now`.
  auto peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}

// Freeing null is a no-op, as delete of null must be. The usable size is read before free, while
// the block is still valid.
void counted_free(void* block) noexcept {
  if (block == nullptr) return;
  heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  std::free(block);
}
}  // namespace

// These replace the global operators, so every plain and array allocation in the binary passes
// through the counters, the benchmark library's included.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* block) noexcept { counted_free(block); }
void operator delete[](void* block) noexcept { counted_free(block); }
// The sized forms ignore the size given and subtract the usable size, so each block's count
// matches its allocation.
void operator delete(void* block, std::size_t) noexcept { counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_free(block); }
#endif

namespace {

using namespace qorvex;

constexpr int kWindowsProcesses = 2000;
constexpr int kWslProcesses = 1500;
// Twenty containers for each of Docker and wslc, each listing kProcessesPerContainer processes.
constexpr int kContainersPerRuntime = 20;  // 40 containers in all
constexpr int kProcessesPerContainer = 20;
// The same boot id appears in the WSL counters and in every container probe.
constexpr const char* kBoot = "01234567-89ab-cdef-0123-456789abcdef";

// The host CPU counters rise by fixed steps per sample: idle by 1,000,000, kernel by 3,000,000 and
// user by 1,000,000. Consecutive samples therefore always differ.
std::string windows_output(int sample) {
  std::string text = R"({"cpu_accounting":{"kind":"native"},"host_cpu":{"source":"system_times","idle":)" +
                     std::to_string(800000000 + sample * 1000000) + R"(,"kernel":)" +
                     std::to_string(1000000000 + sample * 3000000) + R"(,"user":)" +
                     std::to_string(300000000 + sample * 1000000) +
                     R"(},"host_memory":{"total_bytes":17179869184,"available_bytes":8589934592},)"
                     R"("logical_cpu_count":16,"logical_cpu_count_from_cim":true,"processes":[)";
  for (int i = 0; i < kWindowsProcesses; ++i) {
    if (i > 0) text += ',';
    // Process 0 is vmmemWSL; the other names cycle through 300, so many processes share a name.
    const std::string name = i == 0 ? "vmmemWSL" : "process" + std::to_string(i % 300);
    // Pids are 100, 104, 108 and so on. CPU time is i + sample × (i % 7) plus .5, so i = 8 at
    // sample 2 gives 8 + 2 × 1, written "10.5".
    text += R"({"pid":)" + std::to_string(100 + i * 4) + R"(,"name":")" + name + R"(","start_id":)" +
            std::to_string(133500000000000000ULL + static_cast<unsigned long long>(i) * 10) +
            R"(,"cpu_time_secs":)" + std::to_string(i + sample * (i % 7)) + R"(.5,"memory_bytes":)" +
            std::to_string(1048576 + i * 4096) + "}";
  }
  // The timestamp advances 30,000,000 per sample.
  text += R"(],"process_timestamp":)" + std::to_string(133600000000000000ULL + sample * 30000000ULL) + "}";
  return text;
}

// Pids and start ids match windows_output entry for entry, so each process has one metadata
// record.
std::string metadata_output() {
  std::string text = R"({"processes":[)";
  for (int i = 0; i < kWindowsProcesses; ++i) {
    if (i > 0) text += ',';
    text += R"({"pid":)" + std::to_string(100 + i * 4) + R"(,"parent_pid":4,"name":"process)" +
            std::to_string(i % 300) + R"(.exe","executable_path":"C:\\Program Files\\App)" +
            std::to_string(i % 300) + R"(\\process.exe","command_line":"process.exe --flag","start_id":)" +
            std::to_string(133500000000000000ULL + static_cast<unsigned long long>(i) * 10) + "}";
  }
  return text + "]}";
}

// The field that changes between passes is 100 × i + pass × (i % 13). For i = 14 at pass 2 it
// reads 1400 + 2 = 1402, so each process's use differs from pass to pass.
std::string wsl_output(int pass) {
  std::string text = "100 4096\n";
  for (int i = 0; i < kWslProcesses; ++i) {
    const int pid = 1 + i;
    text += std::to_string(pid) + " (worker" + std::to_string(i % 50) + ") S 1 " + std::to_string(pid) +
            " 1 0 -1 4194304 120 0 3 0 " + std::to_string(100 * i + pass * (i % 13)) +
            " 50 0 0 20 0 1 0 5 2252800 300 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 0 0 0 0 0 0\n";
  }
  // A marker line ends the process lines. The cpu and UPTIME figures that follow rise with the
  // pass: cpu by 300, UPTIME by 3.
  text += "QORVEX_SYSTEM_COUNTERS_BEGIN\ncpu  " + std::to_string(100000 + pass * 300) +
          " 20 300 50000 40 5 6 0 0 0\nUPTIME " + std::to_string(1000 + pass * 3) + ".00 2400.00\nBOOT " + kBoot +
          "\n";
  return text;
}

std::string stats_line(const std::string& id, int i) {
  // CPUPerc cycles from 0.50% to 8.50% by i % 9, and the Name is "name" followed by the id.
  return R"({"CPUPerc":")" + std::to_string(i % 9) + R"(.50%","ID":")" + id + R"(","MemUsage":"51.2MiB / 7.6GiB","Name":"name)" +
         id + R"("})" + "\n";
}

std::string listing_output() {
  std::string text = "PID PPID %CPU RSS TIME COMMAND COMMAND\n";
  for (int i = 0; i < kProcessesPerContainer; ++i) {
    // Gives pids 10 to 29; every container is served this same listing.
    text += std::to_string(10 + i) + " 1 1.5 2048 00:01:" + std::to_string(10 + i) + " worker worker --id " +
            std::to_string(i) + "\n";
  }
  return text;
}

std::string probe_output(int container, int sample) {
  // GROUP carries the container's index, and USAGE grows 100,000 and both TIME figures 3 per
  // sample.
  return std::string("BOOT ") + kBoot + "\nGROUP 42:" + std::to_string(container) + "\nUSAGE " +
         std::to_string(1000000 + sample * 100000) + "\nTIME " + std::to_string(1000 + sample * 3) + ".0 " +
         std::to_string(1000 + sample * 3) + ".01\n";
}

// The simulated host: every source answers from its prepared text.
struct SimulatedHost {
  // Three prepared texts each; the sources cycle through them by a call counter modulo 3.
  std::vector<std::string> windows = {windows_output(1), windows_output(2), windows_output(3)};
  std::vector<std::string> wsl = {wsl_output(1), wsl_output(2), wsl_output(3)};
  std::string metadata = metadata_output();
  std::string listing = listing_output();
  std::string docker_stats;
  std::string wslc_stats;

  SimulatedHost() {
    for (int i = 0; i < kContainersPerRuntime; ++i) {
      // Docker ids are d0 to d19 and wslc ids w0 to w19; the lister chooses the listing kind by
      // that first letter.
      docker_stats += stats_line("d" + std::to_string(i), i);
      wslc_stats += stats_line("w" + std::to_string(i), i);
    }
  }

  template <typename Collection>
  static std::vector<ContainerProbe> probes(const std::vector<std::string>& ids, int sample) {
    std::vector<ContainerProbe> out;
    // Probe i is parsed from the text for container index i, so probes follow the order of ids.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out.push_back(ContainerProbe{ids[i], guest_cpu_parse_probe(probe_output(static_cast<int>(i), sample))});
    }
    return out;
  }

  // Makes fresh call counters and a new CPU count cache on every call, so each measurement starts
  // its cycles from the first text. The lambdas capture `this`, so the host must outlive the
  // sources.
  MonitorSources sources() {
    auto windows_calls = std::make_shared<std::atomic<int>>(0);
    auto wsl_calls = std::make_shared<std::atomic<int>>(0);
    auto wslc_calls = std::make_shared<std::atomic<int>>(0);
    auto docker_calls = std::make_shared<std::atomic<int>>(0);
    auto cache = std::make_shared<LogicalCpuCountCache>();
    MonitorSources s;
    s.wsl.default_distro = [] { return Result<std::optional<std::string>>(std::optional<std::string>("Ubuntu")); };
    s.wsl.running_distros = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"Ubuntu"}); };
    struct Sampler final : DistroSampler {
      SimulatedHost* host;
      std::shared_ptr<std::atomic<int>> calls;
      Result<DistroSample> sample() override {
        // Post-increment: calls 0, 1, 2 and 3 read wsl[0], wsl[1], wsl[2] and wsl[0].
        const int call = (*calls)++ % 3;
        return multiwsl_distro_sample_from_output("Ubuntu", std::nullopt, CommandOutput{host->wsl[call], "", 0});
      }
    };
    struct Discovery final : DistroDiscovery {
      Result<std::vector<std::string>> list() override { return std::vector<std::string>{"Ubuntu"}; }
    };
    s.wsl.make_sampler = [this, wsl_calls](const std::string&, const std::optional<std::string>&) {
      auto sampler = std::make_unique<Sampler>();
      sampler->host = this;
      sampler->calls = wsl_calls;
      return std::unique_ptr<DistroSampler>(std::move(sampler));
    };
    s.wsl.make_discovery = [] { return std::unique_ptr<DistroDiscovery>(std::make_unique<Discovery>()); };
    s.sample_windows = [this, windows_calls, cache] {
      const int call = (*windows_calls)++ % 3;
      return windows_sample_from_output(CommandOutput{windows[call], "", 0}, *cache);
    };
    // resample copies the same function object and shares its counter, so a resample takes the
    // next text in the cycle.
    s.resample = s.sample_windows;
    s.logical_cpu_count = [] { return Result<std::uint32_t>(16u); };
    s.app_metadata = [this] { return app_metadata_from_output(CommandOutput{metadata, "", 0}); };
    s.wslc_stats = [this, wslc_calls](std::uint32_t count) -> Result<ContainerCollection> {
      // Pre-increment, so the first call's probes use sample 1. This counter grows without
      // wrapping.
      const int call = ++*wslc_calls;
      auto collection = wslc_stats_from_output(wslc_stats, count);
      if (!collection.ok()) return collection;
      std::vector<std::string> ids;
      for (const auto& row : collection->rows) ids.push_back(row.id);
      collection->probes = probes<ContainerCollection>(ids, call);
      collection->available = true;
      return collection;
    };
    const ContainerLister lister = [this](const std::string& id, std::uint32_t count) {
      // An id starting with 'w' is read as a wslc listing, any other as Docker.
      return container_ps_from_output(id.front() == 'w' ? kWslcListing : kDockerListing, listing, id, count);
    };
    s.wslc_processes = [lister](ContainerCollection& collection, std::uint32_t count) {
      wslc_collect_container_processes(collection, count, lister);
    };
    s.docker_stats = [this, docker_calls](std::uint32_t count) -> Result<DockerCollection> {
      const int call = ++*docker_calls;
      DockerCollection collection;
      auto entries = docker_stats_from_output(docker_stats, count);
      // A failed parse returns its error instead of a collection.
      if (!entries.ok()) return std::move(entries).error();
      collection.entries = std::move(*entries);
      std::vector<std::string> ids;
      for (const auto& entry : collection.entries) ids.push_back(entry.container.id);
      collection.probes = probes<DockerCollection>(ids, call);
      collection.available = true;
      return collection;
    };
    s.docker_processes = [lister](DockerCollection& collection, std::uint32_t count) {
      docker_collect_container_processes(collection, count, lister);
    };
    // Sleeping returns at once, so the interval costs no wall time, while `now` still reads the
    // real steady clock.
    s.sleep = [](std::chrono::nanoseconds) {};
    s.now = [] { return std::chrono::steady_clock::now(); };
    return s;
  }
};

void BM_MonitorCollectLargeHost(benchmark::State& state) {
  // The host's texts are prepared once, outside the loop; the sources are rebuilt inside the timed
  // loop each iteration.
  SimulatedHost host;
  CollectorConfig config;
  config.options.interval = Duration{3, 0};
  std::int64_t peak_bytes = 0;
  std::size_t rows = 0;
  // std::clock counts the CPU time of the whole process from before the loop, so building the
  // sources is included.
  const std::clock_t process_cpu_start = std::clock();
  for (auto _ : state) {
    const MonitorSources sources = host.sources();
#ifdef __GLIBC__
    // Resetting after the sources are built makes the peak the collection's growth above that
    // baseline.
    const std::int64_t baseline = qorvex_bench::heap_peak_reset();
#endif
    auto snapshot = monitor_collect(config, sources);
    if (!snapshot.ok()) {
      state.SkipWithError(snapshot.error().message.c_str());
      break;
    }
    // query_source is dereferenced unchecked, so a successful collect must provide it.
    rows = snapshot->query_source->rows.size();
    benchmark::DoNotOptimize(snapshot->rows.data());
#ifdef __GLIBC__
    // The largest growth of any iteration; it stays 0 without glibc.
    peak_bytes = std::max(peak_bytes, qorvex_bench::heap_peak.load() - baseline);
#endif
  }
  // CPU time of every thread of the process (the container threads and their
  // workers included), per measurement.
  state.counters["process_cpu_ms"] = benchmark::Counter(
      static_cast<double>(std::clock() - process_cpu_start) * 1000.0 / CLOCKS_PER_SEC / static_cast<double>(state.iterations()));
  // Divides by 1024 × 1024, so the figure is in mebibytes.
  state.counters["peak_heap_MB"] = static_cast<double>(peak_bytes) / (1024.0 * 1024.0);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MonitorCollectLargeHost)->Unit(benchmark::kMillisecond);

}  // namespace
