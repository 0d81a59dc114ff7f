// Transcript tests of the MCP session: request lines in, exact answer lines
// out, with the stub tool handler; in memory and through real pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec.hpp"
#include "fake_env.hpp"
#include "fakes/mcp_stub_handler.hpp"
#include "fakes/stuck_sink.hpp"
#include "hang_bound.hpp"
#include "mcp.hpp"
#include "mcp_session.hpp"
#include "text.hpp"

namespace qorvex {
namespace {

using testing::StubToolHandler;
using Clock = std::chrono::steady_clock;

// A test's one bound against a hang: every wait of every row of the test
// counts against it, so that a session that stops answering fails the whole
// table within it, not each row in turn.
using test::hang_bound;

// All its bytes are there from the start. Its writer has gone, or, made
// with `Ends::OnCue`, is there until the test calls end(): until then a read
// past the bytes waits, and the end of input comes only then.
class MemorySource final : public ByteSource {
 public:
  enum class Ends { AtOnce, OnCue };
  explicit MemorySource(std::string bytes, Ends ends = Ends::AtOnce)
      : bytes_(std::move(bytes)), ended_(ends == Ends::AtOnce) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (at_ == bytes_.size()) {
      std::unique_lock lock(mutex_);
      ended_changed_.wait(lock, [&] { return ended_; });
      if (!end_read_at_) end_read_at_ = Clock::now();
      ended_changed_.notify_all();
      return std::size_t{0};
    }
    std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }
  bool hung_up() override {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
  }
  // Waits until a read has handed the end of input over, but not past
  // `until`: when it did, or nothing.
  std::optional<Clock::time_point> wait_for_the_end_read(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    ended_changed_.wait_until(lock, until, [&] { return end_read_at_.has_value(); });
    return end_read_at_;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_;
  std::optional<Clock::time_point> end_read_at_;
};

class MemorySink final : public ByteSink {
 public:
  Result<void> write_all(std::string_view bytes) override {
    {
      std::lock_guard lock(mutex);
      text += bytes;
    }
    changed.notify_all();
    return {};
  }
  // Waits until `count` lines have been written; false when they have not
  // come by `until` (a session that stopped answering).
  bool wait_for_lines(std::size_t count, Clock::time_point until) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, until, [&] { return split_lines(text).size() >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto line : split_lines(text)) out.emplace_back(line);
    return out;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
};

class BrokenSink final : public ByteSink {
 public:
  Result<void> write_all(std::string_view) override { return Error::msg("pipe closed"); }
};

const std::string kInstructions =
    "Read-only local observations. Preserve snapshot_id across calls; resource IDs are opaque and "
    "observation-scoped. CPU percentages use the collected host-wide scale. Environment and parent/child "
    "usage can overlap; do not sum them. No actions or shell tools.";

std::string init(const std::string& version, const std::string& id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}
std::string info(const std::string& version, const std::string& id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocolVersion":")" + version +
         R"(","capabilities":{"tools":{}},"serverInfo":{"name":"qorvex","version":"1.1.1"},"instructions":")" +
         kInstructions + R"("}})";
}
std::string request(const std::string& id, const std::string& method, const std::string& params = "") {
  std::string text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
  if (!params.empty()) text += R"(,"params":)" + params;
  return text + "}";
}
std::string result(const std::string& id, const std::string& value) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + value + "}";
}
std::string error(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("}})";
}

const std::string kCaps = R"("io.modelcontextprotocol/clientCapabilities":{})";
std::string meta(const std::string& version, bool caps = true) {
  return R"({"_meta":{"io.modelcontextprotocol/protocolVersion":")" + version + "\"" + (caps ? "," + kCaps : "") +
         "}}";
}
const std::string kSupported = R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])";
const std::string kBothKeys =
    "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
    "io.modelcontextprotocol/clientCapabilities";
const std::string kCapsKey =
    "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities";
const std::string kInvalid = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})";
std::string invalid(const std::string& id) { return error(id, -32600, "Invalid request"); }
const std::string kToolsJson = R"([{"name":"fast"},{"name":"slow"}])";
const std::string kFast =
    R"({"content":[{"type":"text","text":"{\"tool\":\"fast\"}"}],"structuredContent":{"tool":"fast"},"isError":false})";
// The limits a request is answered with, with its ID.
const std::string kTooLarge = "request too large: more than 8192 JSON values to read in one message";
const std::string kTooDeep = "request too deep: arrays and objects nested more than 128 levels to read in one message";
const std::string kOutOfRange =
    "number out of range: the request holds a number whose magnitude is beyond 1.7976931348623157e308, the range "
    "of a double";
const std::string kUnpaired =
    "invalid string: the request holds an escaped UTF-16 surrogate (U+D800 to U+DFFF) that is not half of a pair, "
    "which no UTF-8 text holds";

// "k0":{} to "k8999":{}: members of more values than a line's budget holds.
std::string nine_thousand_members() {
  std::string members;
  for (int i = 0; i < 9000; ++i) members += std::string(i > 0 ? "," : "") + "\"k" + std::to_string(i) + "\":{}";
  return members;
}
// Valid request metadata declaring 2025-06-18 whose capabilities hold 9,000
// experimental members.
std::string large_valid_meta() {
  return R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18",)"
         R"("io.modelcontextprotocol/clientCapabilities":{"experimental":{)" +
         nine_thousand_members() + "}}}";
}

std::string lines_text(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) bytes += line + "\n";
  return bytes;
}

struct SessionRun {
  Result<void> served = Result<void>();
  std::vector<std::string> lines;
};

// Limits whose drain no machine's speed reaches: a session ends as soon as
// every call is answered and written. The drain's own tests give theirs.
McpSessionLimits finishing_limits() {
  McpSessionLimits limits;
  limits.drain = std::chrono::duration_cast<std::chrono::milliseconds>(test::kFinishingRunLimit);
  return limits;
}

SessionRun run_session(const std::vector<std::string>& input, McpSessionLimits limits = finishing_limits()) {
  MemorySource source(lines_text(input));
  auto sink = std::make_shared<MemorySink>();
  StubToolHandler handler;
  SessionRun run;
  {
    McpWorkerPool pool(4);
    run.served = test::call_within(hang_bound(), "mcp_session_serve",
                                   [&] { return mcp_session_serve(source, sink, handler, pool, limits); });
  }
  run.lines = sink->lines();
  return run;
}

// The answer of a "hold" call once released.
const std::string kHeld =
    R"({"content":[{"type":"text","text":"{\"tool\":\"hold\"}"}],"structuredContent":{"tool":"hold"},"isError":false})";

struct HeldRun {
  Result<void> served = Result<void>();
  std::vector<std::string> while_held;  // the lines written before the release
  std::vector<std::string> lines;       // every line, at the end
};

// Serves `input`, its "hold" calls held until `lines_while_held` lines have
// been written (`until` only guards against a hang); the session ends once
// every call is answered.
HeldRun run_held_session(const std::vector<std::string>& input, std::size_t lines_while_held,
                         Clock::time_point until, McpSessionLimits limits = {}) {
  limits.drain = std::chrono::milliseconds(60000);
  MemorySource source(lines_text(input));
  auto sink = std::make_shared<MemorySink>();
  StubToolHandler handler;
  McpWorkerPool pool(4);
  auto served = std::async(std::launch::async, [&] { return mcp_session_serve(source, sink, handler, pool, limits); });
  HeldRun run;
  EXPECT_TRUE(sink->wait_for_lines(lines_while_held, until));
  run.while_held = sink->lines();
  handler.release_held();
  run.served = test::get_within(served, until, "mcp_session_serve");
  run.lines = sink->lines();
  return run;
}

// Serves `input` with its end of input held back until `lines_before_end`
// lines have been written (the answers the test expects), then gives it:
// true when the session returned while the "hold" calls were still held.
// `until` only guards against a hang.
bool returns_while_held(const std::vector<std::string>& input, std::size_t lines_before_end,
                        const McpSessionLimits& limits, std::vector<std::string>& lines, Clock::time_point until) {
  MemorySource source(lines_text(input), MemorySource::Ends::OnCue);
  auto sink = std::make_shared<MemorySink>();
  StubToolHandler handler;
  McpWorkerPool pool(4);
  auto served = std::async(std::launch::async, [&] { return mcp_session_serve(source, sink, handler, pool, limits); });
  EXPECT_TRUE(sink->wait_for_lines(lines_before_end, until));
  source.end();
  const bool returned = served.wait_until(until) == std::future_status::ready;
  handler.release_held();
  EXPECT_TRUE(test::get_within(served, until, "mcp_session_serve").ok());
  lines = sink->lines();
  return returned;
}

struct TranscriptCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> output;
  bool any_order = false;  // tool answers race the reader's own answers
};

TEST(McpSession, Transcripts) {
  const std::string i = init("2025-06-18");
  const std::string ok = info("2025-06-18");
  const std::vector<TranscriptCase> cases = {
      {"initialize grants a supported version", {i}, {ok}},
      {"each supported version before the threshold is granted",
       {init("2024-11-05", "1"), init("2025-03-26", "2"), init("2025-11-25", "3")},
       {info("2024-11-05", "1"), info("2025-03-26", "2"), info("2025-11-25", "3")}},
      {"the threshold version is not granted", {init("2026-07-28")}, {info("2025-11-25")}},
      {"a later version is not granted", {init("2099-01-01")}, {info("2025-11-25")}},
      {"an unknown earlier version is not granted", {init("2024-01-01")}, {info("2025-11-25")}},
      {"a later initialize keeps the rule", {i, init("2024-11-05", "2")}, {ok, info("2024-11-05", "2")}},
      {"ids echoed as received",
       {init("2025-06-18", "\"a\""), request("1.0", "ping"), request("1", "ping"), request("\"1\"", "ping"),
        request("-7", "ping"), request("1e3", "ping")},
       {info("2025-06-18", "\"a\""), result("1.0", "{}"), result("1", "{}"), result("\"1\"", "{}"),
        result("-7", "{}"), result("1e3", "{}")}},
      {"the last of repeated ids is echoed",
       {i, R"({"jsonrpc":"2.0","id":"first","method":"ping","id":"\u0032"})"}, {ok, result(R"("\u0032")", "{}")}},
      {"ping before initialize", {request("0", "ping", meta("2099-01-01")), i}, {result("0", "{}"), ok}},
      {"ping after initialize", {i, request("2", "ping")}, {ok, result("2", "{}")}},
      {"ping declaring the threshold version", {i, request("2", "ping", meta("2026-07-28"))},
       {ok, error("2", -32601, "ping")}},
      {"unsupported declared version",
       {i, request("2", "tools/list", meta("2030-01-01")), request("3", "initialize", R"({"protocolVersion":"x","_meta":{"io.modelcontextprotocol/protocolVersion":"2030-01-01"}})")},
       {ok,
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2030-01-01","supported":)" +
            kSupported + "}}}",
        info("2025-11-25", "3")}},
      {"threshold version without capabilities", {i, request("2", "tools/list", meta("2026-07-28", false))},
       {ok, error("2", -32602, kCapsKey)}},
      {"malformed capabilities",
       {i, request("2", "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":{"listChanged":"yes"}}}})"),
        request("3", "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[null,null,{},null,null]}})")},
       {ok, error("2", -32602, kCapsKey),
        result("3", R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":)" + kToolsJson + "}")}},
      {"the last of a repeated key of experimental and extensions is read",
       {i, request("2", "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"experimental":{"x":1,"x":{}}}}})"),
        request("3", "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"extensions":{"x":[],"y":{},"x":{}}}}})"),
        request("4", "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"experimental":{"x":{},"x":1}}}})")},
       {ok, result("2", R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":)" + kToolsJson + "}"),
        result("3", R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":)" + kToolsJson + "}"),
        error("4", -32602, kCapsKey)}},
      {"server/discover without metadata", {i, request("2", "server/discover")}, {ok, error("2", -32602, kBothKeys)}},
      {"server/discover",
       {request("1", "server/discover", meta("2025-06-18")), i},
       {result("1", R"({"resultType":"complete","supportedVersions":)" + kSupported +
                        R"(,"capabilities":{"tools":{}},"instructions":")" + kInstructions +
                        R"(","ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"qorvex","version":"1.1.1"}}})"),
        ok}},
      {"server/discover before initialize with an unsupported version",
       {request("1", "server/discover", meta("1999-01-01")), i},
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"1999-01-01","supported":)" +
            kSupported + "}}}",
        ok}},
      {"metadata mode",
       {request("1", "tools/list", meta("2025-06-18")), request("2", "ping"), request("3", "ping", meta("2025-06-18")),
        request("4", "prompts/list", meta("2025-06-18"))},
       {result("1", R"({"tools":)" + kToolsJson + "}"), error("2", -32602, kBothKeys), error("3", -32601, "ping"),
        result("4", R"({"prompts":[]})")}},
      {"metadata mode needs metadata before it starts",
       {request("1", "tools/list"), request("2", "tools/list", meta("1999-01-01")), i},
       {error("1", -32602, kBothKeys),
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"1999-01-01","supported":)" +
            kSupported + "}}}",
        ok}},
      {"default list answers",
       {i, request("2", "prompts/list"), request("3", "resources/list", meta("2026-07-28")),
        request("4", "resources/templates/list"), request("5", "completion/complete"),
        request("6", "completion/complete", meta("2026-07-28")), request("7", "prompts/list", meta("2026-07-28"))},
       {ok, result("2", R"({"prompts":[]})"),
        result("3", R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","resources":[]})"),
        result("4", R"({"resourceTemplates":[]})"), result("5", R"({"completion":{"values":[]}})"),
        result("6", R"({"resultType":"complete","completion":{"values":[]}})"),
        result("7", R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","prompts":[]})")}},
      {"methods not offered",
       {i, request("2", "resources/read"), request("3", "prompts/get"), request("4", "logging/setLevel"),
        request("5", "tasks/get"), request("6", "tasks/update"), request("7", "tasks/cancel"),
        request("8", "resources/subscribe"), request("9", "resources/unsubscribe"),
        request("10", "subscriptions/listen"), request("11", "no/such \\\"method")},
       {ok, error("2", -32601, "resources/read"), error("3", -32601, "prompts/get"),
        error("4", -32601, "logging/setLevel"), error("5", -32601, "tasks/get"), error("6", -32601, "tasks/update"),
        error("7", -32601, "tasks/cancel"), error("8", -32601, "resources/subscribe"),
        error("9", -32601, "resources/unsubscribe"), error("10", -32601, "subscriptions/listen"),
        error("11", -32601, "no/such \\\"method")}},
      {"tools/list classic and current",
       {i, request("2", "tools/list"), request("3", "tools/list", "{}"), request("4", "tools/list", meta("2026-07-28")),
        request("5", "tools/list", R"({"cursor":""})")},
       {ok, result("2", R"({"tools":)" + kToolsJson + "}"), result("3", R"({"tools":)" + kToolsJson + "}"),
        result("4", R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":)" + kToolsJson + "}"),
        error("5", -32602, "tools/list does not use cursors")}},
      {"unreadable lines",
       {"{", "not json", i, "[]", "42", R"({"jsonrpc":"1.0","id":5,"method":"ping"})", R"({"id":6,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[1]})",
        R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"fast","arguments":[]}})",
        R"({"jsonrpc":"2.0","method":"notifications/whatever"})", request("9", "ping")},
       {ok, kInvalid, kInvalid, invalid("5"), invalid("6"), kInvalid, invalid("7"), invalid("8"), result("9", "{}")}},
      {"unknown notification before initialize is skipped",
       {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", i}, {ok}},
      {"unknown notifications are skipped whatever their parameters",
       {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":[1]})", i,
        R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"_meta":7}})",
        R"({"jsonrpc":"2.0","method":"custom/event","params":"x"})", request("2", "ping")},
       {ok, result("2", "{}")}},
      {"client answers are dropped",
       {i, R"({"jsonrpc":"2.0","id":4,"result":{}})", R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})",
        request("2", "ping")},
       {ok, result("2", "{}")}},
      {"tool calls classic and current",
       {i, request("2", "tools/call", R"({"name":"fast"})"),
        request("3", "tools/call", R"({"name":"fast","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)" + kCaps + "}}"),
        request("4", "tools/call", R"({"name":"fail"})"), request("5", "tools/call", R"({"name":"throw"})")},
       {ok,
        result("2", R"({"content":[{"type":"text","text":"{\"tool\":\"fast\"}"}],"structuredContent":{"tool":"fast"},"isError":false})"),
        result("3", R"({"resultType":"complete","content":[{"type":"text","text":"{\"tool\":\"fast\"}"}],"structuredContent":{"tool":"fast"},"isError":false})"),
        error("4", -32602, "unknown tool: fail"), error("5", -32603, "internal error")},
       true},
      {"carriage returns and byte-order marks",
       {i + "\r", "\xEF\xBB\xBF" + request("2", "ping") + "\r", "", "\r"}, {ok, result("2", "{}")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run = run_session(c.input);
    EXPECT_TRUE(run.served.ok()) << (run.served.ok() ? "" : run.served.error().debug());
    auto got = run.lines;
    auto want = c.output;
    if (c.any_order) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
  }
}

// Every answer that carries the request's ID writes the ID's token as it was
// received: strings keep their escapes, numbers their spelling.
TEST(McpSession, IdsEchoedAsTheirTokens) {
  struct Case {
    std::string sent;    // the text after "id": in every request
    std::string echoed;  // the ID in every answer
  };
  const std::vector<Case> cases = {
      {R"("\u0031")", R"("\u0031")"},
      {R"("a\/b")", R"("a\/b")"},
      {R"("\"q\"")", R"("\"q\"")"},
      {R"("x\\")", R"("x\\")"},
      {R"("\\\"")", R"("\\\"")"},
      {R"("\u00E9\t")", R"("\u00E9\t")"},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {R"("")", R"("")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"1.0", "1.0"},
      {"1E+2", "1E+2"},
      {"-0", "-0"},
      {R"( "a" )", R"("a")"},
      {" 7 ", "7"},
  };
  const std::string fast =
      R"({"content":[{"type":"text","text":"{\"tool\":\"fast\"}"}],"structuredContent":{"tool":"fast"},"isError":false})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const std::string& id = c.echoed;
    SessionRun run = run_session({request(c.sent, "ping"), init("2025-06-18", c.sent), request(c.sent, "ping"),
                                  request(c.sent, "no/such"), request(c.sent, "server/discover"),
                                  request(c.sent, "tools/list", meta("2030-01-01")),
                                  request(c.sent, "tools/list", R"({"cursor":"x"})"),
                                  request(c.sent, "tools/call", R"({"name":"fail"})"),
                                  request(c.sent, "tools/call", R"({"name":"fast"})")});
    EXPECT_TRUE(run.served.ok());
    ASSERT_EQ(run.lines.size(), 9u);
    EXPECT_EQ(run.lines[0], result(id, "{}"));
    EXPECT_EQ(run.lines[1], info("2025-06-18", id));
    EXPECT_EQ(run.lines[2], result(id, "{}"));
    EXPECT_EQ(run.lines[3], error(id, -32601, "no/such"));
    EXPECT_EQ(run.lines[4], error(id, -32602, kBothKeys));
    EXPECT_EQ(run.lines[5], R"({"jsonrpc":"2.0","id":)" + id +
                                R"(,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2030-01-01","supported":)" +
                                kSupported + "}}}");
    EXPECT_EQ(run.lines[6], error(id, -32602, "tools/list does not use cursors"));
    // The two tool calls are answered on workers, in either order.
    std::vector<std::string> calls(run.lines.begin() + 7, run.lines.end());
    std::sort(calls.begin(), calls.end());
    std::vector<std::string> want = {error(id, -32602, "unknown tool: fail"), result(id, fast)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want);
  }
}

// A declared version or a method name that the answer echoes is written in
// our string form, whatever it holds and however long it is: escapes read
// as the characters they stand for, C1 controls and what JSON requires
// escaped.
TEST(McpSession, EchoedTextsAreWrittenInOurStringForm) {
  struct Case {
    std::string sent;    // the JSON string token in the request
    std::string echoed;  // its form in the answer
  };
  const std::string plain(100000, 'x');
  std::string raw_c1;
  std::string escaped_c1;
  for (int i = 0; i < 100000; ++i) {
    raw_c1 += "\xC2\x85";
    escaped_c1 += "\\u0085";
  }
  const std::vector<Case> cases = {
      {R"("v")", R"("v")"},
      {"\"\xC2\x85\"", R"("\u0085")"},
      {R"("\u0085\u00e9\"\\\/\n\u0001")", "\"\\u0085\xC3\xA9\\\"\\\\/\\n\\u0001\""},
      {"\"" + plain + "\"", "\"" + plain + "\""},
      {"\"" + raw_c1 + "\"", "\"" + escaped_c1 + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 40));
    const std::string version_meta = R"({"_meta":{"io.modelcontextprotocol/protocolVersion":)" + c.sent + "}}";
    SessionRun run =
        run_session({init("2025-06-18"), request("2", "ping", version_meta),
                     R"({"jsonrpc":"2.0","id":3,"method":)" + c.sent + "}"});
    EXPECT_TRUE(run.served.ok());
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             info("2025-06-18"),
                             R"({"jsonrpc":"2.0","id":2,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":)" +
                                 c.echoed + R"(,"supported":)" + kSupported + "}}}",
                             R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":)" + c.echoed + "}}"}));
  }
}

// A cancellation names its request by value: the same type and the same
// string or number, whatever the spelling.
TEST(McpSession, CancellationMatchesIdsByValue) {
  struct Case {
    std::string id;
    std::string request_id;  // of notifications/cancelled
    bool answered;
  };
  const std::vector<Case> cases = {
      {"2", "2", false},
      {R"("\u0031")", R"("1")", false},
      {R"("1")", R"("\u0031")", false},
      {R"("a\/b")", R"("a/b")", false},
      {R"("a")", R"("A")", true},
      {"1", R"("1")", true},
      {R"("1")", "1", true},
      {"1", "1.0", true},
      {"1.0", "1e0", false},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", false},
      // An unpaired surrogate escape is read as U+FFFD, and names no call.
      {R"("\ufffd")", R"("\ud800")", true},
      {R"("\ufffd")", R"("\udfff")", true},
      {"\"\xEF\xBF\xBD\"", R"("\ud800")", true},
      {"1", "1e400", true},
  };
  const auto until = hang_bound();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " cancelled by " + c.request_id);
    // The ping's answer tells that the cancellation has been read.
    HeldRun run = run_held_session(
        {init("2025-06-18"), request(c.id, "tools/call", R"({"name":"hold"})"),
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + c.request_id + "}}",
         request("9", "ping")},
        2, until);
    std::vector<std::string> want = {info("2025-06-18"), result("9", "{}")};
    EXPECT_EQ(run.while_held, want);
    if (c.answered) want.push_back(result(c.id, kHeld));
    EXPECT_TRUE(run.served.ok());
    EXPECT_EQ(run.lines, want);
  }
}

TEST(McpSession, StartErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::string message;
    std::vector<std::string> output;
  };
  const std::vector<Case> cases = {
      {"no input", {}, "connection closed: initialize request", {}},
      {"only a ping", {request("1", "ping")}, "connection closed: initialize request", {result("1", "{}")}},
      {"initialized notification first", {R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
       "first message is not an initialize request", {}},
      {"an answer first", {R"({"jsonrpc":"2.0","id":1,"result":{}})"}, "first message is not an initialize request",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run = run_session(c.input);
    ASSERT_FALSE(run.served.ok());
    EXPECT_EQ(run.served.error().message, c.message);
    EXPECT_EQ(run.lines, c.output);
  }
}

TEST(McpSession, AnUnwritableStartAnswerFailsTheStart) {
  MemorySource source(init("2025-06-18") + "\n");
  StubToolHandler handler;
  McpWorkerPool pool(1);
  auto served = test::call_within(hang_bound(), "mcp_session_serve", [&] {
    return mcp_session_serve(source, std::make_shared<BrokenSink>(), handler, pool);
  });
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message, "transport error: sending initialize response: pipe closed");
}

TEST(McpSession, OverlongLineIsDroppedAndTheNextServed) {
  McpSessionLimits limits = finishing_limits();
  limits.max_line_bytes = 1 << 20;
  std::string big = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(limits.max_line_bytes, 'x') + "\"}}";
  std::string fits = R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{"pad":")" +
                     std::string(limits.max_line_bytes - 100, 'x') + "\"}}";
  SessionRun run = run_session({init("2025-06-18"), big, request("2", "ping"), fits}, limits);
  EXPECT_EQ(run.lines, (std::vector<std::string>{info("2025-06-18"), result("2", "{}"), result("10", "{}")}));
}

// The value budget counts only what the session reads of a line. A request
// within it is served; one over it is answered with its ID and the limit,
// -32600 or, for a tools/call, -32602, wherever its ID stands; values nobody
// reads (a parameter no method has, the metadata of initialize) never count,
// so a request whose large part is ignored is served whatever its size. The
// session goes on either way.
TEST(McpSession, ALineOverTheValueBudgetIsAnsweredWithTheLimit) {
  const std::size_t budget = McpSessionLimits{}.max_line_values;
  struct Method {
    const char* name;
    std::string params_head;  // the parameters before the fill, when it is read
    std::string unread_head;  // the same when it is not
    std::size_t own_values;   // values read of the line, besides the fill's items
    std::string answer;       // within the budget
    int too_large_code;       // 0: the fill is never read
  };
  // root, jsonrpc, method, id, params; then _meta, the version it declares
  // (the threshold version, so that the metadata is validated), its
  // capabilities and their experimental object, whose members are the fill's
  // items (each an empty object read for its type); a tool call's fill is an
  // array in its arguments (name, arguments, the array). Unread, the same
  // count of items are zeros under a parameter no method reads. initialize
  // reads no metadata.
  const std::string declared = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)";
  const std::string meta_fill = declared + R"("io.modelcontextprotocol/clientCapabilities":{"experimental":{)";
  const std::string meta_unread = declared + R"("io.modelcontextprotocol/clientCapabilities":{}},)";
  const std::string version = R"("protocolVersion":"2025-06-18",)";
  const std::vector<Method> methods = {
      {"ping", meta_fill, meta_unread, 9, error("9", -32601, "ping"), -32600},
      {"initialize", version + meta_fill, version, 10, info("2025-06-18", "9"), 0},
      {"tools/list", meta_fill, meta_unread, 9,
       result("9", R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":)" + kToolsJson + "}"), -32600},
      {"no/such", meta_fill, meta_unread, 9, error("9", -32601, "no/such"), -32600},
      {"tools/call", R"("name":"fast","arguments":{"pad":[)", R"("name":"fast",)", 8, result("9", kFast),
       kJsonRpcInvalidParams},
  };
  for (const auto& method : methods) {
    const bool call = std::string(method.name) == "tools/call";
    for (const bool id_first : {true, false}) {
      auto line = [&](std::size_t values, bool read_fill) {
        std::string fill;
        for (std::size_t i = 0; i < values - method.own_values; ++i) {
          if (i > 0) fill += ',';
          fill += read_fill && !call ? "\"k" + std::to_string(i) + "\":{}" : "0";
        }
        std::string text = id_first ? R"({"id":9,"jsonrpc":"2.0")" : R"({"jsonrpc":"2.0")";
        text += R"(,"method":")" + std::string(method.name) + R"(","params":{)";
        text += read_fill ? method.params_head + fill + (call ? "]}}" : "}}}}")
                          : method.unread_head + R"("pad":[)" + fill + "]}";
        return text + (id_first ? "}" : R"(,"id":9})");
      };
      for (const std::size_t values : {budget - 1, budget, budget + 1}) {
        for (const bool read_fill : {true, false}) {
          SCOPED_TRACE(std::string(method.name) + (id_first ? ", id first, " : ", id last, ") +
                       std::to_string(values) + (read_fill ? " values read" : " values unread"));
          SessionRun run = run_session({init("2025-06-18"), line(values, read_fill), request("2", "ping")});
          const std::string answer = read_fill && method.too_large_code != 0 && values > budget
                                         ? error("9", method.too_large_code, kTooLarge)
                                         : method.answer;
          std::vector<std::string> want = {info("2025-06-18"), answer, result("2", "{}")};
          std::sort(want.begin() + 1, want.end());
          std::sort(run.lines.begin() + 1, run.lines.end());
          EXPECT_EQ(run.lines, want);
        }
      }
    }
  }
}

// Serves `line` between a held tool call (ID 5) and a ping (ID 2) after
// initialize: while the call is held, the answers are the initialize answer,
// `answers` but the held call's and the ping's, in any order after the
// first; once released, the held call's answer follows when `answers` holds
// it (it was not cancelled).
void expect_answers_beside_a_held_call(const std::string& line, const std::vector<std::string>& answers,
                                       Clock::time_point until) {
  const std::string held = result("5", kHeld);
  std::vector<std::string> while_held = {info("2025-06-18")};
  std::copy_if(answers.begin(), answers.end(), std::back_inserter(while_held),
               [&](const std::string& answer) { return answer != held; });
  while_held.push_back(result("2", "{}"));
  HeldRun run = run_held_session(
      {init("2025-06-18"), request("5", "tools/call", R"({"name":"hold"})"), line, request("2", "ping")},
      while_held.size(), until);
  EXPECT_TRUE(run.served.ok());
  std::vector<std::string> want = run.while_held;
  if (std::find(answers.begin(), answers.end(), held) != answers.end()) want.push_back(held);
  EXPECT_EQ(run.lines, want);
  auto after_first = [](std::vector<std::string> lines) {
    if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
    return lines;
  };
  EXPECT_EQ(after_first(run.while_held), after_first(while_held));
}

// Lines over the budget that are not readable requests: JSON that is not a
// message gets the -32600 answer without an ID, a notification none, and a
// cancellation over the budget still cancels when its requestId can be read,
// wherever it stands.
TEST(McpSession, ALineOverTheValueBudgetThatIsNoRequest) {
  const std::size_t budget = McpSessionLimits{}.max_line_values;
  std::string items;
  for (std::size_t i = 0; i <= budget; ++i) {
    items += std::string(i > 0 ? "," : "") + "\"k" + std::to_string(i) + "\":{}";
  }
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{"experimental":{)" + items + "}}}";
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"a batch", "[" + request("9", "ping", "{" + meta + "}") + "]", {kInvalid, result("5", kHeld)}},
      {"no jsonrpc", R"({"id":9,"method":"ping","params":{)" + meta + "}}", {invalid("9"), result("5", kHeld)}},
      {"an initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{)" + meta + "}}",
       {result("5", kHeld)}},
      {"a cancellation, requestId first",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,)" + meta + "}}", {}},
      {"a cancellation, requestId last",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{)" + meta + R"(,"requestId":5}})", {}},
      {"a cancellation of another call", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{)" + meta +
                                             R"(,"requestId":6}})",
       {result("5", kHeld)}},
  };
  const auto until = hang_bound();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answers_beside_a_held_call(c.line, c.answers, until);
  }
}

// A number beyond a double's range or a string with an unpaired surrogate
// escape is refused only where the session reads it: in a value nobody reads
// it is read past and the request is served; in one that is read (the ID and
// the keys of the arguments included) the request is answered with its ID
// and the limit, -32600 or, for a tools/call, -32602, unless it stands where
// a string is read (a number as a tool's name or a cursor is the wrong shape:
// -32600 "Invalid request"). A cancellation whose ignored part holds one
// still cancels.
TEST(McpSession, ValuesTheParserRefusesAreRefusedOnlyWhereRead) {
  const std::string digits = "1" + std::string(400, '0');
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"an ignored parameter", request("9", "ping", R"({"x":1e400})"), {result("9", "{}"), result("5", kHeld)}},
      {"an ignored member", R"({"x":[-1E999,)" + digits + R"(],"jsonrpc":"2.0","id":9,"method":"tools/call",)"
                            R"("params":{"name":"fast","y":)" + digits + "}}",
       {result("9", kFast), result("5", kHeld)}},
      {"an ignored member of _meta", request("9", "ping", R"({"_meta":{"x":1e400}})"),
       {result("9", "{}"), result("5", kHeld)}},
      {"a cursor", request("9", "tools/list", R"({"cursor":1e400})"), {invalid("9"), result("5", kHeld)}},
      {"a tool's name", request("9", "tools/call", R"({"name":1e400})"), {invalid("9"), result("5", kHeld)}},
      {"parameters of other methods", request("9", "ping", R"({"name":1e400,"cursor":"\ud800","protocolVersion":-1e400})"),
       {result("9", "{}"), result("5", kHeld)}},
      {"an argument", request("9", "tools/call", R"({"name":"fast","arguments":{"pad":[)" + digits + "]}}"),
       {error("9", kJsonRpcInvalidParams, kOutOfRange), result("5", kHeld)}},
      {"the ID", request("-1e400", "ping"), {error("-1e400", -32600, kOutOfRange), result("5", kHeld)}},
      {"a cancellation", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"x":1e400,"requestId":5}})", {}},
      {"an ignored string", request("9", "ping", R"({"x":"\ud800","_meta":{"y":["\udfff"]}})"),
       {result("9", "{}"), result("5", kHeld)}},
      {"a string read", request("9", "tools/list", R"({"cursor":"a\udc00"})"), {error("9", -32600, kUnpaired), result("5", kHeld)}},
      {"a key of the arguments", request("9", "tools/call", R"({"name":"fast","arguments":{"\ud800":1}})"),
       {error("9", kJsonRpcInvalidParams, kUnpaired), result("5", kHeld)}},
      {"a string ID", request(R"("\udbff")", "ping"), {error(R"("\udbff")", -32600, kUnpaired), result("5", kHeld)}},
      {"a cancellation with an ignored string",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"x":"\ud800","requestId":5}})", {}},
  };
  const auto until = hang_bound();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answers_beside_a_held_call(c.line, c.answers, until);
  }
}

// Arguments nested deeper than the reading holds (the line, params and
// arguments are three levels of it) are read past as values over the budget
// are: a tool call, which reads its arguments, is answered with its ID and
// the limit; a ping, which does not, is served.
TEST(McpSession, DeepArgumentsAreAnsweredWithTheirId) {
  struct Case {
    const char* method;
    std::size_t levels;  // arrays nested in the one argument
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"tools/call", 125, result("9", kFast)},
      {"tools/call", 126, error("9", kJsonRpcInvalidParams, kTooDeep)},
      {"tools/call", 200, error("9", kJsonRpcInvalidParams, kTooDeep)},
      {"tools/call", 100000, error("9", kJsonRpcInvalidParams, kTooDeep)},
      {"ping", 125, result("9", "{}")},
      {"ping", 126, result("9", "{}")},
      {"ping", 200, result("9", "{}")},
      {"ping", 100000, result("9", "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.levels));
    const std::string deep = std::string(c.levels, '[') + std::string(c.levels, ']');
    SessionRun run = run_session({init("2025-06-18"),
                                  request("9", c.method, R"({"name":"fast","arguments":{"pad":)" + deep + "}}"),
                                  request("2", "ping")});
    // A tool's answer comes from a worker, before or after the ping's.
    ASSERT_EQ(run.lines.size(), 3u);
    std::vector<std::string> want = {info("2025-06-18"), c.answer, result("2", "{}")};
    std::sort(want.begin() + 1, want.end());
    std::sort(run.lines.begin() + 1, run.lines.end());
    EXPECT_EQ(run.lines, want);
  }
}

// Request metadata is read where the per-request steps read it: a value in
// the client capabilities that the reading cannot hold (a number beyond a
// double's range, an unpaired surrogate escape, more values than the budget)
// refuses a request only where its metadata is validated. A ping before
// initialize and a classic ping after it are served.
TEST(McpSession, MetadataValuesAreRefusedOnlyWhereValidated) {
  const std::string many = R"({"experimental":{)" + nine_thousand_members() + "}}";
  struct Capabilities {
    const char* name;
    std::string value;
    std::string limit;
  };
  const std::vector<Capabilities> capabilities = {
      {"1e400", R"({"sampling":1e400})", kOutOfRange},
      {"an unpaired surrogate escape", R"({"experimental":{"x":"\ud800"}})", kUnpaired},
      {"9,000 values", many, kTooLarge},
  };
  const auto meta = [](const std::string& version, const std::string& caps) {
    return R"({"_meta":{)" + (version.empty() ? "" : R"("io.modelcontextprotocol/protocolVersion":")" + version + "\",") +
           R"("io.modelcontextprotocol/clientCapabilities":)" + caps + "}}";
  };
  // Once started, a declared version outside the list is refused before the
  // metadata would be validated: the capabilities are never read.
  const auto unsupported = [](const std::string& id, const std::string& version) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":")" + version +
           R"(","supported":)" + kSupported + "}}}";
  };
  const std::string tools = result("1", R"({"tools":)" + kToolsJson + "}");
  for (const auto& caps : capabilities) {
    struct Case {
      const char* name;
      std::vector<std::string> input;
      std::vector<std::string> output;
    };
    const std::vector<Case> cases = {
        {"a request declaring an unsupported version",
         {init("2025-06-18"), request("9", "tools/list", meta("2027-01-01", caps.value))},
         {info("2025-06-18"), unsupported("9", "2027-01-01")}},
        {"a tool call declaring an unsupported version",
         {init("2025-06-18"), request("9", "tools/call", R"({"name":"fast",)" + meta("2027-01-01", caps.value).substr(1))},
         {info("2025-06-18"), unsupported("9", "2027-01-01")}},
        {"server/discover declaring an unsupported version",
         {init("2025-06-18"), request("9", "server/discover", meta("1999", caps.value))},
         {info("2025-06-18"), unsupported("9", "1999")}},
        {"an unsupported version in metadata mode",
         {request("1", "tools/list", meta("2025-06-18", "{}")), request("9", "ping", meta("2027-01-01", caps.value))},
         {tools, unsupported("9", "2027-01-01")}},
        {"a ping before initialize", {request("9", "ping", meta("", caps.value)), init("2025-06-18")},
         {result("9", "{}"), info("2025-06-18")}},
        {"a ping before initialize declaring a version",
         {request("9", "ping", meta("2026-07-28", caps.value)), init("2025-06-18")},
         {result("9", "{}"), info("2025-06-18")}},
        {"a classic ping", {init("2025-06-18"), request("9", "ping", meta("", caps.value))},
         {info("2025-06-18"), result("9", "{}")}},
        {"a classic ping declaring a version", {init("2025-06-18"), request("9", "ping", meta("2025-06-18", caps.value))},
         {info("2025-06-18"), result("9", "{}")}},
        {"a ping whose metadata is validated",
         {init("2025-06-18"), request("9", "ping", meta("2026-07-28", caps.value))},
         {info("2025-06-18"), error("9", -32600, caps.limit)}},
        {"a first request whose metadata is validated",
         {request("9", "tools/list", meta("2025-06-18", caps.value)), init("2025-06-18")},
         {error("9", -32600, caps.limit), info("2025-06-18")}},
        {"initialize", {init("2025-06-18"), request("9", "initialize", R"({"protocolVersion":"2025-06-18",)" +
                                                                          meta("", caps.value).substr(1))},
         {info("2025-06-18"), info("2025-06-18", "9")}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " holding " + caps.name);
      SessionRun run = run_session(c.input);
      EXPECT_EQ(run.lines, c.output);
    }
  }
}

// A request's own parameters (a tool call's name and arguments, the cursor
// of tools/list) are read only once the per-request steps let it through,
// and the places no step reads (the earlier copy of a repeated key, a
// request's own `result` or `error`, a `requestId` outside a cancellation)
// never: a value the reading cannot hold there refuses nothing before its
// time. Past the steps, a request is answered with the limit of its own
// parameters; before the start, the first request whose metadata starts the
// connection does that as the first request of the running connection. Only
// its type is read at once: a value of the wrong type (1e400 as a name or a
// cursor) makes the line no request, in every state.
TEST(McpSession, OwnParametersAreReadOnlyOnceTheStepsLetTheRequestThrough) {
  std::string many = "[";
  for (int i = 0; i < 9000; ++i) many += std::string(i > 0 ? "," : "") + "0";
  many += "]";
  struct Unreadable {
    const char* name;
    std::string value;
    std::string limit;
    bool scalar;  // read as a scalar's type (a name, a cursor) holds it too
    bool string;  // of the type a name or a cursor has
  };
  const std::vector<Unreadable> unreadable = {
      {"1e400", "1e400", kOutOfRange, true, false},
      {"an unpaired surrogate escape", R"("\ud800")", kUnpaired, true, true},
      {"9,000 values", many, kTooLarge, false, false},
  };
  const auto meta = [](const std::string& version, bool caps) {
    return R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + version + "\"" + (caps ? "," + kCaps : "") +
           "}";
  };
  const auto unsupported = [](const std::string& id, const std::string& version) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":")" + version +
           R"(","supported":)" + kSupported + "}}}";
  };
  const std::string tools = R"({"tools":)" + kToolsJson + "}";
  const std::string current_tools = R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":)" +
                                    kToolsJson + "}";
  const std::string current_fast = R"({"resultType":"complete",)" + kFast.substr(1);
  for (const auto& bad : unreadable) {
    struct Case {
      const char* name;
      std::vector<std::string> input;
      std::vector<std::string> output;
      bool scalar_only = false;  // a row for values read as a scalar's type
    };
    const std::string& v = bad.value;
    // The answer where it stands as a name or a cursor, were it of their type.
    const auto as_string = [&](std::string answer) { return bad.string ? answer : invalid("9"); };
    const std::vector<Case> cases = {
        {"a tool call declaring an unsupported version, in its arguments",
         {init("2025-06-18"), request("9", "tools/call", R"({"name":"fast","arguments":{"a":)" + v + "}," +
                                                             meta("2027-01-01", true) + "}")},
         {info("2025-06-18"), unsupported("9", "2027-01-01")}},
        {"a tool call declaring an unsupported version, in its name",
         {init("2025-06-18"), request("9", "tools/call", "{" + meta("2027-01-01", true) + R"(,"name":)" + v + "}")},
         {info("2025-06-18"), as_string(unsupported("9", "2027-01-01"))}, true},
        {"a listing declaring an unsupported version, in its cursor",
         {init("2025-06-18"), request("9", "tools/list", R"({"cursor":)" + v + "," + meta("2027-01-01", false) + "}")},
         {info("2025-06-18"), as_string(unsupported("9", "2027-01-01"))}, true},
        {"a tool call whose metadata fails, in its name",
         {init("2025-06-18"), request("9", "tools/call", "{" + meta("2026-07-28", false) + R"(,"name":)" + v + "}")},
         {info("2025-06-18"), as_string(error("9", -32602, kCapsKey))}, true},
        {"a tool call whose metadata fails, in its arguments",
         {init("2025-06-18"),
          request("9", "tools/call", R"({"name":"fast","arguments":{"a":)" + v + "}," + meta("2026-07-28", false) + "}")},
         {info("2025-06-18"), error("9", -32602, kCapsKey)}},
        {"a tool call the steps let through, in its arguments",
         {init("2025-06-18"),
          request("9", "tools/call", R"({"name":"fast","arguments":{"a":)" + v + "}," + meta("2026-07-28", true) + "}")},
         {info("2025-06-18"), error("9", kJsonRpcInvalidParams, bad.limit)}},
        {"a first tool call whose metadata starts the connection, in its arguments",
         {request("9", "tools/call",
                  R"({"name":"fast","arguments":{"a":)" + v + "}," + meta("2025-06-18", true) + "}"),
          request("2", "ping"), request("3", "ping", "{" + meta("2025-06-18", true) + "}")},
         {error("9", kJsonRpcInvalidParams, bad.limit), error("2", -32602, kBothKeys), error("3", -32601, "ping")}},
        {"a first listing whose metadata starts the connection, in its cursor",
         {request("9", "tools/list", R"({"cursor":)" + v + "," + meta("2026-07-28", true) + "}"),
          request("3", "tools/list", "{" + meta("2026-07-28", true) + "}")},
         {as_string(error("9", -32600, bad.limit)), result("3", current_tools)}, true},
        {"a first tool call declaring an unsupported version, in its arguments",
         {request("9", "tools/call", R"({"name":"fast","arguments":{"a":)" + v + "}," + meta("2027-01-01", true) + "}"),
          init("2025-06-18")},
         {unsupported("9", "2027-01-01"), info("2025-06-18")}},
        {"a first tool call whose metadata fails, in its arguments",
         {request("9", "tools/call", R"({"name":"fast","arguments":{"a":)" + v + "}," + meta("2025-06-18", false) + "}"),
          init("2025-06-18")},
         {error("9", -32602, kCapsKey), info("2025-06-18")}},
        {"the earlier copy of a repeated metadata key",
         {init("2025-06-18"),
          request("9", "tools/list",
                  R"({"_meta":{"io.modelcontextprotocol/protocolVersion":)" + v +
                      R"(,"io.modelcontextprotocol/protocolVersion":"2026-07-28",)" + kCaps + "}}")},
         {info("2025-06-18"), result("9", current_tools)}},
        {"the earlier copy of a repeated _meta",
         {init("2025-06-18"),
          request("9", "tools/list",
                  R"({"_meta":{"io.modelcontextprotocol/protocolVersion":)" + v + "}," + meta("2026-07-28", true) + "}")},
         {info("2025-06-18"), result("9", current_tools)}},
        {"the earlier copy of a repeated argument",
         {init("2025-06-18"), request("9", "tools/call", R"({"name":"fast","arguments":{"a":)" + v +
                                                             R"(,"a":{}},)" + meta("2026-07-28", true) + "}")},
         {info("2025-06-18"), result("9", current_fast)}},
        {"the earlier copy of a repeated experimental member",
         {init("2025-06-18"),
          request("9", "tools/list",
                  R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                  R"("io.modelcontextprotocol/clientCapabilities":{"experimental":{"x":)" + v + R"(,"x":{}}}}})")},
         {info("2025-06-18"), result("9", current_tools)}},
        {"the earlier copy of repeated arguments",
         {init("2025-06-18"), request("9", "tools/call", R"({"name":"fast","arguments":{"a":)" + v +
                                                             R"(},"arguments":{},)" + meta("2026-07-28", true) + "}")},
         {info("2025-06-18"), result("9", current_fast)}},
        {"the earlier copy of repeated parameters",
         {init("2025-06-18"), R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"cursor":)" + v +
                                  R"(},"params":{}})"},
         {info("2025-06-18"), result("9", tools)}},
        {"a request's own result and error",
         {init("2025-06-18"), R"({"jsonrpc":"2.0","id":9,"method":"ping","result":)" + v + R"(,"error":)" + v + "}"},
         {info("2025-06-18"), result("9", "{}")}},
        {"a requestId outside a cancellation",
         {init("2025-06-18"), request("9", "tools/list", R"({"requestId":)" + v + "}")},
         {info("2025-06-18"), result("9", tools)}},
    };
    for (const auto& c : cases) {
      if (c.scalar_only && !bad.scalar) continue;
      SCOPED_TRACE(std::string(c.name) + " holding " + bad.name);
      SessionRun run = run_session(c.input);
      EXPECT_TRUE(run.served.ok()) << run.served.error().message;
      EXPECT_EQ(run.lines, c.output);
    }
  }
}

// An answer is withheld once its call is cancelled, whichever thread gives
// it: a handler that keeps a call's answer and gives it as a later call
// starts, on the reading thread, gives it after the cancellation was read.
TEST(McpSession, AKeptAnswerGivenOnTheReadingThreadAfterItsCancellationIsWithheld) {
  const std::string cancel_5 = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})";
  const std::string cancel_7 = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})";
  const std::string kept =
      R"({"content":[{"type":"text","text":"{\"tool\":\"keep\"}"}],"structuredContent":{"tool":"keep"},"isError":false})";
  const std::string answered =
      R"({"content":[{"type":"text","text":"{\"tool\":\"answer_kept\"}"}],"structuredContent":{"tool":"answer_kept"},"isError":false})";
  struct Case {
    const char* name;
    std::string cancellation;
    bool kept_answer_written;
  };
  const std::vector<Case> cases = {
      {"not cancelled", "", true},
      {"another call cancelled", cancel_7, true},
      {"cancelled", cancel_5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> input = {init("2025-06-18"), request("5", "tools/call", R"({"name":"keep"})")};
    if (!c.cancellation.empty()) input.push_back(c.cancellation);
    input.push_back(request("6", "tools/call", R"({"name":"answer_kept"})"));
    input.push_back(request("2", "ping"));
    SessionRun run = run_session(input);
    EXPECT_TRUE(run.served.ok());
    std::vector<std::string> want = {info("2025-06-18")};
    if (c.kept_answer_written) want.push_back(result("5", kept));
    want.push_back(result("6", answered));
    want.push_back(result("2", "{}"));
    EXPECT_EQ(run.lines, want);
  }
}

// The drain lasts the time it is given, counted from the end of input: a
// call still held when the default drain time has passed since then is
// answered once released.
TEST(McpSession, TheDrainLastsTheTimeItIsGiven) {
  const auto until = hang_bound();
  McpSessionLimits limits;
  limits.drain = std::chrono::minutes(10);
  MemorySource source(lines_text({init("2025-06-18"), request("2", "tools/call", R"({"name":"hold"})")}));
  auto sink = std::make_shared<MemorySink>();
  StubToolHandler handler;
  McpWorkerPool pool(2);
  auto served = std::async(std::launch::async, [&] { return mcp_session_serve(source, sink, handler, pool, limits); });
  const std::optional<Clock::time_point> end_read = source.wait_for_the_end_read(until);
  EXPECT_TRUE(end_read.has_value());
  if (end_read) {
    const auto past_the_default = *end_read + McpSessionLimits{}.drain + std::chrono::seconds(2);
    EXPECT_EQ(served.wait_until(past_the_default), std::future_status::timeout) << "the drain ended before its time";
  }
  handler.release_held();
  EXPECT_TRUE(test::get_within(served, until, "mcp_session_serve").ok());
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{info("2025-06-18"), result("2", kHeld)}));
}

// The drain ends the run while a call is still held, without its answer.
TEST(McpSession, TheDrainEndsTheRunWithoutTheHeldAnswer) {
  McpSessionLimits limits;
  limits.drain = std::chrono::milliseconds(200);
  std::vector<std::string> lines;
  EXPECT_TRUE(returns_while_held(
      {init("2025-06-18"), request("2", "tools/call", R"({"name":"hold"})"), request("3", "ping")}, 2, limits, lines,
      hang_bound()));
  EXPECT_EQ(lines, (std::vector<std::string>{info("2025-06-18"), result("3", "{}")}));
}

// JSON that is not a readable message is answered -32600 with the line's ID
// when the line is an object whose `id` is a valid ID, and without one
// otherwise. A request whose own parameters have the wrong shape is one of
// them, in every state and whatever else the line holds.
TEST(McpSession, InvalidRequestsEchoAReadableId) {
  struct Case {
    std::string line;
    std::string answer;
    std::string name = {};  // where the line is too long to name it
  };
  std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":18,"method":"tools/call","params":{"name":"list_resources","arguments":"x"}})",
       invalid("18")},
      {R"({"jsonrpc":"2.0","id":"ab","method":"initialize","params":{}})", invalid(R"("ab")")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping","params":7})", invalid("1.5")},
      {R"({"jsonrpc":"2.0","id":"first","id":4,"method":7})", invalid("4")},
      {R"({"id":19})", invalid("19")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping","params":7})", kInvalid},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":[20],"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":7})", kInvalid},
      {R"([{"jsonrpc":"2.0","id":21,"method":"ping"}])", kInvalid},
      {R"("id")", kInvalid},
  };
  // Parameters of the wrong shape for their method make a line that is no
  // request, whatever its metadata would get from the per-request steps and
  // whatever limit the line also meets: beside one in the own parameters, in
  // a part the steps never read (capabilities past the value budget under an
  // unsupported version), or in the very value of the wrong type; and
  // wherever they stand, also past the value budget (a required one missing
  // there is missing).
  std::string nine_thousand_zeros;
  for (int i = 0; i < 9000; ++i) nine_thousand_zeros += i > 0 ? ",0" : "0";
  const std::string large_arguments = R"("arguments":{)" + nine_thousand_members() + "}";
  struct Part {
    std::string text;
    std::string name = {};  // where the text is too long to name it
  };
  const std::vector<std::pair<const char*, Part>> wrong_shapes = {
      {"tools/call", {R"("name":5)"}},
      {"tools/call", {R"("name":"fast","arguments":"x")"}},
      {"tools/list", {R"("cursor":5)"}},
      {"tools/call", {R"("name":5,"arguments":{"snapshot_id":1e400})"}},
      {"tools/call", {R"("name":"\ud800","arguments":"x")"}},
      {"tools/call", {R"("name":1e400)"}},
      {"tools/call", {R"("name":"fast","arguments":1e400)"}},
      {"tools/call", {R"("name":"fast","arguments":[)" + nine_thousand_zeros + "]", "arguments of 9,000 zeros"}},
      {"tools/list", {R"("cursor":1e400)"}},
      {"initialize", {R"("protocolVersion":1e400,"capabilities":{},"clientInfo":{"name":"t","version":"1"})"}},
      {"tools/call", {large_arguments + R"(,"name":5)", "name 5 after 9,000 members of arguments"}},
      {"tools/call", {large_arguments + R"(,"name":1e400)", "name 1e400 after 9,000 members of arguments"}},
      {"tools/call", {large_arguments, "no name beside 9,000 members of arguments"}},
      {"tools/call",
       {large_valid_meta() + R"(,"name":"fast","arguments":"x")", "arguments \"x\" after 9,000 experimental members"}},
      {"tools/list", {large_valid_meta() + R"(,"cursor":5)", "cursor 5 after 9,000 experimental members"}},
  };
  const std::vector<Part> metadata = {
      {R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01",)" + kCaps + "}", "an unsupported version"},
      {R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})", "malformed metadata"},
      {R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18",)" + kCaps + "}", "valid metadata"},
      {R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01",)"
       R"("io.modelcontextprotocol/clientCapabilities":{"experimental":{)" +
           nine_thousand_members() + "}}}",
       "an unsupported version with 9,000 experimental members"},
      {"", "no metadata"},
  };
  for (const auto& [method, params] : wrong_shapes) {
    for (const auto& meta : metadata) {
      cases.push_back({request("22", method, "{" + params.text + meta.text + "}"), invalid("22"),
                       std::string(method) + " " + (params.name.empty() ? params.text : params.name) + " under " +
                           meta.name});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.empty() ? c.line : c.name);
    SessionRun run = run_session({c.line, init("2025-06-18"), c.line});
    EXPECT_EQ(run.lines, (std::vector<std::string>{c.answer, info("2025-06-18"), c.answer}));
  }
}

// A first line whose parameters have the wrong shape is no request, though
// its metadata would start the connection, and whatever limit it also meets
// (its own parameters past the value budget too): it starts nothing.
TEST(McpSession, AFirstLineOfTheWrongShapeStartsNothing) {
  const std::string large_arguments = R"("arguments":{)" + nine_thousand_members() + "}";
  struct Case {
    std::string params;
    std::string name = {};  // where the text is too long to name it
  };
  const std::vector<Case> cases = {
      {R"("name":"fast","arguments":"x")"},
      {R"("name":5,"arguments":{"snapshot_id":1e400})"},
      {large_arguments + R"(,"name":5)", "name 5 after 9,000 members of arguments"},
      {large_arguments + R"(,"name":1e400)", "name 1e400 after 9,000 members of arguments"},
      {large_arguments, "no name beside 9,000 members of arguments"},
      {large_valid_meta() + R"(,"name":"fast","arguments":"x")", "arguments \"x\" after 9,000 experimental members"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.empty() ? c.params : c.name);
    SessionRun run = run_session(
        {request("9", "tools/call", "{" + c.params + "," + meta("2025-06-18").substr(1)), request("2", "ping")});
    EXPECT_EQ(run.lines, (std::vector<std::string>{invalid("9"), result("2", "{}")}));
    // Every row is checked, also after one that failed.
    EXPECT_FALSE(run.served.ok());
    if (!run.served.ok()) {
      EXPECT_EQ(run.served.error().message, "connection closed: initialize request");
    }
  }
}

// A required parameter that the first read met only past its value budget
// (metadata of 9,000 capabilities before it) is not missing: the line is
// read again with what the steps read of it, and served.
TEST(McpSession, ARequiredParameterPastTheBudgetIsNotMissing) {
  const std::string large_meta = large_valid_meta();
  SessionRun run = run_session(
      {request("1", "initialize",
               "{" + large_meta + R"(,"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"),
       request("9", "tools/call", "{" + large_meta + R"(,"name":"fast"})")});
  EXPECT_TRUE(run.served.ok());
  EXPECT_EQ(run.lines, (std::vector<std::string>{info("2025-06-18"), result("9", kFast)}));
}

// Calls that wait do not hold up the reader: beyond the bounds a call is
// refused at once, and pings, cancellations and the end of input behind
// waiting calls are handled while they wait.
TEST(McpSession, TheReaderGoesOnWhileCallsWait) {
  const std::string hold = R"({"name":"hold"})";
  const std::string& held = kHeld;
  const std::string busy = "too many requests in progress";
  struct Case {
    const char* name;
    std::size_t max_in_flight;
    std::size_t max_in_flight_bytes;
    std::vector<std::string> input;
    // Written before any call ends; the last line answers a request after
    // every cancellation, so that the reader has seen them all.
    std::vector<std::string> while_held;
    std::vector<std::string> after_release;  // written after the calls end
  };
  const std::vector<Case> cases = {
      {"a call that waits does not hold up others", 100, 1 << 20,
       {init("2025-06-18"), request("2", "tools/call", hold), request("3", "ping"),
        request("4", "tools/call", R"({"name":"fast"})")},
       {info("2025-06-18"), result("3", "{}"),
        result("4", R"({"content":[{"type":"text","text":"{\"tool\":\"fast\"}"}],"structuredContent":{"tool":"fast"},"isError":false})")},
       {result("2", held)}},
      {"a cancelled call is not answered", 100, 1 << 20,
       {init("2025-06-18"), request("2", "tools/call", hold),
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"3"}})",
        request("3", "tools/call", hold), request("4", "ping")},
       {info("2025-06-18"), result("4", "{}")},
       {result("3", held)}},
      {"bound by count", 2, 1 << 20,
       {init("2025-06-18"), request("2", "tools/call", hold), request("3", "tools/call", hold),
        request("4", "tools/call", hold), request("5", "ping"),
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
        request("6", "tools/call", R"({"name":"fail"})"), request("7", "ping")},
       {info("2025-06-18"), error("4", kJsonRpcServerBusy, busy), result("5", "{}"),
        error("6", kJsonRpcInvalidParams, "unknown tool: fail"), result("7", "{}")},
       {result("2", held)}},
      {"refused calls hold nothing", 1, 1 << 20,
       {init("2025-06-18"), request("2", "tools/call", R"({"name":"fail"})"),
        request("3", "tools/call", R"({"name":"throw"})"), request("4", "tools/call", hold),
        request("5", "tools/call", R"({"name":"fail"})"), request("6", "tools/call", hold), request("7", "ping")},
       {info("2025-06-18"), error("2", kJsonRpcInvalidParams, "unknown tool: fail"),
        error("3", kJsonRpcInternalError, "internal error"), error("5", kJsonRpcInvalidParams, "unknown tool: fail"),
        error("6", kJsonRpcServerBusy, busy), result("7", "{}")},
       {result("4", held)}},
      {"a cancellation reaches every held call of its ID, and only those", 100, 1 << 20,
       {init("2025-06-18"), request("2", "tools/call", hold), request("3", "tools/call", hold),
        request("2", "tools/call", hold), request("\"2\"", "tools/call", R"({"name":"fail"})"),
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})", request("7", "ping")},
       {info("2025-06-18"), error("\"2\"", kJsonRpcInvalidParams, "unknown tool: fail"), result("7", "{}")},
       {result("3", held)}},
      {"bound by bytes", 100, request("2", "tools/call", hold).size() + 10,
       {init("2025-06-18"), request("2", "tools/call", hold), request("3", "tools/call", hold), request("4", "ping"),
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})", request("5", "ping")},
       {info("2025-06-18"), error("3", kJsonRpcServerBusy, busy), result("4", "{}"), result("5", "{}")},
       {}},
  };
  const auto until = hang_bound();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpSessionLimits limits;
    limits.max_in_flight = c.max_in_flight;
    limits.max_in_flight_bytes = c.max_in_flight_bytes;
    HeldRun run = run_held_session(c.input, c.while_held.size(), until, limits);
    EXPECT_EQ(run.while_held, c.while_held);
    EXPECT_TRUE(run.served.ok());
    std::vector<std::string> want = c.while_held;
    want.insert(want.end(), c.after_release.begin(), c.after_release.end());
    EXPECT_EQ(run.lines, want);
  }
}

// The session returns at the end of the drain while both calls are still held.
TEST(McpSession, TheEndOfInputIsSeenWhileCallsWait) {
  McpSessionLimits limits;
  limits.max_in_flight = 2;
  limits.drain = std::chrono::milliseconds(200);
  const std::string hold = R"({"name":"hold"})";
  std::vector<std::string> lines;
  EXPECT_TRUE(returns_while_held({init("2025-06-18"), request("2", "tools/call", hold),
                                  request("3", "tools/call", hold), request("4", "tools/call", hold)},
                                 2, limits, lines, hang_bound()));
  EXPECT_EQ(lines, (std::vector<std::string>{info("2025-06-18"),
                                             error("4", kJsonRpcServerBusy, "too many requests in progress")}));
}

// With every place taken, the calls that validation refuses still get their
// own messages, never "too many requests in progress".
TEST(McpSession, ValidationComesBeforeTheBound) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  auto gate = std::make_shared<McpWorkerPool>(1);
  McpServer server(gate, [&](const std::string&, const Arguments&) -> McpCallAnswer {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
    return McpToolResult{"[]", "{}", false};
  });
  McpSessionLimits limits;
  limits.max_in_flight = 1;
  limits.drain = std::chrono::milliseconds(60000);  // ends as soon as every call is answered
  auto call = [](const std::string& id, const std::string& params) { return request(id, "tools/call", params) + "\n"; };
  MemorySource source(init("2025-06-18") + "\n" + call("2", R"({"name":"get_system_summary"})") +
                      call("3", R"({"name":"nope"})") + call("4", R"({"name":"inspect_resource"})") +
                      call("5", R"({"name":"list_resources","arguments":{"limit":5000}})") +
                      call("6", R"({"name":"list_resources","arguments":{"snapshot_id":"s"}})") +
                      request("7", "ping") + "\n");
  auto sink = std::make_shared<MemorySink>();
  McpWorkerPool pool(2);
  auto served = std::async(std::launch::async, [&] { return mcp_session_serve(source, sink, server, pool, limits); });
  const std::vector<std::string> while_held = {
      info("2025-06-18"), error("3", kJsonRpcInvalidParams, "unknown tool: nope"),
      error("4", kJsonRpcInvalidParams, "snapshot_id and resource_id are required"),
      error("5", kJsonRpcInvalidParams, "limit must be 0..1000"),
      error("6", kJsonRpcServerBusy, "too many requests in progress"), result("7", "{}")};
  EXPECT_TRUE(sink->wait_for_lines(while_held.size(), hang_bound()));
  EXPECT_EQ(sink->lines(), while_held);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(test::get_within(served, hang_bound(), "mcp_session_serve").ok());
  std::vector<std::string> want = while_held;
  want.push_back(result("2", R"({"content":[],"structuredContent":{},"isError":false})"));
  EXPECT_EQ(sink->lines(), want);
}

// One test line and its line feed as the bytes of a read.
Result<std::size_t> line_as_read(const std::string& line, std::span<char> buffer) {
  if (buffer.size() < line.size() + 1) return Error::msg("buffer too small for a test line");
  std::copy(line.begin(), line.end(), buffer.begin());
  buffer[line.size()] = '\n';
  return line.size() + 1;
}

// Hands out one line per read and tells, at each read, how far it has got
// ahead of the answers written; its writer is there until the test says it
// has gone.
class OpenSource final : public ByteSource {
 public:
  OpenSource(std::vector<std::string> lines, std::function<std::size_t()> answers_written)
      : lines_(std::move(lines)), answers_written_(std::move(answers_written)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (next_ == lines_.size()) return std::size_t{0};
    auto read = line_as_read(lines_[next_++], buffer);
    const std::size_t written = answers_written_();
    most_ahead_ = std::max(most_ahead_, next_ > written ? next_ - written : 0);
    return read;
  }
  bool hung_up() override { return gone_.load(); }
  void go() { gone_ = true; }
  // Read on the reading thread only, and by the test once the session is over.
  [[nodiscard]] std::size_t lines_read() const { return next_; }
  [[nodiscard]] std::size_t most_ahead() const { return most_ahead_; }

 private:
  std::vector<std::string> lines_;
  std::function<std::size_t()> answers_written_;
  std::size_t next_ = 0;
  std::size_t most_ahead_ = 0;
  std::atomic<bool> gone_{false};
};

// While the answer queue is full and the client is still there, the reader
// reads no more input: a client that reads late gets every answer, once and
// in order, and the reader was never more than the queue ahead of it.
TEST(McpSession, AFullQueueHoldsTheReaderBackWhileTheClientIsThere) {
  constexpr std::size_t kPings = 600;
  std::vector<std::string> lines = {init("2025-06-18")};
  std::vector<std::string> want = {info("2025-06-18")};
  for (std::size_t n = 2; n < 2 + kPings; ++n) {
    lines.push_back(request(std::to_string(n), "ping"));
    want.push_back(result(std::to_string(n), "{}"));
  }
  constexpr std::size_t kQueuedAnswers = 20;
  McpSessionLimits limits;
  std::string answer = result("100", "{}") + "\n";
  answer.shrink_to_fit();  // as the session makes its lines
  limits.max_queued_answer_bytes = kQueuedAnswers * LineWriter::queued_size(answer);
  auto sink = std::make_shared<testing::StuckSink>();
  OpenSource source(lines, [&] { return split_lines(sink->text()).size(); });
  StubToolHandler handler;
  McpWorkerPool pool(2);
  const auto until = hang_bound();
  auto served = std::async(std::launch::async, [&] { return mcp_session_serve(source, sink, handler, pool, limits); });
  EXPECT_TRUE(sink->wait_for_a_write(until));
  // The client reads nothing for a while, and is still there.
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  sink->release();
  EXPECT_TRUE(test::get_within(served, until, "mcp_session_serve").ok());
  EXPECT_EQ(split_lines(sink->text()), std::vector<std::string_view>(want.begin(), want.end()));
  EXPECT_LE(source.most_ahead(), kQueuedAnswers + 2);
}

// A client that has stopped reading and then goes: the reader, held back,
// sees it, and the session ends within the drain time from then, with the
// rest of the input unread and the write still stuck.
TEST(McpSession, AClientThatGoesWhileTheReaderIsHeldBackIsLetGo) {
  std::vector<std::string> lines = {init("2025-06-18")};
  for (int n = 2; n < 600; ++n) lines.push_back(request(std::to_string(n), "tools/list"));
  McpSessionLimits limits;
  limits.max_queued_answer_bytes = 4096;
  limits.drain = std::chrono::milliseconds(300);
  auto sink = std::make_shared<testing::StuckSink>();
  OpenSource source(lines, [] { return std::size_t{0}; });
  StubToolHandler handler;
  const auto until = hang_bound();
  {
    McpWorkerPool pool(2);
    auto served =
        std::async(std::launch::async, [&] { return mcp_session_serve(source, sink, handler, pool, limits); });
    EXPECT_TRUE(sink->wait_for_a_write(until));
    EXPECT_EQ(served.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    source.go();
    EXPECT_TRUE(test::get_within(served, until, "mcp_session_serve").ok());
  }
  EXPECT_LT(source.lines_read(), lines.size());
  sink->release();
}

// Hands out one line per read, each once the test lets it, and then the end
// of input once the test lets that too. A read that begins tells the test
// that the reader has handled every line before it.
class GatedSource final : public ByteSource {
 public:
  explicit GatedSource(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    std::unique_lock lock(mutex_);
    ++reads_begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return allowed_ > next_; });
    if (next_ == lines_.size()) return std::size_t{0};
    return line_as_read(lines_[next_++], buffer);
  }
  // Lets the first `count` lines be read; one more than there are lets the
  // end be read as well.
  void allow(std::size_t count) {
    {
      std::lock_guard lock(mutex_);
      allowed_ = count;
    }
    changed_.notify_all();
  }
  // Waits until the reader has handled the first `count` lines and asks for
  // more, but not past `until`.
  bool wait_handled(std::size_t count, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return next_ >= count && reads_begun_ > count; });
  }

 private:
  std::vector<std::string> lines_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t allowed_ = 0;
  std::size_t next_ = 0;
  std::size_t reads_begun_ = 0;
};

// A cancellation read while the call's answer is given and waits for room in
// a full queue keeps the answer out: whether it comes before the answer waits
// or while it does, it is asked for under the writer's lock, at the latest
// at the moment the answer would enter the queue. The queue takes one line
// at a time, and the initialize answer stays in it, its write held, until
// the test releases it.
TEST(McpSession, ACancellationReadWhileTheAnswerWaitsForRoomKeepsItOut) {
  const std::string held = R"({"content":[{"type":"text","text":"{\"tool\":\"hold\"}"}],"structuredContent":{"tool":"hold"},"isError":false})";
  struct Case {
    const char* name;
    std::string cancelled_id;
    std::vector<std::string> output;  // in any order
  };
  const std::vector<Case> cases = {
      {"the call's own ID", "2", {info("2025-06-18"), result("3", "{}")}},
      {"another ID", "\"2\"", {info("2025-06-18"), result("2", held), result("3", "{}")}},
  };
  const auto until = hang_bound();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedSource source({init("2025-06-18"), request("2", "tools/call", R"({"name":"hold"})"),
                        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                            c.cancelled_id + "}}",
                        request("3", "ping")});
    McpSessionLimits limits;
    limits.max_queued_answer_bytes = 1;  // an empty queue takes any one line
    limits.drain = std::chrono::milliseconds(60000);  // ends as soon as every call is answered
    auto sink = std::make_shared<testing::StuckSink>();
    StubToolHandler handler;
    McpWorkerPool pool(2);
    auto served = std::async(std::launch::async, [&] { return mcp_session_serve(source, sink, handler, pool, limits); });
    source.allow(1);
    EXPECT_TRUE(sink->wait_for_a_write(until));  // the initialize answer, which fills the queue
    source.allow(2);
    EXPECT_TRUE(source.wait_handled(2, until));  // the call is held
    handler.release_held();
    EXPECT_TRUE(handler.wait_for_held_answers(1, until));
    source.allow(3);
    EXPECT_TRUE(source.wait_handled(3, until));  // the cancellation is read
    sink->release();
    source.allow(5);  // the ping, and the end of input
    EXPECT_TRUE(test::get_within(served, until, "mcp_session_serve").ok());
    const std::string text = sink->text();
    std::vector<std::string> lines;
    for (auto line : split_lines(text)) lines.emplace_back(line);
    std::vector<std::string> want = c.output;
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
  }
}

// A peer that never reads holds up neither the reader nor the end once its
// input has ended: the reader reads on to the end of input (its own answers
// are queued; while the queue is full it waits, within the drain time from
// the input's end), workers wait for room only until the drain ends, and the
// session returns at the end of the drain with the write still stuck.
TEST(McpSession, APeerThatNeverReadsDoesNotHoldUpTheEnd) {
  struct Case {
    const char* name;
    std::size_t max_queued_answer_bytes;
  };
  const std::vector<Case> cases = {{"room for every answer", kDefaultMaxQueuedBytes}, {"a full queue", 200}};
  const auto until = hang_bound();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpSessionLimits limits;
    limits.max_queued_answer_bytes = c.max_queued_answer_bytes;
    limits.drain = std::chrono::milliseconds(300);
    std::string bytes = init("2025-06-18") + "\n";
    for (int n = 2; n < 500; ++n) {
      const std::string id = std::to_string(n);
      bytes += (n % 3 == 0   ? request(id, "tools/call", R"({"name":"fast"})")
                : n % 3 == 1 ? request(id, "tools/call", R"({"name":"fail"})")
                             : request(id, "ping")) +
               "\n";
    }
    bytes += request("500", "tools/call", R"({"name":"hold"})") + "\n";
    MemorySource source(bytes);
    auto sink = std::make_shared<testing::StuckSink>();
    StubToolHandler handler;
    {
      McpWorkerPool pool(4);
      auto served =
          std::async(std::launch::async, [&] { return mcp_session_serve(source, sink, handler, pool, limits); });
      const bool returned = served.wait_until(until) == std::future_status::ready;
      handler.release_held();
      EXPECT_TRUE(returned);
      EXPECT_TRUE(test::get_within(served, until, "mcp_session_serve").ok());
    }
    // The one write that began is the initialize answer; nothing follows it.
    sink->release();
    const std::string first = info("2025-06-18") + "\n";
    while (sink->text().size() < first.size() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(sink->text(), first);
  }
}

// Calls without snapshot_id pass the request handler's collection gate in the
// order they arrived, whatever the session's pool does with the others.
TEST(McpSession, GatedCallsPassTheGateInArrivalOrder) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::mutex mutex;
    std::vector<std::uint64_t> order;
    auto gate = std::make_shared<McpWorkerPool>(1);
    McpServer server(gate, [&](const std::string&, const Arguments& args) -> McpCallAnswer {
      if (args.max_age_ms) {
        std::lock_guard lock(mutex);
        order.push_back(*args.max_age_ms);
      }
      return McpToolResult{"[]", "{}", false};
    });
    std::string bytes = init("2025-06-18") + "\n";
    std::vector<std::uint64_t> sent;
    for (std::uint64_t n = 2; n < 40; ++n) {
      bytes += request(std::to_string(n), "tools/call",
                       R"({"name":"get_system_summary","arguments":{"max_age_ms":)" + std::to_string(n) + "}}") + "\n";
      bytes += request("\"s" + std::to_string(n) + "\"", "tools/call",
                       R"({"name":"get_system_summary","arguments":{"snapshot_id":"s"}})") + "\n";
      sent.push_back(n);
    }
    MemorySource source(bytes);
    auto sink = std::make_shared<MemorySink>();
    McpWorkerPool pool(4);
    EXPECT_TRUE(test::call_within(hang_bound(), "mcp_session_serve", [&] {
                  return mcp_session_serve(source, sink, server, pool, finishing_limits());
                }).ok());
    EXPECT_EQ(sink->lines().size(), 1 + 2 * sent.size());
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, sent);
  }
}

// The same session through real pipes: the stub server program, with the
// drain of finishing_limits() unless the test is about the program's own.
std::string run_stub(const std::vector<std::string>& input, double* seconds = nullptr, bool own_drain = false) {
  std::string bytes;
  for (const auto& line : input) bytes += line + "\n";
  const std::vector<std::string> args =
      own_drain ? std::vector<std::string>{} : std::vector<std::string>{std::to_string(finishing_limits().drain.count())};
  auto start = std::chrono::steady_clock::now();
  auto out = run_with_input("mcp_stub_server", args, bytes, test::kFinishingRunLimit);
  if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!out) return "<error " + out.error().debug() + ">";
  return out->stdout_bytes + (out->exit_code == 0 ? "" : "<exit " + std::to_string(out->exit_code) + "> " + out->stderr_bytes);
}

TEST(McpSessionPipes, ServesOverPipes) {
  std::string big(17 * 1024 * 1024, ' ');
  std::string one_mib = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":")" + std::string(1 << 20, 'y') + "\"}}";
  // The held call 3 is released by call 6, after 4 has been answered.
  std::string out = run_stub({init("2025-06-18") + "\r", "{", big, request("2", "ping"), one_mib,
                              request("3", "tools/call", R"({"name":"hold"})"),
                              request("4", "tools/list", meta("2026-07-28")),
                              request("6", "tools/call", R"({"name":"release"})")});
  EXPECT_EQ(out, info("2025-06-18") + "\n" + result("2", "{}") + "\n" + result("5", "{}") + "\n" +
                     result("4", R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":)" + kToolsJson + "}") + "\n" +
                     result("6", R"({"content":[{"type":"text","text":"{\"tool\":\"release\"}"}],"structuredContent":{"tool":"release"},"isError":false})") + "\n" +
                     result("3", kHeld) + "\n");
}

TEST(McpSessionPipes, EndOfInputBeforeInitializeFails) {
  std::string out = run_stub({});
  EXPECT_EQ(trim(out), "<exit 1> Error: \"connection closed: initialize request\"");
}

// The held call is never released: the server ends after the drain without it.
TEST(McpSessionPipes, EndOfInputDuringAHeldCallEndsAfterTheDrain) {
  double seconds = 0;
  std::string out =
      run_stub({init("2025-06-18"), request("2", "tools/call", R"({"name":"hold"})")}, &seconds, /*own_drain=*/true);
  EXPECT_EQ(out, info("2025-06-18") + "\n");
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 25.0);
}

}  // namespace
}  // namespace qorvex
