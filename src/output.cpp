// One-shot output: the JSON resource-row objects.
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

}  // namespace qorvex
