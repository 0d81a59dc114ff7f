// The MCP session over a line transport: JSON-RPC 2.0 framing and message
// reading, the start-up exchange with version negotiation, per-request
// protocol metadata, default answers for every method but the two tool
// methods, cancellation and the drain at the end of input. It knows nothing
// of what the tools do: a McpHandler answers tools/list and tools/call.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "json_read.hpp"
#include "mcp_transport.hpp"
#include "result.hpp"

namespace qorvex {

// The protocol versions a session speaks, in order; the last one is the
// threshold of the newer rules and is never granted through initialize.
inline constexpr std::array<std::string_view, 5> kMcpSupportedVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kMcpLatestVersion = "2026-07-28";
inline constexpr std::string_view kMcpMetaVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMcpMetaCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

// What the server tells clients about itself. Its capabilities are always
// tools (without listChanged) and nothing else.
struct McpServerInfo {
  std::string protocol_version{kMcpLatestVersion};
  std::string name;
  std::string version;
  std::string instructions;
};

// A JSON-RPC error answer without data.
struct McpRpcError {
  int code = 0;
  std::string message;
};

inline constexpr int kJsonRpcInvalidParams = -32602;
inline constexpr int kJsonRpcInternalError = -32603;

// tools/list: the JSON array text of the tool definitions.
struct McpToolList {
  std::string tools_json;
};
// tools/call: the JSON texts of `content` and `structuredContent`, and isError.
struct McpToolResult {
  std::string content_json;
  std::string structured_json;
  bool is_error = false;
};

using McpListAnswer = std::variant<McpToolList, McpRpcError>;
using McpCallAnswer = std::variant<McpToolResult, McpRpcError>;
// Called exactly once with the answer of a tools/call, from any thread.
using McpCallDone = std::function<void(McpCallAnswer)>;

// The server's side of the two tool methods, and its information.
class McpHandler {
 public:
  virtual ~McpHandler() = default;
  [[nodiscard]] virtual McpServerInfo server_info() const = 0;
  // tools/list, on the reading thread: must answer at once. `params` is the
  // request's parameter object, or null when it has none.
  [[nodiscard]] virtual McpListAnswer list_tools(const JsonValue* params) = 0;
  // tools/call, on a thread of the session's worker pool. `arguments` is the
  // request's argument object, absent when it sent none. The handler answers
  // through `done`, before returning or later from another thread.
  virtual void call_tool(std::string name, std::optional<JsonValue> arguments, McpCallDone done) = 0;
};

// A fixed number of threads running queued jobs in order. The destructor lets
// every queued and running job finish, then joins. A job that throws is
// contained (the exception is dropped).
class McpWorkerPool {
 public:
  explicit McpWorkerPool(std::size_t threads);
  ~McpWorkerPool();
  McpWorkerPool(const McpWorkerPool&) = delete;
  McpWorkerPool& operator=(const McpWorkerPool&) = delete;

  void submit(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct McpSessionLimits {
  std::size_t max_line_bytes = kDefaultMaxLineBytes;
  // Requests answered by the handler that may be in progress at once; the
  // reader waits for one to finish before it takes more.
  std::size_t max_in_flight = 64;
  // How long requests in progress may still be answered after the end of input.
  std::chrono::milliseconds drain{5000};
};

// Serves one connection until its input ends (then waits at most the drain
// time for requests in progress) and returns success. Fails only while the
// connection is starting: the input ended before an initialize request
// ("connection closed: initialize request"), the first message was not an
// initialize request, or an answer of the start-up exchange could not be
// written. Tool calls run on `pool`; jobs still running when this returns
// finish there, and their answers are no longer written.
[[nodiscard]] Result<void> mcp_session_serve(ByteSource& input, ByteSink& output, McpHandler& handler,
                                             McpWorkerPool& pool, const McpSessionLimits& limits = {});

// The version initialize grants for a requested one.
std::string mcp_negotiate_version(std::string_view requested);

}  // namespace qorvex
