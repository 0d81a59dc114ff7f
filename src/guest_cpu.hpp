// Guest CPU: the container cgroup probe and the split of WSL kernel CPU into
// container CPU and the rest (counter histories and the overlap resolution).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cpu_accounting.hpp"
#include "multiwsl.hpp"
#include "options.hpp"
#include "records.hpp"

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
// The time limit of one container's probe run.
inline constexpr std::chrono::nanoseconds kProbeLimit = std::chrono::seconds(2);

// Whether a container reference may be passed to the runtime: 1 to 128 ASCII
// letters, digits, "-" and "_", starting with a letter or digit.
bool guest_cpu_probe_name_allowed(std::string_view name);

// Reads the probe's standard output; nullopt unless it is sound. The sample's
// `captured_at` is the moment of parsing.
std::optional<CpuCounterSample> guest_cpu_parse_probe(std::string_view output);

// Probes one container through `runtime exec NAME sh -c SCRIPT` within
// `limit` (tests give their own). Every failure gives a probe without a sample.
ContainerProbe guest_cpu_probe_container(std::string_view runtime, std::string_view name,
                                         std::chrono::nanoseconds limit = kProbeLimit);

// Probes the containers of one chunk at the same time, one thread each;
// results in name order.
std::vector<ContainerProbe> guest_cpu_probe_fanout(std::string_view runtime, std::span<const std::string> names,
                                                   std::chrono::nanoseconds limit = kProbeLimit);

// Probes every container, at most 4 at a time; more than 16 names probe none.
// One result per name, in name order.
std::vector<ContainerProbe> guest_cpu_probe_containers(std::string_view runtime, std::span<const std::string> names,
                                                       std::chrono::nanoseconds limit = kProbeLimit);

// ---- Counter histories and the overlap ----

// At most this many samples per history, oldest first.
inline constexpr std::size_t kCounterHistoryCapacity = 8;

// Samples of one counter: one key, one boot id, uptime strictly increasing,
// CPU seconds never decreasing.
using CounterHistory = std::deque<CpuCounterSample>;

// The WSL kernel's history and one history per (environment, container name),
// ordered by environment, then name in byte order.
struct GuestCpuHistories {
  CounterHistory wsl;
  std::map<std::pair<Environment, std::string>, CounterHistory> containers;
};

// Appends a sample; a sample that does not continue the history (another key
// or boot, an uptime not above the newest, CPU seconds below the newest)
// restarts it. The oldest samples beyond the capacity are dropped.
void counter_history_push(CounterHistory& history, CpuCounterSample sample);

// Cumulative CPU seconds at `uptime`, interpolated inside the first pair of
// consecutive samples that holds it and lies at most `max_gap` apart; absent
// when there is none (never extrapolated).
std::optional<double> counter_history_value_at(const CounterHistory& history, double uptime, double max_gap);

// Records the WSL kernel counters of one primary-distro sample taken at
// `now`; no counters clears the WSL history.
void guest_cpu_update_wsl_history(GuestCpuHistories& histories, const std::optional<SystemCounters>& counters,
                                  MonoTime now);

// Removes the histories of `environment` whose name is not in `probed`.
void guest_cpu_prune_histories(GuestCpuHistories& histories, Environment environment,
                               const std::set<std::string>& probed);

// Records one collection's probes: containers of `environment` not probed are
// forgotten, a probe without a sample drops its container's history.
void guest_cpu_update_container_history(GuestCpuHistories& histories, Environment environment,
                                        std::span<const ContainerProbe> probes);

// One container of a snapshot, named as its collector named it to the probe.
struct OverlapContainer {
  Environment environment = Environment::Wslc;
  std::string name;
};

// The parts of a snapshot the overlap reads and changes.
struct OverlapSubject {
  EnvironmentTotals& environment_totals;
  std::uint32_t host_logical_cpu_count;
  bool& cpu_overlap_unresolved;
  std::vector<std::string>& warnings;
};

// Replaces the WSL CPU total by WSL CPU without its containers and the WSLC
// and Docker totals by their cgroup sums over one common window. When that
// cannot be done soundly the totals stay, the flag is set and the warning
// "WSL* CPU overlap unresolved: {reason}; showing inclusive observations" is
// added. `complete`: every enabled container source delivered its containers.
// `now` is the instant sample ages are measured against.
void guest_cpu_resolve_overlap(OverlapSubject subject, const GuestCpuHistories& histories,
                               std::span<const OverlapContainer> containers, bool complete, Duration interval,
                               MonoTime now);

}  // namespace qorvex
