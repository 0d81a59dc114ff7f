// WSLC collector: percentage and size texts, the stats output in its array
// and record-stream forms, the kept entries, and wslc.exe runs through the
// stand-in.
#include "wslc.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_test_support.hpp"
#include "fake_env.hpp"

namespace qorvex {
namespace {

struct PercentCase {
  std::string text;
  double value;       // when error is empty
  std::string error;  // expected message, empty for success
};

TEST(WslcParsePercentage, Table) {
  const std::vector<PercentCase> cases = {
      {"12.50%", 12.5, ""},
      {"25%", 25.0, ""},
      {" 25 % ", 25.0, ""},
      {"+5%", 5.0, ""},
      {"1e2%", 100.0, ""},
      {"0%", 0.0, ""},
      {"25", 0, "percentage does not end in %"},
      {"", 0, "percentage does not end in %"},
      {"   ", 0, "percentage does not end in %"},
      {"25%x", 0, "percentage does not end in %"},
      {"%", 0, "cannot parse float from empty string"},
      {" % ", 0, "cannot parse float from empty string"},
      {"abc%", 0, "invalid float literal"},
      {"1,5%", 0, "invalid float literal"},
      {"-1%", 0, "percentage is not a finite non-negative number"},
      {"nan%", 0, "percentage is not a finite non-negative number"},
      {"inf%", 0, "percentage is not a finite non-negative number"},
      {"-Infinity%", 0, "percentage is not a finite non-negative number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::expect_value_or_error(wslc_parse_percentage(c.text), c.value, c.error);
  }
}

TEST(WslcParsePercentage, NegativeZeroPasses) {
  const auto result = wslc_parse_percentage("-0%");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 0.0);
  EXPECT_TRUE(std::signbit(*result));
}

struct SizeCase {
  std::string text;
  std::uint64_t bytes;
  std::string error;
};

TEST(WslcParseSize, Table) {
  const std::vector<SizeCase> cases = {
      {"51.2MiB / 7.6GiB", 53687091, ""},  // 53687091.2 rounded
      {"1.5kB / 2GB", 1500, ""},
      {"100 / 200", 100, ""},
      {"0B / 0B", 0, ""},
      {"100B", 100, ""},
      {"1.5 GiB", 1610612736, ""},
      {"1e3B", 1000, ""},
      {"1E3", 1000, ""},
      {"2KB", 2000, ""},
      {"3MB", 3000000, ""},
      {"4GB", 4000000000, ""},
      {"5TB", 5000000000000, ""},
      {"1KiB", 1024, ""},
      {"1TiB", 1099511627776, ""},
      {"0.5B", 1, ""},  // halves away from zero
      {"2.5B", 3, ""},
      {"1.4B", 1, ""},
      {"16777216TiB", UINT64_MAX, ""},  // exactly 2^64: saturates
      {"12XB / 1GB", 0, "unsupported size unit \"XB\""},
      {"1PB", 0, "unsupported size unit \"PB\""},
      {"1mb", 0, "unsupported size unit \"mb\""},
      {"1kb", 0, "unsupported size unit \"kb\""},
      {"20000000TiB", 0, "size exceeds u64"},
      {"16777216.000001TiB", 0, "size exceeds u64"},  // just above 2^64
      {"18446744073709551615B", UINT64_MAX, ""},      // 2^64 as a double, not above it
      {"GiB", 0, "cannot parse float from empty string"},
      {"", 0, "cannot parse float from empty string"},
      {" / 1GB", 0, "cannot parse float from empty string"},
      {"1.5.5B", 0, "invalid float literal"},
      {"1,5MiB", 0, "invalid float literal"},
      {"-1B", 0, "size is not a finite non-negative number"},
      {"-1XB", 0, "size is not a finite non-negative number"},  // checked before the unit
      {"1e400B", 0, "size is not a finite non-negative number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::expect_value_or_error(wslc_parse_size(c.text), c.bytes, c.error);
  }
}

constexpr const char* kTwoObjects =
    "{\"CPUPerc\":\"25%\",\"ID\":\"abc123\",\"MemUsage\":\"51.2MiB / 7.6GiB\",\"Name\":\"web\",\"PIDs\":\"3\"}\n"
    "{\"CPUPerc\":\"12.5%\",\"ID\":\"def456\",\"MemUsage\":\"100B / 1GB\",\"Name\":\"db\"}\n";

TEST(WslcStatsFromOutput, RecordStream) {
  const auto result = wslc_stats_from_output(kTwoObjects, 8);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->rows.size(), 2u);
  const ResourceRow& web = result->rows[0];
  EXPECT_EQ(web.environment, Environment::Wslc);
  EXPECT_EQ(web.kind, ResourceKind::Container);
  EXPECT_EQ(web.id, "abc123");
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.cpu_percent, 3.125);
  EXPECT_EQ(web.memory_bytes, 53687091u);
  EXPECT_FALSE(web.source || web.pid || web.ppid || web.args || web.cpu_time_seconds || web.start_id);
  EXPECT_EQ(result->rows[1].id, "def456");
  EXPECT_EQ(result->rows[1].cpu_percent, 12.5 / 8.0);
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_TRUE(result->entries.empty());
  EXPECT_TRUE(result->probes.empty());
}

TEST(WslcStatsFromOutput, ArrayAndStreamAgree) {
  const std::vector<std::string> forms = {
      std::string("[") +
          "{\"CPUPerc\":\"25%\",\"ID\":\"abc123\",\"MemUsage\":\"51.2MiB / 7.6GiB\",\"Name\":\"web\",\"PIDs\":\"3\"},"
          "{\"CPUPerc\":\"12.5%\",\"ID\":\"def456\",\"MemUsage\":\"100B / 1GB\",\"Name\":\"db\"}]\n",
      " \n\t[\n[\"25%\",\"abc123\",\"51.2MiB / 7.6GiB\",\"web\"],"
      "[\"12.5%\",\"def456\",\"100B / 1GB\",\"db\"]\n]\n\n",
      "{\"CPUPerc\":\"25%\",\"ID\":\"abc123\",\"MemUsage\":\"51.2MiB / 7.6GiB\",\"Name\":\"web\"}"
      "{\"Name\":\"db\",\"MemUsage\":\"100B / 1GB\",\"ID\":\"def456\",\"CPUPerc\":\"12.5%\"}",
  };
  const auto expected = wslc_stats_from_output(kTwoObjects, 8);
  ASSERT_TRUE(expected.ok());
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    const auto result = wslc_stats_from_output(form, 8);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->rows, expected->rows);
    EXPECT_EQ(result->warnings, expected->warnings);
  }
}

TEST(WslcStatsFromOutput, EmptyForms) {
  for (const char* output : {"", "  \n", "[]", " [ ]\r\n"}) {
    SCOPED_TRACE(output);
    const auto result = wslc_stats_from_output(output, 4);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(result->rows.empty());
    EXPECT_TRUE(result->warnings.empty());
  }
}

TEST(WslcStatsFromOutput, WarningsKeepOrderAndQuote) {
  const std::string output =
      "{\"CPUPerc\":\"25\",\"ID\":\"a\",\"MemUsage\":\"1B\",\"Name\":\"no-percent\"}\n"
      "{\"CPUPerc\":\"-1%\",\"ID\":\"b\",\"MemUsage\":\"1B\",\"Name\":\"negative\"}\n"
      "{\"CPUPerc\":\"nan%\",\"ID\":\"c\",\"MemUsage\":\"1B\",\"Name\":\"nan\"}\n"
      "{\"CPUPerc\":\"%\",\"ID\":\"d\",\"MemUsage\":\"1B\",\"Name\":\"bare\"}\n"
      "{\"CPUPerc\":\"1%\",\"ID\":\"e\",\"MemUsage\":\"12XB / 1GB\",\"Name\":\"unit\"}\n"
      "{\"CPUPerc\":\"1%\",\"ID\":\"f\",\"MemUsage\":\"20000000TiB\",\"Name\":\"huge\"}\n"
      "{\"CPUPerc\":\"1%\",\"ID\":\"g\",\"MemUsage\":\"\\\"q\\\"\\tB\",\"Name\":\"quoted\"}\n"
      "{\"CPUPerc\":\"2%\",\"ID\":\"h\",\"MemUsage\":\"2B\",\"Name\":\"fine\"}\n";
  const auto result = wslc_stats_from_output(output, 2);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const std::vector<std::string> expected_warnings = {
      "skipping WSLC container no-percent: invalid CPU percentage \"25\": percentage does not end in %",
      "skipping WSLC container negative: invalid CPU percentage \"-1%\": percentage is not a finite non-negative "
      "number",
      "skipping WSLC container nan: invalid CPU percentage \"nan%\": percentage is not a finite non-negative number",
      "skipping WSLC container bare: invalid CPU percentage \"%\": cannot parse float from empty string",
      "WSLC container unit has invalid memory usage \"12XB / 1GB\": unsupported size unit \"XB\"",
      "WSLC container huge has invalid memory usage \"20000000TiB\": size exceeds u64",
      "WSLC container quoted has invalid memory usage \"\\\"q\\\"\\tB\": invalid float literal",
  };
  EXPECT_EQ(result->warnings, expected_warnings);
  ASSERT_EQ(result->rows.size(), 4u);
  EXPECT_EQ(result->rows[0].id, "e");
  EXPECT_EQ(result->rows[0].memory_bytes, 0u);
  EXPECT_EQ(result->rows[1].id, "f");
  EXPECT_EQ(result->rows[1].memory_bytes, 0u);
  EXPECT_EQ(result->rows[2].id, "g");
  EXPECT_EQ(result->rows[3].id, "h");
  EXPECT_EQ(result->rows[3].cpu_percent, 1.0);
  EXPECT_EQ(result->rows[3].memory_bytes, 2u);
}

TEST(WslcStatsFromOutput, IdAndNameUnchanged) {
  const auto result =
      wslc_stats_from_output("{\"CPUPerc\":\"1%\",\"ID\":\" id \",\"MemUsage\":\"1B\",\"Name\":\" n\\u00e9 \"}", 1);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->rows.size(), 1u);
  EXPECT_EQ(result->rows[0].id, " id ");
  EXPECT_EQ(result->rows[0].name, " n\xc3\xa9 ");
}

struct JsonErrorCase {
  std::string label;
  std::string output;
  std::string needle;  // a part of the reader's message
};

TEST(WslcStatsFromOutput, JsonErrorsFailEverything) {
  const std::string good = "{\"CPUPerc\":\"1%\",\"ID\":\"a\",\"MemUsage\":\"1B\",\"Name\":\"n\"}\n";
  const std::vector<JsonErrorCase> cases = {
      {"missing Name", good + "{\"CPUPerc\":\"1%\",\"ID\":\"b\",\"MemUsage\":\"1B\"}\n",
       "missing field `Name` at line 2 column 41"},
      {"duplicate ID", good + "{\"CPUPerc\":\"1%\",\"ID\":\"b\",\"ID\":\"c\",\"MemUsage\":\"1B\",\"Name\":\"n\"}",
       "duplicate field `ID` at line 2 column 33"},
      {"CPUPerc not a string", "{\"CPUPerc\":12.5,\"ID\":\"b\",\"MemUsage\":\"1B\",\"Name\":\"n\"}",
       "invalid type: floating point, expected a string at line 1 column 15"},
      {"record neither object nor array", good + "\"text\"\n",
       "invalid type: string, expected struct RawWslcStat at line 2 column 6"},
      {"array element not a record", "[1]", "invalid type: integer, expected struct RawWslcStat at line 1 column 2"},
      {"array of three strings", "[[\"1%\",\"a\",\"1B\"]]",
       "invalid length 3, expected struct RawWslcStat with 4 elements at line 1 column 16"},
      {"array of five strings", "[[\"1%\",\"a\",\"1B\",\"n\",\"x\"]]", "invalid length 5"},
      {"array holding a number", "[[1,\"a\",\"1B\",\"n\"]]",
       "invalid type: integer, expected a string at line 1 column 3"},
      {"text after the array", "[" + good + "] x", "trailing characters at line 2 column 3"},
      {"second array after the array", "[] []", "trailing characters at line 1 column 4"},
      {"broken JSON", good + "{\"CPUPerc\":", "at line 2 column 11"},
      {"invalid UTF-8 in a string", "{\"CPUPerc\":\"1%\",\"ID\":\"a\xff\",\"MemUsage\":\"1B\",\"Name\":\"n\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = wslc_stats_from_output(c.output, 4);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find(c.needle), std::string::npos) << result.error().message;
  }
}

ResourceRow container_row(std::string id) {
  ResourceRow row;
  row.environment = Environment::Wslc;
  row.kind = ResourceKind::Container;
  row.id = std::move(id);
  return row;
}

ContainerEntry entry_for(std::string id, std::uint32_t pid) {
  ResourceRow process;
  process.environment = Environment::Wslc;
  process.kind = ResourceKind::Process;
  process.source = id;
  process.pid = pid;
  process.id = id + ":" + std::to_string(pid);
  return ContainerEntry{container_row(std::move(id)), {process}};
}

TEST(WslcKeepCurrentEntries, KeepsEntriesOfCurrentRowsInEntryOrder) {
  const std::vector<ContainerEntry> entries = {entry_for("a", 1), entry_for("b", 2), entry_for("c", 3)};
  const std::vector<ResourceRow> current = {container_row("c"), container_row("a")};
  const auto kept = wslc_keep_current_entries(entries, current);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], entries[0]);
  EXPECT_EQ(kept[1], entries[2]);

  EXPECT_TRUE(wslc_keep_current_entries(entries, {}).empty());
  EXPECT_TRUE(wslc_keep_current_entries({}, current).empty());
  // Ids compare byte for byte.
  EXPECT_TRUE(wslc_keep_current_entries(entries, std::vector<ResourceRow>{container_row("A")}).empty());
}

using test::FakeScope;

const std::vector<std::string> kStatsArgs = {"stats", "--format", "json", "--no-trunc"};

TEST(WslcCollectStats, RecordStreamAndArrayGiveTheSameCollection) {
  std::vector<ContainerCollection> collections;
  for (const char* scenario : {"containers", "containers_array"}) {
    SCOPED_TRACE(scenario);
    FakeScope scope(scenario);
    auto collection = wslc_collect_stats(8);
    ASSERT_TRUE(collection.ok()) << collection.error().message;
    EXPECT_TRUE(collection->available);
    EXPECT_TRUE(collection->warnings.empty());
    EXPECT_TRUE(collection->entries.empty());
    ASSERT_EQ(collection->rows.size(), 2u);
    EXPECT_EQ(collection->rows[0].id, "w1");
    EXPECT_EQ(collection->rows[0].name, "api");
    EXPECT_EQ(collection->rows[0].cpu_percent, 3.125);
    EXPECT_EQ(collection->rows[0].memory_bytes, 53687091u);
    EXPECT_EQ(collection->rows[1].id, "w2");
    EXPECT_EQ(collection->rows[1].memory_bytes, 100u);
    ASSERT_EQ(collection->probes.size(), 2u);
    EXPECT_EQ(collection->probes[0].name, "w1");
    ASSERT_TRUE(collection->probes[0].sample.has_value());
    EXPECT_EQ(collection->probes[0].sample->key, "5:6");
    EXPECT_EQ(collection->probes[1].name, "w2");
    EXPECT_FALSE(collection->probes[1].sample.has_value());

    const auto calls = scope.calls("wslc");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, kStatsArgs);
    test::expect_probe_calls(std::span(calls).subspan(1), {"w1", "w2"});
    collections.push_back(std::move(*collection));
  }
  ASSERT_EQ(collections.size(), 2u);
  EXPECT_EQ(collections[0].rows, collections[1].rows);
}

const test::ContainerCollector<ContainerCollection> kWslc{"wslc", wslc_collect_stats, wslc_collect_stats_with_program};

TEST(WslcCollectStats, EmptyListIsAvailable) { test::expect_empty_list_is_available(kWslc); }

TEST(WslcCollectStats, ZeroCpuCountRunsNothing) { test::expect_zero_cpu_count_runs_nothing(kWslc); }

TEST(WslcCollectStats, AbsentWslcIsUnavailable) {
  test::expect_absent_runtime_is_unavailable(kWslc, "qorvex-absent-wslc.exe");
}

TEST(WslcCollectStats, Failures) {
  const std::vector<test::ScenarioError> cases = {
      {"containers_down", "wslc.exe stats failed: service \xef\xbf\xbd unavailable"},
      {"containers_failed", "missing field `Name` at line 2 column 42"},
      {"containers_hang", "command exceeded 5000 ms"},
  };
  test::expect_collect_failures(kWslc, cases);
}

}  // namespace
}  // namespace qorvex
