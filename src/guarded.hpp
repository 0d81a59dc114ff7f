// A value shared between threads behind a mutex that a holder leaving by an
// exception poisons for good. A small library of its own; it knows nothing
// of qorvex.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qorvex {

template <typename T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value; nothing once poisoned.
  [[nodiscard]] std::optional<T> copy() const {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    return value_;
  }

  // Runs `change(value)` under the lock; false (and `change` not run) once
  // poisoned. An exception thrown by `change` poisons the value and goes on
  // to the caller.
  template <typename F>
  bool update(F&& change) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(change)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  [[nodiscard]] bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
};

}  // namespace qorvex
