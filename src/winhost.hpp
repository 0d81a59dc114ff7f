// The Windows host: the host sampler, the logical CPU count and its cache, the
// application metadata (all through powershell.exe), and process CPU between
// two samples.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cpu_accounting.hpp"
#include "exec.hpp"
#include "json_read.hpp"
#include "records.hpp"
#include "result.hpp"

namespace qorvex {

struct HostMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  friend bool operator==(const HostMemory&, const HostMemory&) = default;
};

// Host CPU counters in 100-ns units; busy time is total minus idle.
struct HostCpuCounters {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
  friend bool operator==(const HostCpuCounters&, const HostCpuCounters&) = default;
};

// One validated Windows host sample.
struct WindowsSample {
  std::vector<ProcessSample> processes;
  std::optional<HostCpuCounters> host_cpu;
  std::optional<HostMemory> host_memory;
  std::optional<Sample> cpu_accounting;
  MonoTime captured_at{};
  std::uint64_t process_timestamp = 0;  // never 0
  std::uint32_t logical_cpu_count = 0;  // never 0
};

// One Win32_Process row of the application metadata.
struct WindowsProcessMetadata {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string name;
  std::optional<std::string> executable_path;
  std::optional<std::string> command_line;
  std::uint64_t start_id = 0;  // 0 when unknown
  friend bool operator==(const WindowsProcessMetadata&, const WindowsProcessMetadata&) = default;
};

// The application metadata, keyed by pid.
using WindowsAppMetadata = std::unordered_map<std::uint32_t, WindowsProcessMetadata>;

// ---------------------------------------------------------------------------
// What the scripts print, as read before validation.

// The host CPU counters as the sampler reports them, tagged by `source`.
struct RawHostCpuSample {
  enum class Source { SystemTimes, PerfTotal };
  Source source = Source::SystemTimes;
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;     // SystemTimes: includes idle time
  std::uint64_t user = 0;       // SystemTimes
  std::uint64_t timestamp = 0;  // PerfTotal
  friend bool operator==(const RawHostCpuSample&, const RawHostCpuSample&) = default;
};

struct RawWindowsProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t start_id = 0;
  double cpu_time_secs = 0.0;
  std::uint64_t memory_bytes = 0;
};

struct RawWindowsSnapshot {
  std::optional<Sample> cpu_accounting;
  std::optional<RawHostCpuSample> host_cpu;
  std::optional<HostMemory> host_memory;
  std::uint32_t logical_cpu_count = 0;
  bool logical_cpu_count_from_cim = false;
  std::vector<RawWindowsProcess> processes;
  std::uint64_t process_timestamp = 0;
};

struct RawMetadataSnapshot {
  std::vector<WindowsProcessMetadata> processes;
};

// ---------------------------------------------------------------------------
class LogicalCpuCountCache;
namespace detail {
// Empties a cache again. For tests only: the program never clears the cache.
void reset_logical_cpu_count_cache_for_tests(LogicalCpuCountCache& cache) noexcept;
}  // namespace detail

// The logical CPU count cache: one process-wide cell, empty at start, set at
// most once and never cleared. Lock-free and without a destructor, so any
// thread may read it at any time, detached workers during exit included.
class LogicalCpuCountCache {
 public:
  constexpr LogicalCpuCountCache() = default;
  LogicalCpuCountCache(const LogicalCpuCountCache&) = delete;
  LogicalCpuCountCache& operator=(const LogicalCpuCountCache&) = delete;

  // The cached count, or nothing while the cell is empty.
  [[nodiscard]] std::optional<std::uint32_t> read() const noexcept;
  // Keeps the first non-zero count offered; later offers and 0 are ignored.
  void set_if_empty(std::uint32_t count) noexcept;

 private:
  friend void detail::reset_logical_cpu_count_cache_for_tests(LogicalCpuCountCache&) noexcept;
  std::atomic<std::uint32_t> count_{0};  // 0: empty
};

// The cache of the program, read and filled by the queries below.
extern LogicalCpuCountCache logical_cpu_count_cache;

// ---------------------------------------------------------------------------
// Scripts and the powershell.exe command line.

// Replaced by the cached logical CPU count (0 when none is cached).
inline constexpr std::string_view kCpuCountPlaceholder = "__QORVEX_CPU_COUNT__";

// The host sampler script with the placeholder still in it.
std::string_view windows_host_sampler_script_template();
// The host sampler script with the placeholder replaced by `logical_cpu_count`.
std::string windows_host_sampler_script(std::uint32_t logical_cpu_count);
// The C# source of the interop class that the sampler compiles with Add-Type.
std::string_view windows_sampler_interop_source();
std::string_view windows_logical_cpu_count_script();
std::string_view windows_app_metadata_script();

// "-NoProfile", "-NonInteractive", "-Command" and the script.
std::vector<std::string> powershell_arguments(std::string_view script);

// ---------------------------------------------------------------------------
// Reading the scripts' output (pure; no process is run).

// The CPU-accounting block from its JSON form, tagged by `kind`.
[[nodiscard]] Result<Sample> sample_from_json(const JsonValue& value);
[[nodiscard]] Result<RawHostCpuSample> raw_host_cpu_sample_from_json(const JsonValue& value);
[[nodiscard]] Result<HostMemory> host_memory_from_json(const JsonValue& value);
[[nodiscard]] Result<RawWindowsProcess> raw_windows_process_from_json(const JsonValue& value);
[[nodiscard]] Result<WindowsProcessMetadata> windows_process_metadata_from_json(const JsonValue& value);

// One JSON document of the sampler, followed only by white space.
[[nodiscard]] Result<RawWindowsSnapshot> parse_raw_windows_snapshot(std::string_view bytes);
// One JSON document of the metadata script, followed only by white space.
[[nodiscard]] Result<RawMetadataSnapshot> parse_raw_metadata_snapshot(std::string_view bytes);

// Validates a read sample into a WindowsSample. Offers a count that came from
// Win32_ComputerSystem to `cache` before the processes are checked.
[[nodiscard]] Result<WindowsSample> windows_sample_from_raw(RawWindowsSnapshot raw, LogicalCpuCountCache& cache);
// The sampler run's output: exit code, then JSON, then validation.
[[nodiscard]] Result<WindowsSample> windows_sample_from_output(const CommandOutput& output,
                                                               LogicalCpuCountCache& cache);
// The count script's output; does not touch the cache.
[[nodiscard]] Result<std::uint32_t> logical_cpu_count_from_output(const CommandOutput& output);
// The metadata script's output as the map keyed by pid (a later row replaces
// an earlier one with the same pid).
[[nodiscard]] Result<WindowsAppMetadata> app_metadata_from_output(const CommandOutput& output);

// ---------------------------------------------------------------------------
// The queries (each runs powershell.exe once).

// Their time limits (tests give their own).
inline constexpr std::chrono::nanoseconds kWindowsSamplerLimit = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kWindowsCountLimit = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kWindowsMetadataLimit = std::chrono::seconds(5);

// One host sample (limit 10 s). Reads the cache and may fill it.
[[nodiscard]] Result<WindowsSample> sample_windows_host(std::chrono::nanoseconds limit = kWindowsSamplerLimit);
// The cached count, or the count script's answer (limit 5 s), then cached.
[[nodiscard]] Result<std::uint32_t> windows_logical_cpu_count(std::chrono::nanoseconds limit = kWindowsCountLimit);
// Win32_Process rows keyed by pid (limit 5 s).
[[nodiscard]] Result<WindowsAppMetadata> collect_windows_app_metadata(
    std::chrono::nanoseconds limit = kWindowsMetadataLimit);

// Busy percentage of the whole host between the two samples' host CPU
// counters; absent when it cannot be computed soundly.
std::optional<double> host_cpu_busy_percent(const WindowsSample& previous, const WindowsSample& current);

using WindowsHostSampler = std::function<Result<WindowsSample>()>;

// The current sample, or one fresh sample when only the fresh one yields a CPU
// breakdown against `previous`. Never fails; takes at most one extra sample.
WindowsSample resample_for_breakdown(const WindowsSample& previous, WindowsSample current);
// The same with the extra sample taken by `sampler`.
WindowsSample resample_for_breakdown(const WindowsSample& previous, WindowsSample current,
                                     const WindowsHostSampler& sampler);

// ---------------------------------------------------------------------------
// Process CPU between two samples.

// Matching key of a process sample: the same process in two samples.
struct ProcessSampleKey {
  Environment environment = Environment::Windows;
  std::optional<std::string> source;
  std::uint32_t pid = 0;
  std::uint64_t start_id = 0;
  friend bool operator==(const ProcessSampleKey&, const ProcessSampleKey&) = default;
};

// Hash and equality that also take a ProcessSample, so a lookup copies nothing.
struct ProcessSampleKeyHash {
  using is_transparent = void;
  std::size_t operator()(const ProcessSampleKey& key) const noexcept;
  std::size_t operator()(const ProcessSample& sample) const noexcept;
};
struct ProcessSampleKeyEqual {
  using is_transparent = void;
  bool operator()(const ProcessSampleKey& a, const ProcessSampleKey& b) const noexcept { return a == b; }
  bool operator()(const ProcessSample& a, const ProcessSampleKey& b) const noexcept;
  bool operator()(const ProcessSampleKey& a, const ProcessSample& b) const noexcept { return (*this)(b, a); }
};

// Points into the previous samples; a later sample with the same key replaces
// an earlier one.
using ProcessSampleIndex =
    std::unordered_map<ProcessSampleKey, const ProcessSample*, ProcessSampleKeyHash, ProcessSampleKeyEqual>;

ProcessSampleIndex index_process_samples(std::span<const ProcessSample> previous);

// One row per current sample that has a previous sample and a sound CPU
// difference, in the current order; cpu_percent is host-wide.
std::vector<ResourceRow> process_cpu_rows(std::span<const ProcessSample> previous,
                                          std::span<const ProcessSample> current, std::uint32_t logical_cpu_count,
                                          double elapsed_seconds);

}  // namespace qorvex
