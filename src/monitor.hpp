// The unified result of one measurement (MonitorSnapshot) and the records it
// carries, with the small operations both measurement modes share: container
// groups, environment totals, group CPU arithmetic and the warning list; and
// the one-shot measurement (monitor_collect) with its injectable sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector.hpp"
#include "cpu_accounting.hpp"
#include "docker.hpp"
#include "guest_cpu.hpp"
#include "multiwsl.hpp"
#include "options.hpp"
#include "records.hpp"
#include "result.hpp"
#include "winhost.hpp"
#include "wslc.hpp"

namespace qorvex {

// Which environments' samples were valid for a measurement.
struct EnvironmentFlags {
  bool windows = false;
  bool wsl = false;
  bool wslc = false;
  bool docker = false;
};

// Declaration order: resolved, unresolved.
enum class MappingStatus { Resolved, Unresolved };

// "resolved" or "unresolved".
std::string_view mapping_status_text(MappingStatus status);

// One VM host process with the rows attributed to it.
struct HostGroup {
  std::string name;  // "WSL VM" or "WSLC session: {}"
  ResourceRow host;
  double cpu_percent = 0.0;
  std::vector<ResourceRow> children;  // sorted by CPU, highest first
  double known_children_cpu_percent = -0.0;
  double unattributed_cpu_percent = 0.0;
  double over_attributed_cpu_percent = 0.0;
  MappingStatus mapping_status = MappingStatus::Resolved;
  friend bool operator==(const HostGroup&, const HostGroup&) = default;
};

// One container with its process rows.
struct ContainerGroup {
  ResourceRow container;
  std::vector<ResourceRow> children;  // sorted by CPU, highest first
  double unattributed_cpu_percent = 0.0;
  double over_attributed_cpu_percent = 0.0;
  friend bool operator==(const ContainerGroup&, const ContainerGroup&) = default;
};

// One Windows application: its application row and its process rows.
struct AppGroup {
  ResourceRow resource;  // kind application, id "windows-app:{key}"
  std::vector<ResourceRow> processes;
  friend bool operator==(const AppGroup&, const AppGroup&) = default;
};

struct AttributionTree {
  std::vector<HostGroup> groups;
  std::vector<ResourceRow> unmapped_children;
  std::vector<ContainerGroup> docker_groups;
  std::vector<ContainerGroup> wslc_groups;
  std::vector<AppGroup> windows_applications;
  std::uint32_t host_logical_cpu_count = 0;
  friend bool operator==(const AttributionTree&, const AttributionTree&) = default;
};

// The unfiltered data the display views and the queries are built from.
struct QuerySource {
  std::vector<ResourceRow> resources;  // Windows processes replaced by applications when grouped
  std::vector<ResourceRow> rows;       // the rows as collected
  AttributionTree tree;                // as attributed, unfiltered and unsorted
  friend bool operator==(const QuerySource&, const QuerySource&) = default;
};

// The display options of the views; derived from CollectorOptions or built by
// the terminal UI.
struct ViewOptions {
  std::uint64_t limit = 30;                   // most top-level rows of a flat view
  std::uint64_t container_process_limit = 5;  // most process rows under one container
  bool descending = true;
  SortKey sort_key = SortKey::Cpu;
  bool show_container_processes = true;
  bool show_wsl_host = false;  // keep the Windows host rows in flat views
  bool hide_infra = false;
  bool hide_windows = false;  // drop non-host Windows rows and the tree's applications
  friend bool operator==(const ViewOptions&, const ViewOptions&) = default;
};

// The unified result of one measurement.
struct MonitorSnapshot {
  std::optional<double> host_cpu_percent;  // present exactly when cpu_breakdown is
  std::optional<CpuBreakdown> cpu_breakdown;
  std::optional<HostMemory> host_memory;
  EnvironmentTotals environment_totals;
  CpuHistory cpu_history;
  CpuHistory memory_history;
  std::vector<ResourceRow> resources;  // flat display view of the resources list
  std::vector<ResourceRow> rows;       // flat display view of the collected rows
  AttributionTree tree;                // display copy of the attribution tree
  std::vector<std::string> warnings;   // in the order in which they arose
  std::optional<ActionScope> action_scope;
  std::optional<QuerySource> query_source;
  std::uint32_t host_logical_cpu_count = 0;
  bool descending = true;
  SortKey sort_key = SortKey::Cpu;
  bool cpu_overlap_unresolved = false;
  std::optional<ViewOptions> view_options;  // what the three views were built under, when known
};

// The CPU arithmetic every group shares, against one host value.
struct GroupCpu {
  double children_cpu_percent = -0.0;  // sum from -0.0, in list order
  double unattributed_cpu_percent = 0.0;
  double over_attributed_cpu_percent = 0.0;
};

// Sum of cpu_percent in list order, starting from -0.0 (an empty list sums to
// -0.0).
double monitor_cpu_sum(std::span<const ResourceRow> rows);

// d when d > 0, else +0.0 (also for NaN).
double monitor_positive_part(double d);

// Children sum, host minus children and children minus host, each clamped.
GroupCpu monitor_group_cpu(double host_cpu_percent, std::span<const ResourceRow> children);

// Totals of the counted rows of every environment whose flag is set: process
// and infra rows for windows and wsl, container rows for wslc and docker.
// CPU sums start at +0.0; memory sums saturate.
EnvironmentTotals monitor_environment_totals(std::span<const ResourceRow> rows, EnvironmentFlags valid);

// One container group from one entry: the processes sorted by CPU, highest
// first, and the group arithmetic against the container row's CPU.
ContainerGroup monitor_container_group(const ContainerEntry& entry);

// One group per entry, in entry order.
std::vector<ContainerGroup> monitor_container_groups(std::span<const ContainerEntry> entries);

// Carries a held entry over to new statistics: the first current row with the
// same id as the entry's container, with the entry's old processes; nothing
// when the container is gone.
std::optional<ContainerEntry> rebuild_container_group(std::span<const ResourceRow> current_rows,
                                                      const ContainerEntry& previous);

// The fields of a snapshot that guest_cpu_resolve_overlap reads and changes.
OverlapSubject monitor_overlap_subject(MonitorSnapshot& snapshot);

// Appends the text unless a byte-for-byte identical text is already there.
void monitor_push_warning(std::vector<std::string>& warnings, std::string text);

// ---- Steps shared by the one-shot measurement and the stream composition ----

// BuildKit rows of `wsl_rows`: with `group` they leave the list for synthetic
// Docker containers, appended to `docker_entries` in key order; without it
// they return to their distro.
void monitor_group_buildkit(std::vector<ResourceRow>& wsl_rows, std::vector<ContainerEntry>& docker_entries,
                            bool group);

// The attribution tree: the WSL rows, WSLC containers and Docker entries
// under the VM host rows among `windows_rows`, and one WSLC group per entry.
// The Windows applications are left to the caller.
AttributionTree monitor_attribution_tree(std::uint32_t host_logical_cpu_count,
                                         std::span<const ResourceRow> windows_rows,
                                         std::span<const ResourceRow> wsl_rows,
                                         std::span<const ResourceRow> wslc_rows,
                                         std::span<const ContainerEntry> wslc_entries,
                                         std::span<const ContainerEntry> docker_entries);

// The collected rows in their order: WSL, Windows, WSLC containers, then with
// `show_container_processes` the processes of every WSLC and then Docker
// entry, and last the Docker entries' container rows.
std::vector<ResourceRow> monitor_collected_rows(std::span<const ResourceRow> wsl_rows,
                                                std::span<const ResourceRow> windows_rows,
                                                std::span<const ResourceRow> wslc_rows,
                                                std::span<const ContainerEntry> wslc_entries,
                                                std::span<const ContainerEntry> docker_entries,
                                                bool show_container_processes);

// The WSL slot takes the kernel CPU in place of the rows' sum: with a kernel
// CPU the slot holds it (and keeps its memory, absent when the slot was);
// without one the slot keeps only its memory, and goes when that is absent too.
void monitor_set_wsl_kernel_cpu(EnvironmentTotals& totals, std::optional<double> kernel_cpu_percent);
// ---- One sampled measurement ----

// Where a measurement gets its samples, its sleep and its clock from: the
// program's outside programs and clocks (monitor_default_sources), or
// scripted stand-ins in the tests. Every member must be set.
struct MonitorSources {
  DistroBackend wsl;                                                 // distro selection and WSL passes
  std::function<Result<WindowsSample>()> sample_windows;             // one Windows host sample
  WindowsHostSampler resample;                                       // the extra sample of a resample
  std::function<Result<std::uint32_t>()> logical_cpu_count;          // with --wsl-only
  std::function<Result<WindowsAppMetadata>()> app_metadata;
  std::function<Result<ContainerCollection>(std::uint32_t)> wslc_stats;
  std::function<void(ContainerCollection&, std::uint32_t)> wslc_processes;
  std::function<Result<DockerCollection>(std::uint32_t)> docker_stats;
  std::function<void(DockerCollection&, std::uint32_t)> docker_processes;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<MonoTime()> now;  // the monotonic clock that samples are captured on
};

// wsl.exe, powershell.exe, wslc.exe and docker; std::this_thread::sleep_for;
// std::chrono::steady_clock.
MonitorSources monitor_default_sources();

// What one container thread hands back: the collection after process
// listing, its probes those of both statistics samples, or the error text of
// a failed sample; `totals_valid` when the second sample was available and
// gave no warnings.
template <typename Collection>
struct ContainerThreadResult {
  Result<Collection> collection = Error::msg("");
  bool totals_valid = false;
};

// One complete measurement of every enabled source: three WSL passes around
// two Windows samples an interval apart and the container threads. Fails
// only with the error of a fatal step (distro selection, the primary distro
// in passes 1 and 3, a Windows sample or the --wsl-only CPU count) or
// "failed to spawn thread"; everything else becomes a warning. No thread it
// starts outlives it.
[[nodiscard]] Result<MonitorSnapshot> monitor_collect(const CollectorConfig& config);
[[nodiscard]] Result<MonitorSnapshot> monitor_collect(const CollectorConfig& config, const MonitorSources& sources);

// The container thread bodies: two statistics samples `container_window`
// apart (no wait when the first lists no container), then the processes.
ContainerThreadResult<ContainerCollection> monitor_wslc_thread(std::chrono::nanoseconds container_window,
                                                               std::uint32_t start_cpu_count,
                                                               const MonitorSources& sources);
ContainerThreadResult<DockerCollection> monitor_docker_thread(std::chrono::nanoseconds container_window,
                                                              std::uint32_t start_cpu_count,
                                                              const MonitorSources& sources);

// Same length, and every name of `a` among the names of `b` (ASCII case
// ignored; not one to one).
bool monitor_same_distros(std::span<const std::pair<std::string, DistroSample>> a,
                          std::span<const std::pair<std::string, DistroSample>> b);

// Appends "Windows application metadata unavailable: {}" and groups the
// Windows rows without metadata.
std::vector<AppGroup> monitor_app_groups_without_metadata(std::vector<std::string>& warnings,
                                                          std::span<const ResourceRow> windows_rows,
                                                          const Error& error);

// The containers the overlap looks for, named as their collectors probed
// them: (wslc, id) of every WSLC container row, then (docker, id) of every
// Docker entry's container row.
std::vector<OverlapContainer> monitor_overlap_containers(std::span<const ResourceRow> wslc_rows,
                                                         std::span<const ContainerEntry> docker_entries);

}  // namespace qorvex
