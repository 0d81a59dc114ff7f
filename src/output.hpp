// One-shot output: the JSON resource-row objects written through our JSON
// writer. The text table, the tree text and the group writers live elsewhere.
#pragma once

#include <vector>

#include "json_write.hpp"
#include "records.hpp"

namespace qorvex {

// One row as a JSON object: environment, source (when present), kind, id, pid
// (null when absent), ppid (when present), name, args (when present),
// cpu_percent, cpu_time_seconds (when present) and memory_bytes, in this order.
// start_id is never written.
void output_json_row(JsonWriter& writer, const ResourceRow& row);

// The rows as a JSON array of row objects, in order.
void output_json_rows(JsonWriter& writer, const std::vector<ResourceRow>& rows);

}  // namespace qorvex
