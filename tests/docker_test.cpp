// Docker collector: CPU and memory texts, stats lines and whole outputs, the
// daemon texts, docker runs through the stand-in, and the Docker side of the
// process listings.
#include "docker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_test_support.hpp"
#include "fake_env.hpp"
#include "stats_outputs.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qorvex {
namespace {

// The CPU text must end in a percent sign once surrounding spaces are trimmed, and a space before
// the sign is allowed. Both "12.5" and the empty string fail on the missing sign before any number
// is read. A lone "%" reaches the float parser with nothing left, which gives the empty-string
// message. Negative, NaN and infinite values parse as floats but are then refused as invalid
// percentages.
TEST(DockerParseCpuPercent, Table) {
  const struct {
    std::string text;
    double value;
    std::string error;
  } cases[] = {
      {"200.00%", 200.0, ""},
      {" 12.5 % ", 12.5, ""},
      {"0.00%", 0.0, ""},
      {"12.5", 0, "missing %"},
      {"", 0, "missing %"},
      {"%", 0, "cannot parse float from empty string"},
      {"1..2%", 0, "invalid float literal"},
      {"-1%", 0, "invalid CPU percentage"},
      {"NaN%", 0, "invalid CPU percentage"},
      {"INF%", 0, "invalid CPU percentage"},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the input text, so the table row at fault shows in the
    // output.
    SCOPED_TRACE(c.text);
    test::expect_value_or_error(docker_parse_cpu_percent(c.text), c.value, c.error);
  }
}

// Only the text before " / " counts: "1.5GiB / 8GiB" gives 1.5 × 1073741824 = 1610612736. kB, KB,
// MB and GB step by 1000, and KiB, MiB and GiB step by 1024. A bare number is bytes. Results round
// halves away from zero, so 51.2 × 1048576 = 53687091.2 gives 53687091 and "1.5" gives 2. The unit
// is everything after the number, so "1e3B" has unit "e3B". A leading minus is not part of the
// number, which leaves the float text empty.
TEST(DockerParseMemory, Table) {
  // A 401-digit number, 10^400, overflows a double. So "B" after it fails as an invalid value,
  // while an unknown unit after it is reported first.
  const std::string huge_digits = "1" + std::string(400, '0');
  const struct {
    std::string text;
    std::uint64_t bytes;
    std::string error;
  } cases[] = {
      {"1.5GiB / 8GiB", 1610612736, ""},
      {"1.5 GiB / 8GiB", 1610612736, ""},
      {"0B / 0B", 0, ""},
      {"100 / 200", 100, ""},
      {"12kB / 1GB", 12000, ""},
      {"12KB", 12000, ""},
      {"3MB", 3000000, ""},
      {"4GB", 4000000000, ""},
      {"2KiB", 2048, ""},
      {"51.2MiB", 53687091, ""},
      {".5KiB", 512, ""},
      {"1.5", 2, ""},  // halves away from zero
      {"2.5B", 3, ""},
      {"0.5B", 1, ""},
      {"0.4B", 0, ""},
      {"99999999999GiB", UINT64_MAX, ""},   // saturates, no error
      {"17179869184GiB", UINT64_MAX, ""},   // exactly 2^64
      {"1.5TB / 2TB", 0, "unsupported memory unit \"TB\""},
      {"1TiB", 0, "unsupported memory unit \"TiB\""},
      {"1mb", 0, "unsupported memory unit \"mb\""},
      {"1e3B", 0, "unsupported memory unit \"e3B\""},
      {"1 \xc3\xa9", 0, "unsupported memory unit \"\xc3\xa9\""},
      {"-1MiB", 0, "cannot parse float from empty string"},
      {"MiB", 0, "cannot parse float from empty string"},
      {"", 0, "cannot parse float from empty string"},
      {"1.2.3MiB", 0, "invalid float literal"},
      {".", 0, "invalid float literal"},
      {huge_digits + "B", 0, "invalid memory value"},
      {huge_digits + "XB", 0, "unsupported memory unit \"XB\""},  // the unit is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::expect_value_or_error(docker_parse_memory(c.text), c.bytes, c.error);
  }
}

TEST(DockerParseStatsLine, SoundLine) {
  // A leading space, a trailing carriage return and fields the reader does not take, such as
  // BlockIO, NetIO and PIDs, are all accepted. The last argument is the CPU count: 200% over 16
  // CPUs gives 12.5.
  const auto row = docker_parse_stats_line(
      " {\"BlockIO\":\"0B / 0B\",\"CPUPerc\":\"200.00%\",\"Container\":\"abc\",\"ID\":\"abc\","
      "\"MemPerc\":\"18.75%\",\"MemUsage\":\"1.5GiB / 8GiB\",\"Name\":\"web\",\"NetIO\":\"1kB / 2kB\",\"PIDs\":\"4\"}\r",
      16);
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_EQ(row->environment, Environment::Docker);
  EXPECT_EQ(row->kind, ResourceKind::Container);
  EXPECT_EQ(row->id, "abc");
  EXPECT_EQ(row->name, "web");
  EXPECT_EQ(row->cpu_percent, 12.5);
  EXPECT_EQ(row->memory_bytes, 1610612736u);
  // A container row carries none of the fields that only process rows fill.
  EXPECT_FALSE(row->source || row->pid || row->ppid || row->args || row->cpu_time_seconds || row->start_id);
}

// Structural faults are checked by substring, and value faults by exact message. The mixed case
// shows that CPU is checked before memory: "12.5" with "1TB" reports "missing %", not the unit.
TEST(DockerParseStatsLine, Errors) {
  const struct {
    std::string label;
    std::string line;
    std::string error;   // exact message, or empty to check `needle` only
    std::string needle;
  } cases[] = {
      {"missing Name", "{\"CPUPerc\":\"1%\",\"ID\":\"a\",\"MemUsage\":\"1B\"}", "", "missing field `Name`"},
      {"duplicate ID", "{\"CPUPerc\":\"1%\",\"ID\":\"a\",\"ID\":\"b\",\"MemUsage\":\"1B\",\"Name\":\"n\"}", "",
       "duplicate field `ID`"},
      {"wrong type", "{\"CPUPerc\":1,\"ID\":\"a\",\"MemUsage\":\"1B\",\"Name\":\"n\"}", "", "invalid type"},
      {"not a record", "\"text\"", "", "RawDockerStat"},
      {"trailing text", "{\"CPUPerc\":\"1%\",\"ID\":\"a\",\"MemUsage\":\"1B\",\"Name\":\"n\"} x", "", "trailing"},
      {"two objects", "{\"CPUPerc\":\"1%\",\"ID\":\"a\",\"MemUsage\":\"1B\",\"Name\":\"n\"}{}", "", "trailing"},
      {"CPU without percent, memory also bad",
       "{\"CPUPerc\":\"12.5\",\"ID\":\"a\",\"MemUsage\":\"1TB\",\"Name\":\"n\"}", "missing %", ""},
      {"bad memory", "{\"CPUPerc\":\"1%\",\"ID\":\"a\",\"MemUsage\":\"1.5TB / 2TB\",\"Name\":\"n\"}",
       "unsupported memory unit \"TB\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto row = docker_parse_stats_line(c.line, 4);
    ASSERT_FALSE(row.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(row.error().message, c.error);
    }
    // When only an exact message is given, the needle is empty and find returns 0. That leaves
    // this check always passing, so the exact match decides alone.
    EXPECT_NE(row.error().message.find(c.needle), std::string::npos) << row.error().message;
  }
}

// Values the reader does not take never refuse a line, however many there
// are, however deep they go and whatever numbers and escapes they hold:
// every line is read.
TEST(DockerStatsFromOutput, IgnoredValuesNeverRefuseALine) {
  // Each line is one stats record padded with the given number of zeros, with a newline added. The
  // id lets the first and last rows be checked below.
  const auto line = [](std::size_t zeros, std::string_view id) { return test::stats_record_with_zeros(zeros, id) + "\n"; };
  std::vector<test::StatsCountCase> cases = {
      {"two lines of 65,536 zeros", line(65536, "c1000000") + line(65536, "c1000001"), 2},
      {"an ignored value 1,000 objects deep",
       R"({"CPUPerc":"1%","ID":"c1000000","MemUsage":"1B","Name":"n","Extra":)" +
           [] {
             // Opens 1000 nested objects, puts a 0 at the bottom and closes all 1000. The "}"
             // after the lambda then closes the record itself.
             std::string deep;
             for (int i = 0; i < 1000; ++i) deep += R"({"a":)";
             return deep + "0" + std::string(1000, '}');
           }() + "}\n",
       1},
      {"ignored numbers beyond a double's range, unpaired surrogate escapes",
       std::string(R"({"CPUPerc":"1%","ID":"c1000000","MemUsage":"1B","Name":"n","Extra":1e400,"Label":"\udc00"})") + "\n" +
           R"({"Extra":[-1E999,{"a":9)" + std::string(400, '0') + R"(}],"CPUPerc":"1%","ID":"c1000001","MemUsage":"1B","Name":"n"})" + "\n",
       2},
  };
  // Adds the shared value shapes, each expecting as many rows as its shape has records.
  for (const auto& [name, shape] : test::kManyValueShapes) {
    cases.push_back({name, test::stats_output(shape), shape.records});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto entries = docker_stats_from_output(c.output, 4);
    ASSERT_TRUE(entries.ok()) << entries.error().message;
    ASSERT_EQ(entries->size(), c.rows);
    // Only the first and last rows are compared against the numbered ids. The hand-written records
    // use c1000000 and c1000001 to line up with that numbering. With one row, both indexes are 0.
    for (std::size_t i : {std::size_t{0}, c.rows - 1}) EXPECT_EQ((*entries)[i].container.id, test::stats_id(i));
  }
}

// With 16 CPUs this line gives 200 / 16 = 12.5 percent and 1.5 GiB = 1610612736 bytes.
const std::string kLineA = "{\"CPUPerc\":\"200.00%\",\"ID\":\"abc\",\"MemUsage\":\"1.5GiB / 8GiB\",\"Name\":\"web\"}";
// The decimal "12kB" gives 12 × 1000 = 12000 bytes.
const std::string kLineB = "{\"CPUPerc\":\"1.00%\",\"ID\":\"def\",\"MemUsage\":\"12kB / 1GB\",\"Name\":\"db\"}";

TEST(DockerStatsFromOutput, LinesInOrderBlankLinesSkipped) {
  // Empty lines, whitespace-only lines and CRLF endings are skipped, and rows keep the order of
  // their lines. Rows from statistics alone start with no processes.
  const auto entries = docker_stats_from_output("\n" + kLineA + "\r\n  \r\n" + kLineB + "\n\n \n", 16);
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].container.id, "abc");
  EXPECT_EQ((*entries)[0].container.cpu_percent, 12.5);
  EXPECT_TRUE((*entries)[0].processes.empty());
  EXPECT_EQ((*entries)[1].container.id, "def");
  EXPECT_EQ((*entries)[1].container.memory_bytes, 12000u);

  // A final line without a newline is still read.
  const auto last_without_lf = docker_stats_from_output(kLineA + "\n" + kLineB, 16);
  ASSERT_TRUE(last_without_lf.ok());
  EXPECT_EQ(last_without_lf->size(), 2u);

  // Empty output is a success with no entries, not an error.
  const auto empty = docker_stats_from_output("", 16);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// One bad line fails the whole output, and no rows are returned for the good lines around it.
TEST(DockerStatsFromOutput, FirstBadLineFailsAll) {
  const std::string bad = "{\"CPUPerc\":\"12.5\",\"ID\":\"x\",\"MemUsage\":\"1B\",\"Name\":\"bad\"}";
  const auto result = docker_stats_from_output(kLineA + "\n" + bad + "\n" + kLineB + "\n", 4);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "missing %");

  // A bad memory text fails the collection too, and of two bad lines the
  // first one's message is the error.
  const std::string terabytes = "{\"CPUPerc\":\"1%\",\"ID\":\"t\",\"MemUsage\":\"1.5TB / 2TB\",\"Name\":\"big\"}";
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {kLineA + "\n" + terabytes + "\n" + kLineB + "\n", "unsupported memory unit \"TB\""},
      {terabytes + "\n" + bad + "\n", "unsupported memory unit \"TB\""},
      {bad + "\n" + terabytes + "\n", "missing %"},
      {kLineA + "\n{\"ID\":\"y\"}\n" + bad + "\n", "missing field `CPUPerc` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto failed = docker_stats_from_output(c.output, 4);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.error);
  }
}

// The whole output is checked for UTF-8 before any line is parsed. The index is a byte offset into
// the whole output: kLineA.size() + 1 skips the first line and its newline.
TEST(DockerStatsFromOutput, Utf8CheckedFirst) {
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {kLineA + "\n\xff\n", "invalid utf-8 sequence of 1 bytes from index " + std::to_string(kLineA.size() + 1)},
      {"ab\xff" + kLineA, "invalid utf-8 sequence of 1 bytes from index 2"},
      {kLineA + "\n\xe2\x82", "incomplete utf-8 byte sequence from index " + std::to_string(kLineA.size() + 1)},
      // A bad line before the bad byte still loses to the UTF-8 check.
      {"not json\n\xff", "invalid utf-8 sequence of 1 bytes from index 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto result = docker_stats_from_output(c.output, 4);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
  }
}

// The match ignores case and accepts several daemon and pipe phrasings, and an invalid byte before
// a phrase does not stop it. A shortened phrase such as "cannot connect to the docker" and empty
// text do not count.
TEST(DockerDaemonUnreachable, Texts) {
  const struct {
    std::string stderr_text;
    bool unreachable;
  } cases[] = {
      {"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?", true},
      {"CANNOT CONNECT TO THE DOCKER DAEMON", true},
      {"error during connect: Get \"http://...\": open //./pipe/docker_engine", true},
      {"Failed To Connect To The Docker API at npipe:////./pipe/dockerDesktopLinuxEngine", true},
      {"is the Docker daemon running?", true},
      {"\xff is the docker daemon running", true},
      {"unknown flag: --no-trunc", false},
      {"", false},
      {"cannot connect to the docker", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    EXPECT_EQ(docker_daemon_unreachable(c.stderr_text), c.unreachable);
  }
}

using test::FakeScope;

// The exact arguments the stats call must receive, one JSON record per line.
const std::vector<std::string> kStatsArgs = {"stats", "--no-stream", "--no-trunc", "--format", "{{json .}}"};

TEST(DockerCollectStats, TwoContainersProbedById) {
  FakeScope scope("containers");
  const auto collection = docker_collect_stats_with_program("docker", 16, test::kFinishingStatsLimits);
  ASSERT_TRUE(collection.ok()) << collection.error().message;
  EXPECT_TRUE(collection->available);
  EXPECT_TRUE(collection->warnings.empty());
  ASSERT_EQ(collection->entries.size(), 2u);
  const ResourceRow& web = collection->entries[0].container;
  EXPECT_EQ(web.environment, Environment::Docker);
  EXPECT_EQ(web.kind, ResourceKind::Container);
  EXPECT_EQ(web.id, "abc");
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.cpu_percent, 12.5);
  EXPECT_EQ(web.memory_bytes, 1610612736u);
  EXPECT_TRUE(collection->entries[0].processes.empty());
  EXPECT_EQ(collection->entries[1].container.id, "def");
  EXPECT_EQ(collection->entries[1].container.memory_bytes, 12000u);
  EXPECT_TRUE(collection->entries[1].processes.empty());

  // A probe that yields no sample, as for def, leaves its sample empty without failing the
  // collection or adding a warning.
  ASSERT_EQ(collection->probes.size(), 2u);
  EXPECT_EQ(collection->probes[0].name, "abc");
  ASSERT_TRUE(collection->probes[0].sample.has_value());
  EXPECT_EQ(collection->probes[0].sample->key, "42:77");
  EXPECT_EQ(collection->probes[0].sample->cpu_seconds, 1.5);
  // The uptime is compared with a tolerance because it comes out of floating-point arithmetic.
  EXPECT_DOUBLE_EQ(collection->probes[0].sample->uptime_seconds, 10.05);
  EXPECT_EQ(collection->probes[1].name, "def");
  EXPECT_FALSE(collection->probes[1].sample.has_value());

  // The fake scope records every run of the named program, so the call count proves nothing else
  // ran.
  const auto calls = scope.calls("docker");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, kStatsArgs);
  test::expect_probe_calls(std::span(calls).subspan(1), {"abc", "def"});
}

// Bundles the two names with both collect entry points, so the shared helpers can drive the Docker
// collector like the other runtimes.
const test::ContainerCollector<DockerCollection> kDocker{"docker", "docker", docker_collect_stats,
                                                        docker_collect_stats_with_program};

TEST(DockerCollectStats, EmptyListIsAvailable) { test::expect_empty_list_is_available(kDocker); }

TEST(DockerCollectStats, ZeroCpuCountRunsNothing) { test::expect_zero_cpu_count_runs_nothing(kDocker); }

TEST(DockerCollectStats, AbsentDockerIsUnavailable) {
  // The program name is chosen so that no such program can be found.
  test::expect_absent_runtime_is_unavailable(kDocker, "qorvex-absent-docker");
}

TEST(DockerCollectStats, UnreachableDaemonInMixedCaseIsUnavailable) {
  // A daemon message in mixed case still counts as unreachable. That yields a successful but
  // unavailable and empty collection rather than an error.
  FakeScope scope("containers_down");
  const auto collection = docker_collect_stats_with_program("docker", 4, test::kFinishingStatsLimits);
  ASSERT_TRUE(collection.ok()) << collection.error().message;
  EXPECT_FALSE(collection->available);
  test::expect_empty_collection(*collection);
  // An unreachable daemon stops the work after the stats call.
  EXPECT_EQ(scope.calls("docker").size(), 1u);  // nothing probed
}

TEST(DockerCollectStats, Failures) {
  const std::vector<test::ScenarioError> cases = {
      {"containers_failed", "docker stats failed: unknown flag: --no-trunc\nSee 'docker stats --help'."},
      {"containers_bad_utf8", "invalid utf-8 sequence of 1 bytes from index 69"},
      {"containers_bad_line", "missing %"},
      {"containers_hang", "command exceeded 5000 ms", true},
      {"containers_stall", "command exceeded 5000 ms", true},
      {"containers_cut",
       "syntax error while parsing value - invalid string: missing closing quote at line 1 column 27"},
      {"containers_silent", "docker stats failed: exit code: 3"},
  };
  test::expect_collect_failures(kDocker, cases);
}

}  // namespace
}  // namespace qorvex

// ---- Process listings ----

namespace qorvex {
namespace {

// docker_top through the stand-ins, with a limit no machine's speed reaches.
Result<std::vector<ResourceRow>> finishing_docker_top(const std::string& id, std::uint32_t count) {
  // Fixes the run limit so the function fits the two-argument lister shape that
  // docker_collect_container_processes takes.
  return docker_top(id, count, test::kFinishingRunLimit);
}

TEST(DockerTop, Attempts) {
  // An id beginning with a dash, such as "-rm", is refused with kUnusableContainerId. An id like
  // "a.b" is accepted and reaches docker. In bothfail, the message reported is the second
  // failure's.
  test::expect_listing_runs(kDockerListing, "docker",
                            {
                                {"good", "", 1, 2, true},
                                {"notime", "", 2, 1, false},
                                {"pcpu", "", 1, 1, true},
                                {"empty", "docker top output is empty", 2},
                                {"badrow", "invalid docker top CPU percentage", 2},
                                {"bothfail", "docker top failed: second failure", 2},
                                {"hang", "command exceeded 5000 ms", 1, 0, false, true},
                                {"silent", "docker top failed: exit code: 3", 2},
                                {"-rm", std::string(kUnusableContainerId), 0},
                                {"a.b", "docker top failed: no such container", 2},
                            });
}

TEST(DockerTop, KeepsTheRowOfItsOwnPs) {
  test::FakeScope scope("listings");
  // The listing keeps the row of the ps command itself, with its zero parent pid and full argument
  // text.
  const auto rows = docker_top("good", 4, test::kFinishingRunLimit);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].name, "ps");
  EXPECT_EQ((*rows)[1].ppid, 0u);
  EXPECT_EQ((*rows)[1].args, "ps -eo pid");
}

#ifndef _WIN32
TEST(DockerTop, ReadsThisMachinesPs) {
  test::FakeScope scope("listings");
  const auto rows = docker_top("live", 4, test::kFinishingRunLimit);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  const auto own = std::find_if(rows->begin(), rows->end(),
                                [](const ResourceRow& row) { return row.pid == static_cast<std::uint32_t>(getpid()); });
  ASSERT_NE(own, rows->end());
  EXPECT_EQ(own->environment, Environment::Docker);
  EXPECT_EQ(own->source, "live");
  EXPECT_EQ(own->name, "qorvex_tests");
}
#endif

// The scripted lister makes c3 fail and c4 throw. Neither stops the other containers, and the
// container rows stay as they were.
TEST(DockerCollectContainerProcesses, FiveContainersOneFailingOneThrowing) {
  DockerCollection collection;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "c" + std::to_string(i);
    ResourceRow row = test::container_row(id, "n" + std::to_string(i), Environment::Docker);
    // Every entry starts with a process list of its own, which a failed
    // listing leaves as it was.
    collection.entries.push_back(ContainerEntry{row, {test::process_of(id, 90 + i, Environment::Docker)}});
  }
  collection.warnings = {"statistics warning"};
  // A copy taken before collection, to prove that failed entries keep their earlier process lists.
  const auto before = collection.entries;

  docker_collect_container_processes(collection, 4, [](const std::string& id, std::uint32_t cpus) {
    return test::scripted_lister(id, cpus, Environment::Docker);
  });

  ASSERT_EQ(collection.entries.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(collection.entries[i].container, before[i].container);
  }
  using Rows = std::vector<ResourceRow>;
  EXPECT_EQ(collection.entries[0].processes, Rows{test::process_of("c1", 1, Environment::Docker)});
  EXPECT_EQ(collection.entries[1].processes, Rows{test::process_of("c2", 2, Environment::Docker)});
  EXPECT_EQ(collection.entries[2].processes, before[2].processes);
  EXPECT_EQ(collection.entries[3].processes, before[3].processes);
  EXPECT_EQ(collection.entries[4].processes, Rows{test::process_of("c5", 5, Environment::Docker)});
  // Warnings are appended after the existing ones in entry order, naming the container by its
  // name, not its id. A throw is reported as a panicked worker.
  EXPECT_EQ(collection.warnings,
            (std::vector<std::string>{
                "statistics warning",
                "Docker container n3 process attribution unavailable: listing failed",
                "Docker container n4 process attribution unavailable: Docker detail worker panicked",
            }));
}

TEST(DockerDetailFanout, ResultsInIdOrder) {
  test::FakeScope scope("listings");
  const std::vector<std::string> ids = {"good", "-x", "notime", "missing"};
  // Results stay index-aligned with the ids, and each holds its own success or error. Row ids take
  // the form id:pid, as in "notime:7".
  const auto results = docker_detail_fanout(ids, 4, test::kFinishingRunLimit);
  ASSERT_EQ(results.size(), 4u);
  ASSERT_TRUE(results[0].ok());
  EXPECT_EQ(results[0]->size(), 2u);
  ASSERT_FALSE(results[1].ok());
  EXPECT_EQ(results[1].error().message, kUnusableContainerId);
  ASSERT_TRUE(results[2].ok());
  EXPECT_EQ(results[2]->front().id, "notime:7");
  ASSERT_FALSE(results[3].ok());
  EXPECT_EQ(results[3].error().message, "docker top failed: no such container");
}

TEST(DockerCollectContainerProcesses, ThroughTheStandIn) {
  test::FakeScope scope("listings");
  DockerCollection collection;
  collection.entries = {ContainerEntry{test::container_row("notime", "a", Environment::Docker), {}},
                        ContainerEntry{test::container_row("missing", "b", Environment::Docker), {}}};
  // A failed listing leaves the entry's empty process list empty and adds one warning naming the
  // container.
  docker_collect_container_processes(collection, 4, finishing_docker_top);
  ASSERT_EQ(collection.entries[0].processes.size(), 1u);
  EXPECT_EQ(collection.entries[0].processes[0].id, "notime:7");
  EXPECT_TRUE(collection.entries[1].processes.empty());
  EXPECT_EQ(collection.warnings, std::vector<std::string>{"Docker container b process attribution unavailable: "
                                                          "docker top failed: no such container"});
}

}  // namespace
}  // namespace qorvex
