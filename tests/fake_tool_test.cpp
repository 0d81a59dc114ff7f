// The stand-in program itself: how it numbers its calls when many processes
// call it at once. The rules and the log are those of tests/fakes/README.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exec.hpp"
#include "fake_env.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;

// The numbers 1 to n.
std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t i = 1; i <= n; ++i) numbers.push_back(i);
  return numbers;
}

// Calls from several threads at once, each a process of its own: every call
// takes its own number, and the numbers run 1, 2, ... without a gap, both in
// the names of the call log and in the call counter of a rule.
TEST(FakeTool, ConcurrentCallsTakeConsecutiveNumbers) {
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint64_t kCallsEach = 6;
  constexpr std::uint64_t kCalls = kThreads * kCallsEach;
  // One rule per number, all with the same pattern and so one counter; each
  // answers with its number.
  test::TempDir scenario("qorvex-fake-numbers");
  {
    std::ofstream rules(std::filesystem::path(scenario.path()) / "fake_tool.rules", std::ios::binary);
    for (std::uint64_t n = 1; n <= kCalls; ++n) {
      rules << "rule args numbered\n  call " << n << "\n  stdout-text \"" << n << "\"\n";
    }
  }
  test::FakeScope scope(scenario.path());

  std::vector<std::vector<std::string>> answers(kThreads);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&answers, t] {
      for (std::uint64_t i = 0; i < kCallsEach; ++i) {
        auto run = run_command("fake_tool", {"numbered"}, 60s);
        answers[t].push_back(run.ok() && run->exit_code == 0 ? run->stdout_bytes : "failed");
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<std::uint64_t> answered;
  for (const auto& list : answers) {
    for (const std::string& answer : list) {
      ASSERT_NE(answer, "failed");
      answered.push_back(std::stoull(answer));
    }
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, one_to(kCalls));

  std::vector<std::uint64_t> logged;
  for (const auto& call : scope.calls("fake_tool")) {
    EXPECT_EQ(call.args, std::vector<std::string>{"numbered"});
    EXPECT_EQ(call.exit_code, std::optional<std::uint32_t>(0));
    logged.push_back(call.call);
  }
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, one_to(kCalls));

  std::vector<std::uint64_t> files;
  for (const auto& entry : std::filesystem::directory_iterator(scope.log_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("invocation-")) files.push_back(std::stoull(name.substr(11)));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, one_to(kCalls));
}

}  // namespace
}  // namespace qorvex
