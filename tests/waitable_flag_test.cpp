// The waitable flag: its value, waits that end by time, and waiters woken
// by a change from another thread instead of at the end of their wait.
#include "waitable_flag.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "stream.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;

TEST(WaitableFlag, HoldsItsValue) {
  WaitableFlag flag;
  EXPECT_FALSE(flag.load());
  flag.store(true);
  EXPECT_TRUE(flag.load());
  flag.store(false);
  EXPECT_FALSE(WaitableFlag(false).load());
  EXPECT_TRUE(WaitableFlag(true).load());
}

TEST(WaitableFlag, WaitsEndAtTheirLengthOrAtOnceWhenSet) {
  WaitableFlag clear;
  EXPECT_FALSE(clear.wait_for(0ns));
  EXPECT_FALSE(clear.wait_for(-1s));
  EXPECT_FALSE(clear.wait_for(5ms));
  // A set flag never waits: these would take hours otherwise.
  WaitableFlag set(true);
  EXPECT_TRUE(set.wait_for(10h));
  EXPECT_TRUE(set.wait_for(std::chrono::nanoseconds::max()));
}

// A waiter for far longer than the test may take must be woken by the store.
TEST(WaitableFlag, AStoreWakesAWaiter) {
  WaitableFlag flag;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag.store(true);
  });
  EXPECT_TRUE(flag.wait_for(10min));
  setter.join();
}

// Each store calls the live watches, and only those.
TEST(WaitableFlag, StoresCallTheLiveWatches) {
  WaitableFlag flag;
  int first = 0;
  int second = 0;
  {
    const WaitableFlag::Watch a = flag.watch([&] { ++first; });
    flag.store(false);
    {
      const WaitableFlag::Watch b = flag.watch([&] { ++second; });
      flag.store(true);
    }
    flag.store(true);
  }
  flag.store(false);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 1);
}

TEST(WaitableFlag, TheRealWorkerClockEndsItsSleepAtTheStopFlag) {
  const WorkerClock clock = stream_real_clock();
  WaitableFlag stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.store(true);
  });
  // One piece, no slices; false: the worker must end.
  EXPECT_FALSE(stream_sliced_sleep(std::chrono::nanoseconds::max(), stop, clock));
  stopper.join();
}

}  // namespace
}  // namespace qorvex
