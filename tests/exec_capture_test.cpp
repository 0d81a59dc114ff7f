// The captured outputs of a run: the cap over both outputs, the room of the
// buffers (never past the cap) and the budget shared by runs. No process is
// started here; exec_test.cpp runs the stand-in against them.
#include "exec_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qorvex {
namespace {

constexpr std::size_t kRead = 64 * 1024;  // what a drain reads at most at once

struct Append {
  OutputStream stream;
  std::size_t size;
  bool taken;  // what append answers
};

struct CapCase {
  std::string name;
  std::size_t cap;
  std::vector<Append> appends;
};

// `count` reads of `size` bytes on `stream`, all taken.
std::vector<Append> reads(OutputStream stream, std::size_t count, std::size_t size = kRead) {
  return std::vector<Append>(count, Append{stream, size, true});
}

std::vector<Append> operator+(std::vector<Append> first, const std::vector<Append>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

std::vector<Append> interleaved(std::size_t count, std::size_t size = kRead) {
  std::vector<Append> appends;
  for (std::size_t i = 0; i < count; ++i) {
    appends.push_back({OutputStream::Stdout, size, true});
    appends.push_back({OutputStream::Stderr, size, true});
  }
  return appends;
}

// The cap holds over both outputs together; after every append each buffer
// holds its bytes, and no room is larger than the cap less what the other
// output held when it grew, so never larger than the cap. The budget holds
// exactly the rooms of both, and gets them back when the capture ends.
TEST(ExecCapture, CapOverBothOutputs) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr OutputStream out = OutputStream::Stdout;
  constexpr OutputStream err = OutputStream::Stderr;
  const std::vector<CapCase> cases = {
      {"stdout only, to exactly the cap", kMiB, reads(out, 16)},
      {"stdout only, one byte past", kMiB, reads(out, 16) + std::vector<Append>{{out, 1, false}}},
      {"stderr only, to exactly the cap", kMiB, reads(err, 16)},
      {"stderr only, one byte past", kMiB, reads(err, 16) + std::vector<Append>{{err, 1, false}}},
      {"both interleaved, to exactly the cap", kMiB, interleaved(8)},
      {"both interleaved, one byte past", kMiB, interleaved(8) + std::vector<Append>{{err, 1, false}}},
      {"stdout then stderr, one byte past", kMiB,
       reads(out, 12) + reads(err, 4) + std::vector<Append>{{out, 1, false}}},
      {"a cap that is no power of two", 3 * kMiB + 5,
       reads(out, 40) + reads(err, 8) + std::vector<Append>{{err, 5, true}, {out, 1, false}}},
      {"one read larger than the cap", 1000, {{out, 1001, false}}},
      {"a read that ends exactly at a small cap", 1000, {{out, 999, true}, {err, 1, true}, {err, 1, false}}},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBudget budget(std::size_t{1} << 40);
    {
      RunCapture capture(c.cap, budget);
      std::size_t appended = 0;
      for (std::size_t i = 0; i < c.appends.size(); ++i) {
        SCOPED_TRACE("append " + std::to_string(i));
        const Append& a = c.appends[i];
        EXPECT_EQ(capture.append(a.stream, std::string(a.size, 'x')), a.taken);
        if (!a.taken) break;
        appended += a.size;
        for (OutputStream s : {out, err}) {
          EXPECT_GE(capture.room(s), capture.size(s));
          EXPECT_LE(capture.room(s), c.cap);
          EXPECT_LE(capture.room(s), capture.size(s) + std::max<std::size_t>(capture.size(s), 4096));
        }
        EXPECT_EQ(capture.size(out) + capture.size(err), appended);
        EXPECT_EQ(budget.held(), capture.room(out) + capture.room(err));
      }
      // Handed over, an output is a string of its exact size.
      const std::size_t size_out = capture.size(out);
      std::string taken = capture.take(out);
      EXPECT_EQ(taken.size(), size_out);
      EXPECT_LE(taken.capacity(), std::max<std::size_t>(size_out, 30));
      EXPECT_EQ(budget.held(), capture.room(err));
    }
    EXPECT_EQ(budget.held(), 0u);
  }
}

// Filled to the cap in drain-sized reads, an output ends with exactly the
// cap as its room, not the next doubling, and the budget never held more.
TEST(ExecCapture, FullOutputHoldsTheCapNotTheNextDoubling) {
  constexpr std::size_t kCap = (std::size_t{48} << 20) + 100;
  CaptureBudget budget(kCap);
  RunCapture capture(kCap, budget);
  const std::string read(kRead, 'x');
  for (std::size_t i = 0; i < kCap / kRead; ++i) ASSERT_TRUE(capture.append(OutputStream::Stdout, read));
  ASSERT_TRUE(capture.append(OutputStream::Stdout, std::string(100, 'y')));
  EXPECT_EQ(capture.room(OutputStream::Stdout), kCap);
  EXPECT_EQ(budget.held(), kCap);
  EXPECT_FALSE(capture.append(OutputStream::Stderr, "x"));
  const std::string taken = capture.take(OutputStream::Stdout);
  EXPECT_EQ(taken.size(), kCap);
  EXPECT_EQ(taken.capacity(), kCap);
  EXPECT_EQ(taken.substr(kCap - 101), "x" + std::string(100, 'y'));
  EXPECT_EQ(budget.held(), 0u);
}

// Runs share a budget: a run whose next piece would pass it is refused, and
// what an ended run held is free again. The pieces of an output double its
// room: 64 KiB after the first read.
TEST(ExecCapture, BudgetSharedByRuns) {
  CaptureBudget budget(1000000);
  const std::string read(kRead, 'x');
  auto first = std::make_unique<RunCapture>(std::size_t{64} << 20, budget);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(first->append(OutputStream::Stdout, read));  // 384 KiB: room 512 KiB
  EXPECT_EQ(budget.held(), std::size_t{512} * 1024);
  {
    RunCapture second(std::size_t{64} << 20, budget);
    ASSERT_TRUE(second.append(OutputStream::Stderr, read));
    ASSERT_TRUE(second.append(OutputStream::Stderr, read));
    ASSERT_TRUE(second.append(OutputStream::Stderr, read));  // room 256 KiB
    ASSERT_TRUE(second.append(OutputStream::Stderr, read));
    EXPECT_FALSE(second.append(OutputStream::Stderr, read));  // a piece of 256 KiB more: past 1,000,000
    EXPECT_EQ(budget.held(), std::size_t{768} * 1024);
  }
  EXPECT_EQ(budget.held(), std::size_t{512} * 1024);
  first.reset();
  EXPECT_EQ(budget.held(), 0u);

  // What a run hands over is no longer the budget's.
  RunCapture third(std::size_t{64} << 20, budget);
  ASSERT_TRUE(third.append(OutputStream::Stdout, read));
  std::string taken = third.take(OutputStream::Stdout);
  EXPECT_EQ(taken.size(), kRead);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.take(1000000));
  EXPECT_FALSE(budget.take(1));
  budget.give_back(1000000);
}

// Both outputs appended to from threads of their own, as the Windows readers
// do, against a budget other runs share at once.
TEST(ExecCapture, OutputsAppendedFromTwoThreads) {
  constexpr std::size_t kMiB = 1024 * 1024;
  CaptureBudget budget(std::size_t{1} << 40);
  std::vector<std::thread> runs;
  for (int run = 0; run < 4; ++run) {
    runs.emplace_back([&budget] {
      RunCapture capture(4 * kMiB, budget);
      std::thread out([&] {
        for (int i = 0; i < 32; ++i) EXPECT_TRUE(capture.append(OutputStream::Stdout, std::string(kRead, 'o')));
      });
      std::thread err([&] {
        for (int i = 0; i < 32; ++i) EXPECT_TRUE(capture.append(OutputStream::Stderr, std::string(kRead, 'e')));
      });
      out.join();
      err.join();
      EXPECT_EQ(capture.take(OutputStream::Stdout), std::string(2 * kMiB, 'o'));
      EXPECT_EQ(capture.take(OutputStream::Stderr), std::string(2 * kMiB, 'e'));
    });
  }
  for (std::thread& run : runs) run.join();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace qorvex
