// MCP tool results and tool errors: whole compact JSON goldens over the
// fixture snapshot, one row per tool error, and the text item parsed back.
#include "mcp_result.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_env.hpp"
#include "hang_bound.hpp"
#include "query_fixture.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;

// Scope and observation texts for the fixture's epoch, which identity_resource_id_of_row combines
// with a row into the ID that tool results carry. The observation's 1 matches the snapshot_id in
// every golden. IDs built with 2 instead are refused as unknown in UnknownIdsAreToolErrors.
const std::string kScope = "[\"" + test::fixture_epoch() + "\",0,1]";
const std::string kObservation = "[\"" + test::fixture_epoch() + "\",1]";

std::string id_of(const ResourceRow& r) { return identity_resource_id_of_row(kScope, kObservation, r); }

// Fixed values make every golden exact. captured_at sits 999 µs past a whole millisecond, and the
// window runs from 10 s to 12.5 s plus 999 µs. The goldens expect captured_at_unix_ms
// 1700000000123 and sample_window_ms 2500, so both values are cut to whole milliseconds.
RetainedSnapshot summary_fixture() {
  MonitorSnapshot snapshot = test::fixture_snapshot();
  snapshot.cpu_breakdown = CpuBreakdown{42.5, 30.0, 10.0, 2.5};
  snapshot.host_cpu_percent = 42.5;
  snapshot.host_memory = HostMemory{16000, 6000};
  snapshot.environment_totals.windows = EnvironmentUsage{30.0, 5000};
  // A missing WSL CPU share is written as cpu_percent null while its memory stays. The all-zero
  // wslc entry is still written as an object, not as null.
  snapshot.environment_totals.wsl = EnvironmentUsage{std::nullopt, 600};
  snapshot.environment_totals.wslc = EnvironmentUsage{0.0, 0};
  RetainedSnapshot retained = test::fixture_retained(std::move(snapshot));
  retained.timing.captured_at = WallTime{} + 1700000000123ms + 999us;
  retained.timing.started = MonoTime{} + 10s;
  retained.timing.finished = MonoTime{} + 12500ms + 999us;
  return retained;
}

// snapshot_id is kObservation's text written as a JSON string, and the warnings come from the
// fixture snapshot with their quotes escaped.
std::string snapshot_json() {
  return R"({"captured_at_unix_ms":1700000000123,"cpu_scope":"windows_host","resource_id_scope":"observation",)"
         R"("sample_window_ms":2500,"snapshot_id":"[\")" +
         test::fixture_epoch() + R"(\",1]","warnings":["docker: slow","second \"warning\""]})";
}

// A query with only the tool set; every other field keeps its default.
McpToolQuery call(std::string tool) {
  McpToolQuery c;
  c.tool = std::move(tool);
  return c;
}

// Takes the query by value, applies the change and returns the copy, so each case can be built in
// one expression.
template <typename Change>
McpToolQuery with(McpToolQuery c, Change change) {
  change(c);
  return c;
}

// Builds the graph from the retained snapshot and runs the tool on it with the windows_host CPU
// scope. A failed build is recorded as a test failure and yields a default result, so the case's
// remaining checks still run.
McpToolResult run(const RetainedSnapshot& retained, const McpToolQuery& c) {
  auto result = query_build_graph(retained, [&](const ResourceGraph& graph) {
    return mcp_tool_result(c, "windows_host", graph);
  });
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : McpToolResult{};
}

// The text item holds exactly the structured content's bytes.
void expect_text_item(const McpToolResult& result) {
  const auto content = nlohmann::json::parse(result.content_json);
  ASSERT_TRUE(content.is_array());
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_EQ(content[0]["text"].get<std::string>(), result.structured_json);
  // Also requires the text to parse as JSON, which the byte comparison alone does not check.
  EXPECT_EQ(nlohmann::json::parse(content[0]["text"].get<std::string>()), nlohmann::json::parse(result.structured_json));
}

struct GoldenCase {
  const char* label;
  McpToolQuery call;
  std::string data;  // the expected `data` member's JSON
};

TEST(McpResult, Goldens) {
  const RetainedSnapshot retained = summary_fixture();
  const auto f = test::fixture_rows();
  const std::string python_usage =
      R"({"cpu_percent":12.5,"environment":"wsl","id":"11","kind":"process","memory_bytes":300,"name":"python3","pid":11,"source":"Ubuntu"})";
  // cores_used is cpu_percent times host_logical_cpu_count over 100. With 8 CPUs, python's 12.5
  // gives 1.0, nginx's 2.0 gives 0.16 and code's 5.0 gives 0.4.
  const std::string nginx_view = R"({"cores_used":0.16,"parent_ids":[")" + id_of(f.web) + R"("],"resource_id":")" +
                                 id_of(f.nginx) +
                                 R"(","usage":{"cpu_percent":2.0,"environment":"docker","id":"5","kind":"process",)"
                                 R"("memory_bytes":200,"name":"nginx","pid":5,"source":"c1"}})";
  // Listing the children of web and listing resources with web as parent give the same view. An
  // inspected row writes args, cpu_time_seconds and ppid only when they are present, but a missing
  // pid is written as null. A name filter with no match gives an empty array, not an error.
  const std::vector<GoldenCase> cases = {
      {"summary", call("get_system_summary"),
       R"({"cpu_breakdown":{"other":2.5,"total":42.5,"virtual_machines":10.0,"windows":30.0},)"
       R"("cpu_overlap_unresolved":false,"environments":{"docker":null,"windows":{"cpu_percent":30.0,)"
       R"("memory_bytes":5000},"wsl":{"cpu_percent":null,"memory_bytes":600},"wslc":{"cpu_percent":0.0,)"
       R"("memory_bytes":0}},"host_cpu_percent":42.5,"host_logical_cpu_count":8,"host_memory":)"
       R"({"available_bytes":6000,"total_bytes":16000,"used_bytes":10000}})"},
      {"list with a filter and a limit",
       with(call("list_resources"), [](McpToolQuery& c) {
         // Only WSL rows, and at most one of them, so the result holds python alone.
         c.list.environment = Environment::Wsl;
         c.list.limit = 1;
       }),
       R"([{"cores_used":1.0,"parent_ids":[")" + id_of(f.vmmem) + R"("],"resource_id":")" + id_of(f.python) +
           R"(","usage":)" + python_usage + "}]"},
      {"list without a match", with(call("list_resources"), [](McpToolQuery& c) { c.list.name_contains = "zz"; }),
       "[]"},
      {"children", with(call("list_children"), [&](McpToolQuery& c) { c.resource_id = id_of(f.web); }),
       "[" + nginx_view + "]"},
      {"list_resources with a parent", with(call("list_resources"), [&](McpToolQuery& c) { c.parent = id_of(f.web); }),
       "[" + nginx_view + "]"},
      {"inspect a process with every optional field",
       with(call("inspect_resource"), [&](McpToolQuery& c) { c.resource_id = id_of(f.code); }),
       R"({"cores_used":0.4,"parent_ids":[")" + id_of(f.app) + R"("],"resource_id":")" + id_of(f.code) +
           R"(","usage":{"args":"code.exe --new-window","cpu_percent":5.0,"cpu_time_seconds":12.5,)"
           R"("environment":"windows","id":"100","kind":"process","memory_bytes":1000,"name":"code.exe",)"
           R"("pid":100,"ppid":1}})"},
      {"inspect a row without pid, a top-level resource",
       with(call("inspect_resource"), [&](McpToolQuery& c) { c.resource_id = id_of(f.app); }),
       R"({"cores_used":0.4,"parent_ids":[],"resource_id":")" + id_of(f.app) +
           R"(","usage":{"cpu_percent":5.0,"environment":"windows","id":"windows-app:code","kind":"application",)"
           R"("memory_bytes":1000,"name":"Code","pid":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const McpToolResult result = run(retained, c.call);
    EXPECT_FALSE(result.is_error);
    // Every successful result is an object of data followed by snapshot.
    EXPECT_EQ(result.structured_json, R"({"data":)" + c.data + R"(,"snapshot":)" + snapshot_json() + "}");
    expect_text_item(result);
  }
}

// Values that cannot be shown become null instead of failing: a NaN breakdown total, an infinite
// host CPU and a capture time before the Unix epoch. Used memory is null when available exceeds
// total, as with 0 total and 5 available, and each empty environment is null. A window that ends
// before it starts is written as 0 ms.
TEST(McpResult, SummaryNulls) {
  RetainedSnapshot retained = summary_fixture();
  MonitorSnapshot& snapshot = retained.snapshot;
  snapshot.cpu_breakdown = CpuBreakdown{std::nan(""), 1.0, 2.0, 3.0};
  snapshot.host_cpu_percent = std::numeric_limits<double>::infinity();
  snapshot.host_memory = HostMemory{0, 5};
  snapshot.environment_totals = EnvironmentTotals{};
  snapshot.cpu_overlap_unresolved = true;
  // A zero logical CPU count is written as 0, but it also makes every cores_used null, as the
  // listing at the end checks.
  snapshot.host_logical_cpu_count = 0;
  retained.timing.captured_at = WallTime{} - 1ms;
  retained.timing.finished = retained.timing.started - 1s;
  const McpToolResult result = run(retained, call("get_system_summary"));
  EXPECT_EQ(result.structured_json,
            R"({"data":{"cpu_breakdown":{"other":3.0,"total":null,"virtual_machines":2.0,"windows":1.0},)"
            R"("cpu_overlap_unresolved":true,"environments":{"docker":null,"windows":null,"wsl":null,"wslc":null},)"
            R"("host_cpu_percent":null,"host_logical_cpu_count":0,"host_memory":{"available_bytes":5,)"
            R"("total_bytes":0,"used_bytes":null}},"snapshot":{"captured_at_unix_ms":null,"cpu_scope":"windows_host",)"
            R"("resource_id_scope":"observation","sample_window_ms":0,"snapshot_id":"[\")" +
                test::fixture_epoch() + R"(\",1]","warnings":["docker: slow","second \"warning\""]}})");
  // No breakdown or memory at all; available above total.
  snapshot.cpu_breakdown.reset();
  snapshot.host_cpu_percent.reset();
  snapshot.host_memory = HostMemory{5, 6};
  const McpToolResult second = run(retained, call("get_system_summary"));
  EXPECT_NE(second.structured_json.find(R"("cpu_breakdown":null,)"), std::string::npos);
  EXPECT_NE(second.structured_json.find(R"("host_cpu_percent":null,)"), std::string::npos);
  EXPECT_NE(second.structured_json.find(R"("host_memory":{"available_bytes":6,"total_bytes":5,"used_bytes":null})"),
            std::string::npos);
  // With no logical CPU count every cores_used is null.
  const McpToolResult list = run(retained, with(call("list_resources"), [](McpToolQuery& c) { c.list.limit = 1; }));
  // rfind from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(list.structured_json.rfind(R"({"data":[{"cores_used":null,)", 0), 0u);
}

// A malformed ID, an ID built for another snapshot, an unknown ID and an empty parent all give the
// same tool error. Its message is the nested error's debug form, and the result still carries the
// text item.
TEST(McpResult, UnknownIdsAreToolErrors) {
  const RetainedSnapshot retained = summary_fixture();
  const auto f = test::fixture_rows();
  const std::string expected =
      R"j({"error":{"code":"unknown_resource","message":"Query(Identity(UnknownResource))"}})j";
  const std::string other_snapshot_id =
      identity_resource_id_of_row("[\"" + test::fixture_epoch() + "\",0,2]", "[\"" + test::fixture_epoch() + "\",2]", f.web);
  for (const McpToolQuery& c : {
           with(call("inspect_resource"), [](McpToolQuery& q) { q.resource_id = "r1-00"; }),
           with(call("inspect_resource"), [&](McpToolQuery& q) { q.resource_id = other_snapshot_id; }),
           with(call("list_children"), [](McpToolQuery& q) { q.resource_id = "nope"; }),
           with(call("list_resources"), [](McpToolQuery& q) { q.parent = ""; }),
       }) {
    SCOPED_TRACE(c.tool);
    const McpToolResult result = run(retained, c);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.structured_json, expected);
    expect_text_item(result);
  }
}

TEST(McpResult, CallsValidationRefusesStopTheWorker) {
  const RetainedSnapshot retained = summary_fixture();
  // These queries lack the resource_id their tool needs or name no known tool. mcp_tool_result
  // does not turn them into tool errors; it throws std::logic_error, and query_build_graph lets
  // the exception reach its caller.
  for (const McpToolQuery& c : {call("inspect_resource"), call("list_children"), call("no_such_tool")}) {
    SCOPED_TRACE(c.tool);
    EXPECT_THROW((void)query_build_graph(retained, [&](const ResourceGraph& graph) {
                   return mcp_tool_result(c, "windows_host", graph);
                 }),
                 std::logic_error);
  }
}

struct ErrorCase {
  QueryServiceError error;
  const char* code;
  const char* message;
};

// Each error maps to a code and to a message in debug form. A snapshot error wrapped in QueryError
// gets the same code as the bare one. lock_poisoned and entropy share service_error, and snapshot
// and identity variants without a code of their own fall back to snapshot_error and
// identity_error.
TEST(McpResult, ErrorTable) {
  using E = QueryServiceError;
  const std::vector<ErrorCase> cases = {
      {E::lock_poisoned(), "service_error", "LockPoisoned"},
      {E::entropy("unexpected situation"), "service_error", R"(Entropy("unexpected situation"))"},
      {E::collection("wsl.exe: \"x\"\n"), "collection_failed", R"(Collection("wsl.exe: \"x\"\n"))"},
      {E::of(SnapshotError::MissingQuerySource), "missing_query_source", "Snapshot(MissingQuerySource)"},
      {E::of(SnapshotError::SnapshotUnavailable), "snapshot_unavailable", "Snapshot(SnapshotUnavailable)"},
      {E::of(SnapshotError::TooOld), "snapshot_too_old", "Snapshot(TooOld)"},
      {E::of(SnapshotError::InvalidRetention), "snapshot_error", "Snapshot(InvalidRetention)"},
      {E::of(SnapshotError::InvalidTiming), "snapshot_error", "Snapshot(InvalidTiming)"},
      {E::of(SnapshotError::SequenceExhausted), "snapshot_error", "Snapshot(SequenceExhausted)"},
      {E::of(QueryError::of(SnapshotError::MissingQuerySource)), "missing_query_source",
       "Query(Snapshot(MissingQuerySource))"},
      {E::of(QueryError::of(SnapshotError::SnapshotUnavailable)), "snapshot_unavailable",
       "Query(Snapshot(SnapshotUnavailable))"},
      {E::of(QueryError::of(SnapshotError::TooOld)), "snapshot_too_old", "Query(Snapshot(TooOld))"},
      {E::of(QueryError::of(SnapshotError::InvalidRetention)), "snapshot_error", "Query(Snapshot(InvalidRetention))"},
      {E::of(QueryError::of(SnapshotError::InvalidTiming)), "snapshot_error", "Query(Snapshot(InvalidTiming))"},
      {E::of(QueryError::of(SnapshotError::SequenceExhausted)), "snapshot_error", "Query(Snapshot(SequenceExhausted))"},
      {E::of(QueryError::of(IdentityError::UnknownResource)), "unknown_resource", "Query(Identity(UnknownResource))"},
      {E::of(QueryError::of(IdentityError::AmbiguousResource)), "ambiguous_resource",
       "Query(Identity(AmbiguousResource))"},
      {E::of(QueryError::of(IdentityError::EmptyEpoch)), "identity_error", "Query(Identity(EmptyEpoch))"},
      {E::of(QueryError::of(IdentityError::UnsupportedResource)), "identity_error",
       "Query(Identity(UnsupportedResource))"},
      {E::of(QueryError::of(IdentityError::UnverifiableProcess)), "identity_error",
       "Query(Identity(UnverifiableProcess))"},
      {E::of(QueryError::of(IdentityError::StaleResource)), "identity_error", "Query(Identity(StaleResource))"},
      {E::of(QueryError::invalid_hierarchy()), "invalid_hierarchy", "Query(InvalidHierarchy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const McpToolResult result = mcp_error_result(c.error);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(mcp_error_code(c.error), c.code);
    // The message is the debug text escaped once more as a JSON string, so its own quotes and
    // backslashes gain a second layer of escapes.
    EXPECT_EQ(result.structured_json, std::string(R"({"error":{"code":")") + c.code + R"(","message":)" +
                                          json_string_text(c.message) + "}}");
    expect_text_item(result);
  }
  // A double quote in a collection error: the debug escape, then the JSON one.
  const McpToolResult quoted = mcp_error_result(E::collection("a\"b"));
  // The input's quote gains one backslash in the debug form. JSON then escapes that backslash and
  // the quote, leaving three backslashes in front of it.
  EXPECT_EQ(quoted.structured_json,
            R"j({"error":{"code":"collection_failed","message":"Collection(\"a\\\"b\")"}})j");
}

// The answer line of a tool result as the session once put it together piece
// by piece: the result object, then the envelope, then the line feed.
std::string composed_answer_line(const std::string& id, const McpToolResult& r, bool current) {
  // Builds the expected line without the session. For a current-protocol request the result starts
  // with resultType complete, ahead of content, structuredContent and isError. The result object
  // then goes inside the JSON-RPC envelope, followed by a newline.
  std::string result = current ? R"({"resultType":"complete",)" : "{";
  result += R"("content":)" + r.content_json + R"(,"structuredContent":)" + r.structured_json + R"(,"isError":)" +
            (r.is_error ? "true" : "false") + "}";
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}\n";
}

// A listing of about 300 KB: rows with quotes, backslashes and control bytes
// to escape in the text item.
McpToolResult large_listing() {
  ResourceRow row = test::fixture_rows().code;
  // Quotes, backslashes and a tab in args make the escaped text item longer than the structured
  // bytes. 1500 such rows push it past the 256 KiB that AnswerLinesAreTheComposedResults requires.
  row.args = "code.exe \"C:\\Users\\me\\a b\"\t--x";
  JsonWriter out;
  out.begin_object();
  out.key("data");
  out.begin_array();
  for (int i = 0; i < 1500; ++i) mcp_row_to_json(out, row);
  out.end_array();
  out.end_object();
  return mcp_structured_result(out.take(), false);
}

// Answers tools/call "N" with the N-th answer.
class FixedAnswers final : public McpHandler {
 public:
  explicit FixedAnswers(std::vector<McpCallAnswer> answers) : answers_(std::move(answers)) {}
  McpServerInfo server_info() const override { return {}; }
  McpListAnswer list_tools(const JsonValue*) override { return McpToolList{"[]"}; }
  McpCallCheck check_call(std::string name, std::optional<JsonValue>) override {
    // The tool name is read as a decimal index with std::stoul, and answers_.at throws for an
    // index past the end. The stored answer goes to done at once. The lambda holds this, so the
    // handler must outlive every call.
    return McpCallStart([this, n = std::stoul(name)](McpWorkerPool&, McpCallDone done) { done(answers_.at(n)); });
  }

 private:
  std::vector<McpCallAnswer> answers_;
};

class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // Copies at most what is left and returns 0 once every byte has been read, which marks the end
    // of input.
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

class TextSink final : public ByteSink {
 public:
  // Collects every written byte and never reports a write failure.
  Result<void> write_all(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

// Every answer is requested twice: once in the older form and once with a _meta that names a newer
// protocol version. Each answer line must equal the line composed from the same result. The last
// answer is a JSON-RPC error, not a tool result.
TEST(McpResult, AnswerLinesAreTheComposedResults) {
  const RetainedSnapshot retained = summary_fixture();
  const std::vector<McpToolResult> results = {
      run(retained, call("get_system_summary")),
      run(retained, with(call("inspect_resource"), [](McpToolQuery& c) { c.resource_id = "no such id"; })),
      mcp_error_result(QueryServiceError::collection("wsl.exe: \"x\"\n")),
      large_listing(),
  };
  ASSERT_TRUE(results[1].is_error);
  // Makes sure the large listing really exceeds 256 KiB of content.
  ASSERT_GT(results[3].content_json.size(), 256u * 1024);
  std::vector<McpCallAnswer> answers(results.begin(), results.end());
  // Sent on the wire with code -32602, as the expected line shows.
  answers.push_back(McpRpcError{kJsonRpcInvalidParams, "invalid argument: x"});

  const std::string current_meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})"
      "\n";
  std::string expected =
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"","version":""},"instructions":""}})"
      "\n";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    for (const bool current : {false, true}) {
      // The bool adds 0 or 1, so answer 2 gets ids 20 and 21 and no two requests share an id.
      const std::string id = std::to_string(10 * i + current);
      input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + std::to_string(i) +
               "\"" + (current ? "," + current_meta : "") + "}}\n";
      // Answers past the tool results are the RPC error, written as a JSON-RPC error object in
      // place of a result.
      expected += i < results.size() ? composed_answer_line(id, results[i], current)
                                     : R"({"jsonrpc":"2.0","id":)" + id +
                                           R"(,"error":{"code":-32602,"message":"invalid argument: x"}})" + "\n";
    }
  }
  TextSource source(input);
  auto sink = std::make_shared<TextSink>();
  FixedAnswers handler(answers);
  McpWorkerPool pool(1);  // one worker: answers in the order of the requests
  // A drain no machine's speed reaches: the session ends once all is answered.
  McpSessionLimits limits;
  limits.drain = std::chrono::duration_cast<std::chrono::milliseconds>(test::kFinishingRunLimit);
  // call_within fails the test instead of hanging if the session never returns.
  ASSERT_TRUE(test::call_within(test::hang_bound(), "mcp_session_serve", [&] {
                return mcp_session_serve(source, sink, handler, pool, limits);
              }).ok());
  EXPECT_EQ(sink->text, expected);
  // The text item: the structured bytes as one JSON string.
  for (const McpToolResult& r : results) {
    // The text item has one fixed form: a single text entry whose text is json_string_text of the
    // structured bytes.
    EXPECT_EQ(r.content_json, R"([{"type":"text","text":)" + json_string_text(r.structured_json) + "}]");
  }
}

// Counts whole milliseconds since the Unix epoch and drops the part below a millisecond, so 1999
// µs gives 1. A time even 1 µs before the epoch gives nothing, which the summary writes as null.
TEST(McpResult, UnixMilliseconds) {
  EXPECT_EQ(mcp_unix_ms(WallTime{}), 0u);
  EXPECT_EQ(mcp_unix_ms(WallTime{} + 1999us), 1u);
  EXPECT_FALSE(mcp_unix_ms(WallTime{} - 1us));
}

}  // namespace
}  // namespace qorvex
