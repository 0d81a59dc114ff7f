// Host attribution: VM host selection, WSL VM and WSLC session groups,
// unmapped children and Docker groups over one fixture of rows.
#include "attribution.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorvex {
namespace {

// Builds a row with only the fields these tests read; every other field keeps its default, so
// attribution here depends only on environment, kind, id, name and CPU.
ResourceRow make_row(Environment environment, ResourceKind kind, std::string id, std::string name, double cpu) {
  ResourceRow r;
  r.environment = environment;
  r.kind = kind;
  r.id = std::move(id);
  r.name = std::move(name);
  r.cpu_percent = cpu;
  return r;
}

// The id is the process name, which is why expected host ids in the cases below are the same
// strings as the names.
ResourceRow vm_host(std::string name, double cpu) {
  return make_row(Environment::Windows, ResourceKind::Host, name, name, cpu);
}

// Reduces rows to their ids so both membership and order are checked by one equality.
std::vector<std::string> ids(const std::vector<ResourceRow>& rows) {
  std::vector<std::string> out;
  for (const ResourceRow& r : rows) out.push_back(r.id);
  return out;
}

// The Linux side of the fixture: WSL rows summing to 15 percent (listed
// lowest CPU first, so sorting shows), two WSLC containers summing to 4
// percent and two Docker containers.
struct Fixture {
  // The three rows sum to 15 percent: 5 plus -0.0 plus 10.
  std::vector<ResourceRow> wsl_rows = {
      make_row(Environment::Wsl, ResourceKind::Process, "202", "python", 5),
      make_row(Environment::Wsl, ResourceKind::Infra, "7", "plan9", -0.0),
      make_row(Environment::Wsl, ResourceKind::Process, "101", "bash", 10),
  };
  // c2 comes first at 1 percent, so a resolved session must reorder to c1, c2.
  std::vector<ResourceRow> wslc_rows = {
      make_row(Environment::Wslc, ResourceKind::Container, "c2", "web", 1),
      make_row(Environment::Wslc, ResourceKind::Container, "c1", "db", 3),
  };
  // d1 reports 6 percent against children summing to 5, which leaves 1 unattributed; d2 has no
  // children, so all 8 percent is unattributed.
  std::vector<ContainerEntry> docker_entries = {
      {make_row(Environment::Docker, ResourceKind::Container, "d1", "api", 6),
       {make_row(Environment::Docker, ResourceKind::Process, "d1:1", "sh", 1),
        make_row(Environment::Docker, ResourceKind::Process, "d1:2", "node", 4)}},
      {make_row(Environment::Docker, ResourceKind::Container, "d2", "cache", 8), {}},
  };
};

// Resolved groups list children by CPU descending: 10, 5, then -0.0.
const std::vector<std::string> kWslSorted = {"101", "202", "7"};
// Unmapped children keep fixture order, WSL rows before WSLC rows.
const std::vector<std::string> kWslInOrder = {"202", "7", "101"};
const std::vector<std::string> kWslcSorted = {"c1", "c2"};
const std::vector<std::string> kWslcInOrder = {"c2", "c1"};

// Takes the first vector by value, so it can append to it and return it without touching the
// constant.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Unattributed is host CPU minus known children when positive, and over-attributed is the
// shortfall when negative. For example, 20 minus 15 gives 5 unattributed, while 12 against 15
// gives 3 over.
struct ExpectedGroup {
  std::string name;
  std::string host_id;
  MappingStatus status;
  std::vector<std::string> children;
  double known;  // -0.0 checks the sign too
  double unattributed;
  double over_attributed;
};

TEST(Attribution, HostGroups) {
  struct Case {
    const char* label;
    std::vector<ResourceRow> hosts;
    std::vector<ExpectedGroup> groups;
    std::vector<std::string> unmapped;
  };
  // When hosts are ambiguous (two WSL or two WSLC hosts), those groups are Unresolved with no
  // children, known -0.0, and unattributed equal to the host's own CPU, and the rows stay
  // unmapped. Groups are expected WSL VM first even when that host is given last. Only the
  // spellings vmmemwslc- and VmmemWSLC- are cut from session names; the bare prefix leaves an
  // empty name and 4 known against 2 host, so 2 over.
  const std::vector<Case> cases = {
      {"one WSL host",
       {vm_host("vmmemWSL", 20)},
       {{"WSL VM", "vmmemWSL", MappingStatus::Resolved, kWslSorted, 15, 5, 0}},
       kWslcInOrder},
      {"no host", {}, {}, concat(kWslInOrder, kWslcInOrder)},
      {"ordinary process named like a host is no host",
       {vm_host("vmmemwslc", 5), vm_host("vmmem-wsl", 5)},
       {},
       concat(kWslInOrder, kWslcInOrder)},
      {"two WSL hosts",
       {vm_host("vmmem", 3), vm_host("vmmemwsl", 4)},
       {{"WSL VM", "vmmem", MappingStatus::Unresolved, {}, -0.0, 3, 0},
        {"WSL VM", "vmmemwsl", MappingStatus::Unresolved, {}, -0.0, 4, 0}},
       concat(kWslInOrder, kWslcInOrder)},
      {"host below its children",
       {vm_host("VMMEM", 12)},
       {{"WSL VM", "VMMEM", MappingStatus::Resolved, kWslSorted, 15, 0, 3}},
       kWslcInOrder},
      {"WSL host and one WSLC session",
       {vm_host("vmmemwslc-abc", 5), vm_host("vmmemwsl", 20)},
       {{"WSL VM", "vmmemwsl", MappingStatus::Resolved, kWslSorted, 15, 5, 0},
        {"WSLC session: abc", "vmmemwslc-abc", MappingStatus::Resolved, kWslcSorted, 4, 1, 0}},
       {}},
      {"session prefix VmmemWSLC- removed",
       {vm_host("VmmemWSLC-abc", 4)},
       {{"WSLC session: abc", "VmmemWSLC-abc", MappingStatus::Resolved, kWslcSorted, 4, 0, 0}},
       kWslInOrder},
      {"session prefix in other letter case kept",
       {vm_host("VMMEMWSLC-abc", 4)},
       {{"WSLC session: VMMEMWSLC-abc", "VMMEMWSLC-abc", MappingStatus::Resolved, kWslcSorted, 4, 0, 0}},
       kWslInOrder},
      {"session named by the bare prefix",
       {vm_host("vmmemwslc-", 2)},
       {{"WSLC session: ", "vmmemwslc-", MappingStatus::Resolved, kWslcSorted, 4, 0, 2}},
       kWslInOrder},
      {"two WSLC hosts",
       {vm_host("vmmemwslc-a", 1), vm_host("vmmemwslc-b", 2), vm_host("vmmemwsl", 20)},
       {{"WSL VM", "vmmemwsl", MappingStatus::Resolved, kWslSorted, 15, 5, 0},
        {"WSLC session: a", "vmmemwslc-a", MappingStatus::Unresolved, {}, -0.0, 1, 0},
        {"WSLC session: b", "vmmemwslc-b", MappingStatus::Unresolved, {}, -0.0, 2, 0}},
       kWslcInOrder},
      {"two WSLC hosts and no WSL host",
       {vm_host("vmmemwslc-a", 1), vm_host("vmmemwslc-b", 2)},
       {{"WSLC session: a", "vmmemwslc-a", MappingStatus::Unresolved, {}, -0.0, 1, 0},
        {"WSLC session: b", "vmmemwslc-b", MappingStatus::Unresolved, {}, -0.0, 2, 0}},
       concat(kWslInOrder, kWslcInOrder)},
  };
  // One const fixture serves every case, so no case can change the rows another case sees.
  const Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The CPU count is passed through unchanged; an empty host list still yields a valid tree.
    const AttributionTree tree = attribute_host_processes(8, c.hosts, f.wsl_rows, f.wslc_rows, f.docker_entries);
    EXPECT_EQ(tree.host_logical_cpu_count, 8u);
    // In every case, WSLC sessions appear in groups, never in wslc_groups.
    EXPECT_TRUE(tree.wslc_groups.empty());
    EXPECT_TRUE(tree.windows_applications.empty());
    EXPECT_EQ(ids(tree.unmapped_children), c.unmapped);
    ASSERT_EQ(tree.groups.size(), c.groups.size());
    for (std::size_t i = 0; i < c.groups.size(); ++i) {
      SCOPED_TRACE(c.groups[i].name);
      const HostGroup& got = tree.groups[i];
      const ExpectedGroup& want = c.groups[i];
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.host.id, want.host_id);
      // A group's CPU is its host row's CPU, not the sum of its children.
      EXPECT_EQ(got.cpu_percent, got.host.cpu_percent);
      EXPECT_EQ(got.mapping_status, want.status);
      EXPECT_EQ(ids(got.children), want.children);
      EXPECT_EQ(got.known_children_cpu_percent, want.known);
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is compared separately.
      EXPECT_EQ(std::signbit(got.known_children_cpu_percent), std::signbit(want.known));
      EXPECT_EQ(got.unattributed_cpu_percent, want.unattributed);
      EXPECT_EQ(got.over_attributed_cpu_percent, want.over_attributed);
    }
  }
}

// Docker groups are built even with no VM hosts, straight from the container entries.
TEST(Attribution, DockerGroups) {
  const Fixture f;
  const AttributionTree tree = attribute_host_processes(4, {}, f.wsl_rows, f.wslc_rows, f.docker_entries);
  ASSERT_EQ(tree.docker_groups.size(), 2u);
  EXPECT_EQ(tree.docker_groups[0].container.id, "d1");
  // Children are sorted by CPU descending: node at 4 comes before sh at 1.
  EXPECT_EQ(ids(tree.docker_groups[0].children), (std::vector<std::string>{"d1:2", "d1:1"}));
  EXPECT_EQ(tree.docker_groups[0].unattributed_cpu_percent, 1.0);
  EXPECT_EQ(tree.docker_groups[0].over_attributed_cpu_percent, 0.0);
  EXPECT_EQ(tree.docker_groups[1].container.id, "d2");
  EXPECT_TRUE(tree.docker_groups[1].children.empty());
  EXPECT_EQ(tree.docker_groups[1].unattributed_cpu_percent, 8.0);

  // Docker rows never hang under the WSL VM.
  const std::vector<ResourceRow> hosts = {vm_host("vmmem", 30)};
  // A lone vmmem host at 30 percent resolves, but only the WSL rows become its children.
  const AttributionTree resolved = attribute_host_processes(4, hosts, f.wsl_rows, f.wslc_rows, f.docker_entries);
  ASSERT_EQ(resolved.groups.size(), 1u);
  EXPECT_EQ(ids(resolved.groups[0].children), kWslSorted);
}

// The WSL test matches only vmmem or vmmemwsl in any letter case. The WSLC test needs the
// vmmemwslc- prefix in any case; anything before it, or a missing dash, fails.
TEST(Attribution, VmHostPredicates) {
  struct Case {
    const char* name;
    bool wsl;
    bool wslc;
  };
  const std::vector<Case> cases = {
      {"vmmem", true, false},          {"VMMEM", true, false},          {"vmmemWSL", true, false},
      {"vmmemwsl2", false, false},     {"vmmemwslc", false, false},     {"vmmemwslc-", false, true},
      {"vmmemwslc-abc", false, true},  {"VmmemWSLC-abc", false, true},  {"VMMEMWSLC-x", false, true},
      {"vmmem-wslc-x", false, false},  {"", false, false},              {"xvmmem", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CPU is irrelevant to the predicates, so zero is used.
    const ResourceRow r = vm_host(c.name, 0);
    EXPECT_EQ(is_wsl_vm_process(r), c.wsl);
    EXPECT_EQ(is_wslc_vm_process(r), c.wslc);
  }
}

// A row is kept only when it is a Windows Host whose name passes a VM predicate. A Process named
// vmmem, a Host from WSL and an Application are all dropped.
TEST(Attribution, CollectVmHostRows) {
  const std::vector<ResourceRow> rows = {
      make_row(Environment::Windows, ResourceKind::Process, "1", "vmmem", 1),
      vm_host("vmmemwsl", 2),
      make_row(Environment::Wsl, ResourceKind::Host, "2", "odd", 1),
      make_row(Environment::Windows, ResourceKind::Application, "windows-app:x", "X", 1),
      vm_host("vmmemwslc-a", 3),
  };
  // Kept rows stay in input order.
  EXPECT_EQ(ids(collect_vm_host_rows(rows)), (std::vector<std::string>{"vmmemwsl", "vmmemwslc-a"}));
  EXPECT_TRUE(collect_vm_host_rows({}).empty());
}

}  // namespace
}  // namespace qorvex
