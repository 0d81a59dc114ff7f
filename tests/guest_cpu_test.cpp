// Container cgroup probe: the output parser, the name rule, and the probe runs
// through the docker stand-in (scenario fixtures/containers_probe): chunking,
// time-outs, and on POSIX the real script against a cgroup tree laid out by
// the test. Then the counter histories and every way the overlap ends.
#include "guest_cpu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec.hpp"
#include "fake_env.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qorvex {
namespace {

// A 36-character boot id of hex digits and dashes; the cases below make wrong lengths and
// characters from it.
constexpr const char* kBootId = "01234567-89ab-cdef-0123-456789abcdef";

// All four records, one per line, each a key, one space and a value, in the usual order; the
// baseline that the parser must accept.
std::string sound_output() {
  return std::string("BOOT ") + kBootId + "\nGROUP 42:77\nUSAGE 950\nTIME 512.33 512.34\n";
}

// uptime_seconds is the mean of the two TIME numbers, 512.335, and cpu_seconds is USAGE read as
// microseconds, so 950 gives 0.00095.
TEST(GuestCpuParseProbe, SoundOutput) {
  const auto sample = guest_cpu_parse_probe(sound_output());
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->key, "42:77");
  EXPECT_EQ(sample->boot_id, kBootId);
  EXPECT_DOUBLE_EQ(sample->uptime_seconds, (512.33 + 512.34) * 0.5);
  EXPECT_DOUBLE_EQ(sample->cpu_seconds, 950.0 / 1'000'000.0);
}

// One parser input and whether it must yield a sample.
struct ProbeCase {
  std::string label;
  std::string output;
  bool accepted;
};

// Builds the four records in the usual order with each value spliced in unchanged, so a case can
// vary one field at a time.
std::string with(std::string_view boot, std::string_view group, std::string_view usage, std::string_view time) {
  return "BOOT " + std::string(boot) + "\nGROUP " + std::string(group) + "\nUSAGE " + std::string(usage) +
         "\nTIME " + std::string(time) + "\n";
}

// Only acceptance is checked here; Values checks what is read. By the table, the boot id may be
// upper or lower case, each of the four keys must appear exactly once, and other keys may appear
// but not twice. The two TIME numbers must be finite, not negative (-0 passes), in order and at
// most 0.1 apart. Blank lines, lone CR lines and keys with leading or trailing white space are
// refused.
TEST(GuestCpuParseProbe, AcceptsAndRejects) {
  const std::string boot = kBootId;
  std::string many_keys;
  // K0 to K999, all distinct, so the duplicate check is shown to reach across a thousand lines:
  // K999 before and after them is refused, as is a BOOT repeated after them.
  for (int i = 0; i < 1000; ++i) many_keys += "K" + std::to_string(i) + " v\n";
  const std::vector<ProbeCase> cases = {
      {"sound", sound_output(), true},
      {"boot of 35 characters", with(boot.substr(1), "42:77", "950", "1 1"), false},
      {"boot of 37 characters", with(boot + "0", "42:77", "950", "1 1"), false},
      {"boot with g", with("g" + boot.substr(1), "42:77", "950", "1 1"), false},
      {"upper-case boot", with("01234567-89AB-CDEF-0123-456789ABCDEF", "42:77", "950", "1 1"), true},
      {"boot with a space inside", with("01234567-89ab cdef-0123-456789abcdef", "42:77", "950", "1 1"), false},
      {"blank line between records", "BOOT " + boot + "\n\nGROUP 42:77\nUSAGE 950\nTIME 1 1\n", false},
      {"record without a space", "BOOT " + boot + "\nGROUP 42:77\nUSAGE950\nTIME 1 1\n", false},
      {"two USAGE records", "BOOT " + boot + "\nGROUP 42:77\nUSAGE 950\nUSAGE 950\nTIME 1 1\n", false},
      {"two TIME records", "BOOT " + boot + "\nGROUP 42:77\nUSAGE 950\nTIME 1 1\nTIME 1 1\n", false},
      {"extra record", "BOOT " + boot + "\nGROUP 42:77\nEXTRA x y\nUSAGE 950\nTIME 1 1\n", true},
      {"records in another order", "TIME 1 1\nUSAGE 950\nGROUP 42:77\nBOOT " + boot + "\n", true},
      {"CRLF line ends", "BOOT " + boot + "\r\nGROUP 42:77\r\nUSAGE 950\r\nTIME 1 1\r\n", true},
      {"no final line end", "BOOT " + boot + "\nGROUP 42:77\nUSAGE 950\nTIME 1 1", true},
      {"a lone CR after the last line end", sound_output() + "\r", false},
      {"empty output", "", false},
      {"lower-case key", "boot " + boot + "\nGROUP 42:77\nUSAGE 950\nTIME 1 1\n", false},
      {"no BOOT", "GROUP 42:77\nUSAGE 950\nTIME 1 1\n", false},
      {"no GROUP", "BOOT " + boot + "\nUSAGE 950\nTIME 1 1\n", false},
      {"no USAGE", "BOOT " + boot + "\nGROUP 42:77\nTIME 1 1\n", false},
      {"no TIME", "BOOT " + boot + "\nGROUP 42:77\nUSAGE 950\n", false},
      {"GROUP 42:", with(boot, "42:", "950", "1 1"), false},
      {"GROUP :77", with(boot, ":77", "950", "1 1"), false},
      {"GROUP 42:7:7", with(boot, "42:7:7", "950", "1 1"), false},
      {"GROUP without colon", with(boot, "4277", "950", "1 1"), false},
      {"GROUP with a sign", with(boot, "-42:77", "950", "1 1"), false},
      {"GROUP beyond 64 bits", with(boot, "18446744073709551616:1", "950", "1 1"), false},
      {"USAGE negative", with(boot, "42:77", "-1", "1 1"), false},
      {"USAGE empty", "BOOT " + boot + "\nGROUP 42:77\nUSAGE \nTIME 1 1\n", false},
      {"USAGE beyond 64 bits", with(boot, "42:77", "18446744073709551616", "1 1"), false},
      {"USAGE fractional", with(boot, "42:77", "1.5", "1 1"), false},
      {"TIME 10.0 10.1", with(boot, "42:77", "950", "10.0 10.1"), true},
      {"TIME 10.0 10.2", with(boot, "42:77", "950", "10.0 10.2"), false},
      {"TIME 10.2 10.1", with(boot, "42:77", "950", "10.2 10.1"), false},
      {"TIME inf 1", with(boot, "42:77", "950", "inf 1"), false},
      {"TIME 1 nan", with(boot, "42:77", "950", "1 nan"), false},
      {"TIME -1 0", with(boot, "42:77", "950", "-1 0"), false},
      {"TIME -0 0", with(boot, "42:77", "950", "-0 0"), true},
      {"TIME single number", with(boot, "42:77", "950", "10.0"), false},
      {"TIME three numbers", with(boot, "42:77", "950", "10.0 10.0 10.0"), false},
      {"TIME with exponents", with(boot, "42:77", "950", "1e1 1.001e1"), true},
      {"TIME not a number", with(boot, "42:77", "950", "ten 10"), false},
      // 0.8 - 0.7 is 0.10000000000000009 as a double: wider than 0.1.
      {"TIME 0.7 0.8", with(boot, "42:77", "950", "0.7 0.8"), false},
      {"TIME 0.1 0.2", with(boot, "42:77", "950", "0.1 0.2"), true},
      {"two records of another key", "BOOT " + boot + "\nX 1\nGROUP 42:77\nX 1\nUSAGE 950\nTIME 1 1\n", false},
      {"key with a TAB before the space", "BOOT\t " + boot + "\nGROUP 42:77\nUSAGE 950\nTIME 1 1\n", false},
      {"key after a leading space", " BOOT " + boot + "\nGROUP 42:77\nUSAGE 950\nTIME 1 1\n", false},
      {"CR on a last line without LF", "BOOT " + boot + "\nGROUP 42:77\nUSAGE 950\nTIME 1 1\r", true},
      {"CR alone on a last line without LF", "BOOT " + boot + "\nGROUP 42:77\nUSAGE 950\nTIME 1 1\n\r", false},
      {"Unicode white space around values",
       "BOOT \u3000" + boot + "\u00a0\nGROUP 42:77\u2028\nUSAGE 950\u2003\nTIME 1\u00a01\n", true},
      {"key ending in Unicode white space", "BOOT " + boot + "\nGROUP 42:77\nUSAGE\u2003 950\nTIME 1 1\n", false},
      {"a thousand other keys", many_keys + sound_output(), true},
      {"a key repeated a thousand lines apart", "K999 w\n" + sound_output() + many_keys, false},
      {"BOOT repeated a thousand lines apart", sound_output() + many_keys + "BOOT " + boot + "\n", false},
      {"a line without a space after a thousand keys", sound_output() + many_keys + "Z\n", false},
  };
  // SCOPED_TRACE puts the label on any failure, so a wrong verdict names its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(guest_cpu_parse_probe(c.output).has_value(), c.accepted);
  }
}

TEST(GuestCpuParseProbe, Values) {
  const std::string boot = kBootId;
  {
    // USAGE 1500000 microseconds is 1.5 s, and the mean of 10.0 and 10.1 is 10.05.
    const auto sample = guest_cpu_parse_probe(with(boot, "42:77", "1500000", "10.0 10.1"));
    ASSERT_TRUE(sample.has_value());
    EXPECT_DOUBLE_EQ(sample->cpu_seconds, 1.5);
    EXPECT_DOUBLE_EQ(sample->uptime_seconds, 10.05);
  }
  {
    // The key is the GROUP text as printed, trimmed; the numbers are only checked.
    const auto sample = guest_cpu_parse_probe("BOOT  " + boot + " \nGROUP  +42:077\t\nUSAGE 0\nTIME 0 0\n");
    // A leading plus sign and a leading zero pass the number check, although a minus sign is
    // refused. The key keeps the printed text and does not normalise it to "42:77".
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->key, "+42:077");
    EXPECT_EQ(sample->boot_id, boot);
    EXPECT_EQ(sample->cpu_seconds, 0.0);
  }
  {
    // Values are trimmed of Unicode white space; a CR kept on a last line
    // without LF is trimmed with it.
    const auto sample = guest_cpu_parse_probe("GROUP 42:77\u00a0\nBOOT " + boot + "\nUSAGE 2\nTIME 1 1.05\r");
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->key, "42:77");
    // Compared exactly, so the mean must come out as the same double as (1.0 + 1.05) * 0.5.
    EXPECT_EQ(sample->uptime_seconds, (1.0 + 1.05) * 0.5);
    EXPECT_EQ(sample->cpu_seconds, 2.0 / 1'000'000.0);
  }
}

// By these cases, a name has 1 to 128 ASCII letters, digits, '-' or '_', and it must start with a
// letter or digit. Dots, spaces, slashes, semicolons, non-ASCII bytes and a trailing newline are
// all refused.
TEST(GuestCpuProbeName, Rule) {
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"a-b_C9", true},
      {"0abc", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"-abc", false},
      {"_abc", false},
      {"a.b", false},
      {"a b", false},
      {"a/b", false},
      {"a;b", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"abc\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guest_cpu_probe_name_allowed(c.name), c.allowed);
  }
}

// Checks only the opening "set -eu", which makes the shell stop at a failing command or an unset
// variable, and that the script names these absolute paths and stat calls.
TEST(GuestCpuProbeScript, UsesOnlyTheAllowedProgramsAndAbsolutePaths) {
  const std::string_view script = guest_cpu_probe_script();
  EXPECT_EQ(script.substr(0, 8), "set -eu\n");
  EXPECT_NE(script.find("/proc/self/cgroup"), std::string_view::npos);
  EXPECT_NE(script.find("stat -f -c %T /sys/fs/cgroup"), std::string_view::npos);
  EXPECT_NE(script.find("stat -Lc '%d:%i' /sys/fs/cgroup"), std::string_view::npos);
  EXPECT_NE(script.find("/proc/sys/kernel/random/boot_id"), std::string_view::npos);
}

using test::FakeScope;
using test::kFinishingRunLimit;

// c1 to cN. The fake runtime answers each cN with a sample whose key is "N:N", as
// ChunksOfFourInNameOrder expects.
std::vector<std::string> numbered(int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back("c" + std::to_string(i));
  return names;
}

// The arguments each probe is expected to pass to the runtime program: exec into the named
// container and run the script with sh -c.
std::vector<std::string> probe_args(const std::string& name) {
  return {"exec", name, "sh", "-c", std::string(guest_cpu_probe_script())};
}

// Seventeen names run nothing at all, yet the result still has one entry per name, in input order,
// each without a sample. The 16-name list in ChunksOfFourInNameOrder is probed, so 16 is accepted.
TEST(GuestCpuProbeContainers, MoreThanSixteenNamesProbeNone) {
  FakeScope scope("containers_probe");
  const auto names = numbered(17);
  const auto probes = guest_cpu_probe_containers("docker", names);
  ASSERT_EQ(probes.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(probes[i].name, names[i]);
    EXPECT_FALSE(probes[i].sample.has_value());
  }
  EXPECT_TRUE(scope.calls().empty());
}

// An empty name list gives an empty result and starts no command.
TEST(GuestCpuProbeContainers, EmptyListRunsNothing) {
  FakeScope scope("containers_probe");
  EXPECT_TRUE(guest_cpu_probe_containers("docker", std::vector<std::string>{}).empty());
  EXPECT_TRUE(scope.calls().empty());
}

// For every list, the results come back in input order and each name is run exactly once.
TEST(GuestCpuProbeContainers, ChunksOfFourInNameOrder) {
  const std::vector<std::vector<std::string>> lists = {
      {"c3", "c1", "c5", "c2", "c4"},  // a chunk of 4 and a chunk of 1
      numbered(16),                    // four chunks of 4
      {"c7"},
  };
  for (const auto& names : lists) {
    SCOPED_TRACE(names.size());
    FakeScope scope("containers_probe");
    // kFinishingRunLimit replaces the default run limit, so each probe of the fake runtime runs to
    // its end.
    const auto probes = guest_cpu_probe_containers("docker", names, kFinishingRunLimit);
    ASSERT_EQ(probes.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(probes[i].name, names[i]);
      ASSERT_TRUE(probes[i].sample.has_value()) << names[i];
      const std::string number = names[i].substr(1);
      // The fake runtime's answer for cN: key "N:N", one CPU second and an uptime of 7.5 s.
      EXPECT_EQ(probes[i].sample->key, number + ":" + number);
      EXPECT_EQ(probes[i].sample->cpu_seconds, 1.0);
      EXPECT_EQ(probes[i].sample->uptime_seconds, 7.5);
    }
    // A chunk starts only after the previous one has ended, so the calls of
    // each chunk come before those of the next in the start order.
    const auto calls = scope.calls("docker");
    ASSERT_EQ(calls.size(), names.size());
    // The calls at positions start to start + 3 must be the names at those positions in any order,
    // because the calls inside a chunk run together. For the five-name list, positions 0 to 3 hold
    // {c3, c1, c5, c2} and position 4 holds c4.
    for (std::size_t start = 0; start < names.size(); start += 4) {
      std::set<std::string> expected;
      std::set<std::string> started;
      for (std::size_t i = start; i < std::min(start + 4, names.size()); ++i) {
        expected.insert(names[i]);
        // Guards the args[1] read on the next line.
        ASSERT_GE(calls[i].args.size(), 2u);
        started.insert(calls[i].args[1]);
        EXPECT_EQ(calls[i].args, probe_args(calls[i].args[1]));
      }
      EXPECT_EQ(started, expected);
    }
  }
}

// One failed probe does not spoil the others: the results stay in input order, and every name was
// run once, including those that gave no sample.
TEST(GuestCpuProbeContainers, FailedProbesGiveNoSampleOthersDo) {
  FakeScope scope("containers_probe");
  const std::vector<std::string> names = {"c1", "refuses", "latin1", "c2"};
  const auto probes = guest_cpu_probe_containers("docker", names, kFinishingRunLimit);
  ASSERT_EQ(probes.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(probes[i].name, names[i]);
  EXPECT_TRUE(probes[0].sample.has_value());
  EXPECT_FALSE(probes[1].sample.has_value());  // exit code 1 after sound records
  EXPECT_FALSE(probes[2].sample.has_value());  // not UTF-8
  ASSERT_TRUE(probes[3].sample.has_value());
  EXPECT_EQ(probes[3].sample->key, "2:2");
  EXPECT_EQ(scope.calls("docker").size(), names.size());
}

// The stand-in of "slow" holds until the test has ended, so the probe runs
// into the product's own limit whatever the machine's speed.
TEST(GuestCpuProbeContainers, ProbePastItsLimitGivesNoSampleAndIsEnded) {
  FakeScope scope("containers_probe");
  // No run limit is passed here, so the product's default limit applies.
  const auto probes = guest_cpu_probe_containers("docker", std::vector<std::string>{"slow"});
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].name, "slow");
  EXPECT_FALSE(probes[0].sample.has_value());

  // A stand-in ended at the limit before it logged its call leaves none.
  const auto calls = scope.calls("docker");
  // Zero calls if the process was ended before it logged; otherwise one.
  ASSERT_LE(calls.size(), 1u);
  for (const test::FakeCall& call : calls) {
    EXPECT_EQ(call.args, probe_args("slow"));
    // An empty exit code means the process was ended, not that it exited on its own.
    EXPECT_FALSE(call.exit_code.has_value()) << "the held probe ran to its end";
  }
}

// Each name that breaks the rule keeps its name in the result, gets no sample and starts no
// command, so the name check comes before any run.
TEST(GuestCpuProbeContainer, NamesBreakingTheRuleRunNothing) {
  FakeScope scope("containers_probe");
  for (const std::string& name : std::vector<std::string>{"", "-c1", "_c1", "c1.x", "c1 x", std::string(129, 'c')}) {
    SCOPED_TRACE(name);
    const auto probe = guest_cpu_probe_container("docker", name);
    EXPECT_EQ(probe.name, name);
    EXPECT_FALSE(probe.sample.has_value());
  }
  EXPECT_TRUE(scope.calls().empty());
}

// A runtime program that is not present gives no sample and no logged call.
TEST(GuestCpuProbeContainer, AbsentRuntimeGivesNoSample) {
  FakeScope scope("containers_probe");
  const auto probe = guest_cpu_probe_container("qorvex-absent-runtime", "c1");
  EXPECT_EQ(probe.name, "c1");
  EXPECT_FALSE(probe.sample.has_value());
  EXPECT_TRUE(scope.calls().empty());
}

#ifndef _WIN32

// A cgroup v2 tree as a container sees it, laid out under a temporary folder
// that the stand-in rewrites the script's absolute paths into.
class CgroupTree {
 public:
  // A sound tree. The root cgroup is "0::/", uptime starts at 100.25 and the cgroup has no
  // descendants. cpu.stat reports 1500000 µs of usage, and fstype holds the file-system type the
  // script's stat -f check sees. Each case in RefusesEveryUnsoundTree changes one of these files.
  CgroupTree() {
    write("proc/self/cgroup", "0::/\n");
    write("proc/uptime", "100.25 50.00\n");
    write("proc/sys/kernel/random/boot_id", std::string(kBootId) + "\n");
    write("sys/fs/cgroup/cpu.max", "max 100000\n");
    write("sys/fs/cgroup/cgroup.stat", "nr_descendants 0\nnr_dying_descendants 0\n");
    write("sys/fs/cgroup/cpu.stat", "usage_usec 1500000\nuser_usec 1000000\nsystem_usec 500000\n");
    write("fstype", "cgroup2fs\n");
    // Saves any earlier value so the destructor can restore it. setenv then points the fake
    // runtime's path rewriting at this tree's folder.
    previous_ = std::getenv(kRootVariable) ? std::optional<std::string>(std::getenv(kRootVariable)) : std::nullopt;
    setenv(kRootVariable, dir_.path().c_str(), 1);
  }
  // Restores or unsets the variable, so a later test without a tree finds the environment as it
  // was.
  ~CgroupTree() {
    if (previous_) {
      setenv(kRootVariable, previous_->c_str(), 1);
    } else {
      unsetenv(kRootVariable);
    }
  }
  // A copy would restore the variable a second time when it was destroyed.
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;

  // Creates any missing parent folders. Binary mode with trunc makes the file hold exactly these
  // bytes and replaces earlier content.
  void write(const std::string& relative, const std::string& content) const {
    const auto path = std::filesystem::path(dir_.path()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // Deletes one file of the tree to stand for a missing file; a file that is already gone makes no
  // error.
  void remove(const std::string& relative) const { std::filesystem::remove(std::filesystem::path(dir_.path()) / relative); }

  // "DEV:INODE" of the tree's cgroup folder, as `stat -Lc '%d:%i'` prints it.
  [[nodiscard]] std::string group_identity() const {
    // ::stat follows symbolic links, as the -L of the script's stat does, so both see the same
    // device and inode.
    struct stat info {};
    const std::string path = dir_.path() + "/sys/fs/cgroup";
    // An empty string when stat fails.
    if (::stat(path.c_str(), &info) != 0) return "";
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
  }

 private:
  // The environment variable through which the fake runtime finds the tree.
  static constexpr const char* kRootVariable = "QORVEX_TEST_CGROUP_ROOT";
  test::TempDir dir_{"qorvex-cgroup"};
  std::optional<std::string> previous_;
};

// The key equals the device and inode of the tree's cgroup folder, and 1500000 µs of usage gives
// 1.5 CPU seconds. The uptime is 100.25, the first field of proc/uptime.
TEST(GuestCpuProbeScript, SoundTreeGivesSample) {
  FakeScope scope("containers_probe");
  CgroupTree tree;
  const auto probe = guest_cpu_probe_container("docker", "tree", kFinishingRunLimit);
  ASSERT_TRUE(probe.sample.has_value());
  EXPECT_EQ(probe.sample->key, tree.group_identity());
  EXPECT_EQ(probe.sample->boot_id, kBootId);
  EXPECT_EQ(probe.sample->cpu_seconds, 1.5);
  EXPECT_EQ(probe.sample->uptime_seconds, 100.25);
  const auto calls = scope.calls("docker");
  ASSERT_EQ(calls.size(), 1u);
  // The program sends the real script with its absolute paths.
  EXPECT_EQ(calls[0].args, probe_args("tree"));
  // The script exited with status 0.
  EXPECT_EQ(calls[0].exit_code, 0u);
}

// Each case changes one file of a fresh tree; `sample` says whether a sample must still come out.
// Only extra blank lines after "0::/" keep one. The command runs in every case, so refusals come
// from the script's output or status, not from a check before the run.
TEST(GuestCpuProbeScript, RefusesEveryUnsoundTree) {
  const struct {
    std::string label;
    std::function<void(const CgroupTree&)> change;
    bool sample;
  } cases[] = {
      {"trailing newlines after 0::/", [](const CgroupTree& t) { t.write("proc/self/cgroup", "0::/\n\n\n"); }, true},
      {"nested cgroup path", [](const CgroupTree& t) { t.write("proc/self/cgroup", "0::/docker/abc\n"); }, false},
      {"cgroup v1 entries too", [](const CgroupTree& t) { t.write("proc/self/cgroup", "1:cpu:/\n0::/\n"); }, false},
      {"no /proc/self/cgroup", [](const CgroupTree& t) { t.remove("proc/self/cgroup"); }, false},
      {"not a cgroup2 file system", [](const CgroupTree& t) { t.write("fstype", "tmpfs\n"); }, false},
      {"no file-system type", [](const CgroupTree& t) { t.remove("fstype"); }, false},
      {"no cpu.max", [](const CgroupTree& t) { t.remove("sys/fs/cgroup/cpu.max"); }, false},
      {"no cgroup.stat", [](const CgroupTree& t) { t.remove("sys/fs/cgroup/cgroup.stat"); }, false},
      {"no nr_descendants line",
       [](const CgroupTree& t) { t.write("sys/fs/cgroup/cgroup.stat", "nr_dying_descendants 0\n"); }, false},
      {"child cgroups", [](const CgroupTree& t) { t.write("sys/fs/cgroup/cgroup.stat", "nr_descendants 2\n"); },
       false},
      {"a second nr_descendants line with children",
       [](const CgroupTree& t) { t.write("sys/fs/cgroup/cgroup.stat", "nr_descendants 0\nnr_descendants 1\n"); },
       false},
      {"no /proc/uptime", [](const CgroupTree& t) { t.remove("proc/uptime"); }, false},
      {"empty /proc/uptime", [](const CgroupTree& t) { t.write("proc/uptime", ""); }, false},
      {"no boot id", [](const CgroupTree& t) { t.remove("proc/sys/kernel/random/boot_id"); }, false},
      {"empty boot id", [](const CgroupTree& t) { t.write("proc/sys/kernel/random/boot_id", ""); }, false},
      {"no cpu.stat", [](const CgroupTree& t) { t.remove("sys/fs/cgroup/cpu.stat"); }, false},
      {"no usage_usec line", [](const CgroupTree& t) { t.write("sys/fs/cgroup/cpu.stat", "user_usec 5\n"); },
       false},
      {"two usage_usec lines",
       [](const CgroupTree& t) { t.write("sys/fs/cgroup/cpu.stat", "usage_usec 5\nusage_usec 6\n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new scope and a new tree for each case, so no change and no logged call carries into the
    // next case.
    FakeScope scope("containers_probe");
    CgroupTree tree;
    c.change(tree);
    const auto probe = guest_cpu_probe_container("docker", "tree", kFinishingRunLimit);
    EXPECT_EQ(probe.sample.has_value(), c.sample);
    const auto calls = scope.calls("docker");
    ASSERT_EQ(calls.size(), 1u);  // the command ran in every case
  }
}

// A read that fails anywhere ends the script with a non-zero status before
// any record is printed, also where `set -e` would not stop it.
TEST(GuestCpuProbeScript, FailedReadPrintsNothing) {
  // Six files the script reads; each case removes one.
  const std::vector<std::string> removed = {
      "proc/self/cgroup", "fstype", "sys/fs/cgroup/cgroup.stat", "proc/uptime",
      "proc/sys/kernel/random/boot_id", "sys/fs/cgroup/cpu.stat",
  };
  for (const auto& file : removed) {
    SCOPED_TRACE(file);
    FakeScope scope("containers_probe");
    CgroupTree tree;
    tree.remove(file);
    // run_command is called directly rather than through the probe, so the raw status and stdout
    // can be checked. ok() only says the command ran; its exit code is checked next.
    const auto run = run_command("docker", probe_args("tree"), kFinishingRunLimit);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_NE(run->exit_code, 0u);
    EXPECT_EQ(run->stdout_bytes, "");
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace qorvex

// ---- Counter histories and the overlap ----

namespace qorvex {
namespace {

using std::chrono::seconds;
// One hour past MonoTime's zero, so kT0 - seconds(8) in the stale case stays after that zero
// point.
const MonoTime kT0 = MonoTime{} + std::chrono::hours(1);

// A sample with key "k", the fixed boot id and capture time kT0 unless given; uptime comes before
// CPU seconds.
CpuCounterSample counter(double uptime, double cpu, std::string key = "k", std::string boot = kBootId,
                         MonoTime captured_at = kT0) {
  return CpuCounterSample{std::move(key), std::move(boot), captured_at, uptime, cpu};
}

// The uptimes alone, so a whole history compares as one vector.
std::vector<double> uptimes(const CounterHistory& history) {
  std::vector<double> out;
  for (const auto& sample : history) out.push_back(sample.uptime_seconds);
  return out;
}

// A pushed sample extends the history only when key and boot match, uptime strictly grows and CPU
// seconds do not go back; equal CPU seconds, as in 1 then 1, still continue. Otherwise the history
// restarts with only the new sample. At most eight samples are kept, so the ninth push drops
// uptime 1.
TEST(CounterHistoryPush, RestartsAndBounds) {
  struct Case {
    std::string name;
    std::vector<CpuCounterSample> pushes;
    std::vector<double> expected;
  };
  std::vector<CpuCounterSample> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(counter(i, i));
  const std::vector<Case> cases = {
      {"continues", {counter(1, 1), counter(2, 1), counter(3, 4)}, {1, 2, 3}},
      {"same uptime", {counter(1, 1), counter(2, 2), counter(2, 3)}, {2}},
      {"lower uptime", {counter(5, 1), counter(4, 2)}, {4}},
      {"counter went back", {counter(1, 5), counter(2, 4)}, {2}},
      {"another key", {counter(1, 1), counter(2, 2, "other")}, {2}},
      {"another boot", {counter(1, 1), counter(2, 2, "k", "ffffffff-89ab-cdef-0123-456789abcdef")}, {2}},
      {"ninth push drops the oldest", nine, {2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CounterHistory history;
    for (const auto& sample : c.pushes) counter_history_push(history, sample);
    EXPECT_EQ(uptimes(history), c.expected);
  }
}

// value_at interpolates linearly between two neighbouring samples around t, but only if their
// uptimes are at most the gap (the third argument) apart. t = 2.5 lies between (0, 0) and (3, 3)
// and gives 2.5. t = 5 lies in the pair 3 to 8, which is too wide for 4. Points outside the
// history and NaN give nothing.
TEST(CounterHistoryValueAt, InterpolatesInsideShortPairsOnly) {
  const CounterHistory history = {counter(0, 0), counter(3, 3), counter(8, 13)};
  struct Case {
    double t;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {0, 0.0},  {1, 1.0},          {3, 3.0},           {2.5, 2.5},
      {5, std::nullopt},  // the pair 3..8 is 5 s apart, above the gap of 4
      {-1, std::nullopt}, {9, std::nullopt}, {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(counter_history_value_at(history, c.t, 4.0), c.value);
  }
  // With a gap of 5 the pair (3, 3) to (8, 13) is used: 3 + (5 - 3) × 10 / 5 = 7.
  EXPECT_EQ(counter_history_value_at(history, 5, 5.0), 7.0);
  // A single sample gives nothing even at its own uptime, so a pair is always needed.
  EXPECT_EQ(counter_history_value_at(CounterHistory{counter(1, 1)}, 1, 4.0), std::nullopt);
  EXPECT_EQ(counter_history_value_at(CounterHistory{}, 1, 4.0), std::nullopt);
}

// The key is "cpu_count:clock_ticks", "8:100" here. CPU seconds are user + nice + system + irq +
// softirq over the tick rate: (1 + 2 + 3 + 4 + 5) / 100 = 0.15.
TEST(GuestCpuUpdateWslHistory, KeyValueAndClear) {
  GuestCpuHistories histories;
  SystemCounters counters;
  counters.boot_id = kBootId;
  counters.user = 1;
  counters.nice = 2;
  counters.system = 3;
  counters.irq = 4;
  counters.softirq = 5;
  counters.uptime_seconds = 12.5;
  counters.clock_ticks = 100;
  counters.cpu_count = 8;
  guest_cpu_update_wsl_history(histories, counters, kT0);
  ASSERT_EQ(histories.wsl.size(), 1u);
  EXPECT_EQ(histories.wsl[0].key, "8:100");
  EXPECT_EQ(histories.wsl[0].boot_id, kBootId);
  EXPECT_EQ(histories.wsl[0].captured_at, kT0);
  EXPECT_EQ(histories.wsl[0].uptime_seconds, 12.5);
  EXPECT_EQ(histories.wsl[0].cpu_seconds, 0.15);

  // The key prints the rate with its fraction. The changed key restarts the history with one
  // sample, although the uptime grew.
  counters.clock_ticks = 250.5;
  counters.uptime_seconds = 13;
  guest_cpu_update_wsl_history(histories, counters, kT0);
  ASSERT_EQ(histories.wsl.size(), 1u);  // another clock rate restarts the history
  EXPECT_EQ(histories.wsl[0].key, "8:250.5");

  // No counters clear the WSL history.
  guest_cpu_update_wsl_history(histories, std::nullopt, kT0);
  EXPECT_TRUE(histories.wsl.empty());
}

// A Docker update drops Docker entries that were not probed ("gone") and those whose probe failed
// ("failed"). The WSLC entry of the same name stays. A sound probe appends to its history, and two
// probes of one name are both pushed, in order.
TEST(GuestCpuUpdateContainerHistory, PrunesOneEnvironmentOnly) {
  GuestCpuHistories histories;
  histories.containers[{Environment::Docker, "gone"}] = {counter(1, 1)};
  histories.containers[{Environment::Docker, "kept"}] = {counter(1, 1)};
  histories.containers[{Environment::Docker, "failed"}] = {counter(1, 1)};
  histories.containers[{Environment::Wslc, "gone"}] = {counter(1, 1)};

  const std::vector<ContainerProbe> probes = {
      {"kept", counter(2, 2)},
      {"failed", std::nullopt},
      {"twice", counter(1, 1)},
      {"twice", counter(2, 2)},
  };
  guest_cpu_update_container_history(histories, Environment::Docker, probes);

  std::vector<std::pair<Environment, std::string>> keys;
  for (const auto& [key, history] : histories.containers) keys.push_back(key);
  // The expected order follows the map's ordering of its (environment, name) keys.
  EXPECT_EQ(keys, (std::vector<std::pair<Environment, std::string>>{
                      {Environment::Wslc, "gone"}, {Environment::Docker, "kept"}, {Environment::Docker, "twice"}}));
  EXPECT_EQ(uptimes(histories.containers.at({Environment::Docker, "kept"})), (std::vector<double>{1, 2}));
  EXPECT_EQ(uptimes(histories.containers.at({Environment::Docker, "twice"})), (std::vector<double>{1, 2}));
}

// A measurement with a 3 s interval (window 3 s, gap 6 s, max age 7 s) on 4
// CPUs: WSL busy one CPU (25 %), the Docker container d1 and the WSLC
// container w1 each a fifth of a CPU (5 %).
struct OverlapCase {
  // The inclusive figures: WSL 40 %, WSLC 6 %, Docker 7 %. A resolved run replaces the CPU
  // percentages of the guests only.
  EnvironmentTotals totals;
  std::uint32_t cpus = 4;
  bool unresolved = false;
  std::vector<std::string> warnings = {"earlier"};
  GuestCpuHistories histories;
  // Both containers are selected, WSLC first.
  std::vector<OverlapContainer> containers = {{Environment::Wslc, "w1"}, {Environment::Docker, "d1"}};
  bool complete = true;
  Duration interval{3, 0};
  // One second after the samples were captured, well inside the maximum age of 7 s.
  MonoTime now = kT0 + seconds(1);

  OverlapCase() {
    totals.windows = EnvironmentUsage{1.0, 1};
    totals.wsl = EnvironmentUsage{40.0, 2};
    totals.wslc = EnvironmentUsage{6.0, 3};
    totals.docker = EnvironmentUsage{7.0, 4};
    // WSL gains 3 CPU seconds per 3 s of uptime, one CPU out of 4 (25 %).
    histories.wsl = {counter(100, 0, "4:100"), counter(103, 3, "4:100"), counter(106, 6, "4:100")};
    // d1 and w1 have different keys and each gains 1 CPU second over 5 s. Interpolated, they go
    // from 0.4 at uptime 103 to 1 at 106, so 0.6 s per 3 s, 5 % of 4 CPUs.
    histories.containers[{Environment::Docker, "d1"}] = {counter(101, 0, "1:1"), counter(106, 1, "1:1")};
    histories.containers[{Environment::Wslc, "w1"}] = {counter(101, 0, "2:2"), counter(106, 1, "2:2")};
  }

  void run() {
    // The subject refers to the case's own fields, so the run writes its results back into totals,
    // unresolved and warnings.
    guest_cpu_resolve_overlap(OverlapSubject{totals, cpus, unresolved, warnings}, histories, containers, complete,
                              interval, now);
  }
};

TEST(GuestCpuResolveOverlap, Resolved) {
  OverlapCase c;
  c.run();
  EXPECT_FALSE(c.unresolved);
  EXPECT_EQ(c.warnings, std::vector<std::string>{"earlier"});
  // 25 % - 5 % for d1 - 5 % for w1 = 15 %, in place of the inclusive 40 %.
  EXPECT_DOUBLE_EQ(*c.totals.wsl->cpu_percent, 15.0);
  EXPECT_DOUBLE_EQ(*c.totals.wslc->cpu_percent, 5.0);
  EXPECT_DOUBLE_EQ(*c.totals.docker->cpu_percent, 5.0);
  // Windows usage and the memory figures are left as they were.
  EXPECT_EQ(c.totals.windows, (EnvironmentUsage{1.0, 1}));
  EXPECT_EQ(c.totals.wsl->memory_bytes, 2u);
}

TEST(GuestCpuResolveOverlap, SharedCgroupCountsOnceUnderDocker) {
  OverlapCase c;
  // w1 now has d1's key, so the shared cgroup counts once, under Docker. WSLC shows 0, and WSL is
  // 25 - 5 = 20 %.
  c.histories.containers[{Environment::Wslc, "w1"}] = {counter(101, 0, "1:1"), counter(106, 1, "1:1")};
  c.run();
  EXPECT_FALSE(c.unresolved);
  EXPECT_DOUBLE_EQ(*c.totals.wsl->cpu_percent, 20.0);
  EXPECT_EQ(*c.totals.wslc->cpu_percent, 0.0);
  EXPECT_DOUBLE_EQ(*c.totals.docker->cpu_percent, 5.0);
}

TEST(GuestCpuResolveOverlap, DockerSlotWithoutSelectedContainerBecomesZero) {
  OverlapCase c;
  // With no Docker container selected, Docker shows +0 % (the sign is checked), and only w1's 5 %
  // comes off WSL, leaving 20 %.
  c.containers = {{Environment::Wslc, "w1"}};
  c.run();
  EXPECT_FALSE(c.unresolved);
  EXPECT_DOUBLE_EQ(*c.totals.wsl->cpu_percent, 20.0);
  EXPECT_EQ(*c.totals.docker->cpu_percent, 0.0);
  EXPECT_FALSE(std::signbit(*c.totals.docker->cpu_percent));
}

TEST(GuestCpuResolveOverlap, NoContainersAndCompleteChangesNothing) {
  OverlapCase c;
  c.containers.clear();
  c.histories = {};
  // Even with no CPU count, nothing is resolved and no warning is added when there are no
  // containers and collection is complete; the inclusive totals stand.
  c.cpus = 0;
  const EnvironmentTotals before = c.totals;
  c.run();
  EXPECT_FALSE(c.unresolved);
  EXPECT_EQ(c.warnings, std::vector<std::string>{"earlier"});
  EXPECT_EQ(c.totals, before);
}

TEST(GuestCpuResolveOverlap, EqualSumsGiveZero) {
  OverlapCase c;
  c.containers = {{Environment::Docker, "d1"}};
  // d1 gains 5 CPU seconds over 5 s, one whole CPU (25 %), equal to WSL's share, so WSL comes out
  // as exactly 0.
  c.histories.containers[{Environment::Docker, "d1"}] = {counter(101, 1, "1:1"), counter(106, 6, "1:1")};
  c.run();
  EXPECT_FALSE(c.unresolved);
  EXPECT_EQ(*c.totals.wsl->cpu_percent, 0.0);
  EXPECT_DOUBLE_EQ(*c.totals.docker->cpu_percent, 25.0);
}

TEST(GuestCpuResolveOverlap, EveryReason) {
  const std::string other_boot = "ffffffff-89ab-cdef-0123-456789abcdef";
  struct Case {
    std::string reason;
    std::function<void(OverlapCase&)> change;
  };
  // Each change fails exactly one check. Missing guest slots, a missing CPU percentage or
  // incomplete collection all count as warming up. "Stale" means more than 7 s past capture, or
  // WSL captured 8 s before kT0, 9 s before now. One d1 sample gives no value at the window's
  // start. WSL samples 7 s apart exceed the gap of 6. Histories set directly can go back in CPU
  // seconds, which the overlap check catches itself.
  const std::vector<Case> cases = {
      {"container collection unavailable or warming up", [](OverlapCase& c) { c.containers.clear(), c.complete = false; }},
      {"container collection unavailable or warming up", [](OverlapCase& c) { c.complete = false; }},
      {"container collection unavailable or warming up", [](OverlapCase& c) { c.totals.wsl.reset(); }},
      {"container collection unavailable or warming up", [](OverlapCase& c) { c.totals.wsl->cpu_percent.reset(); }},
      {"container collection unavailable or warming up", [](OverlapCase& c) { c.totals.docker.reset(); }},
      {"container collection unavailable or warming up",
       [](OverlapCase& c) { c.totals.wslc->cpu_percent.reset(); }},
      {"WSL kernel counters unavailable", [](OverlapCase& c) { c.histories.wsl.clear(); }},
      {"container cgroup counters unavailable",
       [](OverlapCase& c) { c.histories.containers.erase({Environment::Wslc, "w1"}); }},
      {"container counters warming up",
       [](OverlapCase& c) { c.histories.containers[{Environment::Wslc, "w1"}].clear(); }},
      {"container belongs to another kernel",
       [&](OverlapCase& c) { c.histories.containers[{Environment::Docker, "d1"}].back().boot_id = other_boot; }},
      {"container counters stale",
       [](OverlapCase& c) { c.now = kT0 + seconds(7) + std::chrono::nanoseconds(1); }},
      {"WSL counters stale or unnormalized", [](OverlapCase& c) { c.cpus = 0; }},
      {"WSL counters stale or unnormalized",
       [](OverlapCase& c) { c.histories.wsl.back().captured_at = kT0 - seconds(8); }},
      {"common CPU window warming up or incomplete",
       [](OverlapCase& c) { c.histories.containers[{Environment::Docker, "d1"}].pop_front(); }},
      {"common CPU window warming up or incomplete",
       [](OverlapCase& c) { c.histories.wsl = {counter(100, 0, "4:100"), counter(107, 7, "4:100")}; }},
      {"CPU counter reset",
       [](OverlapCase& c) { c.histories.wsl = {counter(100, 0), counter(103, 9), counter(106, 6)}; }},
      {"CPU counter reset",
       [](OverlapCase& c) {
         // w1 goes back from 3 to 1 CPU seconds inside the window.
         c.histories.containers[{Environment::Wslc, "w1"}] = {counter(101, 0, "2:2"), counter(103, 3, "2:2"),
                                                              counter(106, 1, "2:2")};
       }},
      {"unknown container environment",
       [](OverlapCase& c) {
         // Windows is not a container environment, even with a sound history.
         c.containers.push_back({Environment::Windows, "x"});
         c.histories.containers[{Environment::Windows, "x"}] = {counter(101, 0, "3:3"), counter(106, 1, "3:3")};
       }},
      {"container CPU exceeds WSL CPU in common window",
       [](OverlapCase& c) {
         // d1 now gains 5.01 s over 5 s: 3.006 s in the 3 s window, which with w1's 0.6 s is more
         // than WSL's 3 s.
         c.histories.containers[{Environment::Docker, "d1"}] = {counter(101, 0, "1:1"), counter(106, 5.01, "1:1")};
       }},
      // Only the first failing check counts: the missing history comes before
      // the zero CPU count.
      {"container cgroup counters unavailable",
       [](OverlapCase& c) {
         // No CPU count and no d1 history: the missing history is the one reported.
         c.cpus = 0;
         c.histories.containers.erase({Environment::Docker, "d1"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    OverlapCase overlap;
    c.change(overlap);
    // Any failure must leave all totals exactly as they were.
    const EnvironmentTotals before = overlap.totals;
    overlap.run();
    EXPECT_TRUE(overlap.unresolved);
    EXPECT_EQ(overlap.warnings,
              (std::vector<std::string>{"earlier", "WSL* CPU overlap unresolved: " + c.reason +
                                                       "; showing inclusive observations"}));
    EXPECT_EQ(overlap.totals, before);
  }
}

TEST(GuestCpuResolveOverlap, AgesAtTheLimitAndBeforeTheirCapture) {
  struct Case {
    Duration interval;
    std::chrono::nanoseconds age;
    bool stale;
  };
  const std::vector<Case> cases = {
      {Duration{3, 0}, seconds(7), false},
      {Duration{3, 0}, seconds(7) + std::chrono::nanoseconds(1), true},
      {Duration{0, 500'000'000}, seconds(5), false},  // window 2 s: max age 5 s
      {Duration{0, 500'000'000}, seconds(5) + std::chrono::nanoseconds(1), true},
      {Duration{3, 0}, -seconds(30), false},  // sampled after `now`: no age at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    OverlapCase overlap;
    // Samples 3 s apart, inside the gap of both intervals.
    overlap.histories.containers[{Environment::Docker, "d1"}] = {counter(103, 0.6, "1:1"), counter(106, 1.2, "1:1")};
    overlap.histories.containers[{Environment::Wslc, "w1"}] = {counter(103, 0.6, "2:2"), counter(106, 1.2, "2:2")};
    overlap.interval = c.interval;
    overlap.now = kT0 + c.age;
    overlap.run();
    // Ages up to 7 s (interval 3 s) or 5 s (interval 500 ms) pass, one nanosecond more fails; in
    // both cases that is the gap plus one second.
    EXPECT_EQ(overlap.unresolved, c.stale);
  }
}

TEST(GuestCpuResolveOverlap, ShortIntervalWindowAndGap) {
  // 500 ms: window 2 s, gap 4 s. Samples 3 s apart hold the window; 5 s apart
  // they are too far apart.
  for (const auto& [last_gap, resolved] : {std::pair{3.0, true}, std::pair{5.0, false}}) {
    SCOPED_TRACE(last_gap);
    OverlapCase c;
    c.interval = Duration{0, 500'000'000};
    c.containers = {{Environment::Docker, "d1"}};
    // WSL gains one CPU second per second (25 % of 4), and d1 gains a fifth of that (5 %).
    c.histories.wsl = {counter(100, 0, "4:100"), counter(100 + last_gap, last_gap, "4:100")};
    c.histories.containers[{Environment::Docker, "d1"}] = {counter(100, 0, "1:1"),
                                                           counter(100 + last_gap, last_gap / 5, "1:1")};
    c.run();
    EXPECT_EQ(c.unresolved, !resolved);
    if (resolved) {
      // 25 % - 5 % = 20 %.
      EXPECT_DOUBLE_EQ(*c.totals.wsl->cpu_percent, 20.0);
    }
  }
}

}  // namespace
}  // namespace qorvex
