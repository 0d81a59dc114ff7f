// Checks shared by the WSLC and Docker collector tests: a number text's value
// or message, the collector runs that both answer alike, and the process
// listing helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fake_env.hpp"
#include "guest_cpu.hpp"
#include "records.hpp"
#include "result.hpp"
#include "wslc.hpp"

namespace qorvex::test {

// The value when `error` is empty, otherwise exactly that message.
template <typename T>
void expect_value_or_error(const Result<T>& result, const T& value, const std::string& error) {
  if (error.empty()) {
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, value);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, error);
  }
}

// A JSON array of `count` zeros: `count` + 1 values in little text.
inline std::string json_zeros(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

// A statistics record of both runtimes (no line break) whose extra key holds
// `zeros` zeros: zeros + 6 JSON values.
inline std::string stats_record_with_zeros(std::size_t zeros, std::string_view id) {
  return "{\"CPUPerc\":\"1%\",\"ID\":\"" + std::string(id) + "\",\"MemUsage\":\"1B\",\"Name\":\"n\",\"Extra\":" +
         json_zeros(zeros) + "}";
}

// One statistics output and the records it holds.
struct StatsCountCase {
  std::string label;
  std::string output;
  std::size_t rows = 0;
};

// A collection with no container, no probe and no warning.
template <typename Collection>
void expect_empty_collection(const Collection& collection) {
  if constexpr (requires { collection.rows; }) {
    EXPECT_TRUE(collection.rows.empty());
  }
  EXPECT_TRUE(collection.entries.empty());
  EXPECT_TRUE(collection.probes.empty());
  EXPECT_TRUE(collection.warnings.empty());
}

// The limits of statistics samples whose runs must finish.
inline constexpr ContainerStatsLimits kFinishingStatsLimits{kFinishingRunLimit, kFinishingRunLimit};

// One container collector as the tests reach it.
template <typename Collection>
struct ContainerCollector {
  std::string_view tool;     // the stand-in's name in the call log
  std::string_view program;  // the program the collector runs
  Result<Collection> (*collect)(std::uint32_t logical_cpu_count);
  Result<Collection> (*collect_with_program)(std::string_view program, std::uint32_t logical_cpu_count,
                                             const ContainerStatsLimits& limits);
};

template <typename Collection>
void expect_zero_cpu_count_runs_nothing(const ContainerCollector<Collection>& collector) {
  FakeScope scope("containers");
  const auto collection = collector.collect(0);
  ASSERT_TRUE(collection.ok());
  EXPECT_FALSE(collection->available);
  expect_empty_collection(*collection);
  EXPECT_TRUE(scope.calls().empty());
}

template <typename Collection>
void expect_absent_runtime_is_unavailable(const ContainerCollector<Collection>& collector,
                                          std::string_view absent_program) {
  FakeScope scope("containers");
  const auto collection = collector.collect_with_program(absent_program, 4, {});
  ASSERT_TRUE(collection.ok()) << collection.error().message;
  EXPECT_FALSE(collection->available);
  expect_empty_collection(*collection);
  EXPECT_TRUE(scope.calls().empty());
}

// Scenario containers_empty: one statistics run that lists no container.
template <typename Collection>
void expect_empty_list_is_available(const ContainerCollector<Collection>& collector) {
  FakeScope scope("containers_empty");
  const auto collection = collector.collect_with_program(collector.program, 4, kFinishingStatsLimits);
  ASSERT_TRUE(collection.ok()) << collection.error().message;
  EXPECT_TRUE(collection->available);
  expect_empty_collection(*collection);
  EXPECT_EQ(scope.calls(collector.tool).size(), 1u);
}

struct ScenarioError {
  std::string scenario;
  std::string error;
  bool past_the_limit = false;  // the run meets the product's own limit
};

// Each scenario fails the collection with exactly its message, and nothing is
// probed after the failed statistics run. A run past the product's limit may
// have been ended before its stand-in logged the call.
template <typename Collection>
void expect_collect_failures(const ContainerCollector<Collection>& collector, std::span<const ScenarioError> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeScope scope(c.scenario);
    const auto collection = collector.collect_with_program(
        collector.program, 4, c.past_the_limit ? ContainerStatsLimits{} : kFinishingStatsLimits);
    ASSERT_FALSE(collection.ok());
    EXPECT_EQ(collection.error().message, c.error);
    if (c.past_the_limit) {
      EXPECT_LE(scope.calls(collector.tool).size(), 1u);
    } else {
      EXPECT_EQ(scope.calls(collector.tool).size(), 1u);
    }
  }
}

// The calls after the statistics run: one probe per name, each
// "exec NAME sh -c SCRIPT", in any order (the probes run side by side).
inline void expect_probe_calls(std::span<const FakeCall> probe_calls, std::vector<std::string> names) {
  std::vector<std::string> probed;
  for (const FakeCall& call : probe_calls) {
    ASSERT_EQ(call.args.size(), 5u);
    EXPECT_EQ(call.args[0], "exec");
    EXPECT_EQ(call.args[2], "sh");
    EXPECT_EQ(call.args[3], "-c");
    EXPECT_EQ(call.args[4], guest_cpu_probe_script());
    probed.push_back(call.args[1]);
  }
  std::sort(probed.begin(), probed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(probed, names);
}

// ---- Process listings ----

// The row of the listing line 42 1 12.5 2048 00:01:05 nginx nginx: worker
// process of container abc with 4 logical CPUs.
inline ResourceRow golden_row(Environment environment) {
  ResourceRow row;
  row.environment = environment;
  row.source = "abc";
  row.kind = ResourceKind::Process;
  row.id = "abc:42";
  row.pid = 42;
  row.ppid = 1;
  row.name = "nginx";
  row.args = "nginx: worker process";
  row.cpu_percent = 3.125;
  row.cpu_time_seconds = 65.0;
  row.memory_bytes = 2097152;
  return row;
}

// One listing through the stand-ins of scenario fixtures/listings: its result
// and the calls it made, with the column list of each attempt.
struct ListingRunCase {
  std::string container;
  std::string error;      // "" for success
  std::size_t runs = 0;   // listing calls made
  std::size_t rows = 0;   // on success
  bool has_time = false;  // on success
  bool past_the_limit = false;  // the run meets the product's own limit
};

inline void expect_listing_runs(const ContainerListingRuntime& runtime, std::string_view tool,
                                const std::vector<ListingRunCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    test::FakeScope scope("listings");
    const auto rows = container_list_processes(runtime, c.container, 4,
                                               c.past_the_limit ? kContainerListingLimit : kFinishingRunLimit);
    if (c.error.empty()) {
      ASSERT_TRUE(rows.ok()) << rows.error().message;
      ASSERT_EQ(rows->size(), c.rows);
      for (const auto& row : *rows) EXPECT_EQ(row.cpu_time_seconds.has_value(), c.has_time);
    } else {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(rows.error().message, c.error);
    }
    // A run past the product's limit may have been ended before its
    // stand-in logged the call.
    const auto calls = scope.calls(tool);
    if (c.past_the_limit) {
      ASSERT_LE(calls.size(), c.runs);
    } else {
      ASSERT_EQ(calls.size(), c.runs);
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::vector<std::string> expected;
      for (auto arg : runtime.args_before_id) expected.emplace_back(arg);
      expected.push_back(c.container);
      for (auto arg : runtime.args_after_id) expected.emplace_back(arg);
      expected.emplace_back(i == 0 ? kPsColumnsWithTime : kPsColumnsWithoutTime);
      EXPECT_EQ(calls[i].args, expected);
    }
  }
}

inline ResourceRow container_row(std::string id, std::string name, Environment environment = Environment::Wslc) {
  ResourceRow row;
  row.environment = environment;
  row.kind = ResourceKind::Container;
  row.id = std::move(id);
  row.name = std::move(name);
  return row;
}

inline ResourceRow process_of(const std::string& id, std::uint32_t pid, Environment environment = Environment::Wslc) {
  ResourceRow row;
  row.environment = environment;
  row.source = id;
  row.id = id + ":" + std::to_string(pid);
  row.pid = pid;
  row.name = "p" + std::to_string(pid);
  return row;
}

// c3 fails, c4 throws; the others list one process each, the later ones
// faster than the earlier ones.
inline Result<std::vector<ResourceRow>> scripted_lister(const std::string& id, std::uint32_t cpus,
                                                        Environment environment = Environment::Wslc) {
  if (cpus != 4) return Error::msg("wrong CPU count");
  if (id == "c3") return Error::msg("listing failed");
  if (id == "c4") throw std::runtime_error("boom");
  std::this_thread::sleep_for(std::chrono::milliseconds(id == "c1" ? 30 : 0));
  return std::vector<ResourceRow>{process_of(id, static_cast<std::uint32_t>(id.back() - '0'), environment)};
}

}  // namespace qorvex::test
