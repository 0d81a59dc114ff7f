// One-shot output: the JSON forms of resource rows, groups and the attribution
// tree, written through our JSON writer in the records' declared key order.
#pragma once

#include <vector>

#include "json_write.hpp"
#include "monitor.hpp"
#include "records.hpp"

namespace qorvex {

// One row as a JSON object: environment, source (when present), kind, id, pid
// (null when absent), ppid (when present), name, args (when present),
// cpu_percent, cpu_time_seconds (when present) and memory_bytes, in this order.
// start_id is never written.
void output_json_row(JsonWriter& writer, const ResourceRow& row);

// The rows as a JSON array of row objects, in order.
void output_json_rows(JsonWriter& writer, const std::vector<ResourceRow>& rows);

// name, host, cpu_percent, children, known_children_cpu_percent,
// unattributed_cpu_percent, over_attributed_cpu_percent, mapping_status.
void output_json_host_group(JsonWriter& writer, const HostGroup& group);
// container, children, unattributed_cpu_percent, over_attributed_cpu_percent.
void output_json_container_group(JsonWriter& writer, const ContainerGroup& group);
// resource, processes.
void output_json_app_group(JsonWriter& writer, const AppGroup& group);
// host_logical_cpu_count, groups, unmapped_children, docker_groups,
// wslc_groups, windows_applications.
void output_json_tree(JsonWriter& writer, const AttributionTree& tree);

}  // namespace qorvex
