// The `mcp` command: its entry and start-up options, the server information,
// the four tool definitions, tool-call validation with the list query, and
// the request handler that serves tools/list and tools/call over the MCP
// session. Tool results and errors are built in mcp_result; the collection
// worker lives in query_service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_read.hpp"
#include "mcp_session.hpp"
#include "options.hpp"
#include "result.hpp"

namespace qorvex {

struct QueryService;  // query_service.hpp

// The usage text of `qorvex mcp -h` (463 bytes, nine lines).
std::string_view mcp_usage_text();

// The server information: "qorvex", "1.1.1", the instructions text.
McpServerInfo mcp_server_info();

// The four tool names in the order tools/list gives them.
inline constexpr std::string_view kMcpToolNames[] = {"get_system_summary", "list_resources", "inspect_resource",
                                                     "list_children"};

// The JSON text of one tool definition (name, description, inputSchema with
// its keys in byte order at every level, annotations).
std::string mcp_tool_definition(std::string_view tool_name);

// The one argument record of the four tools; every field absent unless sent.
struct Arguments {
  std::optional<std::string> snapshot_id;
  std::optional<std::uint64_t> max_age_ms;
  std::optional<std::string> resource_id;
  std::optional<std::string> parent;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_order;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> environment;
  std::optional<std::string> resource_kind;
  std::optional<std::string> name_contains;

  friend bool operator==(const Arguments&, const Arguments&) = default;
};

// Checks a tools/call: the tool name, the keys the tool accepts, the value
// types, the rules between fields, lengths and bounds, and the list options.
// The error is a message error whose text is the invalid-params message. A
// repeated key counts once, with its last value.
[[nodiscard]] Result<Arguments> mcp_validate_call(std::string_view tool_name, const JsonValue& arguments);

// The list options of list_resources and list_children: cpu, descending,
// limit 30 and no filters unless given.
[[nodiscard]] Result<ListQuery> mcp_list_query(const Arguments& arguments);

// tools/list: the four definitions, or -32602 "tools/list does not use
// cursors" when the parameters carry a cursor.
McpListAnswer mcp_list_tools(const JsonValue* params);

// Runs one validated tool call to its answer (the collection worker).
using McpToolRunner = std::function<McpCallAnswer(const std::string& tool_name, const Arguments& arguments)>;

// The request handler. tools/call is validated on the session's reading
// thread; a refused call is answered at once, and an accepted one waits
// holding only its checked arguments. Calls without snapshot_id pass the
// collection gate (one at a time, in arrival order, on a lane of their own
// that holds no session worker while calls wait); calls with snapshot_id run
// at once on the session's blocking pool. A run that throws answers -32603
// "collection worker failed" and frees the gate for the next call. Destroying
// the gate drops the calls still waiting for it; a running one finishes.
class McpServer final : public McpHandler {
 public:
  McpServer(std::shared_ptr<McpWorkerPool> collection_gate, McpToolRunner run);

  McpServerInfo server_info() const override;
  McpListAnswer list_tools(const JsonValue* params) override;
  McpCallCheck check_call(std::string name, std::optional<JsonValue> arguments) override;
  // Closes the collection gate: the calls still waiting for it are dropped.
  void end_session() override;

 private:
  std::shared_ptr<McpWorkerPool> collection_gate_;
  McpToolRunner run_;
};

// The MCP settings fixed for a run from its start-up options.
struct McpStartup {
  CollectorConfig config;
};

// Checks the start-up options (allow-list, parser, interval bound) and builds
// the run's collection settings. Help is not handled here.
[[nodiscard]] Result<McpStartup> mcp_parse_startup(std::span<const std::string> args);

// The session epoch from 32 random bytes: 64 lower-case hex digits; a failing
// source gives "MCP service initialization failed: Entropy(\"unexpected situation\")".
using RandomFill = std::function<Result<void>(std::span<std::uint8_t>)>;
[[nodiscard]] Result<std::string> mcp_session_epoch(const RandomFill& fill);

// The entry of `qorvex mcp` with the arguments after "mcp": prints the usage
// for a lone -h/--help, otherwise serves one MCP session over standard input
// and output until its input ends.
[[nodiscard]] Result<void> mcp_main(std::span<const std::string> args);

}  // namespace qorvex
