// One-shot output: the JSON forms of rows, groups and the attribution tree.
#include "output.hpp"

namespace qorvex {

void output_json_row(JsonWriter& writer, const ResourceRow& row) {
  writer.begin_object();
  writer.member("environment", environment_text(row.environment));
  if (row.source) writer.member("source", *row.source);
  writer.member("kind", resource_kind_text(row.kind));
  writer.member("id", row.id);
  writer.key("pid");
  if (row.pid) {
    writer.unsigned_number(*row.pid);
  } else {
    writer.null();
  }
  if (row.ppid) writer.member_unsigned("ppid", *row.ppid);
  writer.member("name", row.name);
  if (row.args) writer.member("args", *row.args);
  writer.member_number("cpu_percent", row.cpu_percent);
  if (row.cpu_time_seconds) writer.member_number("cpu_time_seconds", *row.cpu_time_seconds);
  writer.member_unsigned("memory_bytes", row.memory_bytes);
  writer.end_object();
}

void output_json_rows(JsonWriter& writer, const std::vector<ResourceRow>& rows) {
  writer.begin_array();
  for (const ResourceRow& row : rows) output_json_row(writer, row);
  writer.end_array();
}

namespace {

void rows_member(JsonWriter& writer, std::string_view name, const std::vector<ResourceRow>& rows) {
  writer.key(name);
  output_json_rows(writer, rows);
}

void container_groups_member(JsonWriter& writer, std::string_view name, const std::vector<ContainerGroup>& groups) {
  writer.key(name);
  writer.begin_array();
  for (const ContainerGroup& group : groups) output_json_container_group(writer, group);
  writer.end_array();
}

}  // namespace

void output_json_host_group(JsonWriter& writer, const HostGroup& group) {
  writer.begin_object();
  writer.member("name", group.name);
  writer.key("host");
  output_json_row(writer, group.host);
  writer.member_number("cpu_percent", group.cpu_percent);
  rows_member(writer, "children", group.children);
  writer.member_number("known_children_cpu_percent", group.known_children_cpu_percent);
  writer.member_number("unattributed_cpu_percent", group.unattributed_cpu_percent);
  writer.member_number("over_attributed_cpu_percent", group.over_attributed_cpu_percent);
  writer.member("mapping_status", mapping_status_text(group.mapping_status));
  writer.end_object();
}

void output_json_container_group(JsonWriter& writer, const ContainerGroup& group) {
  writer.begin_object();
  writer.key("container");
  output_json_row(writer, group.container);
  rows_member(writer, "children", group.children);
  writer.member_number("unattributed_cpu_percent", group.unattributed_cpu_percent);
  writer.member_number("over_attributed_cpu_percent", group.over_attributed_cpu_percent);
  writer.end_object();
}

void output_json_app_group(JsonWriter& writer, const AppGroup& group) {
  writer.begin_object();
  writer.key("resource");
  output_json_row(writer, group.resource);
  rows_member(writer, "processes", group.processes);
  writer.end_object();
}

void output_json_tree(JsonWriter& writer, const AttributionTree& tree) {
  writer.begin_object();
  writer.member_unsigned("host_logical_cpu_count", tree.host_logical_cpu_count);
  writer.key("groups");
  writer.begin_array();
  for (const HostGroup& group : tree.groups) output_json_host_group(writer, group);
  writer.end_array();
  rows_member(writer, "unmapped_children", tree.unmapped_children);
  container_groups_member(writer, "docker_groups", tree.docker_groups);
  container_groups_member(writer, "wslc_groups", tree.wslc_groups);
  writer.key("windows_applications");
  writer.begin_array();
  for (const AppGroup& group : tree.windows_applications) output_json_app_group(writer, group);
  writer.end_array();
  writer.end_object();
}

}  // namespace qorvex
