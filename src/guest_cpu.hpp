// Guest CPU: the container cgroup probe and the split of WSL kernel CPU into
// container CPU and the rest.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_accounting.hpp"

namespace qorvex {

// One reading of a cumulative CPU counter (a container cgroup or the WSL kernel).
struct CpuCounterSample {
  std::string key;
  std::string boot_id;
  MonoTime captured_at{};
  double uptime_seconds = 0.0;
  double cpu_seconds = 0.0;
};

// The result of probing one container.
struct ContainerProbe {
  std::string name;
  std::optional<CpuCounterSample> sample;
};

// ---- Container cgroup probe ----

// The shell script run inside a container as `sh -c SCRIPT`. It refuses (non-
// zero exit) unless the container has a cgroup v2 namespace of its own without
// child cgroups, and otherwise prints the records BOOT, GROUP, USAGE and TIME.
std::string_view guest_cpu_probe_script();

// Limits of one probe call.
inline constexpr std::size_t kProbeMaxContainers = 16;
inline constexpr std::size_t kProbeChunkSize = 4;
inline constexpr std::size_t kProbeNameMaxLength = 128;

// Whether a container reference may be passed to the runtime: 1 to 128 ASCII
// letters, digits, "-" and "_", starting with a letter or digit.
bool guest_cpu_probe_name_allowed(std::string_view name);

// Reads the probe's standard output; nullopt unless it is sound. The sample's
// `captured_at` is the moment of parsing.
std::optional<CpuCounterSample> guest_cpu_parse_probe(std::string_view output);

// Probes one container through `runtime exec NAME sh -c SCRIPT` (2 s limit).
// Every failure gives a probe without a sample.
ContainerProbe guest_cpu_probe_container(std::string_view runtime, std::string_view name);

// Probes the containers of one chunk at the same time, one thread each;
// results in name order.
std::vector<ContainerProbe> guest_cpu_probe_fanout(std::string_view runtime, std::span<const std::string> names);

// Probes every container, at most 4 at a time; more than 16 names probe none.
// One result per name, in name order.
std::vector<ContainerProbe> guest_cpu_probe_containers(std::string_view runtime,
                                                       std::span<const std::string> names);

}  // namespace qorvex
