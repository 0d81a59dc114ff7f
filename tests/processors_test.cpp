// The processor count of this process: the Windows rule over the affinity
// masks, and on POSIX the count of a thread limited to one processor.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "processors.hpp"
#include "stream.hpp"

#ifndef _WIN32
#include <sched.h>
#endif

namespace qorvex {
namespace {

TEST(ProcessorCount, FromAffinityMasks) {
  struct Case {
    std::uint64_t process_mask;
    std::uint64_t system_mask;
    std::uint32_t all_groups;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0x1, 0xFF, 8, 1},                       // limited to one processor
      {0xF0, 0xFF, 8, 4},                      // four of eight
      {0xFF, 0xFF, 8, 8},                      // not limited
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 128, 128},  // one group of two, not limited
      {0x3, 0xFFFFFFFFFFFFFFFFull, 128, 2},    // limited inside its group
      {0, 0, 96, 96},                          // threads in several groups
      {0, 0, 0, 0},                            // nothing known
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process_mask);
    EXPECT_EQ(processor_count_from_affinity(c.process_mask, c.system_mask, c.all_groups), c.expected);
  }
}

TEST(ProcessorCount, AtLeastOne) { EXPECT_GE(available_processor_count(), 1u); }

#ifndef _WIN32
// A thread limited to one processor (as under taskset -c 0) counts one, and
// the stream starts from that count.
TEST(ProcessorCount, FollowsTheAffinity) {
  std::uint32_t counted = 0;
  std::uint32_t stream_count = 0;
  bool pinned = false;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t current;
    CPU_ZERO(&current);
    if (::sched_getaffinity(0, sizeof current, &current) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &current)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
    counted = available_processor_count();
    stream_count = stream_real_sources().available_processors();
  }).join();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(stream_count, 1u);
}
#endif

}  // namespace
}  // namespace qorvex
