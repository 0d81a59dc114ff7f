// Host attribution of WSL, WSLC and Docker rows to their VM host processes.
#include "attribution.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "query_api.hpp"
#include "text.hpp"

namespace qorvex {
namespace {

// Both prefixes are ten bytes long. wslc_session_name strips either exact spelling, while
// is_wslc_vm_process compares the lower-case one without regard to ASCII case.
constexpr std::string_view kWslcPrefixLower = "vmmemwslc-";
constexpr std::string_view kWslcPrefixCamel = "VmmemWSLC-";

// The session part of a WSLC host name: without a leading "vmmemwslc-" or,
// failing that, "VmmemWSLC-" (byte for byte); any other spelling stays whole.
std::string_view wslc_session_name(std::string_view name) {
  // The lower-case form is tried first. For example, "VmmemWSLC-a" fails it, matches the camel
  // form and gives "a", while "VMMEMWSLC-a" matches neither and is returned whole.
  if (name.starts_with(kWslcPrefixLower)) return name.substr(kWslcPrefixLower.size());
  if (name.starts_with(kWslcPrefixCamel)) return name.substr(kWslcPrefixCamel.size());
  return name;
}

// A host group; the children are given only when the host is the only one of
// its kind.
HostGroup host_group(std::string name, const ResourceRow& host, bool resolved,
                     std::span<const ResourceRow> children) {
  HostGroup group;
  group.name = std::move(name);
  group.host = host;
  group.cpu_percent = host.cpu_percent;
  // Only a resolved host gets copies of the children, sorted by the CPU key. An unresolved group
  // keeps an empty child list, so its CPU split covers the host alone.
  if (resolved) {
    group.children.assign(children.begin(), children.end());
    query_sort_rows(group.children, true, SortKey::Cpu);
  }
  // The host's CPU is split against the children's sum into known, unattributed and
  // over-attributed parts, as monitor_group_cpu computes them.
  const GroupCpu cpu = monitor_group_cpu(group.cpu_percent, group.children);
  group.known_children_cpu_percent = cpu.children_cpu_percent;
  group.unattributed_cpu_percent = cpu.unattributed_cpu_percent;
  group.over_attributed_cpu_percent = cpu.over_attributed_cpu_percent;
  group.mapping_status = resolved ? MappingStatus::Resolved : MappingStatus::Unresolved;
  return group;
}

}  // namespace

bool is_wsl_vm_process(const ResourceRow& row) {
  return ascii_iequals(row.name, "vmmem") || ascii_iequals(row.name, "vmmemwsl");
}

bool is_wslc_vm_process(const ResourceRow& row) {
  // A name of exactly "vmmemwslc-" (ten bytes) passes and leads to an empty session name.
  return row.name.size() > 9 && ascii_istarts_with(row.name, kWslcPrefixLower);
}

std::vector<ResourceRow> collect_vm_host_rows(std::span<const ResourceRow> rows) {
  std::vector<ResourceRow> hosts;
  for (const ResourceRow& row : rows) {
    // Rows of any other environment or kind are skipped; the copies keep their input order.
    if (row.environment == Environment::Windows && row.kind == ResourceKind::Host) hosts.push_back(row);
  }
  return hosts;
}

AttributionTree attribute_host_processes(std::uint32_t host_logical_cpu_count,
                                         std::span<const ResourceRow> vm_host_rows,
                                         std::span<const ResourceRow> wsl_rows,
                                         std::span<const ResourceRow> wslc_container_rows,
                                         std::span<const ContainerEntry> docker_entries) {
  AttributionTree tree;
  tree.host_logical_cpu_count = host_logical_cpu_count;
  // Docker groups do not depend on the VM hosts found below.
  tree.docker_groups = monitor_container_groups(docker_entries);

  // Every distribution's rows hang under the WSL VM; Docker rows never do.
  const std::span<const ResourceRow> vm_children = wsl_rows;

  std::vector<const ResourceRow*> wsl_hosts;
  std::vector<const ResourceRow*> wslc_hosts;
  // A row that is neither WSL nor WSLC is ignored. The pointers refer into the caller's span and
  // are used only inside this call.
  for (const ResourceRow& row : vm_host_rows) {
    if (is_wsl_vm_process(row)) {
      wsl_hosts.push_back(&row);
    } else if (is_wslc_vm_process(row)) {
      wslc_hosts.push_back(&row);
    }
  }

  // Only exactly one host resolves. With zero or two "vmmem" rows, every WSL row goes to
  // unmapped_children, and each host still gets a group, though one without children.
  const bool wsl_resolved = wsl_hosts.size() == 1;
  if (!wsl_resolved) {
    tree.unmapped_children.insert(tree.unmapped_children.end(), vm_children.begin(), vm_children.end());
  }
  for (const ResourceRow* host : wsl_hosts) {
    tree.groups.push_back(host_group("WSL VM", *host, wsl_resolved, vm_children));
  }

  // The same rule applies to WSLC hosts, where each group is named "WSLC session: " plus the
  // stripped session name.
  const bool wslc_resolved = wslc_hosts.size() == 1;
  if (!wslc_resolved) {
    tree.unmapped_children.insert(tree.unmapped_children.end(), wslc_container_rows.begin(),
                                  wslc_container_rows.end());
  }
  for (const ResourceRow* host : wslc_hosts) {
    std::string name = "WSLC session: ";
    name += wslc_session_name(host->name);
    tree.groups.push_back(host_group(std::move(name), *host, wslc_resolved, wslc_container_rows));
  }
  return tree;
}

}  // namespace qorvex
