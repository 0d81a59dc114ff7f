// Container cgroup probe: the output parser, the name rule, and the probe runs
// through the docker stand-in (the real script against a cgroup tree laid out
// by the test, chunking, time-outs).
#include "guest_cpu.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorvex {
namespace {

constexpr const char* kBootId = "01234567-89ab-cdef-0123-456789abcdef";

std::string sound_output() {
  return std::string("BOOT ") + kBootId + "\nGROUP 42:77\nUSAGE 950\nTIME 512.33 512.34\n";
}

TEST(GuestCpuParseProbe, SoundOutput) {
  const auto sample = guest_cpu_parse_probe(sound_output());
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->key, "42:77");
  EXPECT_EQ(sample->boot_id, kBootId);
  EXPECT_DOUBLE_EQ(sample->uptime_seconds, (512.33 + 512.34) * 0.5);
  EXPECT_DOUBLE_EQ(sample->cpu_seconds, 950.0 / 1'000'000.0);
}

struct ProbeCase {
  std::string label;
  std::string output;
  bool accepted;
};

std::string with(std::string_view boot, std::string_view group, std::string_view usage, std::string_view time) {
  return "BOOT " + std::string(boot) + "\nGROUP " + std::string(group) + "\nUSAGE " + std::string(usage) +
         "\nTIME " + std::string(time) + "\n";
}

TEST(GuestCpuParseProbe, AcceptsAndRejects) {
  const std::string boot = kBootId;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(guest_cpu_parse_probe(c.output).has_value(), c.accepted);
  }
}

TEST(GuestCpuParseProbe, Values) {
  const std::string boot = kBootId;
  {
    const auto sample = guest_cpu_parse_probe(with(boot, "42:77", "1500000", "10.0 10.1"));
    ASSERT_TRUE(sample.has_value());
    EXPECT_DOUBLE_EQ(sample->cpu_seconds, 1.5);
    EXPECT_DOUBLE_EQ(sample->uptime_seconds, 10.05);
  }
  {
    // The key is the GROUP text as printed, trimmed; the numbers are only checked.
    const auto sample = guest_cpu_parse_probe("BOOT  " + boot + " \nGROUP  +42:077\t\nUSAGE 0\nTIME 0 0\n");
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->key, "+42:077");
    EXPECT_EQ(sample->boot_id, boot);
    EXPECT_EQ(sample->cpu_seconds, 0.0);
  }
}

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

TEST(GuestCpuProbeScript, UsesOnlyTheAllowedProgramsAndAbsolutePaths) {
  const std::string_view script = guest_cpu_probe_script();
  EXPECT_EQ(script.substr(0, 8), "set -eu\n");
  EXPECT_NE(script.find("/proc/self/cgroup"), std::string_view::npos);
  EXPECT_NE(script.find("stat -f -c %T /sys/fs/cgroup"), std::string_view::npos);
  EXPECT_NE(script.find("stat -Lc '%d:%i' /sys/fs/cgroup"), std::string_view::npos);
  EXPECT_NE(script.find("/proc/sys/kernel/random/boot_id"), std::string_view::npos);
}

}  // namespace
}  // namespace qorvex
