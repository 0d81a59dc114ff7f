// The unified result of one measurement (MonitorSnapshot) and the records it
// carries, with the small operations both measurement modes share: container
// groups, environment totals, group CPU arithmetic and the warning list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_accounting.hpp"
#include "multiwsl.hpp"
#include "options.hpp"
#include "records.hpp"
#include "winhost.hpp"
#include "wslc.hpp"

namespace qorvex {

// One slot of EnvironmentTotals; each value is absent when it cannot be
// computed soundly.
struct EnvironmentUsage {
  std::optional<double> cpu_percent;
  std::optional<std::uint64_t> memory_bytes;
  friend bool operator==(const EnvironmentUsage&, const EnvironmentUsage&) = default;
};

// Per-environment totals; an absent slot means that environment's samples were
// not valid for the measurement.
struct EnvironmentTotals {
  std::optional<EnvironmentUsage> windows;
  std::optional<EnvironmentUsage> wsl;
  std::optional<EnvironmentUsage> wslc;
  std::optional<EnvironmentUsage> docker;
  friend bool operator==(const EnvironmentTotals&, const EnvironmentTotals&) = default;
};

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

// Appends the text unless a byte-for-byte identical text is already there.
void monitor_push_warning(std::vector<std::string>& warnings, std::string text);

}  // namespace qorvex
