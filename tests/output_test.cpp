// One-shot output: resource-row JSON objects, compact and pretty, compared as
// whole texts.
#include "output.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qorvex {
namespace {

// The NaN and infinity constants feed the cases where a non-finite number must be written as JSON
// null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// This is the minimal row. It has no source, ppid, args or cpu time, so the expected JSON leaves
// those members out. start_id is set but never appears in any expected output.
ResourceRow windows_process() {
  ResourceRow row;
  row.environment = Environment::Windows;
  row.kind = ResourceKind::Process;
  row.id = "4242";
  row.pid = 4242;
  row.name = "explorer.exe";
  row.cpu_percent = 12.0;
  row.memory_bytes = 1048576;
  row.start_id = 133'000'000'000'000'000;
  return row;
}

// This row has no pid, so the expected text writes "pid":null instead of leaving the member out,
// unlike ppid.
ResourceRow docker_container() {
  ResourceRow row;
  row.environment = Environment::Docker;
  row.kind = ResourceKind::Container;
  row.id = "abc123";
  row.name = "web";
  row.cpu_percent = 0.5;
  row.memory_bytes = 0;
  return row;
}

// This row sets every optional member. 0.1 + 0.2 checks that the writer prints the shortest digits
// that round-trip (0.30000000000000004), and UINT64_MAX memory checks the full unsigned width.
ResourceRow container_process() {
  ResourceRow row;
  row.environment = Environment::Docker;
  row.source = "abc123";
  row.kind = ResourceKind::Process;
  row.id = "abc123:7";
  row.pid = 7;
  row.ppid = 1;
  row.name = "nginx";
  row.args = "nginx -g daemon off;";
  row.cpu_percent = 0.1 + 0.2;
  row.cpu_time_seconds = 3.5;
  row.memory_bytes = 18446744073709551615u;
  return row;
}

// A cpu time of -0.0 is still present, so it is written with its sign as "-0.0" rather than
// omitted.
ResourceRow application_without_cpu_time() {
  ResourceRow row;
  row.environment = Environment::Windows;
  row.kind = ResourceKind::Application;
  row.id = "windows-app:code";
  row.name = "Visual Studio Code";
  row.cpu_percent = 0.0;
  row.cpu_time_seconds = -0.0;
  row.memory_bytes = 5;
  return row;
}

// A JsonWriter built with false writes compact text, and take() hands back the text.
std::string compact_row(const ResourceRow& row) {
  JsonWriter writer(false);
  output_json_row(writer, row);
  return writer.take();
}

std::string pretty_row(const ResourceRow& row) {
  JsonWriter writer(true);
  output_json_row(writer, row);
  return writer.take();
}

// Each case pairs a row with the exact compact text it must produce.
struct RowCase {
  const char* name;
  ResourceRow row;
  std::string compact;
};

TEST(OutputJsonRow, CompactTable) {
  ResourceRow wsl_distro_process = windows_process();
  wsl_distro_process.environment = Environment::Wsl;
  wsl_distro_process.source = "Ubuntu-22.04";
  wsl_distro_process.kind = ResourceKind::Infra;
  wsl_distro_process.id = "12";
  wsl_distro_process.pid = 12;
  wsl_distro_process.name = "plan9";
  wsl_distro_process.cpu_time_seconds = 0.0;

  // Both NaN and +infinity become null while the member stays in place.
  ResourceRow not_finite = windows_process();
  not_finite.cpu_percent = kNaN;
  not_finite.cpu_time_seconds = kInf;

  ResourceRow negative_infinity = windows_process();
  negative_infinity.cpu_percent = -kInf;
  negative_infinity.cpu_time_seconds = kNaN;

  // Together with small_numbers, this pins where exponent form starts. 1e-6 prints as "1e-6" but
  // 1e-5 prints as "0.00001", and large values print as "1e+16" and "2.5e+20" with a signed
  // exponent.
  ResourceRow number_forms = docker_container();
  number_forms.kind = ResourceKind::Host;
  number_forms.environment = Environment::Wslc;
  number_forms.cpu_percent = 1e-6;
  number_forms.cpu_time_seconds = 1e16;

  ResourceRow small_numbers = docker_container();
  small_numbers.cpu_percent = 1e-5;
  small_numbers.cpu_time_seconds = 2.5e20;

  const std::vector<RowCase> cases = {
      {"no source, ppid, args or cpu time", windows_process(),
       R"({"environment":"windows","kind":"process","id":"4242","pid":4242,"name":"explorer.exe",)"
       R"("cpu_percent":12.0,"memory_bytes":1048576})"},
      {"container: pid null, no ppid", docker_container(),
       R"({"environment":"docker","kind":"container","id":"abc123","pid":null,"name":"web",)"
       R"("cpu_percent":0.5,"memory_bytes":0})"},
      {"container process: every member", container_process(),
       R"({"environment":"docker","source":"abc123","kind":"process","id":"abc123:7","pid":7,"ppid":1,)"
       R"("name":"nginx","args":"nginx -g daemon off;","cpu_percent":0.30000000000000004,)"
       R"("cpu_time_seconds":3.5,"memory_bytes":18446744073709551615})"},
      {"negative zero cpu time", application_without_cpu_time(),
       R"({"environment":"windows","kind":"application","id":"windows-app:code","pid":null,)"
       R"("name":"Visual Studio Code","cpu_percent":0.0,"cpu_time_seconds":-0.0,"memory_bytes":5})"},
      {"wsl infra with source and zero cpu time", wsl_distro_process,
       R"({"environment":"wsl","source":"Ubuntu-22.04","kind":"infra","id":"12","pid":12,"name":"plan9",)"
       R"("cpu_percent":12.0,"cpu_time_seconds":0.0,"memory_bytes":1048576})"},
      {"NaN cpu and infinite cpu time", not_finite,
       R"({"environment":"windows","kind":"process","id":"4242","pid":4242,"name":"explorer.exe",)"
       R"("cpu_percent":null,"cpu_time_seconds":null,"memory_bytes":1048576})"},
      {"negative infinite cpu and NaN cpu time", negative_infinity,
       R"({"environment":"windows","kind":"process","id":"4242","pid":4242,"name":"explorer.exe",)"
       R"("cpu_percent":null,"cpu_time_seconds":null,"memory_bytes":1048576})"},
      {"exponent forms", number_forms,
       R"({"environment":"wslc","kind":"host","id":"abc123","pid":null,"name":"web",)"
       R"("cpu_percent":1e-6,"cpu_time_seconds":1e+16,"memory_bytes":0})"},
      {"plain small and large exponent", small_numbers,
       R"({"environment":"docker","kind":"container","id":"abc123","pid":null,"name":"web",)"
       R"("cpu_percent":0.00001,"cpu_time_seconds":2.5e+20,"memory_bytes":0})"},
  };
  // Compares whole strings, so member order, spacing and number spelling all count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_row(c.row), c.compact);
  }
}

TEST(OutputJsonRow, MinimalRowKeysInOrder) {
  // ordered_json keeps keys in the order they were parsed, so this checks the order the writer
  // emits, not only the set of members.
  const auto parsed = nlohmann::ordered_json::parse(compact_row(windows_process()));
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"environment", "kind", "id", "pid", "name", "cpu_percent",
                                            "memory_bytes"}));
}

// Pretty mode indents by two spaces, puts ": " after each key and ends with no newline after the
// closing brace.
TEST(OutputJsonRow, PrettyMinimalRow) {
  EXPECT_EQ(pretty_row(windows_process()),
            "{\n"
            "  \"environment\": \"windows\",\n"
            "  \"kind\": \"process\",\n"
            "  \"id\": \"4242\",\n"
            "  \"pid\": 4242,\n"
            "  \"name\": \"explorer.exe\",\n"
            "  \"cpu_percent\": 12.0,\n"
            "  \"memory_bytes\": 1048576\n"
            "}");
}

TEST(OutputJsonRow, TextEscapes) {
  ResourceRow row = docker_container();
  row.source = "quote\" backslash\\";
  // The NUL is appended as a char because the const char* constructor would stop at it. The
  // literals are split after \x1b because a hex escape would otherwise also swallow the following
  // 'b'.
  row.name = std::string("tab\tesc\x1b" "bs\b ff\f nl\n cr\r one\x01 nul") + '\0' + " us\x1f del\x7f csi\xc2\x9b";
  row.args = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x90\xb3 /";
  const std::string expected =
      R"({"environment":"docker","source":"quote\" backslash\\","kind":"container","id":"abc123","pid":null,)"
      R"("name":"tab\tesc\u001bbs\b ff\f nl\n cr\r one\u0001 nul\u0000 us\u001f del\u007f csi\u009b",)"
      R"("args":"caf)"
      "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x90\xb3 /"
      R"(","cpu_percent":0.5,"memory_bytes":0})";
  const std::string text = compact_row(row);
  EXPECT_EQ(text, expected);
  // Parsing the text back must restore the exact original bytes, NUL included.
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["name"].get<std::string>(), row.name);
  EXPECT_EQ(parsed["args"].get<std::string>(), *row.args);
  EXPECT_EQ(parsed["source"].get<std::string>(), *row.source);
}

// The rows array has one compact object per row, separated by commas with no spaces.
TEST(OutputJsonRows, Compact) {
  JsonWriter writer(false);
  output_json_rows(writer, {docker_container(), application_without_cpu_time()});
  EXPECT_EQ(writer.text(),
            R"([{"environment":"docker","kind":"container","id":"abc123","pid":null,"name":"web",)"
            R"("cpu_percent":0.5,"memory_bytes":0},)"
            R"({"environment":"windows","kind":"application","id":"windows-app:code","pid":null,)"
            R"("name":"Visual Studio Code","cpu_percent":0.0,"cpu_time_seconds":-0.0,"memory_bytes":5}])");
}

// Pretty arrays indent each nested object one level deeper, and each member one more level inside
// it.
TEST(OutputJsonRows, Pretty) {
  JsonWriter writer(true);
  output_json_rows(writer, {docker_container(), container_process()});
  EXPECT_EQ(writer.text(),
            "[\n"
            "  {\n"
            "    \"environment\": \"docker\",\n"
            "    \"kind\": \"container\",\n"
            "    \"id\": \"abc123\",\n"
            "    \"pid\": null,\n"
            "    \"name\": \"web\",\n"
            "    \"cpu_percent\": 0.5,\n"
            "    \"memory_bytes\": 0\n"
            "  },\n"
            "  {\n"
            "    \"environment\": \"docker\",\n"
            "    \"source\": \"abc123\",\n"
            "    \"kind\": \"process\",\n"
            "    \"id\": \"abc123:7\",\n"
            "    \"pid\": 7,\n"
            "    \"ppid\": 1,\n"
            "    \"name\": \"nginx\",\n"
            "    \"args\": \"nginx -g daemon off;\",\n"
            "    \"cpu_percent\": 0.30000000000000004,\n"
            "    \"cpu_time_seconds\": 3.5,\n"
            "    \"memory_bytes\": 18446744073709551615\n"
            "  }\n"
            "]");
}

// An empty array is "[]" in both modes, with no newline inside it even when pretty.
TEST(OutputJsonRows, Empty) {
  for (const bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    JsonWriter writer(pretty);
    output_json_rows(writer, {});
    EXPECT_EQ(writer.text(), "[]");
  }
}

// The indent of a nested array follows the writer's current depth. The empty array written as a
// member value stays "[]".
TEST(OutputJsonRows, NestedInAnObject) {
  // Rows written as a member's value (as the group writers will) keep the layout.
  JsonWriter writer(true);
  writer.begin_object();
  writer.key("children");
  output_json_rows(writer, {docker_container()});
  writer.key("none");
  output_json_rows(writer, {});
  writer.end_object();
  EXPECT_EQ(writer.text(),
            "{\n"
            "  \"children\": [\n"
            "    {\n"
            "      \"environment\": \"docker\",\n"
            "      \"kind\": \"container\",\n"
            "      \"id\": \"abc123\",\n"
            "      \"pid\": null,\n"
            "      \"name\": \"web\",\n"
            "      \"cpu_percent\": 0.5,\n"
            "      \"memory_bytes\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"none\": []\n"
            "}");
}

// A tree with one host group, one Docker group and one application, written
// pretty: the host row's members sit at the fourth level (eight spaces).
TEST(OutputJsonTree, PrettyWholeText) {
  ResourceRow host;
  host.environment = Environment::Windows;
  host.kind = ResourceKind::Host;
  host.id = "77";
  host.pid = 77;
  host.name = "vmmemWSL";
  host.cpu_percent = 20.0;
  host.memory_bytes = 4096;

  // The tree writes its members in a fixed order. Empty vectors such as children,
  // unmapped_children and wslc_groups still appear as [].
  AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  HostGroup group;
  group.name = "WSL VM";
  group.host = host;
  group.cpu_percent = 20.0;
  // A -0.0 known-children value must come out as -0.0, the same as it does for row cpu times.
  group.known_children_cpu_percent = -0.0;
  group.unattributed_cpu_percent = 20.0;
  group.over_attributed_cpu_percent = 0.0;
  group.mapping_status = MappingStatus::Resolved;
  tree.groups.push_back(group);
  // Only unattributed_cpu_percent is set here, so the expected 0.0 for over_attributed_cpu_percent
  // comes from the default.
  ContainerGroup container;
  container.container = docker_container();
  container.unattributed_cpu_percent = 0.5;
  tree.docker_groups.push_back(container);
  AppGroup app;
  app.resource.kind = ResourceKind::Application;
  app.resource.id = "windows-app:explorer";
  app.resource.name = "Explorer";
  app.resource.cpu_percent = 12.0;
  app.resource.cpu_time_seconds = -0.0;
  app.resource.memory_bytes = 1048576;
  app.processes.push_back(windows_process());
  tree.windows_applications.push_back(app);

  JsonWriter writer(true);
  output_json_tree(writer, tree);
  EXPECT_EQ(writer.text(), R"({
  "host_logical_cpu_count": 8,
  "groups": [
    {
      "name": "WSL VM",
      "host": {
        "environment": "windows",
        "kind": "host",
        "id": "77",
        "pid": 77,
        "name": "vmmemWSL",
        "cpu_percent": 20.0,
        "memory_bytes": 4096
      },
      "cpu_percent": 20.0,
      "children": [],
      "known_children_cpu_percent": -0.0,
      "unattributed_cpu_percent": 20.0,
      "over_attributed_cpu_percent": 0.0,
      "mapping_status": "resolved"
    }
  ],
  "unmapped_children": [],
  "docker_groups": [
    {
      "container": {
        "environment": "docker",
        "kind": "container",
        "id": "abc123",
        "pid": null,
        "name": "web",
        "cpu_percent": 0.5,
        "memory_bytes": 0
      },
      "children": [],
      "unattributed_cpu_percent": 0.5,
      "over_attributed_cpu_percent": 0.0
    }
  ],
  "wslc_groups": [],
  "windows_applications": [
    {
      "resource": {
        "environment": "windows",
        "kind": "application",
        "id": "windows-app:explorer",
        "pid": null,
        "name": "Explorer",
        "cpu_percent": 12.0,
        "cpu_time_seconds": -0.0,
        "memory_bytes": 1048576
      },
      "processes": [
        {
          "environment": "windows",
          "kind": "process",
          "id": "4242",
          "pid": 4242,
          "name": "explorer.exe",
          "cpu_percent": 12.0,
          "memory_bytes": 1048576
        }
      ]
    }
  ]
})");
}

TEST(OutputJsonTree, EmptyTreeCompact) {
  // A default-constructed JsonWriter writes compact text, as the expected string shows.
  JsonWriter writer;
  output_json_tree(writer, AttributionTree{});
  EXPECT_EQ(writer.text(),
            R"({"host_logical_cpu_count":0,"groups":[],"unmapped_children":[],"docker_groups":[],)"
            R"("wslc_groups":[],"windows_applications":[]})");
}

TEST(OutputJsonTree, EmptyTreePretty) {
  JsonWriter writer(true);
  output_json_tree(writer, AttributionTree{});
  EXPECT_EQ(writer.text(), R"({
  "host_logical_cpu_count": 0,
  "groups": [],
  "unmapped_children": [],
  "docker_groups": [],
  "wslc_groups": [],
  "windows_applications": []
})");
}

// Only substrings are checked. An infinite group percent must be written as null, and Unresolved
// as "unresolved".
TEST(OutputJsonTree, UnresolvedGroupAndNonFinitePercent) {
  HostGroup group;
  group.name = "WSLC session: abc";
  group.cpu_percent = kInf;
  group.mapping_status = MappingStatus::Unresolved;
  JsonWriter writer;
  output_json_host_group(writer, group);
  EXPECT_NE(writer.text().find(R"("cpu_percent":null)"), std::string::npos);
  EXPECT_NE(writer.text().find(R"("mapping_status":"unresolved")"), std::string::npos);
}

}  // namespace
}  // namespace qorvex

// ---- Text table and tree ----------------------------------------------------

namespace qorvex {
namespace {

// Bytes below 1024 print as "B". K and M round to whole units with ties going to even: 1536 gives
// 2K, 2560 gives 2K and 3584 gives 4K. 1048575 stays in K as 1024K. G keeps two decimals, and
// UINT64_MAX rounds to 2^34 = 17179869184.00G.
TEST(OutputFormatBytes, Table) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0B"},           {1023, "1023B"},        {1024, "1K"},          {1536, "2K"},
      {2560, "2K"},        {3584, "4K"},           {1048575, "1024K"},    {1048576, "1M"},
      {1073741823, "1024M"}, {1073741824, "1.00G"}, {1610612736, "1.50G"},
      {18446744073709551615u, "17179869184.00G"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(format_bytes(bytes), text);
  }
}

TEST(OutputFormatCpuTime, Table) {
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {std::nullopt, "-"},
      {0.0, "0:00.00"},
      {-0.0, "0:00.00"},
      {61.5, "1:01.50"},
      {59.999, "1:00.00"},
      {7200.0, "120:00.00"},
      {0.005, "0:00.01"},  // 0.5 hundredths rounds away from zero
      {0.125, "0:00.13"},
      {-1.0, "-"},
      {kNaN, "-"},
      {kInf, "-"},
      {1e30, "3074457345618258:36.15"},  // saturates at the largest u64 of hundredths
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_cpu_time(seconds), text);
  }
}

// Builds a row with only environment, kind, id and name set. Every other member keeps its default,
// such as no pid and no source.
ResourceRow text_row(Environment environment, ResourceKind kind, std::string id, std::string name) {
  ResourceRow row;
  row.environment = environment;
  row.kind = kind;
  row.id = std::move(id);
  row.name = std::move(name);
  return row;
}

// Takes the row by value and returns the changed copy, so calls can be nested around text_row.
ResourceRow with_pid(ResourceRow row, std::uint32_t pid) {
  row.pid = pid;
  return row;
}

ResourceRow with_source(ResourceRow row, std::string source) {
  row.source = std::move(source);
  return row;
}

// Gives the application the id "windows-app:" + key. The id-cell lookup finds the group through
// that id.
AppGroup app_group(std::string key, std::vector<ResourceRow> processes) {
  AppGroup group;
  group.resource = text_row(Environment::Windows, ResourceKind::Application, "windows-app:" + key, key);
  group.processes = std::move(processes);
  return group;
}

// This is a 64-character id. Id and source cells cut it to its first 12 characters.
const std::string kDockerId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(OutputIdCell, Table) {
  using E = Environment;
  using K = ResourceKind;
  // The application id cells look up their group in apps by id. "three", "one", "nopid" and "none"
  // cover 3, 1 and 0 processes, and a process without a pid.
  const ResourceRow p = with_pid(text_row(E::Windows, K::Process, "1", "a.exe"), 4242);
  const std::vector<AppGroup> apps = {app_group("three", {p, p, p}), app_group("one", {p}),
                                      app_group("nopid", {text_row(E::Windows, K::Process, "2", "b.exe")}),
                                      app_group("none", {})};
  struct Case {
    const char* label;
    ResourceRow row;
    std::string expected;
  };
  // Applications show the count of their group's processes, or that process's pid when there is
  // exactly one process and it has a pid. An id with no matching group shows "-". A
  // buildkit:<label>:<rest> id shows its rest. An empty, invalid or 129-byte rest, or a missing
  // label, falls back to the whole id cut to 12 characters.
  const std::vector<Case> cases = {
      {"three processes", text_row(E::Windows, K::Application, "windows-app:three", "x"), "3 PIDs"},
      {"one process", text_row(E::Windows, K::Application, "windows-app:one", "x"), "4242"},
      {"one process without pid", text_row(E::Windows, K::Application, "windows-app:nopid", "x"), "1 PID"},
      {"no process", text_row(E::Windows, K::Application, "windows-app:none", "x"), "0 PIDs"},
      {"no group", text_row(E::Windows, K::Application, "windows-app:gone", "x"), "-"},
      {"pid", with_pid(text_row(E::Wsl, K::Process, "77", "sh"), 77), "77"},
      {"buildkit id", text_row(E::Docker, K::Container, "buildkit:default:abc123", "b"), "abc123"},
      {"buildkit id, empty remainder", text_row(E::Docker, K::Container, "buildkit:x:", "b"), "buildkit:x:"},
      {"buildkit id, bad byte", text_row(E::Docker, K::Container, "buildkit:x:a.b", "b"), "buildkit:x:a"},
      {"buildkit id, no label", text_row(E::Docker, K::Container, "buildkit:abc", "b"), "buildkit:abc"},
      {"buildkit id, 129 bytes", text_row(E::Docker, K::Container, "buildkit::" + std::string(129, 'a'), "b"),
       "buildkit::aa"},
      {"long id", text_row(E::Docker, K::Container, kDockerId, "web"), "0123456789ab"},
      {"characters, not bytes", text_row(E::Wslc, K::Container, "\xC3\xA9t\xC3\xA9-container-1", "c"),
       "\xC3\xA9t\xC3\xA9-containe"},
      {"control characters", text_row(E::Wslc, K::Container, "a\x1b" "b\nc", "c"), "a b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(output_id_cell(c.row, apps), c.expected);
  }
}

TEST(OutputCommandCell, Table) {
  using E = Environment;
  using K = ResourceKind;
  struct Case {
    const char* label;
    ResourceRow row;
    std::string expected;
  };
  // Sources are bracketed before the name. Docker process sources and buildkit process sources are
  // cut to 12 characters, the latter taken from the part after the label. Windows and buildkit
  // container sources are kept whole, and DEL, ESC and line feed become spaces.
  const std::vector<Case> cases = {
      {"no source", text_row(E::Wsl, K::Process, "1", "bash"), "bash"},
      {"distro source", with_source(text_row(E::Wsl, K::Process, "1", "make"), "dev"), "[dev] make"},
      {"windows source kept whole", with_source(text_row(E::Windows, K::Process, "1", "x"), "a-very-long-source-label"),
       "[a-very-long-source-label] x"},
      {"docker process", with_source(text_row(E::Docker, K::Process, "1", "nginx"), kDockerId),
       "[0123456789ab] nginx"},
      {"buildkit container keeps its source",
       with_source(text_row(E::Docker, K::Container, "buildkit:default:abc", "b"), "buildkit-default-builder"),
       "[buildkit-default-builder] b"},
      {"buildkit process source shortened",
       with_source(text_row(E::Docker, K::Process, "9", "cc"), "buildkit:default:abcdef0123456789"),
       "[abcdef012345] cc"},
      {"control characters", with_source(text_row(E::Wsl, K::Process, "1", "ev\x1b[2Jil\n"), "d\x7f"),
       "[d ] ev [2Jil "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(output_command_cell(c.row), c.expected);
  }
}

// One measurement on an 8-CPU host: Windows applications, WSL processes (one
// of them named with ESC and a line feed), a Docker container with three
// processes of which two are listed, a BuildKit container whose group has no
// processes, a WSLC container none of whose processes is listed, and an infra
// row without pid.
MonitorSnapshot text_fixture() {
  using E = Environment;
  using K = ResourceKind;
  MonitorSnapshot snapshot;
  snapshot.host_logical_cpu_count = 8;

  ResourceRow explorer_app = text_row(E::Windows, K::Application, "windows-app:explorer", "Windows Explorer");
  explorer_app.cpu_percent = 2.5;
  explorer_app.memory_bytes = 2560;
  explorer_app.cpu_time_seconds = 61.5;
  ResourceRow code_app = text_row(E::Windows, K::Application, "windows-app:code", "Code");
  code_app.cpu_percent = 0.0;
  code_app.memory_bytes = 1610612736;
  ResourceRow explorer = with_pid(text_row(E::Windows, K::Process, "100", "explorer.exe"), 100);
  explorer.cpu_percent = 2.5;
  explorer.cpu_time_seconds = 61.5;
  ResourceRow helper = with_pid(text_row(E::Windows, K::Process, "101", "helper.exe"), 101);
  ResourceRow code = with_pid(text_row(E::Windows, K::Process, "4242", "Code.exe"), 4242);
  AppGroup explorer_group{explorer_app, {explorer, helper}};
  AppGroup code_group{code_app, {code}};
  snapshot.tree.windows_applications = {explorer_group, code_group};

  ResourceRow bash = with_pid(text_row(E::Wsl, K::Process, "321", "bash"), 321);
  bash.cpu_percent = 12.5;
  bash.memory_bytes = 1048576;
  bash.cpu_time_seconds = 7200.0;
  ResourceRow make = with_source(with_pid(text_row(E::Wsl, K::Process, "55", "make"), 55), "dev");
  make.cpu_percent = 0.125;
  ResourceRow evil = with_pid(text_row(E::Wsl, K::Process, "66", "evil\x1b[2J\nWSL row"), 66);
  evil.cpu_percent = 0.0625;
  // Idle has no pid, so its id cell is the id cut to 12 characters, "system-idle-".
  ResourceRow idle = text_row(E::Windows, K::Infra, "system-idle-process", "Idle");

  ResourceRow web = text_row(E::Docker, K::Container, kDockerId, "web");
  web.cpu_percent = 1.5;
  web.memory_bytes = 1073741824;
  ResourceRow nginx = with_source(with_pid(text_row(E::Docker, K::Process, kDockerId + ":7", "nginx"), 7), kDockerId);
  nginx.cpu_percent = 1.0;
  nginx.memory_bytes = 4096;
  nginx.cpu_time_seconds = 3.5;
  ResourceRow worker = with_source(with_pid(text_row(E::Docker, K::Process, kDockerId + ":8", "worker"), 8), kDockerId);
  worker.cpu_percent = 0.5;
  ResourceRow cron = with_source(with_pid(text_row(E::Docker, K::Process, kDockerId + ":9", "cron"), 9), kDockerId);
  cron.cpu_percent = 0.25;
  // Members are container, children, unattributed, over-attributed. cron is left out of
  // snapshot.resources, so the flat table shows its 0.25% as "1 more processes".
  ContainerGroup web_group{web, {nginx, worker, cron}, 0.0, 0.25};

  ResourceRow build = with_source(text_row(E::Docker, K::Container, "buildkit:default:k3j2", "build"), "buildkit");
  build.cpu_percent = 0.75;
  ResourceRow box = text_row(E::Wslc, K::Container, "w1", "box");
  box.cpu_percent = 0.5;
  ResourceRow boxed = with_source(with_pid(text_row(E::Wslc, K::Process, "w1:3", "boxed"), 3), "w1");
  boxed.cpu_percent = 0.125;
  // boxed is not in resources either, so box's block shows it as one hidden process and adds
  // 0.375% unattributed.
  ContainerGroup box_group{box, {boxed}, 0.375, 0.0};
  snapshot.tree.docker_groups = {web_group};
  snapshot.tree.wslc_groups = {box_group};
  snapshot.tree.host_logical_cpu_count = 8;

  // The resources view as the views lay it out: sorted, container processes
  // after their container.
  snapshot.resources = {bash, explorer_app, web, nginx, worker, build, box, make, evil, code_app, idle};

  HostGroup vm;
  vm.name = "WSL VM";
  vm.host = with_pid(text_row(E::Windows, K::Host, "900", "vmmemWSL"), 900);
  // The group's unattributed share is 15 − (12.5 + 1.5 + 0.125 + 0.0625) = 0.8125, which prints as
  // 0.81% at host scale.
  vm.cpu_percent = 15.0;
  vm.children = {bash, web, make, evil};
  vm.unattributed_cpu_percent = 0.8125;
  HostGroup session;
  // The ESC in the session name shows as a space in the tree heading.
  session.name = "WSLC session: s\x1b" "1";
  session.host = with_pid(text_row(E::Windows, K::Host, "901", "vmmemwslc-s1"), 901);
  // Its child box takes 0.5% against the session's 0.25%, so the tree reports a 0.25% sampling
  // skew.
  session.cpu_percent = 0.25;
  session.children = {box};
  session.over_attributed_cpu_percent = 0.25;
  session.mapping_status = MappingStatus::Unresolved;
  snapshot.tree.groups = {vm, session};
  snapshot.tree.unmapped_children = {with_source(with_pid(text_row(E::Wsl, K::Infra, "12", "plan9"), 12), "dev")};
  // The BuildKit container belongs to no host group, so the tree lists it under a separate Docker
  // heading.
  ContainerGroup loose{build, {}, 0.75, 0.0};
  snapshot.tree.docker_groups.push_back(loose);
  return snapshot;
}

// At core scale each percent is multiplied by the 8 logical CPUs, so bash's 12.5 becomes 100.00%.
// The expected text also shows percent ties going to even: 0.125 gives 0.12 and 0.375 gives 0.38.
// An over-attributed line appears only for web, whose over value is nonzero.
TEST(OutputFlatTable, CoreScaleWithSelectableRows) {
  const FlatTable table = output_flat_table(text_fixture(), CpuScale::Core);
  EXPECT_EQ(table.text, R"(Host logical CPUs: 8 | CPU scale: 1 core = 100%
ENV     TYPE              ID/PID    CPU%       MEM      TIME+ COMMAND
-------------------------------------------------------------------------------------------------
WSL     process              321 100.00%        1M  120:00.00  bash
Windows application       2 PIDs  20.00%        2K    1:01.50  Windows Explorer
Docker  container   0123456789ab  12.00%     1.00G          -  web
        process                7   8.00%        4K    0:03.50    |- nginx
        process                8   4.00%        0B          -    |- worker
        processes              -   2.00%         -          -    |- 1 more processes
        residual               -   0.00%         -          -    `- unattributed
        residual               -   2.00%         -          -    `- over-attributed
Docker  container           k3j2   6.00%        0B          -  [buildkit] build
        residual               -   6.00%         -          -    `- unattributed
WSLC    container             w1   4.00%        0B          -  box
        processes              -   1.00%         -          -    |- 1 more processes
        residual               -   3.00%         -          -    `- unattributed
WSL     process               55   1.00%        0B          -  [dev] make
WSL     process               66   0.50%        0B          -  evil [2J WSL row
Windows application         4242   0.00%     1.50G          -  Code
Windows infra       system-idle-   0.00%        0B          -  Idle
)");
  std::string lines;
  for (const SelectableRow& selectable : table.selectable) {
    // line_offset is a byte offset into the text. Each data line here is 68 bytes, so 216 + 68 =
    // 284 is the next row.
    const std::size_t end = table.text.find('\n', selectable.line_offset);
    // Each offset starts the line that shows its row.
    EXPECT_TRUE(selectable.line_offset == 0 || table.text[selectable.line_offset - 1] == '\n');
    // Skipping 61 bytes passes the fixed-width cells, so each entry shows the command text of its
    // line.
    lines += std::to_string(selectable.line_offset) + " " + selectable.row.id + " | " +
             table.text.substr(selectable.line_offset + 61, end - selectable.line_offset - 61) + "\n";
  }
  // The summary and residual lines ("more processes", unattributed, over-attributed) carry no
  // selectable row. Listed container processes do.
  EXPECT_EQ(lines, "216 321 |   bash\n"
                   "284 windows-app:explorer |   Windows Explorer\n"
                   "364 " + kDockerId + " |   web\n"
                   "431 " + kDockerId + ":7 |     |- nginx\n"
                   "505 " + kDockerId + ":8 |     |- worker\n"
                   "830 buildkit:default:k3j2 |   [buildkit] build\n"
                   "991 w1 |   box\n"
                   "1224 55 |   [dev] make\n"
                   "1298 66 |   evil [2J WSL row\n"
                   "1378 windows-app:code |   Code\n"
                   "1446 system-idle-process |   Idle\n");
  // The row copies are the rows, not their sanitised text.
  EXPECT_EQ(table.selectable[8].row.name, "evil\x1b[2J\nWSL row");
}

// At host scale the percents print as stored, without multiplying by the CPU count.
TEST(OutputFlatTable, HostScale) {
  EXPECT_EQ(output_render_flat(text_fixture(), CpuScale::Host), R"(Host logical CPUs: 8 | CPU scale: whole host = 100%
ENV     TYPE              ID/PID    CPU%       MEM      TIME+ COMMAND
-------------------------------------------------------------------------------------------------
WSL     process              321  12.50%        1M  120:00.00  bash
Windows application       2 PIDs   2.50%        2K    1:01.50  Windows Explorer
Docker  container   0123456789ab   1.50%     1.00G          -  web
        process                7   1.00%        4K    0:03.50    |- nginx
        process                8   0.50%        0B          -    |- worker
        processes              -   0.25%         -          -    |- 1 more processes
        residual               -   0.00%         -          -    `- unattributed
        residual               -   0.25%         -          -    `- over-attributed
Docker  container           k3j2   0.75%        0B          -  [buildkit] build
        residual               -   0.75%         -          -    `- unattributed
WSLC    container             w1   0.50%        0B          -  box
        processes              -   0.12%         -          -    |- 1 more processes
        residual               -   0.38%         -          -    `- unattributed
WSL     process               55   0.12%        0B          -  [dev] make
WSL     process               66   0.06%        0B          -  evil [2J WSL row
Windows application         4242   0.00%     1.50G          -  Code
Windows infra       system-idle-   0.00%        0B          -  Idle
)");
}

// An empty snapshot still prints the header and a 97-dash rule, and has nothing selectable.
TEST(OutputFlatTable, Empty) {
  const FlatTable table = output_flat_table(MonitorSnapshot{}, CpuScale::Host);
  EXPECT_EQ(table.text,
            "Host logical CPUs: 0 | CPU scale: whole host = 100%\n"
            "ENV     TYPE              ID/PID    CPU%       MEM      TIME+ COMMAND\n" +
                std::string(97, '-') + "\n");
  EXPECT_TRUE(table.selectable.empty());
}

TEST(OutputFlatTable, NoContainerBlocksWithoutContainerProcessRows) {
  MonitorSnapshot snapshot = text_fixture();
  // Removes nginx and worker, the only Docker container process rows. Without them, no container
  // prints a block, including the WSLC and BuildKit ones, and 11 − 2 = 9 rows stay selectable.
  std::erase_if(snapshot.resources, [](const ResourceRow& row) { return row.source && row.kind == ResourceKind::Process && row.environment == Environment::Docker; });
  const FlatTable table = output_flat_table(snapshot, CpuScale::Host);
  EXPECT_EQ(table.text.find("unattributed"), std::string::npos);
  EXPECT_EQ(table.text.find("more processes"), std::string::npos);
  EXPECT_EQ(table.selectable.size(), 9u);
}

TEST(OutputFlatTable, ContainerWithoutGroupPrintsAloneAndHidesItsProcesses) {
  MonitorSnapshot snapshot = text_fixture();
  // Only the BuildKit group is left among the Docker groups.
  std::erase_if(snapshot.tree.docker_groups, [](const ContainerGroup& group) { return group.container.name == "web"; });
  const FlatTable table = output_flat_table(snapshot, CpuScale::Host);
  // The web container stands alone; the BuildKit container that follows keeps its block.
  const std::size_t web = table.text.find("Docker  container   0123456789ab");
  ASSERT_NE(web, std::string::npos);
  // web no longer has a group, so it prints as a plain row. Its process rows, including its
  // over-attributed residual, vanish from both the text and the selectable list.
  EXPECT_EQ(table.text.substr(web, table.text.find("WSLC", web) - web),
            "Docker  container   0123456789ab   1.50%     1.00G          -  web\n"
            "Docker  container           k3j2   0.75%        0B          -  [buildkit] build\n"
            "        residual               -   0.75%         -          -    `- unattributed\n");
  EXPECT_EQ(table.text.find("nginx"), std::string::npos);
  EXPECT_EQ(table.text.find("worker"), std::string::npos);
  EXPECT_EQ(table.text.find("over-attributed"), std::string::npos);
  std::vector<std::string> ids;
  for (const SelectableRow& selectable : table.selectable) ids.push_back(selectable.row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"321", "windows-app:explorer", kDockerId, "buildkit:default:k3j2", "w1",
                                           "55", "66", "windows-app:code", "system-idle-process"}));
}

// Containers found by id among many: a Docker and a WSLC container share the
// id "c1" and each shows only its own processes; a process listed before its
// container still shows under it; of two Docker groups with one id, and of
// two applications with one id, the first is the one shown.
MonitorSnapshot shared_ids_fixture() {
  using E = Environment;
  using K = ResourceKind;
  // The cpu count of 1 makes both scales equal. Only the groups' residual percents are nonzero.
  MonitorSnapshot snapshot;
  snapshot.host_logical_cpu_count = 1;
  const ResourceRow docker = text_row(E::Docker, K::Container, "c1", "docker-one");
  const ResourceRow wslc = text_row(E::Wslc, K::Container, "c1", "wslc-one");
  const ResourceRow other = text_row(E::Docker, K::Container, "c2", "docker-two");
  const ResourceRow early = with_source(with_pid(text_row(E::Docker, K::Process, "c1:1", "early"), 1), "c1");
  const ResourceRow late = with_source(with_pid(text_row(E::Docker, K::Process, "c1:2", "late"), 2), "c1");
  const ResourceRow boxed = with_source(with_pid(text_row(E::Wslc, K::Process, "c1:3", "boxed"), 3), "c1");
  // stray carries source c1 but is a WSL row, so it stays in place as "[c1] stray" instead of
  // joining either container.
  const ResourceRow stray = with_source(with_pid(text_row(E::Wsl, K::Process, "4", "stray"), 4), "c1");
  const ResourceRow app = text_row(E::Windows, K::Application, "windows-app:twice", "Twice");
  const ResourceRow p = with_pid(text_row(E::Windows, K::Process, "5", "p.exe"), 5);
  // Both application groups share one id. The id cell shows "2 PIDs", which comes from the first
  // group.
  snapshot.tree.windows_applications = {AppGroup{app, {p, p}}, AppGroup{app, {p}}};
  // Two Docker groups share the id c1. The first one, with early, late and 0.5 unattributed, is
  // the one shown.
  snapshot.tree.docker_groups = {ContainerGroup{docker, {early, late}, 0.5, 0.0},
                                 ContainerGroup{docker, {early}, 0.25, 0.0},
                                 ContainerGroup{other, {}, 0.0, 0.0}};
  snapshot.tree.wslc_groups = {ContainerGroup{wslc, {boxed}, 0.125, 0.0}};
  // early comes before its container in this order, yet it prints under docker-one and not at its
  // own position.
  snapshot.resources = {early, stray, docker, app, wslc, boxed, other, late};
  return snapshot;
}

TEST(OutputFlatTable, ContainersAndApplicationsFoundByIdAmongMany) {
  EXPECT_EQ(output_render_flat(shared_ids_fixture(), CpuScale::Host), R"(Host logical CPUs: 1 | CPU scale: whole host = 100%
ENV     TYPE              ID/PID    CPU%       MEM      TIME+ COMMAND
-------------------------------------------------------------------------------------------------
WSL     process                4   0.00%        0B          -  [c1] stray
Docker  container             c1   0.00%        0B          -  docker-one
        process                1   0.00%        0B          -    |- early
        process                2   0.00%        0B          -    |- late
        residual               -   0.50%         -          -    `- unattributed
Windows application       2 PIDs   0.00%        0B          -  Twice
WSLC    container             c1   0.00%        0B          -  wslc-one
        process                3   0.00%        0B          -    |- boxed
        residual               -   0.12%         -          -    `- unattributed
Docker  container             c2   0.00%        0B          -  docker-two
        residual               -   0.00%         -          -    `- unattributed
)");
}

// The tree lists every process of a container group, cron included, not only the ones in
// resources. Under the cpu key, Code and helper.exe, at 0% cpu, are left out. ESC in names becomes
// a space.
TEST(OutputTree, FullCoreScale) {
  EXPECT_EQ(output_render_tree(text_fixture(), CpuScale::Core), R"(Host logical CPUs: 8 | CPU scale: 1 core = 100%

Windows applications
`- application Windows Explorer              20.00%    1:01.50
   `- process explorer.exe                  20.00%    1:01.50  pid 100

WSL VM                                      120.00%
|- process    bash                         100.00%
|- container  web                           12.00%
|  |- process nginx                       8.00%    0:03.50
|  |- process worker                      4.00%          -
|  |- process cron                        2.00%          -
|  `- unattributed                             0.00%
|- process    [dev] make                     1.00%
|- process    evil [2J WSL row               0.50%
`- unattributed                                6.50%

WSLC session: s 1                             2.00% [session mapping unresolved]
|- container  box                            4.00%
|  |- process boxed                       1.00%          -
|  `- unattributed                             3.00%
`- unattributed                                0.00%

   sampling skew (children exceed host by 2.00%)

Session mapping unresolved; resources remain ungrouped:
   infra      [dev] plan9                    0.00%
Docker
`- container  [buildkit] build               6.00%
   `- unattributed                                6.00%
)");
}

// Sorting by memory keeps the zero-cpu application Code and the process helper.exe, and so
// switches the application branches to |- and `-.
TEST(OutputTree, MemorySortKeepsZeroCpuApplications) {
  MonitorSnapshot snapshot = text_fixture();
  snapshot.sort_key = SortKey::Memory;
  EXPECT_EQ(output_render_tree(snapshot, CpuScale::Host), R"(Host logical CPUs: 8 | CPU scale: whole host = 100%

Windows applications
|- application Windows Explorer               2.50%    1:01.50
   |- process explorer.exe                   2.50%    1:01.50  pid 100
   `- process helper.exe                     0.00%          -  pid 101
`- application Code                           0.00%          -
   `- process Code.exe                       0.00%          -  pid 4242

WSL VM                                       15.00%
|- process    bash                          12.50%
|- container  web                            1.50%
|  |- process nginx                       1.00%    0:03.50
|  |- process worker                      0.50%          -
|  |- process cron                        0.25%          -
|  `- unattributed                             0.00%
|- process    [dev] make                     0.12%
|- process    evil [2J WSL row               0.06%
`- unattributed                                0.81%

WSLC session: s 1                             0.25% [session mapping unresolved]
|- container  box                            0.50%
|  |- process boxed                       0.12%          -
|  `- unattributed                             0.38%
`- unattributed                                0.00%

   sampling skew (children exceed host by 0.25%)

Session mapping unresolved; resources remain ungrouped:
   infra      [dev] plan9                    0.00%
Docker
`- container  [buildkit] build               0.75%
   `- unattributed                                0.75%
)");
}

TEST(OutputTree, Empty) {
  MonitorSnapshot snapshot;
  snapshot.host_logical_cpu_count = 4;
  // The empty tree prints only the header line and one blank line.
  EXPECT_EQ(output_render_tree(snapshot, CpuScale::Core), "Host logical CPUs: 4 | CPU scale: 1 core = 100%\n\n");
  // No application left under the cpu key: no title and no blank line.
  snapshot.tree.windows_applications = {app_group("idle", {})};
  // An application whose cpu is zero under the cpu key adds neither the "Windows applications"
  // title nor its blank line.
  EXPECT_EQ(output_render_tree(snapshot, CpuScale::Core), "Host logical CPUs: 4 | CPU scale: 1 core = 100%\n\n");
}

TEST(OutputTree, FilterHelpers) {
  const MonitorSnapshot snapshot = text_fixture();
  // false keeps only applications with cpu, here Windows Explorer alone. true keeps both.
  EXPECT_EQ(output_apps_with_cpu(snapshot.tree.windows_applications, false).size(), 1u);
  EXPECT_EQ(output_apps_with_cpu(snapshot.tree.windows_applications, true).size(), 2u);
  std::vector<ResourceRow> rows = snapshot.tree.windows_applications[0].processes;
  // helper's cpu is set to NaN, and only explorer.exe is kept, so NaN cpu is filtered out.
  rows[1].cpu_percent = kNaN;
  EXPECT_EQ(output_rows_with_cpu(rows, false).size(), 1u);
  // Only Docker containers among host-group children are collected. box is WSLC, so only web's id
  // is returned.
  const auto ids = output_docker_child_ids(snapshot.tree.groups);
  EXPECT_EQ(ids, (std::unordered_set<std::string>{kDockerId}));
  // The Docker groups whose id is outside that set leave just the BuildKit group.
  const auto outside = output_groups_outside_set(snapshot.tree.docker_groups, ids);
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0]->container.name, "build");
}

}  // namespace
}  // namespace qorvex
