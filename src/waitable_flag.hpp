// A boolean shared between threads that a thread can also wait on: setting
// it wakes every waiter at once, so that a waiting thread needs no polling to
// see it change. A small library of its own; it knows nothing of qorvex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qorvex {

class WaitableFlag {
 public:
  explicit WaitableFlag(bool value = false) noexcept : value_(value) {}
  WaitableFlag(const WaitableFlag&) = delete;
  WaitableFlag& operator=(const WaitableFlag&) = delete;

  [[nodiscard]] bool load() const noexcept { return value_.load(); }

  // Changes the value and wakes every waiter.
  void store(bool value) {
    {
      // Under the lock, so that a waiter between its check and its wait
      // cannot miss the change.
      std::lock_guard lock(mutex_);
      value_.store(value);
    }
    changed_.notify_all();
  }

  // Waits until the flag is true or `length` has passed; the value then.
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds length) const {
    // A day at a time, so that the end of a far-off wait cannot overflow.
    constexpr std::chrono::nanoseconds kLongestStep = std::chrono::hours(24);
    std::unique_lock lock(mutex_);
    while (!value_.load() && length > std::chrono::nanoseconds::zero()) {
      const std::chrono::nanoseconds step = length < kLongestStep ? length : kLongestStep;
      (void)changed_.wait_for(lock, step, [this] { return value_.load(); });
      length -= step;
    }
    return value_.load();
  }

 private:
  std::atomic<bool> value_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

}  // namespace qorvex
