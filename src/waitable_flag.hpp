// A boolean shared between threads that a thread can also wait on: setting
// it wakes every waiter at once, so that a waiting thread needs no polling to
// see it change. A small library of its own; it knows nothing of qorvex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace qorvex {

class WaitableFlag {
 public:
  explicit WaitableFlag(bool value = false) noexcept : value_(value) {}
  WaitableFlag(const WaitableFlag&) = delete;
  WaitableFlag& operator=(const WaitableFlag&) = delete;

  [[nodiscard]] bool load() const noexcept { return value_.load(); }

  // Changes the value and wakes every waiter, watchers included.
  void store(bool value) {
    {
      // Under the lock, so that a waiter between its check and its wait
      // cannot miss the change.
      std::lock_guard lock(mutex_);
      value_.store(value);
      for (const auto& [id, wake] : watchers_) wake();
    }
    changed_.notify_all();
  }

  // While a Watch lives, every store calls its `wake` (under the flag's lock,
  // so `wake` must not use the flag): a thread that waits on something else,
  // such as a channel, can be woken by the flag as well.
  class Watch {
   public:
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
      std::lock_guard lock(flag_.mutex_);
      flag_.watchers_.erase(id_);
    }

   private:
    friend class WaitableFlag;
    Watch(const WaitableFlag& flag, std::uint64_t id) : flag_(flag), id_(id) {}
    const WaitableFlag& flag_;
    std::uint64_t id_;
  };

  [[nodiscard]] Watch watch(std::function<void()> wake) const {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_watch_++;
    watchers_.emplace(id, std::move(wake));
    return Watch(*this, id);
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
  mutable std::map<std::uint64_t, std::function<void()>> watchers_;
  mutable std::uint64_t next_watch_ = 0;
};

}  // namespace qorvex
