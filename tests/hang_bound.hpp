// Test helper: a test's one bound against a hang, and the waits on calls that
// may never return (a future's get, a synchronous call) made within it. Not
// a timing check: the bound only turns a hang into a named failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qorvex::test {

using HangClock = std::chrono::steady_clock;
inline constexpr std::chrono::minutes kHangBound{2};

// The running test's one bound against a hang: 2 minutes from the test's
// first call (each test asks at its start, or through the helpers it calls
// first). Every later call in the same run of the test gives the same time,
// so that every wait of every row of a table counts against one bound.
inline HangClock::time_point hang_bound() {
  const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
  if (running == nullptr) return HangClock::now() + kHangBound;
  static std::mutex mutex;
  static const ::testing::TestInfo* test = nullptr;
  static ::testing::TimeInMillis test_started = 0;  // tells repetitions of one test apart
  static HangClock::time_point bound;
  std::lock_guard lock(mutex);
  const ::testing::TimeInMillis started = running->result()->start_timestamp();
  if (running != test || started != test_started) {
    test = running;
    test_started = started;
    bound = HangClock::now() + kHangBound;
  }
  return bound;
}

// Ends the test process, naming the running test: `what` has not returned
// within its bound (the test's, or a bound of its own where a test's waits
// are longer). The call may never return, a std::async future waits for it
// in its destructor, and a thread stuck in it cannot be ended, so the test
// cannot go on; the failure is recorded first, with the test's scoped traces
// (the table row), and said again on standard error.
[[noreturn]] inline void end_the_hung_test(std::string_view what) {
  const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name =
      running == nullptr ? std::string("(no test)") : std::string(running->test_suite_name()) + "." + running->name();
  ADD_FAILURE() << what << " did not return within its bound against a hang; the test process ends here";
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %.*s did not return within its bound against a hang; the test process ends here\n",
               name.c_str(), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::_Exit(1);
}

// The value of `future`, waited for until `until` at most; past it the test
// process ends (end_the_hung_test).
template <class T>
T get_within(std::future<T>& future, HangClock::time_point until, std::string_view what) {
  if (future.wait_until(until) != std::future_status::ready) end_the_hung_test(what);
  return future.get();
}

// Makes a call that may never return on a thread of its own and gives its
// value, waited for until `until` at most (get_within).
template <class Call>
auto call_within(HangClock::time_point until, std::string_view what, Call&& call) {
  auto future = std::async(std::launch::async, std::forward<Call>(call));
  return get_within(future, until, what);
}

}  // namespace qorvex::test
