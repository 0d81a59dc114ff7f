// Settings records: the interval duration and the defaults of the options.
#include "options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qorvex {
namespace {

// Each case checks that from_milliseconds splits a count into whole seconds and a nanosecond
// remainder. For example, 1500 ms becomes 1 s and 500 × 1'000'000 = 500'000'000 ns. The UINT64_MAX
// case gives 18'446'744'073'709'551 s and 615 ms, which is 615'000'000 ns, so the split has to
// divide before it scales to nanoseconds.
TEST(Duration, FromMilliseconds) {
  struct Case {
    std::string name;
    std::uint64_t milliseconds;
    Duration expected;
  };
  const std::vector<Case> cases = {
      {"zero", 0, {0, 0}},
      {"100 ms", 100, {0, 100'000'000}},
      {"1500 ms", 1500, {1, 500'000'000}},
      {"60000 ms", 60000, {60, 0}},
      {"the largest count", UINT64_MAX, {18'446'744'073'709'551, 615'000'000}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the gtest message, since every case runs inside one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Duration::from_milliseconds(c.milliseconds), c.expected);
  }
}

// to_chrono has to saturate at nanoseconds::max() instead of wrapping once seconds and nanoseconds
// together pass INT64_MAX ns.
TEST(Duration, ToChrono) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string name;
    Duration duration;
    nanoseconds expected;
  };
  // kMaxSeconds and kMaxNanos together are INT64_MAX nanoseconds split at one billion. The cases
  // probe one nanosecond and one second on either side of that limit.
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;  // 9223372036
  constexpr std::uint32_t kMaxNanos = INT64_MAX % 1'000'000'000;   // 854775807
  const std::vector<Case> cases = {
      {"zero", {0, 0}, nanoseconds(0)},
      {"1.5 s", {1, 500'000'000}, nanoseconds(1'500'000'000)},
      {"the largest that fits", {kMaxSeconds, kMaxNanos}, nanoseconds::max()},
      {"one nanosecond more", {kMaxSeconds, kMaxNanos + 1}, nanoseconds::max()},
      {"one second more", {kMaxSeconds + 1, 0}, nanoseconds::max()},
      {"just below", {kMaxSeconds, kMaxNanos - 1}, nanoseconds::max() - nanoseconds(1)},
      {"the largest --interval-ms", Duration::from_milliseconds(UINT64_MAX), nanoseconds::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.duration.to_chrono(), c.expected);
  }
}

// The collector defaults are a 3 s interval, 30 rows, 5 processes per container, descending order
// by CPU, and every filter off. Container processes and application metadata are on.
TEST(CollectorOptions, Defaults) {
  const CollectorOptions options;
  EXPECT_EQ(options.interval, (Duration{3, 0}));
  EXPECT_EQ(options.limit, 30u);
  EXPECT_EQ(options.container_process_limit, 5u);
  EXPECT_TRUE(options.descending());
  EXPECT_EQ(options.sort_key, SortKey::Cpu);
  EXPECT_FALSE(options.show_wsl_host || options.wsl_only || options.no_wslc || options.no_docker ||
               options.hide_infra || options.hide_windows);
  EXPECT_TRUE(options.show_container_processes);
  EXPECT_TRUE(options.collect_app_metadata);
  const CollectorConfig config;
  EXPECT_FALSE(config.distro.has_value());
}

// The query defaults match the collector's: a limit of 30, descending, sorted by CPU, with no
// filters set.
TEST(ListQuery, Defaults) {
  const ListQuery query;
  EXPECT_FALSE(query.name_contains.has_value());
  EXPECT_EQ(query.limit, 30u);
  EXPECT_FALSE(query.resource_kind.has_value());
  EXPECT_FALSE(query.environment.has_value());
  EXPECT_TRUE(query.descending);
  EXPECT_EQ(query.sort_key, SortKey::Cpu);
}

}  // namespace
}  // namespace qorvex
