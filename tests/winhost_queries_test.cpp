// Windows host queries run end to end through the powershell.exe stand-in:
// the host sampler, the logical CPU count with its cache, the application
// metadata, and the re-sample for a breakdown.
#include "winhost.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_env.hpp"

namespace qorvex {
namespace {

using test::FakeCall;
using test::FakeScope;
using test::kFinishingRunLimit;
using test::TempDir;

// The real sampler, with a limit no machine's speed reaches.
Result<WindowsSample> finishing_sampler() { return sample_windows_host(kFinishingRunLimit); }

// Every test starts and ends with an empty process-wide cache.
class WindowsQueries : public ::testing::Test {
 protected:
  // logical_cpu_count_cache is process-wide. A count left by one test, such as the 12 set in
  // CachedCountRunsNothing, would otherwise let the next test skip its count run and change its
  // recorded calls.
  void SetUp() override { detail::reset_logical_cpu_count_cache_for_tests(logical_cpu_count_cache); }
  // Cleared afterwards too, so other tests in the same binary never see a count from these tests.
  void TearDown() override { detail::reset_logical_cpu_count_cache_for_tests(logical_cpu_count_cache); }
};

// The script handed to powershell.exe, after checking the other arguments.
std::string script_of(const FakeCall& call) {
  // EXPECT instead of ASSERT, because gtest's ASSERT macros need a function returning void and
  // this one returns the script. The early return keeps args[3] from being read out of range.
  EXPECT_EQ(call.args.size(), 4u);
  if (call.args.size() != 4) return {};
  // The three switches must come first and in this order, matching powershell_arguments.
  EXPECT_EQ(call.args[0], "-NoProfile");
  EXPECT_EQ(call.args[1], "-NonInteractive");
  EXPECT_EQ(call.args[2], "-Command");
  return call.args[3];
}

// A scenario folder whose powershell.exe prints `stdout_bytes` and exits 0.
void write_answer(const TempDir& dir, std::string_view stdout_bytes) {
  // The whole answer goes into one double-quoted stdout-text value of a rule that matches any
  // call.
  std::string rules = "rule any\n  stdout-text \"";
  static constexpr char kHex[] = "0123456789abcdef";
  // Every byte becomes a \x escape, so quotes, backslashes, line ends and bytes that are not valid
  // UTF-8 cannot end the quoted value early or be altered. For example "16\n" becomes
  // \x31\x36\x0a.
  for (unsigned char c : stdout_bytes) {
    rules += "\\x";
    // High nibble first, then low nibble, as two lowercase hex digits.
    rules += kHex[c >> 4];
    rules += kHex[c & 15];
  }
  rules += "\"\n";
  // Binary mode keeps Windows from turning "\n" into "\r\n". The temporary stream is flushed and
  // closed at the end of the statement, before FakeScope reads the folder.
  std::ofstream(std::filesystem::path(dir.path()) / "powershell.rules", std::ios::binary) << rules;
}

// ---------------------------------------------------------------------------
// sample_windows_host

TEST_F(WindowsQueries, NativeSampleFillsTheCacheAndPassesItOn) {
  // The named scenario folder decides what powershell.exe prints on each run in this test.
  FakeScope scope("winhost_native");
  const auto sample = sample_windows_host(kFinishingRunLimit);
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  EXPECT_EQ(sample->logical_cpu_count, 8u);
  EXPECT_EQ(sample->process_timestamp, 133600000000000000u);
  ASSERT_TRUE(sample->cpu_accounting.has_value());
  EXPECT_EQ(sample->cpu_accounting->kind, Sample::Kind::Native);
  EXPECT_EQ(sample->host_cpu, (HostCpuCounters{812345670, 1312345670}));
  EXPECT_EQ(sample->host_memory, (HostMemory{17179869184u, 8589934592u}));
  std::vector<std::string> names;
  for (const ProcessSample& p : sample->processes) {
    names.push_back(p.name);
    EXPECT_EQ(p.environment, Environment::Windows);
    EXPECT_FALSE(p.source.has_value());
  }
  // Names keep the order of the script's output; the third one holds non-ASCII bytes that come
  // through as UTF-8 unchanged.
  EXPECT_EQ(names, (std::vector<std::string>{"System", "explorer", "caf\xc3\xa9", "vmmemWSL"}));
  EXPECT_EQ(sample->processes[1].pid, 5120u);
  EXPECT_EQ(sample->processes[1].start_id, 133500000123456780u);
  EXPECT_EQ(sample->processes[1].cpu_time_secs, 3.25);
  EXPECT_EQ(sample->processes[1].memory_bytes, 104857600u);
  // A successful native sample stores its count in the process-wide cache.
  EXPECT_EQ(logical_cpu_count_cache.read(), 8u);

  // The second sample hands the cached count to the script.
  ASSERT_TRUE(sample_windows_host(kFinishingRunLimit).ok());
  const auto calls = scope.calls("powershell");
  ASSERT_EQ(calls.size(), 2u);
  // The first run found the cache empty and got the script for 0; the second got the cached 8.
  EXPECT_EQ(script_of(calls[0]), windows_host_sampler_script(0));
  EXPECT_EQ(script_of(calls[1]), windows_host_sampler_script(8));
  // The placeholder line carries the cached count literally, as an int64 cast.
  EXPECT_NE(script_of(calls[1]).find("$cpuCount = [int64]8\n"), std::string::npos);

  // And the count query needs no run of its own.
  const auto count = windows_logical_cpu_count(kFinishingRunLimit);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 8u);
  EXPECT_EQ(scope.calls("powershell").size(), 2u);
}

// Unlike the native scenario, this sample leaves the cache empty, so a following sample would
// still get the script for 0.
TEST_F(WindowsQueries, HyperVSampleWithRuntimeCountIsNotCached) {
  FakeScope scope("winhost_hyperv");
  const auto sample = sample_windows_host(kFinishingRunLimit);
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  EXPECT_EQ(sample->logical_cpu_count, 2u);
  ASSERT_TRUE(sample->cpu_accounting.has_value());
  EXPECT_EQ(sample->cpu_accounting->kind, Sample::Kind::HyperV);
  EXPECT_EQ(sample->cpu_accounting->physical.size(), 2u);
  EXPECT_EQ(sample->cpu_accounting->root.size(), 2u);
  // Counter fields are name, busy and total.
  EXPECT_EQ(sample->cpu_accounting->guest, (std::vector<Counter>{{"WSL:Hv VP 0", 1000, 100000}}));
  EXPECT_EQ(sample->host_cpu, (HostCpuCounters{900000, 1000000}));
  EXPECT_EQ(logical_cpu_count_cache.read(), std::nullopt);
}

// Each of the three queries runs its script once. Each fails with its own prefix in front of the
// stderr text, and the failed count leaves the cache empty.
TEST_F(WindowsQueries, FailingScripts) {
  FakeScope scope("winhost_failing");
  const auto sample = sample_windows_host(kFinishingRunLimit);
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error().message, "powershell.exe failed: Windows process counter timestamp unavailable");

  const auto count = windows_logical_cpu_count(kFinishingRunLimit);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message,
            "Windows host logical CPU count query failed: failed to determine the Windows host logical CPU count");
  EXPECT_EQ(logical_cpu_count_cache.read(), std::nullopt);

  const auto metadata = collect_windows_app_metadata(kFinishingRunLimit);
  ASSERT_FALSE(metadata.ok());
  EXPECT_EQ(metadata.error().message, "Windows application metadata failed: Access denied");
  EXPECT_EQ(scope.calls("powershell").size(), 3u);
}

TEST_F(WindowsQueries, GarbageOutput) {
  FakeScope scope("winhost_garbage");
  const auto sample = sample_windows_host(kFinishingRunLimit);
  ASSERT_FALSE(sample.ok());
  // The sample error gives the JSON position but never repeats the text powershell.exe printed.
  EXPECT_NE(sample.error().message.find(" at line 1 column "), std::string::npos) << sample.error().message;
  EXPECT_EQ(sample.error().message.find("Windows PowerShell"), std::string::npos);

  const auto count = windows_logical_cpu_count(kFinishingRunLimit);
  ASSERT_FALSE(count.ok());
  // The count parser fails on the first character that is not a digit, with an integer error
  // instead of a JSON one.
  EXPECT_EQ(count.error().message, "invalid digit found in string");

  const auto metadata = collect_windows_app_metadata(kFinishingRunLimit);
  ASSERT_FALSE(metadata.ok());
  EXPECT_NE(metadata.error().message.find(" at line 1 column "), std::string::npos) << metadata.error().message;
  EXPECT_EQ(logical_cpu_count_cache.read(), std::nullopt);
}

// ---------------------------------------------------------------------------
// windows_logical_cpu_count and the cache

TEST_F(WindowsQueries, CountFillsTheCacheOnce) {
  // TempDir gives a fresh folder, and write_answer makes powershell.exe print "16\n" on every run
  // from it.
  TempDir dir("qorvex-count");
  write_answer(dir, "16\n");
  FakeScope scope(dir.path());
  const auto first = windows_logical_cpu_count(kFinishingRunLimit);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, 16u);
  EXPECT_EQ(logical_cpu_count_cache.read(), 16u);
  // Answered from the cache: only one run is recorded below.
  const auto second = windows_logical_cpu_count(kFinishingRunLimit);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 16u);
  const auto calls = scope.calls("powershell");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(script_of(calls[0]), windows_logical_cpu_count_script());
}

TEST_F(WindowsQueries, CountOutputs) {
  struct Case {
    std::string output;
    Result<std::uint32_t> expected;
  };
  // Surrounding white space and a plus sign are accepted. Trailing words, a minus sign, empty
  // output and zero fail, and a failure never fills the cache.
  const std::vector<Case> cases = {
      {"+8", 8u},
      {" 8 \r\n", 8u},
      {"8 x", Error::msg("invalid digit found in string")},
      {"-8", Error::msg("invalid digit found in string")},
      {"", Error::msg("cannot parse integer from empty string")},
      {"0", Error::msg("Windows reported zero logical processors")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("output \"" + c.output + "\"");
    // Cleared again for each case, because a successful earlier case cached its count and would
    // stop this case from running.
    detail::reset_logical_cpu_count_cache_for_tests(logical_cpu_count_cache);
    TempDir dir("qorvex-count");
    write_answer(dir, c.output);
    FakeScope scope(dir.path());
    const auto count = windows_logical_cpu_count(kFinishingRunLimit);
    ASSERT_EQ(count.ok(), c.expected.ok()) << (count.ok() ? "" : count.error().message);
    if (count.ok()) {
      EXPECT_EQ(*count, *c.expected);
      EXPECT_EQ(logical_cpu_count_cache.read(), *c.expected);
    } else {
      EXPECT_EQ(count.error().message, c.expected.error().message);
      EXPECT_EQ(logical_cpu_count_cache.read(), std::nullopt);
    }
    EXPECT_EQ(scope.calls("powershell").size(), 1u);
  }
}

TEST_F(WindowsQueries, CachedCountRunsNothing) {
  // set_if_empty on the empty cache stores 12. The failing scenario would fail any run, so a
  // result of 12 proves nothing was run.
  logical_cpu_count_cache.set_if_empty(12);
  FakeScope scope("winhost_failing");
  const auto count = windows_logical_cpu_count(kFinishingRunLimit);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 12u);
  // calls() with no name lists every recorded run of any program.
  EXPECT_TRUE(scope.calls().empty());
}

TEST_F(WindowsQueries, CachedCountGoesIntoTheSamplerScript) {
  // 16 is cached before a scenario whose own sample count is not cached. The cache keeps 16, and
  // the script gets 16 in place of the placeholder.
  logical_cpu_count_cache.set_if_empty(16);
  FakeScope scope("winhost_hyperv");
  ASSERT_TRUE(sample_windows_host(kFinishingRunLimit).ok());
  const auto calls = scope.calls("powershell");
  ASSERT_EQ(calls.size(), 1u);
  const std::string script = script_of(calls[0]);
  EXPECT_EQ(script, windows_host_sampler_script(16));
  // kCpuCountPlaceholder must be fully replaced in the script that was run.
  EXPECT_EQ(script.find(kCpuCountPlaceholder), std::string::npos);
  EXPECT_EQ(logical_cpu_count_cache.read(), 16u);
}

// ---------------------------------------------------------------------------
// collect_windows_app_metadata

TEST_F(WindowsQueries, Metadata) {
  FakeScope scope("winhost_native");
  const auto metadata = collect_windows_app_metadata(kFinishingRunLimit);
  ASSERT_TRUE(metadata.ok()) << metadata.error().message;
  // The scenario prints three processes; 4 and 6000 are checked field by field: pid, parent pid,
  // name, path, command line and start.
  ASSERT_EQ(metadata->size(), 3u);
  EXPECT_EQ(metadata->at(4), (WindowsProcessMetadata{4, 0, "System", std::nullopt, std::nullopt, 133500000000000000u}));
  EXPECT_EQ(metadata->at(6000),
            (WindowsProcessMetadata{6000, 5120, "caf\xc3\xa9.exe", "C:\\Users\\zo\xc3\xab\\caf\xc3\xa9.exe",
                                    "\"C:\\Users\\zo\xc3\xab\\caf\xc3\xa9.exe\" --start", 133500000223456780u}));
  const auto calls = scope.calls("powershell");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(script_of(calls[0]), windows_app_metadata_script());
}

// ---------------------------------------------------------------------------
// resample_for_breakdown with the real sampler

TEST_F(WindowsQueries, ResampleWithoutPreviousAccountingRunsNothing) {
  FakeScope scope("winhost_native");
  // previous has no cpu_accounting, and resample_for_breakdown returns current unchanged
  // (timestamp 2) without calling the sampler.
  WindowsSample previous;
  previous.logical_cpu_count = 8;
  WindowsSample current;
  current.logical_cpu_count = 8;
  current.process_timestamp = 2;
  const WindowsSample result = resample_for_breakdown(previous, current, finishing_sampler);
  EXPECT_EQ(result.process_timestamp, 2u);
  EXPECT_TRUE(scope.calls().empty());
}

TEST_F(WindowsQueries, ResampleTakesTheFreshSample) {
  FakeScope scope("winhost_native");
  WindowsSample previous;
  previous.logical_cpu_count = 8;
  previous.process_timestamp = 1;
  // previous carries an accounting block and host counters, while current has lost its accounting.
  // The sampler then runs once, and its fresh sample is returned, with the timestamp printed by
  // the scenario.
  previous.cpu_accounting = Sample{};
  previous.host_cpu = HostCpuCounters{800000000, 1300000000};
  WindowsSample current = previous;
  current.process_timestamp = 2;
  current.cpu_accounting.reset();
  const WindowsSample result = resample_for_breakdown(previous, current, finishing_sampler);
  EXPECT_EQ(result.process_timestamp, 133600000000000000u);
  EXPECT_EQ(scope.calls("powershell").size(), 1u);
}

}  // namespace
}  // namespace qorvex
