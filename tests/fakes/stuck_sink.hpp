// A byte sink for the MCP transport and session tests whose peer does not
// read: every write blocks until the test releases it, then goes through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "mcp_transport.hpp"

namespace qorvex::testing {

class StuckSink final : public ByteSink {
 public:
  Result<void> write_all(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    ++writes_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    text_ += bytes;
    return {};
  }
  // Waits until a write has begun, but not past `until`; false when none has.
  bool wait_for_a_write(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return writes_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int writes_ = 0;
  bool released_ = false;
  std::string text_;
};

}  // namespace qorvex::testing
