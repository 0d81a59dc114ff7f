// Snapshot records' texts, group CPU arithmetic, container groups,
// environment totals and the warning list.
#include "monitor.hpp"

#include <algorithm>
#include <utility>

#include "query_api.hpp"

namespace qorvex {

std::string_view mapping_status_text(MappingStatus status) {
  switch (status) {
    case MappingStatus::Resolved: return "resolved";
    case MappingStatus::Unresolved: return "unresolved";
  }
  return "resolved";
}

double monitor_cpu_sum(std::span<const ResourceRow> rows) {
  double sum = -0.0;
  for (const ResourceRow& row : rows) sum += row.cpu_percent;
  return sum;
}

double monitor_positive_part(double d) { return d > 0.0 ? d : 0.0; }

GroupCpu monitor_group_cpu(double host_cpu_percent, std::span<const ResourceRow> children) {
  GroupCpu out;
  out.children_cpu_percent = monitor_cpu_sum(children);
  out.unattributed_cpu_percent = monitor_positive_part(host_cpu_percent - out.children_cpu_percent);
  out.over_attributed_cpu_percent = monitor_positive_part(out.children_cpu_percent - host_cpu_percent);
  return out;
}

namespace {

bool counted_in(Environment environment, const ResourceRow& row) {
  if (row.environment != environment) return false;
  switch (environment) {
    case Environment::Windows:
    case Environment::Wsl:
      return row.kind == ResourceKind::Process || row.kind == ResourceKind::Infra;
    case Environment::Wslc:
    case Environment::Docker:
      return row.kind == ResourceKind::Container;
  }
  return false;
}

std::optional<EnvironmentUsage> environment_usage(std::span<const ResourceRow> rows, Environment environment,
                                                  bool valid) {
  if (!valid) return std::nullopt;
  double cpu = 0.0;
  std::uint64_t memory = 0;
  for (const ResourceRow& row : rows) {
    if (!counted_in(environment, row)) continue;
    cpu += row.cpu_percent;
    memory = saturating_add(memory, row.memory_bytes);
  }
  return EnvironmentUsage{cpu, memory};
}

}  // namespace

EnvironmentTotals monitor_environment_totals(std::span<const ResourceRow> rows, EnvironmentFlags valid) {
  EnvironmentTotals totals;
  totals.windows = environment_usage(rows, Environment::Windows, valid.windows);
  totals.wsl = environment_usage(rows, Environment::Wsl, valid.wsl);
  totals.wslc = environment_usage(rows, Environment::Wslc, valid.wslc);
  totals.docker = environment_usage(rows, Environment::Docker, valid.docker);
  return totals;
}

ContainerGroup monitor_container_group(const ContainerEntry& entry) {
  ContainerGroup group;
  group.container = entry.container;
  group.children = entry.processes;
  query_sort_rows(group.children, true, SortKey::Cpu);
  const GroupCpu cpu = monitor_group_cpu(group.container.cpu_percent, group.children);
  group.unattributed_cpu_percent = cpu.unattributed_cpu_percent;
  group.over_attributed_cpu_percent = cpu.over_attributed_cpu_percent;
  return group;
}

std::vector<ContainerGroup> monitor_container_groups(std::span<const ContainerEntry> entries) {
  std::vector<ContainerGroup> groups;
  groups.reserve(entries.size());
  for (const ContainerEntry& entry : entries) groups.push_back(monitor_container_group(entry));
  return groups;
}

std::optional<ContainerEntry> rebuild_container_group(std::span<const ResourceRow> current_rows,
                                                      const ContainerEntry& previous) {
  const auto found = std::find_if(current_rows.begin(), current_rows.end(), [&](const ResourceRow& row) {
    return row.id == previous.container.id;
  });
  if (found == current_rows.end()) return std::nullopt;
  return ContainerEntry{*found, previous.processes};
}

void monitor_push_warning(std::vector<std::string>& warnings, std::string text) {
  if (std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
  warnings.push_back(std::move(text));
}

}  // namespace qorvex
