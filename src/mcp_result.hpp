// The answers of the four MCP tools over a resource graph (tool results) and
// the tool error results of failed calls. Pure functions: no locks, no I/O;
// the worker that runs the queries under the store lock is elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_write.hpp"
#include "mcp_session.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "query_api.hpp"
#include "query_service.hpp"
#include "records.hpp"

namespace qorvex {

// The tool names.
inline constexpr std::string_view kToolGetSystemSummary = "get_system_summary";
inline constexpr std::string_view kToolListResources = "list_resources";
inline constexpr std::string_view kToolInspectResource = "inspect_resource";
inline constexpr std::string_view kToolListChildren = "list_children";

// What a validated tool call asks of a snapshot: the tool, its list query
// (as built from the arguments) and the IDs it names.
struct McpToolQuery {
  std::string tool;
  ListQuery list{};
  std::optional<std::string> resource_id{};
  std::optional<std::string> parent{};
};

// The tool's answer from the graph: {"data":...,"snapshot":...} as both the
// structured content and the text item, or the tool error of an unknown
// resource ID. Runs under the store lock (the graph borrows from the store).
// A call that validation should have refused (an unknown tool name, no
// resource_id for inspect_resource) throws std::logic_error: the worker ends
// abnormally.
McpToolResult mcp_tool_result(const McpToolQuery& call, std::string_view cpu_scope, const ResourceGraph& graph);

// The tool error result: {"error":{"code":...,"message":...}}, isError true.
McpToolResult mcp_error_result(const QueryServiceError& error);

// The tool error code of an error: "service_error", "collection_failed",
// "missing_query_source", "snapshot_unavailable", "snapshot_too_old",
// "snapshot_error", "unknown_resource", "ambiguous_resource",
// "identity_error" or "invalid_hierarchy".
std::string_view mcp_error_code(const QueryServiceError& error);

// The pieces of a result, each written compact with its keys in byte order.
// The snapshot object without cpu_scope.
void mcp_snapshot_metadata(JsonWriter& out, const SnapshotFacts& facts, std::optional<std::string_view> cpu_scope);
// {"cores_used","parent_ids","resource_id","usage"}.
void mcp_resource_view(JsonWriter& out, const ResourceView& view);
// The row object: args?, cpu_percent, cpu_time_seconds?, environment, id,
// kind, memory_bytes, name, pid (null when absent), ppid?, source?.
void mcp_row_to_json(JsonWriter& out, const ResourceRow& row);
// {"cpu_percent","memory_bytes"} or null.
void mcp_environment_usage(JsonWriter& out, const std::optional<EnvironmentUsage>& usage);
// The summary object of a snapshot.
void mcp_system_summary(JsonWriter& out, const MonitorSnapshot& snapshot);

// Whole milliseconds since 1970 of a wall-clock time; none before 1970.
std::optional<std::uint64_t> mcp_unix_ms(WallTime time);

// A result from its structured content's compact text: the same bytes in
// the one text item.
McpToolResult mcp_structured_result(std::string structured_json, bool is_error);

}  // namespace qorvex
