// The channels: order, counted senders, receive outcomes (value, empty,
// time-out, disconnection), the one-slot hand-over, and waking across threads.
#include "channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qorvex {
namespace {

using namespace std::chrono_literals;

// The channel delivers first in, first out. With the queue empty and a sender alive, try_recv
// reports Empty and recv_for reports TimedOut, both without a value.
TEST(Channel, DeliversInOrderAndReportsEmpty) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(tx.send(1), SendStatus::Sent);
  EXPECT_EQ(tx.send(2), SendStatus::Sent);
  EXPECT_EQ(tx.send(3), SendStatus::Sent);
  for (int want : {1, 2, 3}) {
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(*got.value, want);
  }
  auto empty = rx.try_recv();
  EXPECT_EQ(empty.status, RecvStatus::Empty);
  EXPECT_FALSE(empty.value.has_value());
  auto timed_out = rx.recv_for(1ms);
  EXPECT_EQ(timed_out.status, RecvStatus::TimedOut);
  EXPECT_FALSE(timed_out.value.has_value());
}

// Each Sender copy adds to a live-sender count and a move transfers it. Receives report
// Disconnected only after the count reaches zero and the queue has drained.
TEST(Channel, DisconnectsOnlyWhenTheLastSenderIsGoneAndTheQueueIsEmpty) {
  auto channel = make_channel<std::string>();
  auto rx = std::move(channel.receiver);
  // The senders are held in optionals so reset() can destroy them at a chosen point.
  std::optional<Sender<std::string>> first(std::move(channel.sender));
  std::optional<Sender<std::string>> second(*first);  // a copy counts
  Sender<std::string> third = *first;
  Sender<std::string> moved = std::move(third);       // a move does not add one
  EXPECT_EQ(moved.send("a"), SendStatus::Sent);
  first.reset();
  second.reset();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Value);
  // `moved` is the one remaining sender, so the channel is still connected and the wait ends by
  // time-out.
  EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::TimedOut);  // `moved` still holds it
  EXPECT_EQ(moved.send("b"), SendStatus::Sent);
  { auto last = std::move(moved); }
  // Queued values come first, then the disconnection, from every receive.
  auto b = rx.recv_for(1h);
  // The one-hour wait returns at once because "b" is still queued, even though every sender is
  // gone.
  ASSERT_EQ(b.status, RecvStatus::Value);
  EXPECT_EQ(*b.value, "b");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv_for(1h).status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
}

// Copy-assigning a Sender drops its count on the old channel and adds one on the new channel.
// Self-assignment must leave the count unchanged, otherwise the second channel would disconnect
// early below.
TEST(Channel, AssignmentKeepsTheCountRight) {
  auto [tx, rx] = make_channel<int>();
  auto other = make_channel<int>();
  Sender<int> copy = tx;
  copy = other.sender;  // leaves the first channel, joins the second
  const Sender<int>& alias = copy;
  copy = alias;  // self-assignment changes nothing
  { auto gone = std::move(tx); }
  // After `copy` moved to the second channel, tx was the first channel's last sender.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  { auto gone = std::move(other.sender); }
  EXPECT_EQ(copy.send(7), SendStatus::Sent);
  EXPECT_EQ(other.receiver.try_recv().status, RecvStatus::Value);
  { auto gone = std::move(copy); }
  EXPECT_EQ(other.receiver.try_recv().status, RecvStatus::Disconnected);
}

// Destroying the receiver destroys the queued values: the shared_ptr count falls from 2 to 1. A
// later send reports Disconnected and does not keep the value.
TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreReleased) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(5);
  EXPECT_FALSE(tx.disconnected());
  EXPECT_EQ(tx.send(value), SendStatus::Sent);
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_TRUE(tx.disconnected());
  EXPECT_EQ(tx.send(value), SendStatus::Disconnected);
  EXPECT_EQ(value.use_count(), 1);
}

// Moved-from ends report Disconnected instead of sending or receiving, while the moved-to ends
// work normally.
TEST(Channel, MovedFromEndsReportDisconnection) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  EXPECT_EQ(tx.send(1), SendStatus::Disconnected);  // NOLINT: testing the moved-from state
  EXPECT_TRUE(tx.disconnected());                   // NOLINT
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);  // NOLINT
  EXPECT_EQ(tx2.send(1), SendStatus::Sent);
  EXPECT_EQ(rx2.try_recv().status, RecvStatus::Value);
}

// Four threads each send 2000 pairs through their own Sender copy. Values from different producers
// may interleave, but each producer's values must arrive in order; 8000 arrive in total.
TEST(Channel, ManyProducersEachInOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    // The copy is made on this thread before the thread starts, so the count covers it before tx
    // is dropped.
    threads.emplace_back([p, sender = Sender<std::pair<int, int>>(tx)]() mutable {
      for (int i = 0; i < kEach; ++i) (void)sender.send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // The loop ends only on Disconnected. That happens once every thread has finished and the Sender
  // copies held by the thread functions have been destroyed.
  for (;;) {
    auto got = rx.recv();
    if (got.status == RecvStatus::Disconnected) break;
    ASSERT_EQ(got.status, RecvStatus::Value);
    auto [p, i] = *got.value;
    ASSERT_EQ(i, next[static_cast<std::size_t>(p)]);
    ++next[static_cast<std::size_t>(p)];
    ++total;
  }
  // Joining after the loop is possible because the receive loop already waited for every sender to
  // go.
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

// A waiting receive wakes for a value or for the last sender leaving, long
// before its time-out.
TEST(Channel, WaitingReceiveWakesForValueAndForDisconnection) {
  // The producer sleeps again after sending, so the second one-hour wait has to be woken by the
  // thread's sender being destroyed.
  auto [tx, rx] = make_channel<int>();
  std::thread producer([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    (void)sender.send(42);
    std::this_thread::sleep_for(10ms);
  });
  auto got = rx.recv_for(1h);
  ASSERT_EQ(got.status, RecvStatus::Value);
  EXPECT_EQ(*got.value, 42);
  EXPECT_EQ(rx.recv_for(1h).status, RecvStatus::Disconnected);
  producer.join();
}

// The largest durations must still wait and return the value, rather than ending at once. Zero and
// negative durations, down to the type minimum, return TimedOut without waiting.
TEST(Channel, TimeOutsAtTheEndsOfTheDurationRange) {
  {
    SCOPED_TRACE("longest time-out: waits for the value");
    auto [tx, rx] = make_channel<int>();
    std::thread producer([sender = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      (void)sender.send(7);
    });
    auto got = rx.recv_for(std::chrono::nanoseconds::max());
    ASSERT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(*got.value, 7);
    EXPECT_EQ(rx.recv_for(std::chrono::hours::max()).status, RecvStatus::Disconnected);
    producer.join();
  }
  {
    SCOPED_TRACE("zero and negative time-outs do not wait");
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.recv_for(0ms).status, RecvStatus::TimedOut);
    EXPECT_EQ(rx.recv_for(-1s).status, RecvStatus::TimedOut);
    EXPECT_EQ(rx.recv_for(std::chrono::nanoseconds::min()).status, RecvStatus::TimedOut);
    EXPECT_EQ(rx.recv_for(std::chrono::hours::min()).status, RecvStatus::TimedOut);
    (void)tx.send(1);
    // A negative time-out still takes a value that is already queued.
    EXPECT_EQ(rx.recv_for(-1s).status, RecvStatus::Value);
  }
}

// A receive with a stop flag: a value or the last sender's leaving still end
// it; a store to the flag from another thread ends an hour's wait at once;
// a flag already set does not wait; a value queued is still taken.
TEST(Channel, ReceiveWithAStopFlag) {
  {
    SCOPED_TRACE("values and disconnection as without the flag");
    // The flag is never set here, so the receives behave exactly as in the tests above.
    WaitableFlag stop;
    auto [tx, rx] = make_channel<int>();
    (void)tx.send(5);
    auto got = rx.recv_for(1h, stop);
    ASSERT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(*got.value, 5);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_for(1h, stop).status, RecvStatus::Disconnected);
  }
  {
    SCOPED_TRACE("a store wakes the waiting receiver");
    WaitableFlag stop;
    auto [tx, rx] = make_channel<int>();
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop.store(true);
    });
    // A stop through the flag is reported as TimedOut, with no value.
    EXPECT_EQ(rx.recv_for(1h, stop).status, RecvStatus::TimedOut);
    stopper.join();
    SCOPED_TRACE("set: no wait, but a queued value is taken");
    // The flag stays set, so this receive does not wait at all.
    EXPECT_EQ(rx.recv_for(1h, stop).status, RecvStatus::TimedOut);
    (void)tx.send(9);
    EXPECT_EQ(rx.recv_for(1h, stop).status, RecvStatus::Value);
  }
  {
    SCOPED_TRACE("hand-over: an offer wakes it, the watch is gone afterwards");
    WaitableFlag stop;
    auto [tx, rx] = make_handover<int>();
    std::thread offerer([sender = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)sender.try_send(3);
    });
    EXPECT_EQ(rx.recv_for(1h, stop).status, RecvStatus::Value);
    offerer.join();
    stop.store(true);  // no receiver watches any more: nothing to call
    // The offerer was joined, so its sender is gone and the empty hand-over reports Disconnected.
    EXPECT_EQ(rx.recv_for(1h, stop).status, RecvStatus::Disconnected);
  }
}

// The hand-over holds one value. try_send on a full slot reports Full and drops that value. Taking
// the value frees the slot for the next offer.
TEST(Handover, OneSlotRefusesWhileFull) {
  auto [tx, rx] = make_handover<std::string>();
  EXPECT_EQ(tx.try_send("first"), SendStatus::Sent);
  EXPECT_EQ(tx.try_send("second"), SendStatus::Full);
  auto got = rx.recv_for(1h);
  ASSERT_EQ(got.status, RecvStatus::Value);
  EXPECT_EQ(*got.value, "first");
  EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::TimedOut);  // "second" was dropped
  EXPECT_EQ(tx.try_send("third"), SendStatus::Sent);
  EXPECT_EQ(*rx.try_recv().value, "third");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

// Without a receiver, try_send reports Disconnected. Without a sender, a value already offered is
// still delivered before Disconnected is reported.
TEST(Handover, DisconnectionBothWays) {
  {
    auto [tx, rx] = make_handover<int>();
    EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(2), SendStatus::Disconnected);
    EXPECT_TRUE(tx.disconnected());
  }
  {
    auto [tx, rx] = make_handover<int>();
    EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_for(1h).status, RecvStatus::Value);
    EXPECT_EQ(rx.recv_for(1h).status, RecvStatus::Disconnected);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  }
}

// The consumer is usually already waiting when the offer comes; the offer wakes it. Dropping tx
// then ends its second wait with Disconnected.
TEST(Handover, ReceiverWaitingInAnotherThreadTakesTheOffer) {
  auto [tx, rx] = make_handover<int>();
  std::thread consumer([receiver = std::move(rx)]() mutable {
    auto got = receiver.recv_for(1h);
    EXPECT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(receiver.recv_for(1h).status, RecvStatus::Disconnected);
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tx.try_send(9), SendStatus::Sent);
  { auto gone = std::move(tx); }
  consumer.join();
}

}  // namespace
}  // namespace qorvex
