// The mcp module: usage text, tool definitions byte for byte, the validation
// table with every message, start-up options, the session epoch, and the
// request handler's collection gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec.hpp"
#include "fake_env.hpp"
#include "hang_bound.hpp"
#include "mcp_command_client.hpp"
#include "json_read.hpp"
#include "text.hpp"
#include "mcp.hpp"
#include "os_random.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;

// The usage text is pinned by byte count and by exact content, so any change to its wording must
// update both expectations together; the size check fails with a short message before the long
// string diff.
TEST(Mcp, UsageText) {
  EXPECT_EQ(mcp_usage_text().size(), 463u);
  EXPECT_EQ(mcp_usage_text(),
            "qorvex mcp: read-only MCP over stdin/stdout\n\nCollector options: --interval-ms N (100..60000), "
            "--wsl-only, --no-docker,\n--no-wslc, --distro NAME (Windows-native only).\n\nTools: get_system_summary, "
            "list_resources, inspect_resource, list_children.\nCache: 4 snapshots, 60-second retention; latest "
            "max_age_ms defaults to 3000.\nResource IDs are observation-scoped; pass snapshot_id when inspecting "
            "resources.\nNo shell execution or process/container actions are exposed.\n");
}

// Only the length of the instructions is pinned, not their text, so a rewording passes this test
// as long as the byte count stays the same.
TEST(Mcp, ServerInformation) {
  McpServerInfo info = mcp_server_info();
  EXPECT_EQ(info.name, "qorvex");
  EXPECT_EQ(info.version, "1.1.1");
  EXPECT_EQ(info.protocol_version, "2026-07-28");
  EXPECT_EQ(info.instructions.size(), 255u);
}

// Each constant is one property of an inputSchema, with its keys in alphabetical order
// (description, maxLength, minLength, type), because the tool list is compared byte for byte and
// any reordering fails it.
const std::string kSnapshotId =
    R"("snapshot_id":{"description":"Opaque retained snapshot ID; never parse it.","maxLength":16384,"minLength":1,"type":"string"})";
const std::string kMaxAge =
    R"("max_age_ms":{"description":"Latest snapshot age bound; default 3000, zero forces collection. Mutually exclusive with snapshot_id.","minimum":0,"type":"integer"})";
// resource_id has no description, unlike snapshot_id and parent, though its length bounds are the
// same.
const std::string kResourceId = R"("resource_id":{"maxLength":16384,"minLength":1,"type":"string"})";
const std::string kParent =
    R"("parent":{"description":"Immediate children of this resource; requires snapshot_id.","maxLength":16384,"minLength":1,"type":"string"})";
const std::string kSortBy = R"("sort_by":{"enum":["cpu","memory","name"],"type":"string"})";
const std::string kSortOrder = R"("sort_order":{"enum":["asc","desc"],"type":"string"})";
// The default of 30 here agrees with the limit mcp_list_query returns when none is given, as
// checked in ListQuery.
const std::string kLimit = R"("limit":{"default":30,"maximum":1000,"minimum":0,"type":"integer"})";
const std::string kEnvironment = R"("environment":{"enum":["windows","wsl","wslc","docker"],"type":"string"})";
const std::string kKind =
    R"("resource_kind":{"enum":["process","application","container","infra","host"],"type":"string"})";
const std::string kNameContains =
    R"("name_contains":{"description":"Case-sensitive name substring.","maxLength":1024,"type":"string"})";
// Unlike the schema properties, these hint keys are not in alphabetical order; every definition
// ends with this same object after inputSchema.
const std::string kAnnotations =
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false})";

// Builds one tool object with keys in the order name, description, inputSchema, annotations;
// `required` is already quoted and comma-joined, so an empty string yields "required":[] and two
// names yield ["snapshot_id","resource_id"].
std::string definition(const std::string& name, const std::string& description, const std::string& properties,
                       const std::string& required) {
  return R"({"name":")" + name + R"(","description":")" + description +
         R"(","inputSchema":{"additionalProperties":false,"properties":{)" + properties + R"(},"required":[)" +
         required + R"(],"type":"object"},)" + kAnnotations + "}";
}

// Within each tool the properties appear in alphabetical key order; list_children takes neither
// max_age_ms nor parent (its parent comes in resource_id), and only inspect_resource and
// list_children require both snapshot_id and resource_id.
TEST(Mcp, ToolsListGolden) {
  const std::string expected =
      "[" +
      definition("get_system_summary",
                 "Start CPU or memory diagnosis here: get observed host and environment CPU/memory state plus snapshot "
                 "metadata. Usage can overlap; do not sum it. Null does not imply zero usage. Do not infer paging, "
                 "disk I/O, or memory-pressure causality from memory usage alone.",
                 kMaxAge + "," + kSnapshotId, "") +
      "," +
      definition("list_resources",
                 "Find processes, applications, containers, or infrastructure by CPU/memory, filters, and limit. "
                 "Reuse snapshot_id for follow-ups; resource IDs belong to that observation. Use returned hierarchy "
                 "for attribution; do not infer container membership from process names or source labels alone.",
                 kEnvironment + "," + kLimit + "," + kMaxAge + "," + kNameContains + "," + kParent + "," + kKind + "," +
                     kSnapshotId + "," + kSortBy + "," + kSortOrder,
                 "") +
      "," +
      definition("inspect_resource",
                 "Inspect details of a resource found by list_resources or list_children. Pass its returned "
                 "resource_id together with the same snapshot_id.",
                 kResourceId + "," + kSnapshotId, R"("snapshot_id","resource_id")") +
      "," +
      definition("list_children",
                 "Drill into a container, application, or attribution hierarchy's immediate children. Pass the "
                 "parent's resource_id and the same snapshot_id; child usage overlaps parent usage.",
                 kEnvironment + "," + kLimit + "," + kNameContains + "," + kResourceId + "," + kKind + "," +
                     kSnapshotId + "," + kSortBy + "," + kSortOrder,
                 R"("snapshot_id","resource_id")") +
      "]";
  // A null params pointer stands for a request with no params object, which must still get the
  // full list.
  auto answer = mcp_list_tools(nullptr);
  ASSERT_TRUE(std::holds_alternative<McpToolList>(answer));
  EXPECT_EQ(std::get<McpToolList>(answer).tools_json, expected);
  // Every request builds the same list.
  EXPECT_EQ(std::get<McpToolList>(mcp_list_tools(nullptr)).tools_json, expected);
}

// Only a cursor with a non-null value is refused, even an empty string; a null cursor, other
// members such as _meta, or an empty object all get the list.
TEST(Mcp, ToolsListRefusesCursors) {
  struct Case {
    const char* params;
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"({"cursor":""})", true},
      {R"({"cursor":"abc","_meta":{}})", true},
      {R"({"cursor":null})", false},
      {R"({"_meta":{"x":1}})", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto parsed = json_parse(c.params);
    ASSERT_TRUE(parsed.ok());
    auto answer = mcp_list_tools(&*parsed);
    if (!c.refused) {
      EXPECT_TRUE(std::holds_alternative<McpToolList>(answer));
      continue;
    }
    // A refusal carries JSON-RPC's invalid-params code, -32602, and a fixed message that does not
    // echo the cursor.
    ASSERT_TRUE(std::holds_alternative<McpRpcError>(answer));
    EXPECT_EQ(std::get<McpRpcError>(answer).code, -32602);
    EXPECT_EQ(std::get<McpRpcError>(answer).message, "tools/list does not use cursors");
  }
}

// One row of the validation table: a tool name, its arguments as JSON text, and the exact message
// expected.
struct ValidationCase {
  const char* tool;
  std::string arguments;
  std::string message;  // empty: passes
};

// Concatenates piece `times` times, so zero gives an empty string; the tests use it to build
// strings whose length in characters differs from their length in bytes.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Besides each message, the rows pin which check wins when several would fail: the tool name is
// checked before any argument, unknown keys before value types, and types before range and enum
// checks.
TEST(Mcp, Validation) {
  // Each piece is one two-byte UTF-8 character, so the ID is exactly at the 16384-character limit
  // and passes, while one more character fails; the limit therefore counts characters, not bytes.
  const std::string id16384 = repeat("\xC3\xA9", 16384);  // 32768 bytes
  // Tool names match exactly, so case and a trailing space both count. An unknown key is reported
  // by the alphabetically first name, wherever it appears, and a key that is valid for another
  // tool is still unknown. A null limit is refused as an argument. A number past the unsigned
  // 64-bit range, and even 30.0, is reported as floating point. Enum values are case-sensitive and
  // are quoted back with JSON escapes. For duplicate keys, the last value is the one checked.
  const std::vector<ValidationCase> cases = {
      {"get_system_summary", "{}", ""},
      {"list_resources", "{}", ""},
      {"inspect_resource", "{}", "snapshot_id and resource_id are required"},
      {"list_children", R"({"snapshot_id":"s"})", "snapshot_id and resource_id are required"},
      {"List_Resources", R"({"zzz":null})", "unknown tool: List_Resources"},
      {"list_resources ", "{}", "unknown tool: list_resources "},
      {"list_resources", R"({"zzz":1,"limit":5})", "invalid argument: zzz"},
      {"list_resources", R"({"zzz":1,"aaa":1})", "invalid argument: aaa"},
      {"list_resources", R"({"aaa":1,"zzz":1})", "invalid argument: aaa"},
      {"list_resources", R"({"resource_id":"x"})", "invalid argument: resource_id"},
      {"list_children", R"({"parent":"x","snapshot_id":"s","resource_id":"r"})", "invalid argument: parent"},
      {"get_system_summary", R"({"limit":5})", "invalid argument: limit"},
      {"list_resources", R"({"limit":null})", "invalid argument: limit"},
      {"list_resources", R"({"limit":1000})", ""},
      {"list_resources", R"({"limit":0})", ""},
      {"list_resources", R"({"limit":1001})", "limit must be 0..1000"},
      {"list_resources", R"({"limit":18446744073709551615})", "limit must be 0..1000"},
      {"list_resources", R"({"limit":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize"},
      {"list_resources", R"({"limit":30.0})", "invalid type: floating point `30.0`, expected usize"},
      {"list_resources", R"({"limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {"list_resources", R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"list_resources", R"({"limit":"5"})", R"(invalid type: string "5", expected usize)"},
      {"list_resources", R"({"limit":true})", "invalid type: boolean `true`, expected usize"},
      {"get_system_summary", R"({"max_age_ms":[]})", "invalid type: sequence, expected u64"},
      {"get_system_summary", R"({"max_age_ms":{}})", "invalid type: map, expected u64"},
      {"get_system_summary", R"({"max_age_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {"get_system_summary", R"({"max_age_ms":18446744073709551615})", ""},
      {"get_system_summary", R"({"snapshot_id":42})", "invalid type: integer `42`, expected a string"},
      {"list_resources", R"({"sort_by":42,"environment":"x"})", "invalid type: integer `42`, expected a string"},
      {"get_system_summary", R"({"snapshot_id":"s","max_age_ms":0})",
       "snapshot_id and max_age_ms are mutually exclusive"},
      {"list_resources", R"({"parent":"p","max_age_ms":5})", "parent requires snapshot_id"},
      {"list_resources", R"({"parent":"p","snapshot_id":"s"})", ""},
      {"get_system_summary", R"({"snapshot_id":""})", "IDs must contain 1..16384 characters"},
      {"inspect_resource", R"({"snapshot_id":"s","resource_id":""})", "IDs must contain 1..16384 characters"},
      {"get_system_summary", R"({"snapshot_id":")" + id16384 + "\"}", ""},
      {"get_system_summary", R"({"snapshot_id":")" + id16384 + "x\"}", "IDs must contain 1..16384 characters"},
      {"list_resources", R"({"name_contains":")" + repeat("\xE2\x82\xAC", 1024) + "\"}", ""},
      {"list_resources", R"({"name_contains":")" + repeat("a", 1025) + "\"}",
       "name_contains must be at most 1024 characters"},
      {"list_resources", R"({"name_contains":""})", ""},
      {"list_resources", R"({"sort_by":"CPU"})", R"(invalid sort key "CPU"; expected cpu, memory or name)"},
      {"list_resources", R"({"sort_order":"DESC"})", R"(invalid sort order "DESC"; expected asc or desc)"},
      {"list_resources", R"({"sort_order":"a\"b\n"})", R"(invalid sort order "a\"b\n"; expected asc or desc)"},
      {"list_resources", R"({"sort_order":"asc"})", ""},
      {"list_resources", R"({"environment":"Windows"})", "invalid environment"},
      {"list_resources", R"({"resource_kind":"vm"})", "invalid resource_kind"},
      {"list_resources", R"({"sort_by":"x","environment":"y"})",
       R"(invalid sort key "x"; expected cpu, memory or name)"},
      {"list_resources", R"({"limit":5,"limit":1001})", "limit must be 0..1000"},
      {"list_resources", R"({"limit":1001,"limit":5})", ""},
  };
  // Every argument text must parse, so each expected failure comes from mcp_validate_call and not
  // from the parser, which keeps duplicate keys for the validator to settle.
  for (const auto& c : cases) {
    // The trace is cut to 80 bytes because some argument strings run to tens of kilobytes.
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.substr(0, 80));
    auto parsed = json_parse(c.arguments);
    ASSERT_TRUE(parsed.ok());
    auto validated = mcp_validate_call(c.tool, *parsed);
    if (c.message.empty()) {
      // On an unexpected refusal the streamed message shows which check refused the call.
      EXPECT_TRUE(validated.ok()) << (validated.ok() ? "" : validated.error().message);
    } else {
      ASSERT_FALSE(validated.ok());
      EXPECT_EQ(validated.error().message, c.message);
    }
  }
}

// With no arguments the query sorts by CPU, descending, with limit 30 and no filters; when every
// field is given, each string maps to its enum value, and a limit of 0 stays 0 rather than falling
// back to 30.
TEST(Mcp, ListQuery) {
  Arguments none;
  auto defaults = mcp_list_query(none);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->sort_key, SortKey::Cpu);
  EXPECT_TRUE(defaults->descending);
  EXPECT_EQ(defaults->limit, 30u);
  // None of the three filters has a default; they stay empty unless given.
  EXPECT_FALSE(defaults->environment || defaults->resource_kind || defaults->name_contains);

  Arguments given;
  given.sort_by = "name";
  given.sort_order = "asc";
  given.limit = 0;
  given.environment = "wslc";
  given.resource_kind = "infra";
  given.name_contains = "py";
  auto query = mcp_list_query(given);
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query->sort_key, SortKey::Name);
  EXPECT_FALSE(query->descending);
  EXPECT_EQ(query->limit, 0u);
  EXPECT_EQ(query->environment, Environment::Wslc);
  EXPECT_EQ(query->resource_kind, ResourceKind::Infra);
  EXPECT_EQ(query->name_contains, "py");
}

// mcp_session_epoch draws 32 bytes through the given fill function and renders them as 64
// lowercase hex characters. A failing fill becomes a fixed initialization error that carries
// neither the OS code nor its message.
TEST(Mcp, SessionEpoch) {
  auto failing = mcp_session_epoch([](std::span<std::uint8_t>) -> Result<void> { return Error::os(5, "denied"); });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message, R"(MCP service initialization failed: Entropy("unexpected situation"))");

  // Every byte set to 0x0A renders as "0a", 32 times, which shows both the byte count and the
  // lowercase two-digit form.
  auto zeros = mcp_session_epoch([](std::span<std::uint8_t> bytes) -> Result<void> {
    for (auto& b : bytes) b = 0x0A;
    return {};
  });
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(*zeros, repeat("0a", 32));

  // Two epochs drawn from the OS random source must differ; a match of 32 random bytes has a
  // chance of one in 2^256.
  auto first = mcp_session_epoch(os_random_fill);
  auto second = mcp_session_epoch(os_random_fill);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), 64u);
  EXPECT_NE(*first, *second);
}

// The collection gate: calls without snapshot_id one at a time in arrival
// order; calls with snapshot_id beside them.
TEST(Mcp, CollectionGate) {
  // One shared deadline bounds every wait below, so a call that never finishes ends the test
  // instead of blocking it.
  const auto until = test::hang_bound();
  // The mutex guards events, answers and release_first, and `changed` is notified after each
  // change so that waits recheck their conditions.
  std::mutex mutex;
  std::condition_variable changed;
  // Waits, within the test's bound, until what the calls did shows `done`.
  auto wait_until_shown = [&](std::unique_lock<std::mutex>& lock, auto done, const char* what) {
    // end_the_hung_test is reached only when the deadline passes before `done` holds.
    if (!changed.wait_until(lock, until, done)) test::end_the_hung_test(what);
  };
  std::vector<std::string> events;
  bool release_first = false;
  // With one worker, the gate runs calls that have no snapshot_id one at a time, in the order they
  // were queued.
  auto gate = std::make_shared<McpWorkerPool>(1);
  // The tool function names each call by its snapshot_id, or else by its max_age_ms, and logs its
  // start and end. It holds call 1 until release_first is set and throws for call 3. Every call
  // here sends one of the two arguments, so the dereference always has a value.
  McpServer server(gate, [&](const std::string& tool, const Arguments& args) -> McpCallAnswer {
    const std::string who = args.snapshot_id ? *args.snapshot_id : std::to_string(*args.max_age_ms);
    std::unique_lock lock(mutex);
    events.push_back("start " + who);
    changed.notify_all();
    // Past the test's bound the test has ended (wait_until_shown).
    if (who == "1") changed.wait_until(lock, until, [&] { return release_first; });
    // The exception leaves a start event with no end, and it reaches the caller as the error
    // "collection worker failed".
    if (tool == "list_resources" && who == "3") throw std::runtime_error("worker crashed");
    events.push_back("end " + who);
    changed.notify_all();
    return McpToolResult{"[]", "{}", false};
  });
  std::vector<std::string> answers;
  // Returns the completion callback for one call, which records "who ok" or "who error message"
  // under the mutex; `who` is captured by value because the callback outlives done_for's frame.
  auto done_for = [&](std::string who) {
    return [&, who](McpCallAnswer answer) {
      std::lock_guard lock(mutex);
      answers.push_back(who + (std::holds_alternative<McpRpcError>(answer)
                                   ? " error " + std::get<McpRpcError>(answer).message
                                   : " ok"));
      changed.notify_all();
    };
  };
  // value() assumes the text parses, and every argument text in this test is valid JSON.
  auto args = [](const char* text) { return json_parse(text).value(); };
  // Calls are checked on the calling thread and only queued (gated ones on
  // the gate, the others on the pool), so calling from here keeps the arrival
  // order exact.
  McpWorkerPool pool(2);
  auto call = [&](const char* tool, const char* arguments, const char* who) {
    // check_call validates on this thread. A refusal is answered at once through done_for; an
    // accepted call comes back as a starter that queues the work on the gate or on the pool.
    McpCallCheck checked = server.check_call(tool, args(arguments));
    if (const auto* refused = std::get_if<McpRpcError>(&checked)) {
      done_for(who)(*refused);
    } else {
      std::get<McpCallStart>(checked)(pool, done_for(who));
    }
  };
  // Call 1 must have started before calls 2, 3 and 4 are queued, so that call 1 is the one holding
  // the gate.
  call("get_system_summary", R"({"max_age_ms":1})", "1");
  {
    std::unique_lock lock(mutex);
    wait_until_shown(lock, [&] { return events.size() == 1; }, "waiting for the first gated call to start");
  }
  // Calls 2, 3 and 4 wait in order behind call 1 on the one-worker gate.
  call("list_resources", R"({"max_age_ms":2})", "2");
  call("list_resources", R"({"max_age_ms":3})", "3");
  call("get_system_summary", R"({"max_age_ms":4})", "4");
  // A call with snapshot_id is answered while the first holds the gate; an
  // invalid call is refused at once.
  call("inspect_resource", R"({"snapshot_id":"s","resource_id":"r"})", "s");
  // An unknown tool is refused by check_call and never reaches the tool function, so it logs no
  // event.
  call("nope", "{}", "bad");
  {
    std::unique_lock lock(mutex);
    // The answers for "s" and "bad" can arrive in either order, since they come from different
    // threads, so they are sorted before the comparison.
    wait_until_shown(lock, [&] { return answers.size() == 2; }, "waiting for the answers beside the gate");
    // "start s" and "end s" come after "start 1" and before any "end 1", which shows the snapshot
    // call ran beside the gated call being held.
    EXPECT_EQ(events, (std::vector<std::string>{"start 1", "start s", "end s"}));
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"bad error unknown tool: nope", "s ok"}));
    // Releasing call 1 lets the gate run calls 2, 3 and 4 in turn.
    release_first = true;
    changed.notify_all();
    // Six answers in all: bad, s, 1, 2, 3 and 4.
    wait_until_shown(lock, [&] { return answers.size() == 6; }, "waiting for every answer");
  }
  // Gated calls alternate start and end in arrival order. Call 3 starts but never ends because it
  // threw, and call 4 still runs after it, so one failed call does not stop the gate.
  EXPECT_EQ(events, (std::vector<std::string>{"start 1", "start s", "end s", "end 1", "start 2", "end 2", "start 3",
                                              "start 4", "end 4"}));
  // Only the first two answers were sorted; the remaining four are expected in gate order, with
  // call 3's exception turned into an error answer.
  EXPECT_EQ(std::vector<std::string>(answers.begin() + 2, answers.end()),
            (std::vector<std::string>{"1 ok", "2 ok", "3 error collection worker failed", "4 ok"}));
}

// The collection settings of a run: the start-up options give the distro,
// the interval and the three source switches; everything else is fixed.
TEST(McpEntry, CollectionSettings) {
  // Each case pairs the start-up words with the expected distro, the interval and the three
  // switches.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> distro;
    Duration interval;
    bool wsl_only;
    bool no_wslc;
    bool no_docker;
  };
  // With no words, the run has no distro and a 3-second interval. Milliseconds split into whole
  // seconds and leftover nanoseconds: 250 becomes {0, 250000000} and 60000 becomes {60, 0}. The
  // distro name loses its surrounding spaces, and the words may come in any order.
  const std::vector<Case> cases = {
      {{}, std::nullopt, Duration{3, 0}, false, false, false},
      {{"--distro", " Ubuntu ", "--interval-ms", "250", "--wsl-only", "--no-wslc", "--no-docker"}, "Ubuntu",
       Duration{0, 250'000'000}, true, true, true},
      {{"--interval-ms", "60000", "--no-docker"}, std::nullopt, Duration{60, 0}, false, false, true},
      {{"--no-wslc", "--interval-ms", "100"}, std::nullopt, Duration{0, 100'000'000}, false, true, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Unlike the program-level test below, these words do not include the "mcp" subcommand.
    auto startup = mcp_parse_startup(c.args);
    ASSERT_TRUE(startup.ok()) << startup.error().debug();
    const CollectorConfig& config = startup->config;
    EXPECT_EQ(config.distro, c.distro);
    const CollectorOptions& options = config.options;
    EXPECT_EQ(options.interval.seconds, c.interval.seconds);
    EXPECT_EQ(options.interval.nanoseconds, c.interval.nanoseconds);
    EXPECT_EQ(options.wsl_only, c.wsl_only);
    EXPECT_EQ(options.no_wslc, c.no_wslc);
    EXPECT_EQ(options.no_docker, c.no_docker);
    // These fields are checked in every case, including the one that gives every switch, so no
    // start-up word changes them.
    EXPECT_EQ(options.limit, 30u);
    EXPECT_EQ(options.container_process_limit, 5u);
    EXPECT_EQ(options.sort_order, SortOrder::Desc);
    EXPECT_EQ(options.sort_key, SortKey::Cpu);
    EXPECT_TRUE(options.show_wsl_host);
    EXPECT_FALSE(options.hide_infra);
    EXPECT_FALSE(options.hide_windows);
    EXPECT_TRUE(options.show_container_processes);
    EXPECT_TRUE(options.collect_app_metadata);
  }
}

// The start-up options through the real program, with standard input closed
// at once (so a run that starts ends before initialize, with exit code 1).
struct StartupCase {
  std::vector<std::string> args;
  std::uint32_t exit_code;
  std::string stdout_text;
  std::string stderr_text;
};

// Help is accepted only on its own; alongside any other word it is an unsupported argument. Words
// are scanned left to right and the first bad one is reported, so --bogus is reported before the
// incomplete --distro. A value is always the next word, so --distro takes "--json" as its name and
// "--interval-ms=500" is refused. Repeated switches are accepted, and a non-numeric interval fails
// with the integer parser's error text.
TEST(McpEntry, StartupOptions) {
  const std::string usage(mcp_usage_text());
  // The message a normal start gives when its empty input ends before any initialize request
  // arrives.
  const std::string closed = "Error: \"connection closed: initialize request\"";
  auto refused = [](const std::string& arg) { return "Error: \"unsupported MCP startup argument: " + arg + "\""; };
  const std::vector<StartupCase> cases = {
      {{"mcp", "-h"}, 0, usage, ""},
      {{"mcp", "--help"}, 0, usage, ""},
      {{"mcp", "--help", "--wsl-only"}, 1, "", refused("--help")},
      {{"mcp", "--wsl-only", "-h"}, 1, "", refused("-h")},
      {{"mcp", "--json"}, 1, "", refused("--json")},
      {{"mcp", "--limit", "5"}, 1, "", refused("--limit")},
      {{"mcp", "-V"}, 1, "", refused("-V")},
      {{"mcp", "--version"}, 1, "", refused("--version")},
      {{"mcp", "--show-wsl-host"}, 1, "", refused("--show-wsl-host")},
      {{"mcp", "--once"}, 1, "", refused("--once")},
      {{"mcp", "status"}, 1, "", refused("status")},
      {{"mcp", "--interval-ms=500"}, 1, "", refused("--interval-ms=500")},
      {{"mcp", "--no-docker", "--bogus", "--distro"}, 1, "", refused("--bogus")},
      {{"mcp", "--distro"}, 1, "", "Error: \"--distro requires a value\""},
      {{"mcp", "--wsl-only", "--interval-ms"}, 1, "", "Error: \"--interval-ms requires a value\""},
      {{"mcp", "--interval-ms", "--wsl-only"}, 1, "", "Error: ParseIntError { kind: InvalidDigit }"},
      {{"mcp", "--interval-ms", "60001"}, 1, "", "Error: \"MCP --interval-ms must be at most 60000\""},
      {{"mcp", "--interval-ms", "99"}, 1, "", "Error: \"--interval-ms must be at least 100\""},
      {{"mcp", "--distro", " "}, 1, "", "Error: \"--distro requires a non-empty name\""},
      {{"mcp", "--interval-ms", "60000"}, 1, "", closed},
      {{"mcp", "--distro", "--json"}, 1, "", closed},
      {{"mcp", "--wsl-only", "--wsl-only", "--no-wslc", "--no-docker"}, 1, "", closed},
      {{"mcp"}, 1, "", closed},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Each run gets empty standard input and at most 30 seconds.
    auto out = run_with_input("qorvex", c.args, "", std::chrono::seconds(30));
    ASSERT_TRUE(out.ok()) << out.error().debug();
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_EQ(out->stdout_bytes, c.stdout_text);
    // Only stderr is trimmed; stdout must match exactly, including the usage text's final line
    // feed.
    EXPECT_EQ(trim(out->stderr_bytes), c.stderr_text);
  }
}

// Replies go one per line and only to requests with an id, so the initialized notification gets
// none and five input lines yield four output lines; the server then exits with 0 when its input
// ends.
TEST(McpEntry, ServesAClientUntilItsInputEnds) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"inspect_resource"}})"
      "\n";
  auto out = run_with_input("qorvex", {"mcp", "--wsl-only"}, input, std::chrono::seconds(30));
  ASSERT_TRUE(out.ok()) << out.error().debug();
  EXPECT_EQ(out->exit_code, 0u);
  EXPECT_EQ(out->stderr_bytes, "");
  std::vector<std::string> lines;
  for (auto line : split_lines(out->stdout_bytes)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 4u);
  // The 65 bytes cover the id and the protocolVersion, which repeats the version the client sent;
  // the rest of the initialize result is not pinned.
  EXPECT_EQ(lines[0].substr(0, 65), R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)");
  // The tool calls are answered on workers, in either order.
  std::sort(lines.begin() + 2, lines.end());
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tools/list does not use cursors"}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool: nope"}})");
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"snapshot_id and resource_id are required"}})");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, and GCC defines __SANITIZE_ADDRESS__ or
// __SANITIZE_THREAD__; either path sets the macro that skips the address-space test.
#define QORVEX_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QORVEX_TEST_SANITIZED 1
#endif

// Request lines of 16 MiB of the shapes that cost the most per byte, alone,
// as tool-call arguments and in a batch, each sent to the real binary under
// a 1 GB address-space limit (prlimit): the server reads on and answers the
// next request. The address space a sanitizer reserves does not fit in it.
TEST(McpEntry, AnyLineFitsInAGigabyteOfAddressSpace) {
#if defined(_WIN32) || defined(QORVEX_TEST_SANITIZED)
  GTEST_SKIP() << "needs prlimit and an uninstrumented build";
#else
  // Each large request line is 16 MiB minus one byte, so together with its line feed it fills
  // exactly 16 MiB.
  const std::size_t line_bytes = std::size_t{16} * 1024 * 1024 - 1;  // with its line feed, 16 MiB
  // A fill is one JSON value: an opening text, an item repeated as often as fits, and a closing
  // text; for the containers the close is one last item without its comma, so the value stays
  // valid.
  struct Fill {
    const char* name;
    std::string open, item, close;
  };
  const std::vector<Fill> fills = {{"one string", "\"", "x", "\""},
                                   {"zeros", "[", "0,", "0]"},
                                   {"empty arrays", "[", "[],", "[]]"},
                                   {"members", "{", R"("a":0,)", R"("a":0})"}};
  struct Shape {
    const char* name;
    std::string head, tail;
  };
  // Each shape places the fill as a ping parameter, as name_contains inside a tool call, or inside
  // a one-element batch.
  const std::vector<Shape> shapes = {
      {"ping parameter", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":)", "}}"},
      {"tool call arguments",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_resources","arguments":{"name_contains":)",
       "}}}"},
      {"batch", R"([{"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":)", "}}]"},
  };
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  for (const auto& fill : fills) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(fill.name) + " as " + shape.name);
      std::string input = init + "\n" + shape.head + fill.open;
      // fixed counts every byte of the request line except the repeated items.
      const std::size_t fixed = shape.head.size() + fill.open.size() + fill.close.size() + shape.tail.size();
      // The item count is the room left divided by the item size, rounded down; for example, 11
      // bytes of room and a 2-byte item give 5 items with 1 byte to spare.
      for (std::size_t n = (line_bytes - fixed) / fill.item.size(); n > 0; --n) input += fill.item;
      input += fill.close + shape.tail;
      // init.size() + 1 accounts for the initialize line and its line feed, so the spaces bring
      // the large line up to exactly line_bytes; trailing spaces are JSON whitespace, so the line
      // still parses.
      input.append(init.size() + 1 + line_bytes - input.size(), ' ');
      // The ping after the large line shows the server still reads and answers once that line has
      // been handled.
      input += "\n" + ping + "\n";
      // prlimit --as caps the server's virtual address space at 10^9 bytes for the whole run.
      auto out = run_with_input("prlimit", {"--as=1000000000", test::test_binary_dir() + "/qorvex", "mcp", "--wsl-only"},
                                input, std::chrono::seconds(120));
      ASSERT_TRUE(out.ok()) << out.error().debug();
      EXPECT_EQ(out->exit_code, 0u);
      EXPECT_EQ(out->stderr_bytes, "");
      const auto lines = split_lines(out->stdout_bytes);
      ASSERT_FALSE(lines.empty());
      // Only the last line is pinned: whatever the server answered to the large request, it must
      // then answer ping id 3 with an empty result.
      EXPECT_EQ(lines.back(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    }
  }
#endif
}

// The end of input with collections queued behind a slow one: the requests
// in progress get the drain, counted from the end of input; then the calls
// that have not started are dropped and only a running collection finishes.
// The server's end of input is tied to what it has taken: the rest of the
// calls are sent once the first one's collection has begun (the stand-in
// logs it), and the input is closed once the server has taken every byte of
// them (test::wait_until_taken); the drain is counted from that close. The
// bounds are upper bounds with room for a loaded machine.
TEST(McpEntry, CallsStillQueuedAtTheEndOfInputAreDropped) {
  struct Case {
    int calls;
    int collection_ms;  // how long the stand-in makes each collection take
  };
  // In every case the queued collection time far exceeds the 5-second drain: 20 × 3 s = 60 s, 68 ×
  // 1 s = 68 s, and 3 × 8 s = 24 s.
  const std::vector<Case> cases = {{20, 3000}, {68, 1000}, {3, 8000}};
  const double drain_seconds = 5.0;
  // Room for the server, which has taken its whole input before the close,
  // to handle the last calls it took and see the end of its input.
  const double end_of_input_seconds = 2.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.calls) + " calls of " + std::to_string(c.collection_ms) + " ms");
    test::TempDir scenario{"qorvex-mcp-drain"};
    // The fake wsl program answers the running-distro listing by sleeping collection_ms and
    // exiting with 1, which sets how long each collection takes and lets the scope record when
    // each began.
    std::ofstream(scenario.path() + "/wsl.rules", std::ios::binary)
        << "rule args --list --running --quiet\n  sleep-ms " << c.collection_ms << "\n  exit 1\n";
    test::FakeScope scope(scenario.path());
    auto spawned = test::start_mcp_server();
    ASSERT_TRUE(spawned.ok()) << spawned.error().debug();
    // The output is read on its own thread from the start, so the server's writes to stdout do not
    // stall on a full pipe while the test waits.
    auto output = std::async(std::launch::async, [&] { return test::read_to_end(spawned->stdout_read); });
    std::string rest;
    // Ids 3 through calls + 1 go into rest, so with id 2 sent first there are `calls` gated calls
    // in all; for example, 20 calls are ids 2 to 21.
    for (int n = 3; n < c.calls + 2; ++n) rest += test::mcp_gated_call_line(n);
    // Only initialize and call 2 go first, so call 2's collection is the slow one that the rest
    // queue behind.
    const bool first_sent =
        test::write_all(spawned->stdin_write, test::mcp_initialize_line() + test::mcp_gated_call_line(2));
    const bool collecting = first_sent && test::wait_for_a_collection(scope, 120s).has_value();
    const bool sent = collecting && test::write_all(spawned->stdin_write, rest);
    const bool taken = sent && test::wait_until_taken(spawned->stdin_write, 120s);
    // Standard input is closed even when an earlier step failed, so the server can still reach the
    // end of its input and exit.
    spawned->stdin_write.close();
    // Both the exit-time bound and the no-new-collection bound are measured from this instant.
    const auto closed_at = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ended;
    const auto exit_code = test::wait_exit(*spawned, 600s, &ended);
    // Before any check may return: the reader waits until the server is gone.
    const std::string text = test::get_within(output, std::chrono::steady_clock::now() + 120s, "reading the answers");
    ASSERT_TRUE(exit_code.has_value()) << "still running 600 s after its input ended";
    EXPECT_TRUE(collecting) << "no collection began";
    EXPECT_TRUE(sent);
    EXPECT_TRUE(taken) << "the server left input untaken";
    EXPECT_EQ(*exit_code, 0u);
    EXPECT_EQ(test::read_to_end(spawned->stderr_read), "");
    const double seconds = std::chrono::duration<double>(ended - closed_at).count();
    // The bound is the drain, plus one collection already running, plus 15 seconds of slack; for
    // the 3000 ms case that is 5 + 3 + 15 = 23 seconds.
    EXPECT_LT(seconds, drain_seconds + c.collection_ms / 1000.0 + 15.0);

    // Answers come in arrival order, and not for every call.
    std::vector<std::string> lines;
    for (auto line : split_lines(text)) lines.emplace_back(line);
    ASSERT_FALSE(lines.empty());
    // One line for initialize plus one per call would be calls + 1, so fewer lines show that some
    // queued calls got no answer.
    EXPECT_LT(lines.size(), static_cast<std::size_t>(c.calls) + 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + ",";
      EXPECT_EQ(lines[i].substr(0, prefix.size()), prefix);
    }

    // No collection starts after the drain: one a collection's time after
    // another from the first, up to its end.
    const std::int64_t drain_over_ns =
        test::steady_ns(closed_at) + static_cast<std::int64_t>((drain_seconds + end_of_input_seconds) * 1e9);
    const auto started = test::collections(scope);
    ASSERT_FALSE(started.empty());
    for (const auto& call : started) {
      EXPECT_LT(call.started_ns, drain_over_ns)
          << "a collection started " << (call.started_ns - test::steady_ns(closed_at)) / 1e9
          << " s after the end of input";
    }
    const std::int64_t collection_ns = std::int64_t{c.collection_ms} * 1'000'000;
    // Gated collections run back to back, so between the first start and drain_over_ns at most one
    // plus the whole number of collection times that fit can have begun; for example, 8000 ms
    // collections over a 10-second span allow 2.
    EXPECT_LE(started.size(), 1 + static_cast<std::size_t>((drain_over_ns - started.front().started_ns) / collection_ns));
  }
}

}  // namespace
}  // namespace qorvex
