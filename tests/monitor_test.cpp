// Snapshot records and the operations both measurement modes share: group
// arithmetic, environment totals, container groups, carrying entries over and
// the warning list.
#include "monitor.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorvex {
namespace {

// Builds a row whose id and name hold the same text, with the given environment, kind and CPU
// share; memory defaults to zero, so rows made without it add nothing to any memory total.
ResourceRow make_row(Environment environment, ResourceKind kind, std::string id, double cpu,
                     std::uint64_t memory = 0) {
  ResourceRow r;
  r.environment = environment;
  r.kind = kind;
  // The id is copied before the name takes the moved string; swapping these two lines would store
  // a moved-from string as the id.
  r.id = id;
  r.name = std::move(id);
  r.cpu_percent = cpu;
  r.memory_bytes = memory;
  return r;
}

// A Docker process row with zero memory; the CPU and container tests read only its id and CPU
// share, so its environment and kind do not affect them.
ResourceRow cpu_row(std::string id, double cpu) {
  return make_row(Environment::Docker, ResourceKind::Process, std::move(id), cpu);
}

// Keeps row order, so comparing the returned id lists checks both which rows came back and how
// they were ordered.
std::vector<std::string> ids(const std::vector<ResourceRow>& rows) {
  std::vector<std::string> out;
  for (const ResourceRow& r : rows) out.push_back(r.id);
  return out;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Monitor, MappingStatusText) {
  EXPECT_EQ(mapping_status_text(MappingStatus::Resolved), "resolved");
  EXPECT_EQ(mapping_status_text(MappingStatus::Unresolved), "unresolved");
}

TEST(Monitor, SnapshotDefaults) {
  const MonitorSnapshot snapshot;
  EXPECT_FALSE(snapshot.host_cpu_percent);
  EXPECT_FALSE(snapshot.query_source);
  EXPECT_FALSE(snapshot.environment_totals.windows);
  EXPECT_TRUE(snapshot.descending);
  EXPECT_EQ(snapshot.sort_key, SortKey::Cpu);
  EXPECT_FALSE(snapshot.cpu_overlap_unresolved);
}

// EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own. An empty input
// returns -0.0, while one row of 0.0 gives +0.0, because -0.0 + 0.0 rounds to +0.0 under IEEE
// arithmetic; together the two checks show the sum starts from negative zero.
TEST(Monitor, CpuSumStartsFromNegativeZero) {
  EXPECT_EQ(monitor_cpu_sum({}), 0.0);
  EXPECT_TRUE(std::signbit(monitor_cpu_sum({})));
  const std::vector<ResourceRow> rows = {cpu_row("a", 1.5), cpu_row("b", 2.0)};
  EXPECT_EQ(monitor_cpu_sum(rows), 3.5);
  const std::vector<ResourceRow> zeros = {cpu_row("a", 0.0)};
  EXPECT_FALSE(std::signbit(monitor_cpu_sum(zeros)));
}

TEST(Monitor, GroupCpu) {
  struct Case {
    const char* label;
    double host;
    std::vector<ResourceRow> children;
    double sum;
    bool sum_negative_zero;
    double unattributed;
    double over_attributed;
  };
  // Each case gives the host's share, the children, the expected sum, whether that sum keeps a
  // negative sign, and the two clamped differences. For "children above host", 10 + 2.5 = 12.5
  // exceeds the host's 10, so unattributed is 0 and over-attributed is 12.5 - 10 = 2.5. With no
  // children the sum stays -0.0 and the host's whole 10 is unattributed. A NaN host gives 0 for
  // both differences.
  const std::vector<Case> cases = {
      {"children below host", 20, {cpu_row("a", 10), cpu_row("b", 5)}, 15, false, 5, 0},
      {"children above host", 10, {cpu_row("a", 10), cpu_row("b", 2.5)}, 12.5, false, 0, 2.5},
      {"no children", 10, {}, -0.0, true, 10, 0},
      {"no children, idle host", 0, {}, -0.0, true, 0, 0},
      {"equal", 4, {cpu_row("a", 4)}, 4, false, 0, 0},
      {"NaN host", kNaN, {cpu_row("a", 4)}, 4, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const GroupCpu cpu = monitor_group_cpu(c.host, c.children);
    EXPECT_EQ(cpu.children_cpu_percent, c.sum);
    // Only the cases without children expect a set sign bit, since only an empty sum keeps the
    // -0.0 it starts from.
    EXPECT_EQ(std::signbit(cpu.children_cpu_percent), c.sum_negative_zero);
    EXPECT_EQ(cpu.unattributed_cpu_percent, c.unattributed);
    EXPECT_EQ(cpu.over_attributed_cpu_percent, c.over_attributed);
    // Clamped values are never negative zero.
    EXPECT_FALSE(std::signbit(cpu.unattributed_cpu_percent));
    EXPECT_FALSE(std::signbit(cpu.over_attributed_cpu_percent));
  }
}

TEST(Monitor, PositivePart) {
  EXPECT_EQ(monitor_positive_part(2.5), 2.5);
  // Every non-positive input, including -0.0, NaN and negative infinity, must come back as +0.0;
  // the signbit check tells +0.0 from -0.0, which EXPECT_EQ alone cannot.
  for (double d : {-1.0, -0.0, 0.0, kNaN, -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(d);
    const double v = monitor_positive_part(d);
    EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(std::signbit(v));
  }
}

// Wraps a CPU share and a byte count as a present slot, so each expected total reads as one call
// per environment.
std::optional<EnvironmentUsage> usage(double cpu, std::uint64_t memory) { return EnvironmentUsage{cpu, memory}; }

TEST(Monitor, EnvironmentTotals) {
  // Expected sums for these rows. Windows counts only its Process rows (10 + 2 CPU, 100 + 20
  // bytes) and leaves out the Application and Host rows. WSL counts its Process row and its Infra
  // row (3 + 1, 30 + 10). WSLC and Docker each count only their Container row (4 and 5), not the
  // process rows inside it.
  const std::vector<ResourceRow> mixed = {
      make_row(Environment::Windows, ResourceKind::Process, "w1", 10, 100),
      make_row(Environment::Windows, ResourceKind::Application, "windows-app:x", 50, 1000),
      make_row(Environment::Windows, ResourceKind::Host, "vmmem", 7, 500),
      make_row(Environment::Windows, ResourceKind::Process, "w2", 2, 20),
      make_row(Environment::Wsl, ResourceKind::Process, "l1", 3, 30),
      make_row(Environment::Wsl, ResourceKind::Infra, "plan9", 1, 10),
      make_row(Environment::Wslc, ResourceKind::Container, "c1", 4, 40),
      make_row(Environment::Wslc, ResourceKind::Process, "c1:7", 2, 20),
      make_row(Environment::Docker, ResourceKind::Container, "d1", 5, 50),
      make_row(Environment::Docker, ResourceKind::Process, "d1:9", 1, 10),
  };
  // The first row alone holds the largest 64-bit count, so adding the second row's 5 would wrap to
  // 4; the case expects the total to stay at the maximum instead.
  const std::vector<ResourceRow> huge = {
      make_row(Environment::Windows, ResourceKind::Process, "a", 1, UINT64_MAX),
      make_row(Environment::Windows, ResourceKind::Process, "b", 1, 5),
  };
  struct Case {
    const char* label;
    std::vector<ResourceRow> rows;
    EnvironmentFlags flags;
    EnvironmentTotals expected;
  };
  // Flags and totals are listed windows, WSL, WSLC, Docker. An environment whose flag is off gets
  // no slot at all, even when it has rows, and a flag that is on gives a zero slot even with no
  // rows.
  const std::vector<Case> cases = {
      {"empty, all valid", {}, {true, true, true, true}, {usage(0, 0), usage(0, 0), usage(0, 0), usage(0, 0)}},
      {"empty, none valid", {}, {}, {}},
      {"mixed rows", mixed, {true, true, false, true}, {usage(12, 120), usage(4, 40), std::nullopt, usage(5, 50)}},
      {"mixed rows, only wslc", mixed, {false, false, true, false}, {std::nullopt, std::nullopt, usage(4, 40), std::nullopt}},
      {"memory saturates", huge, {true, false, false, false}, {usage(2, UINT64_MAX), std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const EnvironmentTotals totals = monitor_environment_totals(c.rows, c.flags);
    EXPECT_EQ(totals, c.expected);
  }
  // Totals start at positive zero.
  const EnvironmentTotals empty = monitor_environment_totals({}, {true, true, true, true});
  EXPECT_FALSE(std::signbit(*empty.windows->cpu_percent));
  EXPECT_FALSE(std::signbit(*empty.docker->cpu_percent));
}

TEST(Monitor, ContainerGroups) {
  // The container row's own CPU share acts as the host of its processes. busy has 10 against
  // children 2.5 + 10 = 12.5, so 2.5 is over-attributed. idle has 4 and no children, so all 4 is
  // unattributed.
  ContainerEntry busy{make_row(Environment::Wslc, ResourceKind::Container, "c1", 10),
                      {cpu_row("c1:2", 2.5), cpu_row("c1:1", 10)}};
  ContainerEntry idle{make_row(Environment::Wslc, ResourceKind::Container, "c2", 4), {}};
  // c3:a and c3:b tie at 0.5 and must come out in id order, ahead of c3:z at 0.25; the children
  // sum to 1.25 against the container's 1, which is 0.25 over.
  ContainerEntry ties{make_row(Environment::Wslc, ResourceKind::Container, "c3", 1),
                      {cpu_row("c3:b", 0.5), cpu_row("c3:a", 0.5), cpu_row("c3:z", 0.25)}};
  const std::vector<ContainerEntry> entries = {busy, idle, ties};
  const std::vector<ContainerGroup> groups = monitor_container_groups(entries);
  ASSERT_EQ(groups.size(), 3u);

  EXPECT_EQ(groups[0].container, busy.container);
  // Children are sorted by CPU share with the highest first, the reverse of their input order
  // here.
  EXPECT_EQ(ids(groups[0].children), (std::vector<std::string>{"c1:1", "c1:2"}));
  EXPECT_EQ(groups[0].unattributed_cpu_percent, 0.0);
  EXPECT_EQ(groups[0].over_attributed_cpu_percent, 2.5);

  EXPECT_TRUE(groups[1].children.empty());
  EXPECT_EQ(groups[1].unattributed_cpu_percent, 4.0);
  EXPECT_EQ(groups[1].over_attributed_cpu_percent, 0.0);

  EXPECT_EQ(ids(groups[2].children), (std::vector<std::string>{"c3:a", "c3:b", "c3:z"}));
  EXPECT_EQ(groups[2].unattributed_cpu_percent, 0.0);
  EXPECT_EQ(groups[2].over_attributed_cpu_percent, 0.25);

  // Building the group for a single entry gives the same result as the batch call, and an empty
  // entry list gives no groups.
  EXPECT_EQ(monitor_container_group(busy), groups[0]);
  EXPECT_TRUE(monitor_container_groups({}).empty());
}

TEST(Monitor, RebuildContainerGroup) {
  // The previous group for container c1, with one process; the cases check which current row, if
  // any, carries that process list forward.
  const ContainerEntry previous{make_row(Environment::Wslc, ResourceKind::Container, "c1", 10),
                                {cpu_row("c1:1", 3)}};
  ResourceRow changed = make_row(Environment::Wslc, ResourceKind::Container, "c1", 42, 7);
  // A second row with the id c1 but another name, so the "first matching row wins" case can tell
  // which of the two rows was taken.
  ResourceRow second = make_row(Environment::Wslc, ResourceKind::Container, "c1", 1);
  second.name = "second";
  const ResourceRow other = make_row(Environment::Wslc, ResourceKind::Container, "c2", 5);

  struct Case {
    const char* label;
    std::vector<ResourceRow> current;
    std::optional<ContainerEntry> expected;
  };
  // A container is matched by id. When no current row has the previous id the group is dropped.
  // Otherwise the first matching row replaces the old container row, here with CPU 42 and memory
  // 7, and the process list is kept from before.
  const std::vector<Case> cases = {
      {"container gone", {other}, std::nullopt},
      {"no current rows", {}, std::nullopt},
      {"container kept with new row and old processes", {other, changed}, ContainerEntry{changed, previous.processes}},
      {"first matching row wins", {changed, second}, ContainerEntry{changed, previous.processes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rebuild_container_group(c.current, previous), c.expected);
  }
}

TEST(Monitor, PushWarning) {
  struct Case {
    const char* label;
    std::vector<std::string> before;
    std::string text;
    std::vector<std::string> after;
  };
  // A warning is dropped only when an identical string is already listed; text that differs in
  // letter case or by a trailing space counts as new and goes to the end.
  const std::vector<Case> cases = {
      {"empty list", {}, "a", {"a"}},
      {"identical text dropped", {"a", "b"}, "a", {"a", "b"}},
      {"other letter case appended", {"a"}, "A", {"a", "A"}},
      {"trailing space appended", {"a"}, "a ", {"a", "a "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> warnings = c.before;
    monitor_push_warning(warnings, c.text);
    EXPECT_EQ(warnings, c.after);
  }
}

}  // namespace
}  // namespace qorvex

namespace qorvex {
namespace {

// ---- Steps shared by both measurement modes ----

ResourceRow wsl_row(std::string id, double cpu, std::optional<std::string> source = std::nullopt) {
  // A WSL process row with 10 bytes of memory and an optional source text, which BuildKit marking
  // sets.
  ResourceRow r = make_row(Environment::Wsl, ResourceKind::Process, std::move(id), cpu, 10);
  r.source = std::move(source);
  return r;
}

TEST(MonitorShared, BuildKitRowsBecomeContainersAfterDocker) {
  // The WSL sampler marks a BuildKit process as a Docker row with its source text.
  auto marked = [](std::string id, std::string source) {
    ResourceRow r = wsl_row(std::move(id), 2, std::move(source));
    // Only their environment and source set marked rows apart from plain WSL rows.
    r.environment = Environment::Docker;
    return r;
  };
  const std::vector<ResourceRow> wsl = {wsl_row("1", 1), marked("2", "buildkit::b2"), wsl_row("3", 3),
                                        marked("4", "buildkit:Debian:a1")};
  const ContainerEntry docker{make_row(Environment::Docker, ResourceKind::Container, "d1", 5), {}};

  std::vector<ResourceRow> grouped = wsl;
  std::vector<ContainerEntry> entries = {docker};
  // With grouping on, marked rows leave the row list and plain rows keep their order. Each
  // distinct source text becomes a new container entry, appended after the existing Docker entry
  // and holding that source's processes.
  monitor_group_buildkit(grouped, entries, true);
  EXPECT_EQ(ids(grouped), (std::vector<std::string>{"1", "3"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], docker);
  // Key order of the whole source text: "buildkit::b2" < "buildkit:Debian:a1".
  ASSERT_EQ(entries[1].processes.size(), 1u);
  EXPECT_EQ(entries[1].processes[0].id, "2");
  ASSERT_EQ(entries[2].processes.size(), 1u);
  EXPECT_EQ(entries[2].processes[0].id, "4");

  std::vector<ResourceRow> returned = wsl;
  std::vector<ContainerEntry> none;
  // With grouping off, marked rows stay in place but go back to the WSL environment. Their source
  // keeps only the distro label between the colons: "buildkit::b2", whose label is empty, ends
  // with no source, and "buildkit:Debian:a1" ends as "Debian".
  monitor_group_buildkit(returned, none, false);
  EXPECT_EQ(ids(returned), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(returned[1].environment, Environment::Wsl);
  EXPECT_EQ(returned[1].source, std::nullopt);
  EXPECT_EQ(returned[3].source, "Debian");
}

TEST(MonitorShared, CollectedRowsOrder) {
  const std::vector<ResourceRow> wsl = {wsl_row("l1", 1)};
  const std::vector<ResourceRow> windows = {make_row(Environment::Windows, ResourceKind::Process, "w1", 1)};
  const std::vector<ResourceRow> wslc = {make_row(Environment::Wslc, ResourceKind::Container, "c1", 1)};
  const std::vector<ContainerEntry> wslc_entries = {
      {wslc[0], {make_row(Environment::Wslc, ResourceKind::Process, "c1:1", 1)}}};
  const std::vector<ContainerEntry> docker_entries = {
      {make_row(Environment::Docker, ResourceKind::Container, "d1", 1), {cpu_row("d1:1", 1), cpu_row("d1:2", 1)}},
      {make_row(Environment::Docker, ResourceKind::Container, "d2", 1), {}}};
  // With processes included the order is the WSL rows, the Windows rows, the WSLC container rows
  // from their own list, the WSLC processes, then every Docker process ahead of all Docker
  // container rows. d2 has no processes and adds only its container row.
  EXPECT_EQ(ids(monitor_collected_rows(wsl, windows, wslc, wslc_entries, docker_entries, true)),
            (std::vector<std::string>{"l1", "w1", "c1", "c1:1", "d1:1", "d1:2", "d1", "d2"}));
  // With the flag off no container entry lists its processes, WSLC or Docker, and only the
  // container rows stay.
  EXPECT_EQ(ids(monitor_collected_rows(wsl, windows, wslc, wslc_entries, docker_entries, false)),
            (std::vector<std::string>{"l1", "w1", "c1", "d1", "d2"}));
}

TEST(MonitorShared, AttributionTreeHasWslcGroups) {
  ResourceRow host = make_row(Environment::Windows, ResourceKind::Host, "vmmemwsl", 20);
  const std::vector<ResourceRow> windows = {make_row(Environment::Windows, ResourceKind::Process, "w1", 1), host};
  const std::vector<ResourceRow> wsl = {wsl_row("l1", 5)};
  const std::vector<ContainerEntry> wslc_entries = {
      {make_row(Environment::Wslc, ResourceKind::Container, "c1", 2), {}}};
  // Eight logical CPUs, the Windows rows, the WSL rows and one WSLC entry; the two empty lists add
  // nothing to the tree.
  const AttributionTree tree = monitor_attribution_tree(8, windows, wsl, {}, wslc_entries, {});
  EXPECT_EQ(tree.host_logical_cpu_count, 8u);
  ASSERT_EQ(tree.groups.size(), 1u);
  // The Windows row of kind Host becomes the only group's host, with the WSL rows as its children;
  // the Process row w1 makes no group.
  EXPECT_EQ(tree.groups[0].host.id, "vmmemwsl");
  EXPECT_EQ(ids(tree.groups[0].children), (std::vector<std::string>{"l1"}));
  ASSERT_EQ(tree.wslc_groups.size(), 1u);
  EXPECT_EQ(tree.wslc_groups[0].container.id, "c1");
  // No Application row was given, so the application list stays empty.
  EXPECT_TRUE(tree.windows_applications.empty());
}

TEST(MonitorShared, OverlapContainersWslcFirst) {
  const std::vector<ResourceRow> wslc = {make_row(Environment::Wslc, ResourceKind::Container, "c1", 1),
                                         make_row(Environment::Wslc, ResourceKind::Container, "c2", 1)};
  const std::vector<ContainerEntry> docker = {{make_row(Environment::Docker, ResourceKind::Container, "d1", 1), {}}};
  // WSLC containers come first in their given order, then the container of each Docker entry.
  const std::vector<OverlapContainer> containers = monitor_overlap_containers(wslc, docker);
  ASSERT_EQ(containers.size(), 3u);
  EXPECT_EQ(containers[0].environment, Environment::Wslc);
  EXPECT_EQ(containers[1].name, "c2");
  EXPECT_EQ(containers[2].environment, Environment::Docker);
  EXPECT_EQ(containers[2].name, "d1");
  EXPECT_TRUE(monitor_overlap_containers({}, {}).empty());
}

TEST(MonitorShared, WslSlotTakesTheKernelCpu) {
  struct Case {
    const char* label;
    std::optional<EnvironmentUsage> slot;
    std::optional<double> kernel;
    std::optional<EnvironmentUsage> expected;
  };
  // The kernel value replaces whatever CPU the WSL slot held, and memory is kept. With no kernel
  // value the slot loses its CPU, and a slot left with neither CPU nor memory becomes absent.
  // Without a slot, a kernel value makes one with CPU only.
  const std::vector<Case> cases = {
      {"slot and kernel", usage(9, 100), 4.5, usage(4.5, 100)},
      {"slot without kernel", usage(9, 100), std::nullopt, EnvironmentUsage{std::nullopt, 100}},
      {"slot without kernel or memory", EnvironmentUsage{9.0, std::nullopt}, std::nullopt, std::nullopt},
      {"kernel without slot", std::nullopt, 4.5, EnvironmentUsage{4.5, std::nullopt}},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EnvironmentTotals totals;
    totals.wsl = c.slot;
    totals.docker = usage(1, 1);
    monitor_set_wsl_kernel_cpu(totals, c.kernel);
    EXPECT_EQ(totals.wsl, c.expected);
    // Only the WSL slot may change; the Docker slot set before the call must come back as it was.
    EXPECT_EQ(totals.docker, usage(1, 1));
  }
}

}  // namespace
}  // namespace qorvex
