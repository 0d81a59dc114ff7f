// One-shot output: the flat resource table and the attribution tree as text,
// with their shared cell formatters, and the JSON forms of resource rows,
// groups and the tree, written through our JSON writer in the records'
// declared key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json_write.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "records.hpp"

namespace qorvex {

// ---- Text table and tree ----------------------------------------------------
//
// Text that comes from outside programs (names, commands, ids, sources) is
// written with its control characters replaced by spaces (sanitize_text), so
// that no process name can drive the terminal or forge a line.

// One resource line of the flat table: where it starts in the text (bytes) and
// a copy of the row printed there.
struct SelectableRow {
  std::size_t line_offset = 0;
  ResourceRow row;
};

struct FlatTable {
  std::string text;
  std::vector<SelectableRow> selectable;  // one per resource line, in line order
};

// The flat table of the snapshot's resources view, with container member lines
// and their summary lines, under the scale and title lines.
FlatTable output_flat_table(const MonitorSnapshot& snapshot, CpuScale scale);
// The text of output_flat_table only.
std::string output_render_flat(const MonitorSnapshot& snapshot, CpuScale scale);
// The attribution tree text of the snapshot's tree view.
std::string output_render_tree(const MonitorSnapshot& snapshot, CpuScale scale);

// The ID/PID cell: "{n} PIDs" or the one pid of an application, the pid of a
// process, else the first 12 characters of the shortened id.
std::string output_id_cell(const ResourceRow& row, std::span<const AppGroup> applications);
// The COMMAND cell: the name, or "[{label}] {name}" for a row with a source.
std::string output_command_cell(const ResourceRow& row);
// The MEM cell: "512B", "2K", "1024K", "1M", "1.50G".
std::string format_bytes(std::uint64_t bytes);
// The TIME+ cell: "{minutes}:{ss}.{hh}", or "-" when absent, not finite or
// negative.
std::string format_cpu_time(std::optional<double> seconds);

// The process rows of `container` in `rows`, in list order (same environment,
// kind process, source equal to the container's id).
std::vector<const ResourceRow*> output_container_members(std::span<const ResourceRow> rows,
                                                         const ResourceRow& container);
// The rows whose id is not in `ids`, in list order.
std::vector<const ResourceRow*> output_rows_outside_set(std::span<const ResourceRow> rows,
                                                        const std::unordered_set<std::string>& ids);
// The applications to print: all when `keep_all`, else those with CPU above 0.
std::vector<const AppGroup*> output_apps_with_cpu(std::span<const AppGroup> applications, bool keep_all);
// The same filter over one application's processes.
std::vector<const ResourceRow*> output_rows_with_cpu(std::span<const ResourceRow> processes, bool keep_all);
// The ids of every Docker child of every host group.
std::unordered_set<std::string> output_docker_child_ids(std::span<const HostGroup> groups);
// The groups whose container id is not in `ids`, in list order.
std::vector<const ContainerGroup*> output_groups_outside_set(std::span<const ContainerGroup> groups,
                                                             const std::unordered_set<std::string>& ids);

// ---- JSON -------------------------------------------------------------------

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

// The pretty JSON documents of the one-shot output (two-space indentation,
// no final line feed): the rows as an array, or the tree object.
std::string output_json_rows_text(const std::vector<ResourceRow>& rows);
std::string output_json_tree_text(const AttributionTree& tree);

}  // namespace qorvex
