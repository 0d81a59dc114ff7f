// Checks shared by the WSLC and Docker collector tests: a number text's value
// or message, and the collector runs that both answer alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fake_env.hpp"
#include "guest_cpu.hpp"
#include "result.hpp"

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

// One container collector as the tests reach it.
template <typename Collection>
struct ContainerCollector {
  std::string_view tool;  // the stand-in's name in the call log
  Result<Collection> (*collect)(std::uint32_t logical_cpu_count);
  Result<Collection> (*collect_with_program)(std::string_view program, std::uint32_t logical_cpu_count);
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
  const auto collection = collector.collect_with_program(absent_program, 4);
  ASSERT_TRUE(collection.ok()) << collection.error().message;
  EXPECT_FALSE(collection->available);
  expect_empty_collection(*collection);
  EXPECT_TRUE(scope.calls().empty());
}

// Scenario containers_empty: one statistics run that lists no container.
template <typename Collection>
void expect_empty_list_is_available(const ContainerCollector<Collection>& collector) {
  FakeScope scope("containers_empty");
  const auto collection = collector.collect(4);
  ASSERT_TRUE(collection.ok()) << collection.error().message;
  EXPECT_TRUE(collection->available);
  expect_empty_collection(*collection);
  EXPECT_EQ(scope.calls(collector.tool).size(), 1u);
}

struct ScenarioError {
  std::string scenario;
  std::string error;
};

// Each scenario fails the collection with exactly its message, and nothing is
// probed after the failed statistics run.
template <typename Collection>
void expect_collect_failures(const ContainerCollector<Collection>& collector, std::span<const ScenarioError> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeScope scope(c.scenario);
    const auto collection = collector.collect(4);
    ASSERT_FALSE(collection.ok());
    EXPECT_EQ(collection.error().message, c.error);
    EXPECT_EQ(scope.calls(collector.tool).size(), 1u);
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

}  // namespace qorvex::test
