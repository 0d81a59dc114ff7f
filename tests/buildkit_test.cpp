// Tests of BuildKit attribution in the docker module: unmarking, grouping
// into synthetic containers, and picking one distro's rows.
#include "docker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qorvex {
namespace {

// Builds one Process row. cpu_time_seconds and start_id get nonzero values so the grouping tests
// can see that synthetic container rows do not carry them over.
ResourceRow process_row(Environment environment, std::optional<std::string> source, std::string id, double cpu,
                        std::uint64_t memory) {
  ResourceRow row;
  row.environment = environment;
  row.source = std::move(source);
  row.kind = ResourceKind::Process;
  row.pid = static_cast<std::uint32_t>(std::stoul(id));
  row.id = std::move(id);
  row.name = "p" + row.id;
  row.cpu_percent = cpu;
  row.cpu_time_seconds = 1.0;
  row.memory_bytes = memory;
  row.start_id = 7;
  return row;
}

// A Docker-environment process row whose source is the possible BuildKit mark; cpu 1.0 and memory
// 10 unless a test needs summed values.
ResourceRow docker_row(std::string source, std::string id, double cpu = 1.0, std::uint64_t memory = 10) {
  return process_row(Environment::Docker, std::move(source), std::move(id), cpu, memory);
}

// A WSL process row with fixed cpu 0.5 and memory 5. A null source means the primary distro.
ResourceRow wsl_row(std::optional<std::string> source, std::string id) {
  return process_row(Environment::Wsl, std::move(source), std::move(id), 0.5, 5);
}

// Collects ids in row order, so assertions check both which rows stayed in the vector and their
// order.
std::vector<std::string> ids(const std::vector<ResourceRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

// Only environment and source vary, so sample equality in BuildKitUnmarkSamples depends on those
// two fields alone.
ProcessSample sample_of(Environment environment, std::optional<std::string> source) {
  ProcessSample sample;
  sample.name = "x";
  sample.environment = environment;
  sample.source = std::move(source);
  sample.pid = 1;
  return sample;
}

// The format is "buildkit:<label>:<id>". The split is at the last colon, so "buildkit:a:b:c" gives
// label "a:b" and id "c". An empty id, an id containing '.', or an id over 128 characters is
// rejected (128 z's pass, 129 fail). The prefix is case-sensitive.
TEST(BuildKitSplitSource, Table) {
  struct Case {
    std::string text;
    bool valid = false;
    std::string label{};
    std::string id{};
  };
  const std::vector<Case> cases = {
      {"buildkit::abc", true, "", "abc"},
      {"buildkit:Debian:abc", true, "Debian", "abc"},
      {"buildkit:a:b:c", true, "a:b", "c"},
      {"buildkit:x", false},
      {"buildkit:", false},
      {"buildkit", false},
      {"buildkit::", false},
      {"buildkit::a.b", false},
      {"buildkit::" + std::string(128, 'z'), true, "", std::string(128, 'z')},
      {"buildkit::" + std::string(129, 'z'), false},
      {"BuildKit::abc", false},
      {"abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parts = buildkit_split_source(c.text);
    // ASSERT rather than EXPECT, so label and id are read only from a value that is present.
    ASSERT_EQ(parts.has_value(), c.valid);
    if (!parts) continue;
    EXPECT_EQ(parts->label, c.label);
    EXPECT_EQ(parts->id, c.id);
  }
}

// Grouping moves valid marked Docker rows out of the vector and leaves the rest in their order.
// Containers are keyed by the full source string and iterate in key order, so "abc" comes first
// although "def" appears first in the input.
TEST(BuildKitGroup, TwoContainersInKeyOrder) {
  std::vector<ResourceRow> rows = {
      wsl_row(std::nullopt, "1"),       docker_row("buildkit::def", "2", 4.0, 40),
      docker_row("buildkit::abc", "3", 1.25, 100), wsl_row(std::nullopt, "4"),
      docker_row("buildkit::abc", "5", 2.5, 200),
  };
  // Copies are taken before the call because grouping removes these rows from the vector.
  const ResourceRow first_abc = rows[2];
  const ResourceRow second_abc = rows[4];
  BuildKitContainers containers;
  docker_group_buildkit_rows(rows, true, containers);

  EXPECT_EQ(ids(rows), (std::vector<std::string>{"1", "4"}));
  ASSERT_EQ(containers.size(), 2U);
  auto it = containers.begin();
  const ContainerEntry& abc = it->second;
  EXPECT_EQ(it->first, "buildkit::abc");
  EXPECT_EQ(abc.container.environment, Environment::Docker);
  EXPECT_EQ(abc.container.kind, ResourceKind::Container);
  EXPECT_EQ(abc.container.id, "buildkit::abc");
  EXPECT_EQ(abc.container.name, "BuildKit abc");
  EXPECT_FALSE(abc.container.source.has_value());
  // 1.25 + 2.5 = 3.75 is exact in binary floating point, so exact equality is sound. Memory sums
  // 100 + 200 = 300.
  EXPECT_EQ(abc.container.cpu_percent, 3.75);
  EXPECT_EQ(abc.container.memory_bytes, 300U);
  // The synthetic container row sets none of pid, ppid, args, cpu_time_seconds or start_id,
  // although each process row had pid and cpu time set.
  EXPECT_FALSE(abc.container.pid || abc.container.ppid || abc.container.args || abc.container.cpu_time_seconds ||
               abc.container.start_id);
  // Member processes are kept whole and in input order, still Docker and still carrying their
  // mark.
  EXPECT_EQ(abc.processes, (std::vector<ResourceRow>{first_abc, second_abc}));
  ++it;
  EXPECT_EQ(it->first, "buildkit::def");
  EXPECT_EQ(it->second.container.name, "BuildKit def");
  EXPECT_EQ(it->second.container.cpu_percent, 4.0);
  EXPECT_EQ(it->second.processes.size(), 1U);
}

// A non-empty label makes a separate container even for the same id. The label becomes the
// container's source, while the name uses only the id.
TEST(BuildKitGroup, AdditionalDistroContainerCarriesTheLabel) {
  std::vector<ResourceRow> rows = {docker_row("buildkit:Debian:abc", "1"), docker_row("buildkit::abc", "2")};
  BuildKitContainers containers;
  docker_group_buildkit_rows(rows, true, containers);
  EXPECT_TRUE(rows.empty());
  ASSERT_EQ(containers.size(), 2U);
  // Byte order: ':' (0x3A) sorts before 'D'.
  EXPECT_EQ(containers.begin()->first, "buildkit::abc");
  // Containers are looked up by the full mark, label included.
  const ContainerEntry& debian = containers.at("buildkit:Debian:abc");
  EXPECT_EQ(debian.container.name, "BuildKit abc");
  EXPECT_EQ(debian.container.source, std::optional<std::string>("Debian"));
  // Inside a container the process row is not unmarked; only the ungrouped path turns rows back
  // into WSL rows.
  EXPECT_EQ(debian.processes.at(0).source, std::optional<std::string>("buildkit:Debian:abc"));
  EXPECT_EQ(debian.processes.at(0).environment, Environment::Docker);
}

// A lone -0.0 input must give +0.0, because the sum starts at +0.0 and +0.0 + -0.0 is +0.0 in IEEE
// arithmetic. Seeding the sum with the first row would keep the sign bit.
TEST(BuildKitGroup, CpuSumStartsFromPositiveZero) {
  std::vector<ResourceRow> rows = {docker_row("buildkit::abc", "1", -0.0, 0)};
  BuildKitContainers containers;
  docker_group_buildkit_rows(rows, true, containers);
  const double cpu = containers.at("buildkit::abc").container.cpu_percent;
  EXPECT_EQ(cpu, 0.0);
  EXPECT_FALSE(std::signbit(cpu));
}

// (max - 5) + 10 would wrap to 4 in unsigned arithmetic; the total must stop at max instead.
TEST(BuildKitGroup, MemorySaturates) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::vector<ResourceRow> rows = {docker_row("buildkit::abc", "1", 1.0, max - 5),
                                   docker_row("buildkit::abc", "2", 1.0, 10)};
  BuildKitContainers containers;
  docker_group_buildkit_rows(rows, true, containers);
  EXPECT_EQ(containers.at("buildkit::abc").container.memory_bytes, max);
}

// With grouping off, each valid marked row stays in place but becomes a WSL row whose source is
// the label. An empty label gives no source (the primary distro), and "buildkit:Debian:abc" gives
// "Debian".
TEST(BuildKitGroup, GroupingOffReturnsRowsToTheirDistro) {
  std::vector<ResourceRow> rows = {docker_row("buildkit::abc", "1"), wsl_row(std::nullopt, "2"),
                                   docker_row("buildkit::abc", "3"), docker_row("buildkit::def", "4"),
                                   docker_row("buildkit:Debian:abc", "5")};
  BuildKitContainers containers;
  docker_group_buildkit_rows(rows, false, containers);
  EXPECT_TRUE(containers.empty());
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // The first four rows are rows 1, 3 and 4 (marked with an empty label) plus row 2, which was
  // already a primary-distro WSL row.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].environment, Environment::Wsl);
    EXPECT_FALSE(rows[i].source.has_value());
  }
  EXPECT_EQ(rows[4].environment, Environment::Wsl);
  EXPECT_EQ(rows[4].source, std::optional<std::string>("Debian"));
}

// Invalid marks, ordinary container ids, WSL rows with a mark-like source, and Docker rows with no
// source are all left untouched, with grouping on or off.
TEST(BuildKitGroup, InvalidSourcesStayWhereTheyAre) {
  const std::vector<ResourceRow> unchanged = {
      docker_row("buildkit:x", "1"),
      docker_row("buildkit::" + std::string(129, 'a'), "2"),
      docker_row("buildkit::a.b", "3"),
      docker_row("0123456789ab", "4"),  // an ordinary container process
      wsl_row(std::string("buildkit::abc"), "5"),  // not a docker row
      process_row(Environment::Docker, std::nullopt, "6", 1.0, 1),
  };
  for (bool group : {true, false}) {
    SCOPED_TRACE(group);
    std::vector<ResourceRow> rows = unchanged;
    BuildKitContainers containers;
    docker_group_buildkit_rows(rows, group, containers);
    EXPECT_TRUE(containers.empty());
    EXPECT_EQ(rows, unchanged);
  }
}

// buildkit_claim_row returns false when it took the row into a container, so the caller drops it.
// It returns true when the caller keeps the row: for unmarked rows, and, with grouping off, after
// unmarking the row in place.
TEST(BuildKitClaimRow, ReturnValue) {
  BuildKitContainers containers;
  ResourceRow marked = docker_row("buildkit::abc", "1");
  ResourceRow plain = wsl_row(std::nullopt, "2");
  EXPECT_FALSE(buildkit_claim_row(true, containers, marked));
  EXPECT_TRUE(buildkit_claim_row(true, containers, plain));
  ResourceRow off = docker_row("buildkit::abc", "3");
  EXPECT_TRUE(buildkit_claim_row(false, containers, off));
  EXPECT_EQ(off.environment, Environment::Wsl);
  EXPECT_EQ(containers.size(), 1U);
}

// Valid marked Docker samples become WSL samples with the label as source, or no source for an
// empty label. Invalid marks and non-Docker samples stay as they are. The second call changes
// nothing because the unmarked samples are no longer Docker.
TEST(BuildKitUnmarkSamples, Table) {
  std::vector<ProcessSample> samples = {
      sample_of(Environment::Docker, std::string("buildkit::abc")),
      sample_of(Environment::Docker, std::string("buildkit:Debian:abc")),
      sample_of(Environment::Docker, std::string("buildkit:x")),
      sample_of(Environment::Wsl, std::string("Debian")),
      sample_of(Environment::Wsl, std::nullopt),
      sample_of(Environment::Wsl, std::string("buildkit::abc")),
  };
  buildkit_unmark_samples(samples);
  const std::vector<ProcessSample> expected = {
      sample_of(Environment::Wsl, std::nullopt),
      sample_of(Environment::Wsl, std::string("Debian")),
      sample_of(Environment::Docker, std::string("buildkit:x")),
      sample_of(Environment::Wsl, std::string("Debian")),
      sample_of(Environment::Wsl, std::nullopt),
      sample_of(Environment::Wsl, std::string("buildkit::abc")),
  };
  EXPECT_EQ(samples, expected);
  buildkit_unmark_samples(samples);
  EXPECT_EQ(samples, expected);
}

// A WSL row yields its source. A valid BuildKit row yields its label, or nullopt for an empty
// label. Other Docker and Windows rows yield nullopt. A WSLC row yields its own source.
TEST(RowDistroLabel, Table) {
  struct Case {
    std::string name;
    ResourceRow row;
    std::optional<std::string> expected;
  };
  ResourceRow windows = process_row(Environment::Windows, std::nullopt, "9", 1.0, 1);
  ResourceRow wslc = process_row(Environment::Wslc, std::string("c1"), "8", 1.0, 1);
  const std::vector<Case> cases = {
      {"wsl row of Debian", wsl_row(std::string("Debian"), "1"), "Debian"},
      {"wsl row of the primary", wsl_row(std::nullopt, "2"), std::nullopt},
      {"BuildKit row of Debian", docker_row("buildkit:Debian:abc", "3"), "Debian"},
      {"BuildKit row of the primary", docker_row("buildkit::abc", "4"), std::nullopt},
      {"Docker container process", docker_row("0123456789ab", "5"), std::nullopt},
      {"invalid BuildKit source", docker_row("buildkit:Debian", "6"), std::nullopt},
      {"Windows row", windows, std::nullopt},
      {"WSLC row keeps its source", wslc, "c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_distro_label(c.row), c.expected);
  }
}

// Matching is exact and case-sensitive ("debian" is not picked) and keeps input order. Docker row
// 6 has source "Debian" but no BuildKit mark, so it does not count.
TEST(DockerContainerRowsFor, PicksOneDistroExactly) {
  const std::vector<ResourceRow> rows = {
      wsl_row(std::nullopt, "1"),
      wsl_row(std::string("Debian"), "2"),
      docker_row("buildkit::abc", "3"),
      docker_row("buildkit:Debian:abc", "4"),
      wsl_row(std::string("debian"), "5"),
      docker_row("Debian", "6"),
      wsl_row(std::string("Debian"), "7"),
  };
  const auto picked = docker_container_rows_for(rows, "Debian");
  EXPECT_EQ(ids(picked), (std::vector<std::string>{"2", "4", "7"}));
  // The picked BuildKit row is returned unchanged, still Docker and still marked.
  EXPECT_EQ(picked[1], rows[3]);
  // An empty name matches nothing, not even primary-distro rows whose label is absent.
  EXPECT_TRUE(docker_container_rows_for(rows, "").empty());
}

}  // namespace
}  // namespace qorvex
