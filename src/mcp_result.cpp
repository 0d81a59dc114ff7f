// Tool results and tool errors: the JSON of summaries, resources, rows and
// snapshot facts, and the error codes.
#include "mcp_result.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>

#include "cpu_accounting.hpp"

namespace qorvex {
namespace {

// The logic_error text used whenever a call reaches the result builders without something that
// tool-call validation guarantees, such as a known tool name or a required ID.
constexpr std::string_view kCallNotValidated = "arguments validated before collection";

// An absent value is written as JSON null rather than being left out. Callers use this for
// captured_at_unix_ms, pid, an environment's memory_bytes and host used_bytes.
void optional_unsigned(JsonWriter& out, std::optional<std::uint64_t> value) {
  if (value) {
    out.unsigned_number(*value);
  } else {
    out.null();
  }
}

// Whole milliseconds of a non-negative length.
std::uint64_t whole_ms(std::chrono::nanoseconds length) {
  // duration_cast truncates toward zero, which for a non-negative length means rounding down. For
  // example, 1,999,999 ns gives 1 ms.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(length).count());
}

// Builds the shape shared by both list tools: {"data":[view, ...],"snapshot":{...}}. The keys
// appear in byte order, and the views keep the order the listing holds them in.
void write_listing(JsonWriter& out, const ResourceListing& listing, std::string_view cpu_scope) {
  out.begin_object();
  out.key("data");
  out.begin_array();
  for (const ResourceView& view : listing.views) mcp_resource_view(out, view);
  out.end_array();
  out.key("snapshot");
  mcp_snapshot_metadata(out, listing.snapshot, cpu_scope);
  out.end_object();
}

}  // namespace

// A time before 1970 gives nullopt, so the snapshot metadata writes captured_at_unix_ms as null
// instead of wrapping a negative count into a huge unsigned value.
std::optional<std::uint64_t> mcp_unix_ms(WallTime time) {
  const auto since_1970 = time.time_since_epoch();
  if (since_1970 < WallTime::duration::zero()) return std::nullopt;
  // A 64-bit count of nanoseconds or 100-ns units always fits in 64-bit ms.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_1970).count());
}

// Members are written in byte order. cpu_scope is the only member that may be left out, and only
// when no scope is passed.
void mcp_snapshot_metadata(JsonWriter& out, const SnapshotFacts& facts, std::optional<std::string_view> cpu_scope) {
  out.begin_object();
  out.key("captured_at_unix_ms");
  optional_unsigned(out, mcp_unix_ms(facts.captured_at));
  if (cpu_scope) out.member("cpu_scope", *cpu_scope);
  out.member("resource_id_scope", "observation");
  // The window is never negative and 64-bit nanoseconds always fit in ms.
  out.member_unsigned("sample_window_ms", whole_ms(facts.sample_window));
  out.member("snapshot_id", facts.snapshot_id);
  out.key("warnings");
  out.begin_array();
  // A null warnings pointer still produces an empty array, so warnings is always present and
  // always an array.
  if (facts.warnings != nullptr) {
    for (const std::string& warning : *facts.warnings) out.string(warning);
  }
  out.end_array();
  out.end_object();
}

// Members follow byte order. args, cpu_time_seconds, ppid and source are omitted when absent,
// while pid is always present and is null when absent.
void mcp_row_to_json(JsonWriter& out, const ResourceRow& row) {
  out.begin_object();
  if (row.args) out.member("args", *row.args);
  out.member_number("cpu_percent", row.cpu_percent);
  if (row.cpu_time_seconds) out.member_number("cpu_time_seconds", *row.cpu_time_seconds);
  out.member("environment", environment_text(row.environment));
  out.member("id", row.id);
  out.member("kind", resource_kind_text(row.kind));
  out.member_unsigned("memory_bytes", row.memory_bytes);
  out.member("name", row.name);
  out.key("pid");
  optional_unsigned(out, row.pid);
  if (row.ppid) out.member_unsigned("ppid", *row.ppid);
  if (row.source) out.member("source", *row.source);
  out.end_object();
}

void mcp_resource_view(JsonWriter& out, const ResourceView& view) {
  out.begin_object();
  // An absent cores_used is passed as NaN, so it goes through member_number's non-finite path
  // rather than a branch of its own.
  out.member_number("cores_used", view.cores_used ? *view.cores_used : std::numeric_limits<double>::quiet_NaN());
  out.key("parent_ids");
  out.begin_array();
  // Each entry in view.parents, and view.entry and view.row below, are dereferenced without a
  // check, so a view given here must have all of them set.
  for (const ResourceEntry* parent : view.parents) out.string(parent->resource_id);
  out.end_array();
  out.member("resource_id", view.entry->resource_id);
  out.key("usage");
  mcp_row_to_json(out, *view.row);
  out.end_object();
}

void mcp_environment_usage(JsonWriter& out, const std::optional<EnvironmentUsage>& usage) {
  // A missing environment is written as a bare null, not as an object whose members are null.
  if (!usage) {
    out.null();
    return;
  }
  out.begin_object();
  out.member_number("cpu_percent", usage->cpu_percent ? *usage->cpu_percent : std::numeric_limits<double>::quiet_NaN());
  out.key("memory_bytes");
  optional_unsigned(out, usage->memory_bytes);
  out.end_object();
}

void mcp_system_summary(JsonWriter& out, const MonitorSnapshot& snapshot) {
  out.begin_object();
  out.key("cpu_breakdown");
  // The breakdown is serialized separately by cpu_breakdown_to_json and inserted whole as the
  // value of this key.
  if (snapshot.cpu_breakdown) {
    out.value(cpu_breakdown_to_json(*snapshot.cpu_breakdown));
  } else {
    out.null();
  }
  out.member_bool("cpu_overlap_unresolved", snapshot.cpu_overlap_unresolved);
  const EnvironmentTotals& totals = snapshot.environment_totals;
  out.key("environments");
  out.begin_object();
  // The four environment keys are always written, in byte order, even when their usage is null.
  out.key("docker");
  mcp_environment_usage(out, totals.docker);
  out.key("windows");
  mcp_environment_usage(out, totals.windows);
  out.key("wsl");
  mcp_environment_usage(out, totals.wsl);
  out.key("wslc");
  mcp_environment_usage(out, totals.wslc);
  out.end_object();
  // Not finite or absent: null.
  out.member_number("host_cpu_percent",
                    snapshot.host_cpu_percent ? *snapshot.host_cpu_percent : std::numeric_limits<double>::quiet_NaN());
  out.member_unsigned("host_logical_cpu_count", snapshot.host_logical_cpu_count);
  out.key("host_memory");
  if (snapshot.host_memory) {
    const HostMemory& memory = *snapshot.host_memory;
    out.begin_object();
    out.member_unsigned("available_bytes", memory.available_bytes);
    out.member_unsigned("total_bytes", memory.total_bytes);
    out.key("used_bytes");
    // Used memory is computed only when total is non-zero and at least as large as available. For
    // example, total 16 GiB with 4 GiB available gives 12 GiB used; if available exceeded total,
    // the unsigned subtraction would wrap, so null is written instead.
    const bool used_known = memory.total_bytes != 0 && memory.total_bytes >= memory.available_bytes;
    optional_unsigned(out, used_known ? std::optional(memory.total_bytes - memory.available_bytes) : std::nullopt);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
}

McpToolResult mcp_structured_result(std::string structured_json, bool is_error) {
  // The content is a single text item whose text is the structured JSON encoded as a JSON string.
  constexpr std::string_view kOpen = R"([{"type":"text","text":)";
  McpToolResult result;
  // Room for the escapes of a result's quotes, so that a large result is
  // escaped into the text item without growing it again.
  result.content_json.reserve(kOpen.size() + structured_json.size() + structured_json.size() / 4 + 4);
  result.content_json = kOpen;
  append_json_string(result.content_json, structured_json);
  result.content_json += "}]";
  // The move must come after append_json_string, because the escaped copy is made from
  // structured_json before the string is emptied.
  result.structured_json = std::move(structured_json);
  result.is_error = is_error;
  return result;
}

McpToolResult mcp_tool_result(const McpToolQuery& call, std::string_view cpu_scope, const ResourceGraph& graph) {
  JsonWriter out;
  if (call.tool == kToolInspectResource) {
    if (!call.resource_id) throw std::logic_error(std::string(kCallNotValidated));
    const auto detail = query_inspect(graph, *call.resource_id);
    // A failed query becomes a tool result with isError true, not a JSON-RPC error, so the call
    // itself still succeeds.
    if (!detail) return mcp_error_result(query_service_query_error(detail.error()));
    out.begin_object();
    out.key("data");
    mcp_resource_view(out, detail->view);
    out.key("snapshot");
    mcp_snapshot_metadata(out, detail->snapshot, cpu_scope);
    out.end_object();
  } else if (call.tool == kToolGetSystemSummary) {
    out.begin_object();
    out.key("data");
    mcp_system_summary(out, graph.snapshot().snapshot);
    out.key("snapshot");
    mcp_snapshot_metadata(out, query_snapshot_facts(graph), cpu_scope);
    out.end_object();
  } else if (call.tool == kToolListChildren || (call.tool == kToolListResources && call.parent)) {
    // When resource_id is set it takes precedence over parent; list_resources with a parent
    // reaches this point carrying only parent.
    const std::optional<std::string>& id = call.resource_id ? call.resource_id : call.parent;
    if (!id) throw std::logic_error(std::string(kCallNotValidated));
    const auto listing = query_list_children(graph, *id, call.list);
    if (!listing) return mcp_error_result(query_service_query_error(listing.error()));
    write_listing(out, *listing, cpu_scope);
  } else if (call.tool == kToolListResources) {
    // Without a parent, the whole graph is listed with the list options (sort, limit and filters)
    // that were built from the arguments.
    write_listing(out, query_list(graph, std::nullopt, call.list), cpu_scope);
  } else {
    throw std::logic_error(std::string(kCallNotValidated));
  }
  return mcp_structured_result(out.take(), false);
}

std::string_view mcp_error_code(const QueryServiceError& error) {
  // The three snapshot errors named below get their own codes; InvalidRetention, InvalidTiming and
  // SequenceExhausted all collapse to snapshot_error.
  const auto snapshot_code = [](SnapshotError e) -> std::string_view {
    switch (e) {
      case SnapshotError::MissingQuerySource: return "missing_query_source";
      case SnapshotError::SnapshotUnavailable: return "snapshot_unavailable";
      case SnapshotError::TooOld: return "snapshot_too_old";
      case SnapshotError::InvalidRetention:
      case SnapshotError::InvalidTiming:
      case SnapshotError::SequenceExhausted: break;
    }
    return "snapshot_error";
  };
  switch (error.kind) {
    // LockPoisoned and Entropy are both reported as service_error, the same code as the fallback
    // at the end.
    case QueryServiceErrorKind::LockPoisoned:
    case QueryServiceErrorKind::Entropy:
      return "service_error";
    case QueryServiceErrorKind::Collection:
      return "collection_failed";
    case QueryServiceErrorKind::Snapshot:
      return snapshot_code(error.snapshot);
    case QueryServiceErrorKind::Query:
      switch (error.query.kind) {
        case QueryErrorKind::Snapshot:
          return snapshot_code(error.query.snapshot);
        case QueryErrorKind::Identity:
          if (error.query.identity == IdentityError::UnknownResource) return "unknown_resource";
          if (error.query.identity == IdentityError::AmbiguousResource) return "ambiguous_resource";
          return "identity_error";
        case QueryErrorKind::InvalidHierarchy:
          return "invalid_hierarchy";
      }
  }
  // Reached only when a kind value matches none of the listed cases, including a query kind
  // outside its own switch.
  return "service_error";
}

McpToolResult mcp_error_result(const QueryServiceError& error) {
  JsonWriter out;
  out.begin_object();
  out.key("error");
  out.begin_object();
  // The code comes from mcp_error_code and the message from query_service_error_debug; code
  // precedes message in byte order.
  out.member("code", mcp_error_code(error));
  out.member("message", query_service_error_debug(error));
  out.end_object();
  out.end_object();
  return mcp_structured_result(out.take(), true);
}

}  // namespace qorvex
