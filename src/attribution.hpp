// Host attribution: hangs WSL rows and WSLC containers under the Windows VM
// host processes that carry them, and builds the Docker container groups.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "monitor.hpp"
#include "records.hpp"
#include "wslc.hpp"

namespace qorvex {

// Name "vmmem" or "vmmemwsl", ASCII case-insensitive.
bool is_wsl_vm_process(const ResourceRow& row);
// ASCII-lower-cased name longer than nine bytes that begins with "vmmemwslc-".
bool is_wslc_vm_process(const ResourceRow& row);

// Copies of the windows rows of kind host, in order.
std::vector<ResourceRow> collect_vm_host_rows(std::span<const ResourceRow> rows);

// The attribution tree with groups, unmapped_children, docker_groups and
// host_logical_cpu_count filled; wslc_groups and windows_applications are left
// empty for the caller.
AttributionTree attribute_host_processes(std::uint32_t host_logical_cpu_count,
                                         std::span<const ResourceRow> vm_host_rows,
                                         std::span<const ResourceRow> wsl_rows,
                                         std::span<const ResourceRow> wslc_container_rows,
                                         std::span<const ContainerEntry> docker_entries);

}  // namespace qorvex
