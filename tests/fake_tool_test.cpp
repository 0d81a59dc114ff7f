// The stand-in program itself: how it numbers its calls when many processes
// call it at once, what stdout-replace makes of its standard output, and the
// processor count it gives for ${PROCESSORS}. The rules and the log are those
// of tests/fakes/README.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exec.hpp"
#include "fake_env.hpp"
#include "processors.hpp"

#ifndef _WIN32
#include <sched.h>
#endif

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
        if (!run.ok()) {
          answers[t].push_back("failed: " + run.error().message);
        } else if (run->exit_code != 0) {
          answers[t].push_back("failed: exit code " + std::to_string(run->exit_code) + ", " + run->stderr_bytes);
        } else {
          answers[t].push_back(run->stdout_bytes);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<std::uint64_t> answered;
  for (const auto& list : answers) {
    for (const std::string& answer : list) {
      ASSERT_NE(answer.rfind("failed", 0), 0u) << answer;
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

// ${PROCESSORS} as the stand-in tells it: the processors it may run on, as
// qorvex counts them (1 when that cannot be told).
std::string processors_text() { return std::to_string(std::max<std::uint32_t>(1, available_processor_count())); }

// Writes `rules` as the stand-in's rules file (and `file`, when not empty, as
// in.txt beside it) and runs it once with the argument "x".
Result<CommandOutput> answer_with(const std::string& rules, const std::string& file = {}) {
  test::TempDir scenario("qorvex-fake-rules");
  const std::filesystem::path folder(scenario.path());
  std::ofstream(folder / "fake_tool.rules", std::ios::binary) << rules;
  if (!file.empty()) std::ofstream(folder / "in.txt", std::ios::binary) << file;
  test::FakeScope scope(scenario.path());
  return run_command("fake_tool", {"x"}, 60s);
}

// stdout-replace FROM TO: every FROM in the standard output's file and text,
// both words expanded, pair after pair, before the UTF-16 encoding; standard
// error as it was.
TEST(FakeTool, StdoutReplace) {
  struct Case {
    std::string label;
    std::string fields;  // after "rule any"
    std::string file;    // in.txt, when not empty
    std::string out;
    std::string err{};  // the end of it when the exit code is not 0
    std::uint32_t exit_code = 0;
  };
  const std::string count = processors_text();
  const std::vector<Case> cases = {
      {"every one in the text", "stdout-text a8b8\nstdout-replace 8 X", "", "aXbX"},
      {"the file, then the text", "stdout in.txt\nstdout-text \" 8\"\nstdout-replace 8 9", "{\"n\":8}",
       "{\"n\":9} 9"},
      {"pairs in their order", "stdout-text ab\nstdout-replace a b\nstdout-replace b c", "", "cc"},
      {"the text put in is not searched again", "stdout-text x8x\nstdout-replace 8 88", "", "x88x"},
      {"an empty FROM replaces nothing", "stdout-text ab\nstdout-replace \"\" X", "", "ab"},
      {"no FROM: as it was", "stdout-text ab\nstdout-replace 8 9", "", "ab"},
      {"before the UTF-16 encoding", "stdout-text 8\nstdout-replace 8 ab\nstdout-utf16", "",
       std::string("a\0b\0", 4)},
      {"standard error as it was", "stdout-text 8\nstderr-text 8\nstdout-replace 8 9", "", "9", "8"},
      {"TO expanded: ${PROCESSORS}", "stdout-text \"N\\r\\n\"\nstdout-replace N ${PROCESSORS}", "",
       count + "\r\n"},
      {"FROM expanded", "stdout-text " + count + "\nstdout-replace ${PROCESSORS} P", "", "P"},
      {"a host sample's count", "stdout in.txt\nstdout-replace \"\\\"logical_cpu_count\\\":8,\" "
       "\"\\\"logical_cpu_count\\\":${PROCESSORS},\"",
       "{\"logical_cpu_count\":8,\"x\":8}", "{\"logical_cpu_count\":" + count + ",\"x\":8}"},
      {"one word: a malformed rule", "stdout-text 8\nstdout-replace 8", "", "",
       "line 3: stdout-replace takes 2 value(s)\n", 125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto run = answer_with("rule any\n" + c.fields + "\n", c.file);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_EQ(run->stdout_bytes, c.out);
    if (c.exit_code == 0) {
      EXPECT_EQ(run->stderr_bytes, c.err);
    } else {
      // "fake fake_tool: RULES-FILE: " and then the reason.
      EXPECT_TRUE(run->stderr_bytes.ends_with(c.err)) << run->stderr_bytes;
    }
  }
}

#ifndef _WIN32
// A run's standard output; the error's message when it could not run.
std::string standard_output(const Result<CommandOutput>& run) {
  return run.ok() ? run->stdout_bytes : run.error().message;
}

// The stand-in inherits the affinity of whoever starts it: started from a
// thread limited to one processor (as under taskset -c 0) it counts one, and
// otherwise what this process may use.
TEST(FakeTool, ProcessorsFollowTheAffinity) {
  const std::string rules = "rule any\n  stdout-text N\n  stdout-replace N ${PROCESSORS}\n";
  std::string whole;
  std::string pinned;
  bool limited = false;
  std::thread([&] {
    whole = standard_output(answer_with(rules));
    cpu_set_t current;
    CPU_ZERO(&current);
    if (::sched_getaffinity(0, sizeof current, &current) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &current)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    limited = ::sched_setaffinity(0, sizeof one, &one) == 0;
    pinned = standard_output(answer_with(rules));
  }).join();
  EXPECT_EQ(whole, processors_text());
  ASSERT_TRUE(limited);
  EXPECT_EQ(pinned, "1");
}
#endif

}  // namespace
}  // namespace qorvex
