// Channels between threads: an unbounded multi-producer channel and a one-slot
// hand-over channel. A small library of its own; it knows nothing of qorvex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "waitable_flag.hpp"

namespace qorvex {

// What a receive found. `Empty` comes only from try_recv, `TimedOut` only from
// recv_for; `Disconnected` means every sender is gone and nothing is queued.
enum class RecvStatus { Value, Empty, TimedOut, Disconnected };

template <typename T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value{};  // present exactly when status is Value
};

// What a send did. A send to a channel whose receiver is gone fails; the value
// is dropped.
enum class SendStatus { Sent, Full, Disconnected };

namespace channel_detail {

// The state both ends share. `capacity` 0 means unbounded.
template <typename T>
struct Core {
  explicit Core(std::size_t slots) : capacity(slots) {}

  std::mutex mutex;
  std::condition_variable ready;  // a value arrived or the last sender left
  std::deque<T> queue;
  std::size_t capacity = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;

  SendStatus push(T value) {
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return SendStatus::Disconnected;
      if (capacity != 0 && queue.size() >= capacity) return SendStatus::Full;
      queue.push_back(std::move(value));
    }
    ready.notify_one();
    return SendStatus::Sent;
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      last = --senders == 0;
    }
    if (last) ready.notify_all();
  }

  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      dropped.swap(queue);
    }
    // `dropped` releases the queued values here, outside the lock.
  }

  // Takes the front value; the caller holds `mutex`.
  Received<T> take(RecvStatus when_empty) {
    if (!queue.empty()) {
      Received<T> out{RecvStatus::Value, std::move(queue.front())};
      queue.pop_front();
      return out;
    }
    if (senders == 0) return Received<T>{RecvStatus::Disconnected, std::nullopt};
    return Received<T>{when_empty, std::nullopt};
  }

  Received<T> try_recv() {
    std::unique_lock lock(mutex);
    return take(RecvStatus::Empty);
  }

  // Waits until a value arrives, the last sender leaves, `stopped()` is true
  // or `timeout` passes.
  template <typename Rep, typename Period, typename Stopped>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout, Stopped stopped) {
    using Clock = std::chrono::steady_clock;
    const auto arrived = [&] { return !queue.empty() || senders == 0 || stopped(); };
    // The deadline is computed without overflow: a time-out too long for the
    // clock waits without one, a negative (or NaN) one does not wait.
    const Clock::time_point now = Clock::now();
    const double wanted = std::chrono::duration<double>(timeout).count();
    const double room = std::chrono::duration<double>(Clock::time_point::max() - now).count();
    std::unique_lock lock(mutex);
    if (!(wanted > 0.0)) return take(RecvStatus::TimedOut);
    if (!(wanted < room / 2)) {
      ready.wait(lock, arrived);
    } else {
      ready.wait_until(lock, now + std::chrono::duration_cast<Clock::duration>(timeout), arrived);
    }
    return take(RecvStatus::TimedOut);
  }

  Received<T> recv() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return !queue.empty() || senders == 0; });
    return take(RecvStatus::Disconnected);
  }
};

// A counted sending end: copies share the channel, and the channel counts as
// disconnected for its receiver once the last copy is destroyed.
template <typename T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept : core_(std::move(other.core_)) {}
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) {
      SenderBase copy(other);
      swap(copy);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // True when the receiver has been dropped (a send would fail).
  [[nodiscard]] bool disconnected() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 protected:
  explicit SenderBase(std::shared_ptr<Core<T>> core) : core_(std::move(core)) {}
  SendStatus push(T value) {
    if (!core_) return SendStatus::Disconnected;
    return core_->push(std::move(value));
  }

 private:
  void release() {
    if (core_) {
      core_->drop_sender();
      core_.reset();
    }
  }
  void swap(SenderBase& other) noexcept { core_.swap(other.core_); }

  std::shared_ptr<Core<T>> core_;
};

// The one receiving end: move-only; destroying it makes every later send fail
// and drops the values still queued.
template <typename T>
class ReceiverBase {
 public:
  ReceiverBase(const ReceiverBase&) = delete;
  ReceiverBase& operator=(const ReceiverBase&) = delete;
  ReceiverBase(ReceiverBase&& other) noexcept : core_(std::move(other.core_)) {}
  ReceiverBase& operator=(ReceiverBase&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~ReceiverBase() { release(); }

  // Takes a queued value without waiting: Value, Empty or Disconnected.
  [[nodiscard]] Received<T> try_recv() {
    if (!core_) return Received<T>{RecvStatus::Disconnected, std::nullopt};
    return core_->try_recv();
  }

  // Waits at most `timeout` for a value: Value, TimedOut or Disconnected.
  // Queued values are still delivered after the last sender has gone; a
  // disconnected channel answers at once.
  template <typename Rep, typename Period>
  [[nodiscard]] Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return Received<T>{RecvStatus::Disconnected, std::nullopt};
    return core_->recv_for(timeout, [] { return false; });
  }

  // As recv_for, but the wait also ends as soon as `stop` is true (TimedOut,
  // or a value already queued), so a receiver needs no short time-out to
  // notice its stop flag.
  template <typename Rep, typename Period>
  [[nodiscard]] Received<T> recv_for(std::chrono::duration<Rep, Period> timeout, const WaitableFlag& stop) {
    if (!core_) return Received<T>{RecvStatus::Disconnected, std::nullopt};
    Core<T>& core = *core_;
    // Taking the channel's lock before the notify: a receiver between its
    // check of the flag and its wait cannot miss the wake.
    const WaitableFlag::Watch watch = stop.watch([&core] {
      { std::lock_guard lock(core.mutex); }
      core.ready.notify_all();
    });
    return core.recv_for(timeout, [&stop] { return stop.load(); });
  }

  // Waits without a limit: Value or Disconnected.
  [[nodiscard]] Received<T> recv() {
    if (!core_) return Received<T>{RecvStatus::Disconnected, std::nullopt};
    return core_->recv();
  }

 protected:
  explicit ReceiverBase(std::shared_ptr<Core<T>> core) : core_(std::move(core)) {}

 private:
  void release() {
    if (core_) {
      core_->drop_receiver();
      core_.reset();
    }
  }

  std::shared_ptr<Core<T>> core_;
};

}  // namespace channel_detail

template <typename T> class Sender;
template <typename T> class Receiver;
template <typename T> class HandoverSender;
template <typename T> class HandoverReceiver;

template <typename T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <typename T>
struct Handover {
  HandoverSender<T> sender;
  HandoverReceiver<T> receiver;
};

// Sending end of an unbounded channel. A send never waits; it fails only when
// the receiver is gone (Disconnected).
template <typename T>
class Sender : public channel_detail::SenderBase<T> {
 public:
  SendStatus send(T value) { return this->push(std::move(value)); }

 private:
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : channel_detail::SenderBase<T>(std::move(core)) {}
  template <typename U> friend Channel<U> make_channel();
};

template <typename T>
class Receiver : public channel_detail::ReceiverBase<T> {
 private:
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : channel_detail::ReceiverBase<T>(std::move(core)) {}
  template <typename U> friend Channel<U> make_channel();
};

// Sending end of a one-slot hand-over channel. An offer never waits: it is
// refused with Full while the slot holds a value and with Disconnected once
// the receiver is gone; a refused value is dropped.
template <typename T>
class HandoverSender : public channel_detail::SenderBase<T> {
 public:
  SendStatus try_send(T value) { return this->push(std::move(value)); }

 private:
  explicit HandoverSender(std::shared_ptr<channel_detail::Core<T>> core) : channel_detail::SenderBase<T>(std::move(core)) {}
  template <typename U> friend Handover<U> make_handover();
};

template <typename T>
class HandoverReceiver : public channel_detail::ReceiverBase<T> {
 private:
  explicit HandoverReceiver(std::shared_ptr<channel_detail::Core<T>> core) : channel_detail::ReceiverBase<T>(std::move(core)) {}
  template <typename U> friend Handover<U> make_handover();
};

// A new unbounded channel with one sender (copy it for more) and its receiver.
template <typename T>
Channel<T> make_channel() {
  auto core = std::make_shared<channel_detail::Core<T>>(0);
  return Channel<T>{Sender<T>(core), Receiver<T>(core)};
}

// A new one-slot hand-over channel with one sender and its receiver.
template <typename T>
Handover<T> make_handover() {
  auto core = std::make_shared<channel_detail::Core<T>>(1);
  return Handover<T>{HandoverSender<T>(core), HandoverReceiver<T>(core)};
}

}  // namespace qorvex
