// The `mcp` command: start-up options, server information, tool definitions,
// tool-call validation, the list query and the request handler.
#include "mcp.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "cli.hpp"
#include "json_write.hpp"
#include "mcp_transport.hpp"
#include "os_random.hpp"
#include "process_io.hpp"
#include "query_service.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {

namespace {

// Written by mcp_main for a lone -h or --help, and returned by mcp_usage_text. Reads the MCP
// start-up options, builds the tool definitions, checks tool-call arguments and dispatches the
// checked calls. mcp_validate_call checks in a fixed order: the tool name, then allowed and
// non-null keys, then each key's type, then cross-field rules, then ID and text lengths, and last
// mcp_list_query for the enumerated strings. A bad call is therefore rejected before any job is
// queued. McpServer::check_call sends calls without snapshot_id to collection_gate_ and the rest
// to the blocking pool supplied by the session. mcp_main builds one QueryService, serves a session
// over stdin/stdout and closes both pools afterwards.
constexpr std::string_view kUsage =
    "qorvex mcp: read-only MCP over stdin/stdout\n"
    "\n"
    "Collector options: --interval-ms N (100..60000), --wsl-only, --no-docker,\n"
    "--no-wslc, --distro NAME (Windows-native only).\n"
    "\n"
    "Tools: get_system_summary, list_resources, inspect_resource, list_children.\n"
    "Cache: 4 snapshots, 60-second retention; latest max_age_ms defaults to 3000.\n"
    "Resource IDs are observation-scoped; pass snapshot_id when inspecting resources.\n"
    "No shell execution or process/container actions are exposed.\n";

// Sent as the instructions field of the server information.
constexpr std::string_view kInstructions =
    "Read-only local observations. Preserve snapshot_id across calls; resource IDs are opaque and "
    "observation-scoped. CPU percentages use the collected host-wide scale. Environment and parent/child usage "
    "can overlap; do not sum them. No actions or shell tools.";

enum class Tool { Summary, List, Inspect, Children };

// Only exact, case-sensitive names match; anything else is nullopt, which mcp_validate_call
// reports as an unknown tool.
std::optional<Tool> tool_of(std::string_view name) {
  if (name == "get_system_summary") return Tool::Summary;
  if (name == "list_resources") return Tool::List;
  if (name == "inspect_resource") return Tool::Inspect;
  if (name == "list_children") return Tool::Children;
  return std::nullopt;
}

std::string_view description_of(Tool tool) {
  switch (tool) {
    case Tool::Summary:
      return "Start CPU or memory diagnosis here: get observed host and environment CPU/memory state plus snapshot "
             "metadata. Usage can overlap; do not sum it. Null does not imply zero usage. Do not infer paging, disk "
             "I/O, or memory-pressure causality from memory usage alone.";
    case Tool::List:
      return "Find processes, applications, containers, or infrastructure by CPU/memory, filters, and limit. Reuse "
             "snapshot_id for follow-ups; resource IDs belong to that observation. Use returned hierarchy for "
             "attribution; do not infer container membership from process names or source labels alone.";
    case Tool::Inspect:
      return "Inspect details of a resource found by list_resources or list_children. Pass its returned resource_id "
             "together with the same snapshot_id.";
    case Tool::Children:
      return "Drill into a container, application, or attribution hierarchy's immediate children. Pass the parent's "
             "resource_id and the same snapshot_id; child usage overlaps parent usage.";
  }
  // Reached only by a value outside the enumeration; it yields an empty description.
  return {};
}

// The argument keys a tool accepts.
bool accepts(Tool tool, std::string_view key) {
  // The filtering and sorting options that list_resources and list_children share.
  static constexpr std::array<std::string_view, 6> kListOptions = {"sort_by",     "sort_order",    "limit",
                                                                   "environment", "resource_kind", "name_contains"};
  const bool list_option = std::find(kListOptions.begin(), kListOptions.end(), key) != kListOptions.end();
  // Every tool accepts snapshot_id.
  if (key == "snapshot_id") return true;
  switch (tool) {
    case Tool::Summary:
      return key == "max_age_ms";
    case Tool::List:
      // Only list_resources takes parent. Inspect takes nothing beyond resource_id and
      // snapshot_id.
      return key == "max_age_ms" || key == "parent" || list_option;
    case Tool::Inspect:
      return key == "resource_id";
    case Tool::Children:
      return key == "resource_id" || list_option;
  }
  return false;
}

// The JSON text of one property's schema, members in byte order.
std::string property_schema(std::string_view name) {
  // Members are written by hand in byte order (default, description, enum, maximum, maxLength,
  // minimum, minLength, type). The schema text therefore comes out in one fixed order.
  JsonWriter w;
  w.begin_object();
  auto enumeration = [&](std::initializer_list<std::string_view> values) {
    w.key("enum");
    w.begin_array();
    for (auto value : values) w.string(value);
    w.end_array();
  };
  // maxLength comes before minLength because 'a' sorts before 'i'.
  auto id_bounds = [&] {
    w.key("maxLength");
    w.unsigned_number(16384);
    w.key("minLength");
    w.unsigned_number(1);
  };
  // A name not listed here gives the empty schema "{}".
  if (name == "snapshot_id") {
    w.member("description", "Opaque retained snapshot ID; never parse it.");
    id_bounds();
    w.member("type", "string");
  } else if (name == "max_age_ms") {
    w.member("description",
             "Latest snapshot age bound; default 3000, zero forces collection. Mutually exclusive with snapshot_id.");
    w.key("minimum");
    w.unsigned_number(0);
    w.member("type", "integer");
  } else if (name == "resource_id") {
    id_bounds();
    w.member("type", "string");
  } else if (name == "parent") {
    w.member("description", "Immediate children of this resource; requires snapshot_id.");
    id_bounds();
    w.member("type", "string");
  } else if (name == "sort_by") {
    enumeration({"cpu", "memory", "name"});
    w.member("type", "string");
  } else if (name == "sort_order") {
    enumeration({"asc", "desc"});
    w.member("type", "string");
  } else if (name == "limit") {
    w.key("default");
    w.unsigned_number(30);
    w.key("maximum");
    w.unsigned_number(1000);
    w.key("minimum");
    w.unsigned_number(0);
    w.member("type", "integer");
  } else if (name == "environment") {
    enumeration({"windows", "wsl", "wslc", "docker"});
    w.member("type", "string");
  } else if (name == "resource_kind") {
    enumeration({"process", "application", "container", "infra", "host"});
    w.member("type", "string");
  } else if (name == "name_contains") {
    w.member("description", "Case-sensitive name substring.");
    w.key("maxLength");
    w.unsigned_number(1024);
    w.member("type", "string");
  }
  w.end_object();
  return w.take();
}

Error invalid(std::string message) { return Error::msg(std::move(message)); }

// What a value is, in the words of the type-error messages.
std::string describe(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Unsigned:
      // Unsigned and Integer are told apart only by which field holds the number; both read as
      // "integer" in messages.
      return "integer `" + std::to_string(value.unsigned_) + "`";
    case JsonValue::Type::Integer:
      return "integer `" + std::to_string(value.integer) + "`";
    case JsonValue::Type::Float:
      // Uses the writer's own number form, so 2.0 is described as "floating point `2.0`".
      return "floating point `" + json_number_text(value.floating) + "`";
    case JsonValue::Type::Boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::String:
      return "string " + quote_text(value.string);
    case JsonValue::Type::Array:
      return "sequence";
    case JsonValue::Type::Object:
      return "map";
    case JsonValue::Type::Null:
      return "null";
  }
  return "null";
}

Result<std::string> read_text(const JsonValue& value) {
  if (value.type != JsonValue::Type::String) return invalid("invalid type: " + describe(value) + ", expected a string");
  return value.string;
}

Result<std::uint64_t> read_count(const JsonValue& value, std::string_view type_name) {
  if (value.type == JsonValue::Type::Unsigned) return value.unsigned_;
  // An Integer value has the right JSON type but is not accepted, so it is an invalid value. Every
  // other type is an invalid type, for example "invalid type: string \"5\", expected usize".
  const char* kind = value.type == JsonValue::Type::Integer ? "invalid value: " : "invalid type: ";
  return invalid(kind + describe(value) + ", expected " + std::string(type_name));
}

bool id_length_ok(const std::optional<std::string>& id) {
  if (!id) return true;
  // Length is counted with utf8_length, not in bytes. An absent ID passes; the required-ID checks
  // are done elsewhere.
  const std::size_t length = utf8_length(*id);
  return length >= 1 && length <= 16384;
}

}  // namespace

std::string_view mcp_usage_text() { return kUsage; }

McpServerInfo mcp_server_info() {
  McpServerInfo info;
  info.protocol_version = std::string(kMcpLatestVersion);
  info.name = "qorvex";
  info.version = "1.1.1";
  info.instructions = std::string(kInstructions);
  return info;
}

std::string mcp_tool_definition(std::string_view tool_name) {
  // An unknown name falls back to the summary tool's schema and description, but keeps the name it
  // was given.
  const Tool tool = tool_of(tool_name).value_or(Tool::Summary);
  const bool by_resource = tool == Tool::Inspect || tool == Tool::Children;
  // Resource tools take resource_id where the others take max_age_ms.
  std::vector<std::string_view> properties = {"snapshot_id", by_resource ? "resource_id" : "max_age_ms"};
  if (tool == Tool::List) properties.push_back("parent");
  if (tool == Tool::List || tool == Tool::Children) {
    for (auto name : {"sort_by", "sort_order", "limit", "environment", "resource_kind", "name_contains"}) {
      properties.push_back(name);
    }
  }
  // Sorting puts the properties in byte order, matching the member order inside each schema.
  std::sort(properties.begin(), properties.end());

  JsonWriter w;
  w.begin_object();
  w.member("name", tool_name);
  w.member("description", description_of(tool));
  w.key("inputSchema");
  w.begin_object();
  // Matches accepts(), which rejects any key not listed in properties.
  w.member_bool("additionalProperties", false);
  w.key("properties");
  w.begin_object();
  for (auto name : properties) {
    w.key(name);
    // Each property schema is a finished JSON object, embedded without being parsed again.
    w.raw(property_schema(name));
  }
  w.end_object();
  w.key("required");
  w.begin_array();
  // Only inspect_resource and list_children require IDs, as checked in mcp_validate_call.
  if (by_resource) {
    w.string("snapshot_id");
    w.string("resource_id");
  }
  w.end_array();
  w.member("type", "object");
  w.end_object();
  w.key("annotations");
  w.begin_object();
  w.member_bool("readOnlyHint", true);
  w.member_bool("destructiveHint", false);
  w.member_bool("idempotentHint", false);
  w.member_bool("openWorldHint", false);
  w.end_object();
  w.end_object();
  return w.take();
}

Result<Arguments> mcp_validate_call(std::string_view tool_name, const JsonValue& arguments) {
  const std::optional<Tool> tool = tool_of(tool_name);
  if (!tool) return invalid("unknown tool: " + std::string(tool_name));

  // The object as a map: keys in byte order, the last of repeated keys.
  std::map<std::string, const JsonValue*> entries;
  // A repeated key keeps its last value. The map also sorts keys, so errors are reported for the
  // offending key that is first in byte order. The pointers refer into arguments and stay valid
  // while it lives.
  for (const auto& [key, value] : arguments.members) entries[key] = &value;

  for (const auto& [key, value] : entries) {
    // An explicit null counts as an invalid argument, not as an absent one.
    if (!accepts(*tool, key) || value->type == JsonValue::Type::Null) return invalid("invalid argument: " + key);
  }

  Arguments args;
  for (const auto& entry : entries) {
    const std::string& key = entry.first;
    const JsonValue* value = entry.second;
    Error failed;
    bool ok = true;
    // Both helpers store the first failure in failed and clear ok, instead of returning from
    // inside the lambda.
    auto text = [&](std::optional<std::string>& field) {
      auto read = read_text(*value);
      if (!read) {
        failed = std::move(read).error();
        ok = false;
      } else {
        field = std::move(read).value();
      }
    };
    auto count = [&](std::optional<std::uint64_t>& field, std::string_view type_name) {
      auto read = read_count(*value, type_name);
      if (!read) {
        failed = std::move(read).error();
        ok = false;
      } else {
        field = *read;
      }
    };
    // These keys are the same set accepts() allows, so every key that got past the earlier check
    // fills a field.
    if (key == "snapshot_id") text(args.snapshot_id);
    else if (key == "max_age_ms") count(args.max_age_ms, "u64");
    else if (key == "resource_id") text(args.resource_id);
    else if (key == "parent") text(args.parent);
    else if (key == "sort_by") text(args.sort_by);
    else if (key == "sort_order") text(args.sort_order);
    else if (key == "limit") count(args.limit, "usize");
    else if (key == "environment") text(args.environment);
    else if (key == "resource_kind") text(args.resource_kind);
    else if (key == "name_contains") text(args.name_contains);
    // Stops at the first type error in key order.
    if (!ok) return failed;
  }

  if (args.snapshot_id && args.max_age_ms) return invalid("snapshot_id and max_age_ms are mutually exclusive");
  if (*tool == Tool::Inspect || *tool == Tool::Children) {
    if (!args.snapshot_id || !args.resource_id) return invalid("snapshot_id and resource_id are required");
  } else if (args.parent && !args.snapshot_id) {
    return invalid("parent requires snapshot_id");
  }
  if (!id_length_ok(args.snapshot_id) || !id_length_ok(args.resource_id) || !id_length_ok(args.parent)) {
    return invalid("IDs must contain 1..16384 characters");
  }
  // Zero is allowed; the lower bound comes from read_count accepting only unsigned values.
  if (args.limit && *args.limit > 1000) return invalid("limit must be 0..1000");
  if (args.name_contains && utf8_length(*args.name_contains) > 1024) {
    return invalid("name_contains must be at most 1024 characters");
  }
  // Run here only to check sort_by, sort_order, environment and resource_kind; its result is
  // dropped.
  if (auto query = mcp_list_query(args); !query) return std::move(query).error();
  return args;
}

Result<ListQuery> mcp_list_query(const Arguments& arguments) {
  ListQuery query;
  if (arguments.sort_by) {
    auto key = parse_sort_key(*arguments.sort_by);
    if (!key) return std::move(key).error();
    query.sort_key = *key;
  }
  if (arguments.sort_order) {
    // Accepts only lower-case "asc" and "desc".
    if (*arguments.sort_order == "desc") {
      query.descending = true;
    } else if (*arguments.sort_order == "asc") {
      query.descending = false;
    } else {
      return invalid("invalid sort order " + quote_text(*arguments.sort_order) + "; expected asc or desc");
    }
  }
  // Defaults to 30 items, the same default the limit schema advertises.
  query.limit = arguments.limit.value_or(30);
  query.name_contains = arguments.name_contains;
  if (arguments.environment) {
    query.environment = parse_environment(*arguments.environment);
    if (!query.environment) return invalid("invalid environment");
  }
  if (arguments.resource_kind) {
    query.resource_kind = parse_resource_kind(*arguments.resource_kind);
    if (!query.resource_kind) return invalid("invalid resource_kind");
  }
  return query;
}

McpListAnswer mcp_list_tools(const JsonValue* params) {
  // A null params value means no params at all. A cursor is refused unless it is null.
  if (params != nullptr) {
    for (const auto& [key, value] : params->members) {
      if (key == "cursor" && value.type != JsonValue::Type::Null) {
        return McpRpcError{kJsonRpcInvalidParams, "tools/list does not use cursors"};
      }
    }
  }
  std::string tools = "[";
  for (auto name : kMcpToolNames) {
    // The tools string holds only "[" before the first definition, so a comma goes before every
    // later one.
    if (tools.size() > 1) tools += ',';
    tools += mcp_tool_definition(name);
  }
  tools += ']';
  return McpToolList{std::move(tools)};
}

McpServer::McpServer(std::shared_ptr<McpWorkerPool> collection_gate, McpToolRunner run)
    : collection_gate_(std::move(collection_gate)), run_(std::move(run)) {}

McpServerInfo McpServer::server_info() const { return mcp_server_info(); }

// Closes the collection gate, so calls waiting on it are not started.
void McpServer::end_session() { collection_gate_->close(); }

McpListAnswer McpServer::list_tools(const JsonValue* params) { return mcp_list_tools(params); }

McpCallCheck McpServer::check_call(std::string name, std::optional<JsonValue> arguments) {
  // Missing arguments are checked as an empty object, so a resource tool still reports its
  // required IDs.
  JsonValue empty;
  empty.type = JsonValue::Type::Object;
  auto validated = mcp_validate_call(name, arguments ? *arguments : empty);
  if (!validated) return McpRpcError{kJsonRpcInvalidParams, validated.error().message};
  // The parsed arguments are dropped; only the validated record is moved into the job.
  arguments.reset();  // only the checked record goes on
  return McpCallStart([this, name = std::move(name), args = std::move(validated).value()](
                          McpWorkerPool& blocking_pool, McpCallDone done) mutable {
    // Calls without snapshot_id use the latest snapshot and may trigger a collection, so they
    // queue on the gate. Calls naming a retained snapshot use the blocking pool.
    const bool gated = !args.snapshot_id;
    // The job copies run_ and owns name, args and done, so it needs nothing from the server's own
    // fields.
    auto job = [run = run_, name = std::move(name), args = std::move(args), done = std::move(done)] {
      // Stays as the answer if run throws, so the client still gets a reply.
      McpCallAnswer answer = McpRpcError{kJsonRpcInternalError, "collection worker failed"};
      try {
        answer = run(name, args);
      } catch (...) {
        // The run ended abnormally; the gate is free again once this returns.
      }
      // done is called exactly once per job, whether run returned or threw.
      done(std::move(answer));
    };
    if (gated) {
      collection_gate_->submit(std::move(job));
    } else {
      blocking_pool.submit(std::move(job));
    }
  });
}

Result<McpStartup> mcp_parse_startup(std::span<const std::string> args) {
  // The first pass allows only the MCP subset of flags. It skips the value after --distro or
  // --interval-ms, then hands the full list to cli_parse_args.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--distro" || arg == "--interval-ms") {
      if (i + 1 >= args.size()) return invalid(arg + " requires a value");
      ++i;
    } else if (arg != "--wsl-only" && arg != "--no-wslc" && arg != "--no-docker") {
      return invalid("unsupported MCP startup argument: " + arg);
    }
  }
  auto parsed = cli_parse_args(args);
  if (!parsed) return std::move(parsed).error();
  const CliOptions& cli = parsed->options;
  // Exactly 60 seconds passes; 60 seconds plus any nanoseconds fails.
  if (cli.interval.seconds > 60 || (cli.interval.seconds == 60 && cli.interval.nanoseconds > 0)) {
    return invalid("MCP --interval-ms must be at most 60000");
  }
  McpStartup startup;
  startup.config.distro = cli.distro;
  CollectorOptions& options = startup.config.options;
  options.interval = cli.interval;
  // These collector settings are fixed for the session, while each call's own filtering goes
  // through ListQuery.
  options.limit = 30;
  options.container_process_limit = 5;
  options.sort_order = SortOrder::Desc;
  options.sort_key = SortKey::Cpu;
  options.show_wsl_host = true;
  options.wsl_only = cli.wsl_only;
  options.no_wslc = cli.no_wslc;
  options.no_docker = cli.no_docker;
  options.hide_infra = false;
  options.hide_windows = false;
  options.show_container_processes = true;
  options.collect_app_metadata = true;
  return startup;
}

Result<std::string> mcp_session_epoch(const RandomFill& fill) {
  // 32 random bytes give the 256-bit epoch that the snapshot store is built with.
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = fill(bytes); !filled) {
    return invalid("MCP service initialization failed: " +
                   query_service_error_debug(QueryServiceError::entropy("unexpected situation")));
  }
  std::string epoch = query_service_epoch_hex(bytes);
  // An empty hex string is treated as a failure, not used as an epoch.
  if (epoch.empty()) return invalid("256-bit session epoch is nonempty");
  return epoch;
}

Result<void> mcp_main(std::span<const std::string> args) {
  // Help is printed only when it is the sole argument; otherwise -h reaches mcp_parse_startup and
  // is refused.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    if (!process_write_stdout(kUsage)) return Error::msg("failed to write the usage text");
    return {};
  }
  auto startup = mcp_parse_startup(args);
  if (!startup) return std::move(startup).error();
  auto epoch = mcp_session_epoch(os_random_fill);
  if (!epoch) return std::move(epoch).error();

  mcp_prepare_heap();
  auto service = std::make_shared<QueryService>(std::move(startup->config), snapshot_store_new(std::move(*epoch)));
  Result<void> served;
  {
    // The blocking pool of the ungated calls and the collection gate's lane.
    // The session closes both at the end of its drain: the calls that have
    // not started are dropped, and only the running ones (at most one
    // collection) finish, at the end of this block, before the process ends.
    // A write to standard output that the client holds up is not waited for.
    auto gate = std::make_shared<McpWorkerPool>(1);
    // The runner captures the shared service, so queued jobs keep it alive.
    McpServer server(gate, [service](const std::string& tool, const Arguments& arguments) -> McpCallAnswer {
      return query_service_run(*service, tool, arguments, "windows_host");
    });
    McpWorkerPool pool(4);
    auto input = stdin_byte_source();
    served = mcp_session_serve(*input, stdout_byte_sink(), server, pool);
    // Runs only after the session returns: the gate is closed first, then the blocking pool.
    gate->close();
    pool.close();
  }
  return served;
}

}  // namespace qorvex
