// The simulated host of the demo (tests/fixtures/demo): every collector gets a
// sound answer from the stand-ins there.
#include <gtest/gtest.h>

#include "docker.hpp"
#include "container_test_support.hpp"
#include "fake_env.hpp"
#include "multiwsl.hpp"
#include "winhost.hpp"
#include "wslc.hpp"

namespace qorvex {
namespace {

using test::FakeScope;

TEST(DemoScenario, ContainersAndMetadataAnswer) {
  FakeScope scope("demo");

  const auto docker = docker_collect_stats_with_program("docker", 8, test::kFinishingStatsLimits);
  ASSERT_TRUE(docker.ok()) << docker.error().message;
  EXPECT_TRUE(docker->available);
  EXPECT_EQ(docker->entries.size(), 2u);

  const auto wslc = wslc_collect_stats_with_program("wslc.exe", 8, test::kFinishingStatsLimits);
  ASSERT_TRUE(wslc.ok()) << wslc.error().message;
  EXPECT_TRUE(wslc->available);
  EXPECT_EQ(wslc->rows.size(), 2u);

  const auto metadata = collect_windows_app_metadata(test::kFinishingRunLimit);
  ASSERT_TRUE(metadata.ok()) << metadata.error().message;
  EXPECT_FALSE(metadata->empty());
}

TEST(DemoScenario, OneRunningDistro) {
  FakeScope scope("demo");
  const auto running = multiwsl_running_distros();
  ASSERT_TRUE(running.ok()) << running.error().message;
  EXPECT_EQ(*running, std::vector<std::string>{"Ubuntu"});
}

#ifndef _WIN32
// The distro's script runs with this machine's sh against its real /proc.
TEST(DemoScenario, PrimaryDistroSamplesThisMachine) {
  FakeScope scope("demo");
  const auto sample = multiwsl_collect_distro("Ubuntu", std::nullopt);
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  EXPECT_FALSE(sample->processes.empty());
  EXPECT_TRUE(sample->system.has_value());
}
#endif

}  // namespace
}  // namespace qorvex
