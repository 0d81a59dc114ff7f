// One-shot output: resource-row JSON objects, compact and pretty, compared as
// whole texts.
#include "output.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qorvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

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

  ResourceRow not_finite = windows_process();
  not_finite.cpu_percent = kNaN;
  not_finite.cpu_time_seconds = kInf;

  ResourceRow negative_infinity = windows_process();
  negative_infinity.cpu_percent = -kInf;
  negative_infinity.cpu_time_seconds = kNaN;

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_row(c.row), c.compact);
  }
}

TEST(OutputJsonRow, MinimalRowKeysInOrder) {
  const auto parsed = nlohmann::ordered_json::parse(compact_row(windows_process()));
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"environment", "kind", "id", "pid", "name", "cpu_percent",
                                            "memory_bytes"}));
}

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
  row.name = std::string("tab\tesc\x1b" "bs\b ff\f nl\n cr\r one\x01 nul") + '\0' + " us\x1f del\x7f";
  row.args = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x90\xb3 /";
  const std::string expected =
      R"({"environment":"docker","source":"quote\" backslash\\","kind":"container","id":"abc123","pid":null,)"
      R"("name":"tab\tesc\u001bbs\b ff\f nl\n cr\r one\u0001 nul\u0000 us\u001f del)"
      "\x7f"
      R"(","args":"caf)"
      "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x90\xb3 /"
      R"(","cpu_percent":0.5,"memory_bytes":0})";
  const std::string text = compact_row(row);
  EXPECT_EQ(text, expected);
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["name"].get<std::string>(), row.name);
  EXPECT_EQ(parsed["args"].get<std::string>(), *row.args);
  EXPECT_EQ(parsed["source"].get<std::string>(), *row.source);
}

TEST(OutputJsonRows, Compact) {
  JsonWriter writer(false);
  output_json_rows(writer, {docker_container(), application_without_cpu_time()});
  EXPECT_EQ(writer.text(),
            R"([{"environment":"docker","kind":"container","id":"abc123","pid":null,"name":"web",)"
            R"("cpu_percent":0.5,"memory_bytes":0},)"
            R"({"environment":"windows","kind":"application","id":"windows-app:code","pid":null,)"
            R"("name":"Visual Studio Code","cpu_percent":0.0,"cpu_time_seconds":-0.0,"memory_bytes":5}])");
}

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

TEST(OutputJsonRows, Empty) {
  for (const bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    JsonWriter writer(pretty);
    output_json_rows(writer, {});
    EXPECT_EQ(writer.text(), "[]");
  }
}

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

  AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  HostGroup group;
  group.name = "WSL VM";
  group.host = host;
  group.cpu_percent = 20.0;
  group.known_children_cpu_percent = -0.0;
  group.unattributed_cpu_percent = 20.0;
  group.over_attributed_cpu_percent = 0.0;
  group.mapping_status = MappingStatus::Resolved;
  tree.groups.push_back(group);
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
