// The Windows host: the host sampler, the logical CPU count and its cache, the
// application metadata (all through powershell.exe), and process CPU between
// two samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cpu_accounting.hpp"
#include "records.hpp"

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

}  // namespace qorvex
