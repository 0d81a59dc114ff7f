// WorkerThread: bodies run to their end before join returns, a destroyed
// worker is joined, a moved-from one holds nothing, and later workers run on
// the stacks of joined ones.
#include "worker_thread.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace qorvex {
namespace {

TEST(WorkerThread, RunsBodiesInRoundsOfWorkers) {
  std::atomic<int> ran{0};
  for (int round = 0; round < 3; ++round) {
    std::vector<WorkerThread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&ran] {
        // Most of the stack in use, as deep work would have it.
        std::array<volatile char, kWorkerStackBytes / 2> deep{};
        deep[0] = 1;
        deep[deep.size() - 1] = 1;
        ++ran;
      });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& worker : workers) EXPECT_FALSE(worker.joinable());
  }
  EXPECT_EQ(ran.load(), 12);
}

TEST(WorkerThread, DestructionJoinsAndMovesHandOver) {
  std::atomic<bool> ran{false};
  {
    WorkerThread first([&ran] { ran = true; });
    WorkerThread second(std::move(first));
    EXPECT_FALSE(first.joinable());  // moved from
    EXPECT_TRUE(second.joinable());
    WorkerThread third;
    EXPECT_FALSE(third.joinable());
    third = std::move(second);
    EXPECT_TRUE(third.joinable());
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace qorvex
