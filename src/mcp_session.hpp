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
#include <memory>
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
inline constexpr int kJsonRpcServerBusy = -32000;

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
// Called exactly once with the answer of a tools/call, from any thread; an
// answer whose call the client has cancelled by then is not written.
using McpCallDone = std::function<void(McpCallAnswer)>;

class McpWorkerPool;

// A tools/call that its handler has accepted, ready to start: it hands its
// work to `blocking_pool` (or to a queue of the handler's own) and answers
// through `done`. It must not block, and should hold no more than the
// checked call.
using McpCallStart = std::function<void(McpWorkerPool& blocking_pool, McpCallDone done)>;
// The handler's word on a tools/call: its start, or the refusal to answer.
using McpCallCheck = std::variant<McpCallStart, McpRpcError>;

// The server's side of the two tool methods, and its information.
class McpHandler {
 public:
  virtual ~McpHandler() = default;
  [[nodiscard]] virtual McpServerInfo server_info() const = 0;
  // tools/list, on the reading thread: must answer at once. `params` is the
  // request's parameter object, or null when it has none; it holds the
  // members the session reads of any request's parameters (`cursor`,
  // `_meta`, ...), not the others.
  [[nodiscard]] virtual McpListAnswer list_tools(const JsonValue* params) = 0;
  // tools/call, on the reading thread, in the order the calls arrived: checks
  // the call at once, without blocking. `arguments` is the request's argument
  // object (moved out of the request), absent when it sent none. A refusal is
  // answered as it is; an accepted call is counted against the session's
  // bounds and, within them, started at once on the reading thread.
  [[nodiscard]] virtual McpCallCheck check_call(std::string name, std::optional<JsonValue> arguments) = 0;
  // Called once when the drain is over: the handler's own queues drop the
  // calls that have not started and take no more, so that nothing new starts.
  virtual void end_session() {}
};

// A fixed number of threads running queued jobs in order. The destructor drops
// the jobs that have not started, lets the running ones finish, then joins. A
// job that throws is contained (the exception is dropped).
class McpWorkerPool {
 public:
  explicit McpWorkerPool(std::size_t threads);
  ~McpWorkerPool();
  McpWorkerPool(const McpWorkerPool&) = delete;
  McpWorkerPool& operator=(const McpWorkerPool&) = delete;

  // Queues a job; after close() the job is dropped instead.
  void submit(std::function<void()> job);
  // Drops the jobs that have not started and takes no more; running jobs go on.
  void close();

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
  // Values (scalars, arrays and objects, at any depth) of one line that the
  // session keeps to read: `jsonrpc`, `id`, `method`, and of the parameters
  // the members it reads (`_meta` with its version and capabilities,
  // `protocolVersion`, `name`, `arguments` whole, `cursor`, `requestId`).
  // Everything else is read past without being kept or counted, so a request
  // whose large part nobody reads (an initialize's capabilities, a ping's
  // padding) is simply served. A kept value costs about 128 bytes (160 as an
  // object member), so a line of many small values would cost up to 64 times
  // its length; this budget keeps the tree of any line within about 1.3 MiB
  // (2 MiB while its longest list grows), whatever the line's length. Past
  // the budget nothing more is kept but the top-level `jsonrpc`, `id` and
  // `method` and the parameters' `requestId`: a request is answered with its
  // ID, -32600 (-32602 for a tools/call) "request too large: more than N
  // JSON values to read in one message", and a cancellation still cancels. A
  // request a client really sends (a tools/call with its ten arguments, IDs
  // of up to 16384 characters being one value each, and `_meta`) holds well
  // under a hundred such values.
  std::size_t max_line_values = 8192;
  // Tool calls that may be in progress at once (accepted and not yet
  // answered), and the bytes of their request lines together. A call beyond
  // either bound is refused at once with -32000 "too many requests in
  // progress"; the reader never waits for calls to finish. Only calls the
  // handler accepted count: a refused call is answered with its own error
  // whatever is in progress.
  std::size_t max_in_flight = 4096;
  std::size_t max_in_flight_bytes = std::size_t{64} * 1024 * 1024;
  // Memory that the answers waiting to be written may hold (their text and
  // what keeping each one costs). While it is full, tool answers wait for
  // room and the reader stops reading, so that a client that reads late gets
  // every answer; while it waits the reader watches for the end of the input,
  // from which the drain's time runs as it does from the end of input.
  std::size_t max_queued_answer_bytes = kDefaultMaxQueuedBytes;
  // How long requests in progress may still be answered, counted from the end
  // of input.
  std::chrono::milliseconds drain{5000};
};

// Serves one connection until its input ends, then drains and returns
// success. Fails only while the connection is starting: the input ended
// before an initialize request ("connection closed: initialize request"),
// the first message was not an initialize request, or an answer of the
// start-up exchange could not be written. Every answer goes through one
// writer thread; while its queue is full the reader reads no more input
// (the peer is held back, no answer is dropped), until there is room or the
// input's writer has gone (`ByteSource::hung_up`); from then the drain's
// time runs, and the reader goes on only within it.
// The drain lasts until every request in progress is answered and written,
// the output has failed, or the drain time since the end of input has passed,
// whatever the peer does. Then the handler's queues and `pool` are closed
// (calls that have not started are dropped; running ones go on) and nothing
// more is written: answers still missing are lost, and a write the peer holds
// up is left behind (the writer thread keeps `output` alive).
[[nodiscard]] Result<void> mcp_session_serve(ByteSource& input, std::shared_ptr<ByteSink> output,
                                             McpHandler& handler, McpWorkerPool& pool,
                                             const McpSessionLimits& limits = {});

// The version initialize grants for a requested one.
std::string mcp_negotiate_version(std::string_view requested);

}  // namespace qorvex
