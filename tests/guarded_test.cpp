// The poisoning guarded value: copies, updates, and what an exception inside
// an update leaves behind.
#include "guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qorvex {
namespace {

// A normal update runs its callback and returns true, copy then returns the changed value, and the
// value stays unpoisoned.
TEST(Guarded, CopiesSeeUpdates) {
  Guarded<std::string> value("a");
  EXPECT_EQ(value.copy(), "a");
  EXPECT_TRUE(value.update([](std::string& text) { text += "b"; }));
  EXPECT_EQ(value.copy(), "ab");
  EXPECT_FALSE(value.poisoned());
}

// The callback's exception passes out through update. Afterwards copy gives nullopt rather than
// the half-written 2, and every later update returns false without running its callback.
TEST(Guarded, AnExceptionInsideAnUpdatePoisonsForGood) {
  Guarded<int> value(1);
  EXPECT_THROW(value.update([](int& n) {
    n = 2;
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  EXPECT_EQ(value.copy(), std::nullopt);
  bool ran = false;
  EXPECT_FALSE(value.update([&](int&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// Four threads each add one 1000 times, so the total is exactly 4000 only if no increment made
// through update is lost.
TEST(Guarded, UpdatesFromManyThreadsAllCount) {
  Guarded<int> value(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) (void)value.update([](int& n) { ++n; });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(value.copy(), 4000);
}

}  // namespace
}  // namespace qorvex
