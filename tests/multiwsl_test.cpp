// Tests of the multiwsl module: wsl.exe output decoding, the per-distro
// script's parser, the kernel CPU percentage and the script run for real.
#include "multiwsl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_env.hpp"
#include "text.hpp"
#include "utf8.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qorvex {
namespace {

// Writes each UTF-16 code unit as two bytes, low byte first, the little-endian layout: u"A"
// becomes 'A' followed by a zero byte. ASCII text therefore puts a zero at every odd index, which
// is what the decoder looks for before it reads output as UTF-16.
std::string utf16le(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Reads a file below the folder named by QORVEX_TEST_FIXTURES in binary mode, so CR bytes reach
// the parser as stored. A file that cannot be opened fails the test through the expectation and
// yields an empty string.
std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::string(QORVEX_TEST_FIXTURES) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A /proc/<pid>/stat line with 22 words after the name (utime word 11,
// stime 12, start time 19, rss 21); `words` cuts it shorter.
std::string stat_line(const std::string& pid, const std::string& name, const std::string& utime,
                      const std::string& stime, const std::string& start, const std::string& rss, int words = 22) {
  // Every word except the four passed in is fixed. With words = 21 the line stops before rss, so
  // the parser sees a line one field short.
  const std::vector<std::string> after = {"S", "1", "1", "1", "0", "-1", "4194304", "0", "0", "0", "0",
                                          utime, stime, "0", "0", "20", "0", "1", "0", start, "1000", rss};
  // The pid is pasted in as given, so tests can hand an empty pid, "+9" or "p1" straight to the
  // parser, and the name may hold parentheses or line feeds.
  std::string line = pid + " (" + name + ")";
  for (int i = 0; i < words; ++i) line += " " + after[static_cast<std::size_t>(i)];
  return line;
}

// The lines the script prints for one stat file: every line of `text` after
// the file's path. The path's pid is the digits before the first "(" of
// `text` ("1" when there are none), as in /proc.
std::string stat_record(const std::string& text) {
  // Example: for "24 (x\n1 (y) S ...", the text before the first "(" is "24 ", giving pid 24, and
  // the line feed inside the name splits the text into "/proc/24/stat:24 (x" and "/proc/24/stat:1
  // (y) S ...". A line with an empty pid, " (x) S ...", has no digits there and gets path pid 1.
  std::string pid;
  for (char c : text.substr(0, text.find('('))) {
    if (c >= '0' && c <= '9') pid += c;
  }
  if (pid.empty()) pid = "1";
  std::string lines;
  // The bound is <=, so a text ending in a line feed also yields a final empty line with its path,
  // and an empty text yields one such line: a text with n line feeds always gives n + 1 lines.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines += "/proc/" + pid + "/stat:" + text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return lines;
}

// Builds the result of one command run; standard error and exit code default to empty text and 0.
CommandOutput output_of(std::string stdout_bytes, std::string stderr_bytes = "", std::uint32_t exit_code = 0) {
  return CommandOutput{std::move(stdout_bytes), std::move(stderr_bytes), exit_code};
}

// ---------------------------------------------------------------------------
// Decoding

TEST(MultiwslDecode, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Each case pairs raw output bytes with the UTF-8 text expected back. Output is read as UTF-16LE
  // only when a zero byte sits at an odd index; otherwise it is read as UTF-8, with zero bytes at
  // even indexes dropped and each invalid or cut-off sequence turned into U+FFFD. In UTF-16 a
  // trailing odd byte is dropped ("ab" plus "c" gives "ab"), NUL characters are kept, and a lone
  // surrogate becomes U+FFFD.
  const std::vector<Case> cases = {
      {"utf16 word with CRLF", utf16le(u"Ubuntu\r\n"), "Ubuntu\r\n"},
      {"single byte", "A", "A"},
      {"even NUL only is UTF-8", std::string("ab\0", 3), "ab"},
      {"empty", "", ""},
      {"utf16 CJK names", utf16le(u"\u4E2D\u6587\r\n\u30C7\u30D3\u30A2\u30F3\r\n"),
       "\xE4\xB8\xAD\xE6\x96\x87\r\n\xE3\x83\x87\xE3\x83\x93\xE3\x82\xA2\xE3\x83\xB3\r\n"},
      {"utf16 surrogate pair", utf16le(u"A\U0001F600"), "A\xF0\x9F\x98\x80"},
      {"utf16 without a zero odd byte is read as UTF-8", utf16le(u"\U0001F600"), "=\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf16 lone surrogate", utf16le(u"\xD800" u"A"), "\xEF\xBF\xBD" "A"},
      {"utf16 odd last byte dropped", utf16le(u"ab") + "c", "ab"},
      {"utf16 keeps NUL characters", utf16le(std::u16string(u"a\0b", 3)), std::string("a\0b", 3)},
      {"utf8 NULs at even positions removed", std::string("\0a\0b", 4) + std::string("cd"), "abcd"},
      {"utf8 text", "Debian \xC3\xA9t\xC3\xA9\n", "Debian \xC3\xA9t\xC3\xA9\n"},
      {"invalid bytes replaced", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence replaced", "x\xE4\xB8", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(multiwsl_decode_output(c.bytes), c.expected);
  }
}

TEST(MultiwslDefaultDistro, FromOutput) {
  // The decoded output is trimmed, so the name comes back without white space around it.
  auto named = multiwsl_default_distro_from_output(output_of("Ubuntu-22.04"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, std::optional<std::string>("Ubuntu-22.04"));

  // UTF-16 output is decoded to UTF-8 and loses its CRLF.
  auto utf16 = multiwsl_default_distro_from_output(output_of(utf16le(u"\u4E2D\u6587\r\n")));
  ASSERT_TRUE(utf16.ok());
  EXPECT_EQ(*utf16, std::optional<std::string>("\xE4\xB8\xAD\xE6\x96\x87"));

  // Output of only white space names no default, and that is not an error.
  auto blank = multiwsl_default_distro_from_output(output_of(" \r\n\t "));
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->has_value());

  // A non-zero exit is an error whatever stdout holds; the message is the discovery prefix
  // followed by the decoded and trimmed standard error.
  auto failed = multiwsl_default_distro_from_output(
      output_of("", utf16le(u"There is no distribution with the supplied name.\r\n"), 1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "wsl.exe default distro discovery failed: There is no distribution with the supplied name.");

  // Without a word on standard error the exit status says why.
  auto silent = multiwsl_default_distro_from_output(output_of("", " \r\n", 3));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message, "wsl.exe default distro discovery failed: exit code: 3");
}

// A name with a control character in it names no default, so it never
// reaches a command line (where a NUL would refuse the run).
TEST(MultiwslDefaultDistro, ControlCharactersNameNoDefault) {
  // Each output has a control character inside the trimmed text: a UTF-16 NUL, a line feed between
  // two names, ESC, DEL, or the C1 code U+009B. The last case is five million code units of
  // U+0001, about ten megabytes. Every case succeeds with no name rather than an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"utf16 NUL", utf16le(std::u16string(u"Ubu\0ntu\r\n", 9))},
      {"two lines", "Ubuntu\nDebian\n"},
      {"escape", "Ubuntu\x1b[2J"},
      {"delete", "Ubuntu\x7f"},
      {"C1 control", "Ubuntu\xc2\x9b"},
      {"megabytes of garbage", utf16le(std::u16string(5'000'000, u'\x01'))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto found = multiwsl_default_distro_from_output(output_of(bytes));
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(found->has_value());
  }
  // A space and a no-break space (U+00A0) inside a name are not control characters, so the name is
  // kept whole.
  auto spaced = multiwsl_default_distro_from_output(output_of("My Distro\xc2\xa0X"));
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(*spaced, std::optional<std::string>("My Distro\xc2\xa0X"));
}

TEST(MultiwslRunningDistros, FromOutput) {
  struct Case {
    std::string name;
    CommandOutput output;
    std::vector<std::string> names;
    std::string error;
  };
  // Lines are trimmed one by one and blank lines dropped, so "  Debian  " gives "Debian" and
  // output of only blanks gives an empty list. Failures use the prefix "wsl.exe distro discovery
  // failed", take the trimmed standard error when there is any, and otherwise the status text,
  // with 0xC000013A in lowercase hexadecimal.
  const std::vector<Case> cases = {
      {"utf16 list", output_of(utf16le(u"Ubuntu\r\n  Debian  \r\n\r\n")), {"Ubuntu", "Debian"}, ""},
      {"CJK names", output_of(utf16le(u"\u4E2D\u6587\r\nArch\r\n")), {"\xE4\xB8\xAD\xE6\x96\x87", "Arch"}, ""},
      {"white space only", output_of(utf16le(u"  \r\n\r\n \t\r\n")), {}, ""},
      {"empty", output_of(""), {}, ""},
      {"utf8 list", output_of("Ubuntu\nDebian"), {"Ubuntu", "Debian"}, ""},
      {"failure", output_of("", utf16le(u"  Wsl/Service/E_UNEXPECTED\r\n"), 0xFFFFFFFF), {},
       "wsl.exe distro discovery failed: Wsl/Service/E_UNEXPECTED"},
      {"failure without standard error", output_of("", "", 0xC000013A), {},
       "wsl.exe distro discovery failed: exit code: 0xc000013a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = multiwsl_running_distros_from_output(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(names.ok()) << names.error().message;
      EXPECT_EQ(*names, c.names);
    } else {
      ASSERT_FALSE(names.ok());
      EXPECT_EQ(names.error().message, c.error);
    }
  }
}

TEST(ExitStatusText, Table) {
  // Codes up to 0x7FFFFFFF print in decimal. From 0x80000000 up, where the top bit is set, they
  // print as lowercase hexadecimal with a 0x prefix.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1, "exit code: 1"},
      {127, "exit code: 127"},
      {0x7FFFFFFF, "exit code: 2147483647"},
      {0x80000000, "exit code: 0x80000000"},
      {0xC0000142, "exit code: 0xc0000142"},
      {0xFFFFFFFF, "exit code: 0xffffffff"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(exit_status_text(code), text);
  }
}

TEST(ExitFailureText, StandardErrorOrElseTheExitStatus) {
  // Non-empty standard error is used as it is and the code is ignored; only an empty error text
  // falls back to the status text.
  EXPECT_EQ(exit_failure_text("access denied", 5), "access denied");
  EXPECT_EQ(exit_failure_text("", 137), "exit code: 137");  // POSIX: ended by signal 9
  EXPECT_EQ(exit_failure_text("", 0xC0000005), "exit code: 0xc0000005");
}

TEST(MultiwslCollect, NonZeroExitIsAnError) {
  // Exit code 2 makes the call fail even though stdout holds a sound header. The message joins the
  // distro name, the status text and standard error with its trailing line feed trimmed.
  auto failed = multiwsl_distro_sample_from_output("Ubuntu", std::nullopt, output_of("100 4096\n", "sh: boom\n", 2));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "remote /proc collection for Ubuntu failed with exit code: 2: sh: boom");

  // Standard error in UTF-16 is decoded before it goes into the message, and 0xFFFFFFFF prints in
  // hexadecimal.
  auto utf16 = multiwsl_distro_sample_from_output(
      "Nope", std::optional<std::string>("Nope"),
      output_of("", utf16le(u"There is no distribution with the supplied name.\r\n"), 0xFFFFFFFF));
  ASSERT_FALSE(utf16.ok());
  EXPECT_EQ(utf16.error().message,
            "remote /proc collection for Nope failed with exit code: 0xffffffff: "
            "There is no distribution with the supplied name.");
}

TEST(MultiwslCollect, StdoutIsLenientUtf8WithoutUtf16Test) {
  // An odd-indexed NUL would switch wsl.exe's own output to UTF-16; the
  // script's output stays UTF-8 and keeps its NULs.
  const std::string text = "100 4096\n" + stat_record(stat_line("5", std::string("a\0\xFF", 3), "1", "1", "9", "1"));
  auto sample = multiwsl_distro_sample_from_output("Ubuntu", std::nullopt, output_of(text));
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  ASSERT_EQ(sample->processes.size(), 1U);
  // The NUL stays and the 0xFF byte becomes the three-byte U+FFFD, giving a five-byte name: 'a',
  // NUL, replacement character.
  EXPECT_EQ(sample->processes[0].name, std::string("a\0\xEF\xBF\xBD", 5));
}

// ---------------------------------------------------------------------------
// The script text

TEST(MultiwslScript, Sections) {
  const std::string primary = multiwsl_distro_script(true);
  const std::string additional = multiwsl_distro_script(false);
  // Both getconf values must succeed, or the script exits with status 1 before it prints the
  // header.
  EXPECT_NE(primary.find("\ntck=$(getconf CLK_TCK) || exit 1\npgs=$(getconf PAGESIZE) || exit 1\n"), std::string::npos);
  // The additional script is exactly the primary's text up to the printf that opens the system
  // section, so both walk /proc the same way and only the primary goes on to print system counters
  // and the action scope.
  EXPECT_TRUE(additional.starts_with(std::string(primary.substr(0, primary.find("printf '\\nQORVEX_SYSTEM")))));
  EXPECT_NE(primary.find("QORVEX_SYSTEM_COUNTERS_BEGIN"), std::string::npos);
  EXPECT_NE(primary.find("QORVEX_ACTION_SCOPE "), std::string::npos);
  EXPECT_EQ(additional.find("QORVEX_SYSTEM_COUNTERS_BEGIN"), std::string::npos);
  // grep exits 0 after a match, 1 when nothing matched and 2 on an error such as a file that
  // vanished. `[ $? -le 2 ]` takes all three as success, so only a higher status, as when grep
  // cannot be started, fails proc_grep.
  EXPECT_NE(additional.find("LC_ALL=C grep -a -H \"$@\" 2>/dev/null || [ $? -le 2 ]\n"), std::string::npos);
  EXPECT_NE(additional.find("\nset -- /proc/[0-9]*\n"), std::string::npos);
  // The stat files of every process are read first, then the cgroup files with only the lines
  // holding ':/docker/buildkit/' kept. A failing grep calls walk_failed instead of giving an empty
  // list, which the NoGrep case below expects to end the run with an error.
  EXPECT_NE(additional.find("\nproc_grep stat '' \"$@\" || walk_failed\n"), std::string::npos);
  EXPECT_NE(additional.find("\nmarks=$(proc_grep cgroup ':/docker/buildkit/' \"$@\") || walk_failed\n"),
            std::string::npos);
  // id -u runs last, and the final exit 0 keeps its failure from failing the run, as
  // FailedLastStepStillSucceeds checks.
  EXPECT_TRUE(primary.ends_with("id -u 2>/dev/null\nexit 0\n"));
  EXPECT_TRUE(additional.ends_with("  } || walk_failed\nfi\nexit 0\n"));
  // The default-distro script's whole length is checked, so any change to its text shows here.
  EXPECT_EQ(kDefaultDistroScript.size(), 30U);
}

// ---------------------------------------------------------------------------
// Golden output

void expect_golden_processes(const DistroSample& sample, const std::optional<std::string>& source,
                             const std::string& buildkit_source) {
  // Fields in order: name, source, start id, pid, environment, CPU seconds and memory bytes. CPU
  // seconds are (utime + stime) over the clock ticks, so 12.0 at 100 ticks per second means 1200
  // ticks. Memory is rss pages times the page size, and a negative rss gives 0. Only the BuildKit
  // process moves to Docker, with its own source text.
  const std::vector<ProcessSample> expected = {
      {"init", source, 5, 1, Environment::Wsl, 2.0, 300U * 4096U},
      {"buildkitd worker", buildkit_source, 777, 42, Environment::Docker, 12.0, 2560U * 4096U},
      {"a) b) c", source, 900, 77, Environment::Wsl, 0.07, 0},  // negative rss
      {"plan9", source, 950, 80, Environment::Wsl, 0.0, 12U * 4096U},
  };
  EXPECT_EQ(sample.processes, expected);
}

TEST(MultiwslParse, GoldenPrimary) {
  // With no label the output is read as the primary distro's: the system section and action scope
  // are parsed, the plain processes have no source, and the BuildKit source has an empty label,
  // "buildkit::abc123".
  auto sample = multiwsl_parse_distro_output("Ubuntu", std::nullopt, read_fixture("wsl_golden/primary.txt"));
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  expect_golden_processes(*sample, std::nullopt, "buildkit::abc123");
  ASSERT_TRUE(sample->system.has_value());
  const SystemCounters& system = *sample->system;
  EXPECT_EQ(system.boot_id, "0f1e2d3c-aaaa-bbbb-cccc-1234567890ab");
  EXPECT_EQ(system.user, 1000U);
  EXPECT_EQ(system.nice, 20U);
  EXPECT_EQ(system.system, 300U);
  EXPECT_EQ(system.irq, 5U);
  EXPECT_EQ(system.softirq, 6U);
  EXPECT_EQ(system.uptime_seconds, 1234.5);
  EXPECT_EQ(system.clock_ticks, 100.0);
  EXPECT_EQ(system.cpu_count, 2U);
  ASSERT_TRUE(system.action_scope.has_value());
  // The scope's distro is the name passed to the parser and its boot is the boot id read from the
  // system section; the two namespaces and the uid come from the scope marker.
  EXPECT_EQ(*system.action_scope, (ActionScope{"Ubuntu", "0f1e2d3c-aaaa-bbbb-cccc-1234567890ab", "pid:[4026531836]",
                                               "mnt:[4026531840]", "1000"}));
}

TEST(MultiwslParse, GoldenAdditional) {
  const std::optional<std::string> debian("Debian");
  // With a label every plain process carries it as its source, and the BuildKit source embeds it.
  auto sample = multiwsl_parse_distro_output("Debian", debian, read_fixture("wsl_golden/additional.txt"));
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  expect_golden_processes(*sample, debian, "buildkit:Debian:abc123");
  EXPECT_FALSE(sample->system.has_value());

  // The primary distro's output read as an additional distro's: the system
  // section belongs to the primary only.
  auto primary_text = multiwsl_parse_distro_output("Debian", debian, read_fixture("wsl_golden/primary.txt"));
  ASSERT_TRUE(primary_text.ok());
  expect_golden_processes(*primary_text, debian, "buildkit:Debian:abc123");
  EXPECT_FALSE(primary_text->system.has_value());
}

TEST(MultiwslParse, CrLfLines) {
  // The header and the stat line both end in CRLF; the CR is dropped before the words are read, so
  // rss 2 at page size 4096 gives 8192 bytes.
  const std::string text = "100 4096\r\n/proc/9/stat:" + stat_line("9", "x", "1", "1", "3", "2") + "\r\n";
  auto sample = multiwsl_parse_distro_output("U", std::nullopt, text);
  ASSERT_TRUE(sample.ok());
  ASSERT_EQ(sample->processes.size(), 1U);
  EXPECT_EQ(sample->processes[0].memory_bytes, 8192U);
}

// ---------------------------------------------------------------------------
// Header errors

TEST(MultiwslParse, HeaderTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses
    double clock_ticks = 0.0;
  };
  // The header's first word is the clock ticks, read as a floating-point number, and its second
  // the page size, read as an unsigned 64-bit integer with a leading + allowed; later words are
  // ignored. Each failing case expects the number parser's own error text. Zero ticks pass the
  // header check; the next test shows their effect.
  const std::vector<Case> cases = {
      {"sound", "100 4096\n", "", 100.0},
      {"sound without line break", "100 4096", "", 100.0},
      {"extra words ignored", "250 4096 junk\n", "", 250.0},
      {"empty output", "", "missing header"},
      {"empty first line", "\n100 4096\n", "missing clock ticks"},
      {"blank first line", "   \t\n", "missing clock ticks"},
      {"only ticks", "100\n", "missing page size"},
      {"ticks not a number", "abc 4096\n", "invalid float literal"},
      {"page size negative", "100 -1\n", "invalid digit found in string"},
      {"page size too large", "100 18446744073709551616\n", "number too large to fit in target type"},
      {"page size with plus", "100 +4096\n", "", 100.0},
      {"zero ticks pass", "0 4096\n", "", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = multiwsl_parse_distro_output("Ubuntu", std::nullopt, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(sample.ok()) << sample.error().message;
      EXPECT_TRUE(sample->processes.empty());
    } else {
      ASSERT_FALSE(sample.ok());
      EXPECT_EQ(sample.error().message, c.error);
    }
  }
}

TEST(MultiwslParse, ZeroClockTicksGiveNoFiniteCpuAndNoSystem) {
  // With zero clock ticks the 10 ticks of CPU time divide by zero and give a value that is not
  // finite, and the system counters, which need positive ticks, are dropped even though the
  // section is complete.
  const std::string text = "0 4096\n" + stat_record(stat_line("3", "x", "5", "5", "1", "1")) +
                           "\nQORVEX_SYSTEM_COUNTERS_BEGIN\ncpu  1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\n"
                           "UPTIME 10.0 1.0\nBOOT b\n";
  auto sample = multiwsl_parse_distro_output("U", std::nullopt, text);
  ASSERT_TRUE(sample.ok());
  ASSERT_EQ(sample->processes.size(), 1U);
  EXPECT_FALSE(std::isfinite(sample->processes[0].cpu_time_secs));
  EXPECT_FALSE(sample->system.has_value());
}

// ---------------------------------------------------------------------------
// Process lines

TEST(MultiwslParse, StatLineTable) {
  struct Case {
    std::string name;
    std::string line;
    bool kept = false;
    std::string process_name{};
    std::uint32_t pid = 0;
    std::uint64_t memory = 0;
    double cpu = 0.0;
  };
  // For the saturating case: 9223372036854775807 pages times 4096 exceeds 64 bits, so memory is
  // clamped at this maximum instead of wrapping, and the sample is kept. For the sum cases:
  // 18446744073709551615 + 1 wraps, so that line is dropped, while 18446744073709551614 + 1 is
  // exactly the maximum and is kept, divided by 100.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Plain case: 30 + 20 = 50 ticks at the header's 100 per second is 0.5 seconds, and rss 2 at
  // page size 4096 is 8192 bytes. The name runs from the first "(" to the last ")", so "7 (a) b) S
  // ..." names "a) b". A rejected line adds no sample and is not an error.
  const std::vector<Case> cases = {
      {"plain", stat_line("12", "bash", "30", "20", "100", "2"), true, "bash", 12, 8192, 0.5},
      {"name with spaces and parentheses", "7 (a) b) " + stat_line("", "", "1", "1", "5", "1").substr(4), true,
       "a) b", 7, 4096, 0.02},
      {"spaces around pid", "  8  (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 1000 1", true, "x", 8, 4096, 0.02},
      {"plus pid", stat_line("+9", "y", "0", "0", "1", "0"), true, "y", 9, 0, 0.0},
      {"empty name", stat_line("10", "", "0", "0", "1", "0"), true, "", 10, 0, 0.0},
      {"negative rss", stat_line("11", "n", "0", "0", "1", "-3"), true, "n", 11, 0, 0.0},
      {"rss overflow saturates", stat_line("13", "big", "0", "0", "1", "9223372036854775807"), true, "big", 13, max,
       0.0},
      {"21 words", stat_line("14", "short", "1", "1", "1", "1", 21), false},
      {"no opening parenthesis", "15 x) S", false},
      {"closing before opening", "16 )x( S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 1000 1", false},
      {"no closing parenthesis", "17 (x S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 1000 1", false},
      {"empty pid", stat_line("", "x", "1", "1", "1", "1"), false},
      {"pid not a number", stat_line("p1", "x", "1", "1", "1", "1"), false},
      {"pid above 32 bits", stat_line("4294967296", "x", "1", "1", "1", "1"), false},
      {"utime not a number", stat_line("18", "x", "a", "1", "1", "1"), false},
      {"stime negative", stat_line("19", "x", "1", "-1", "1", "1"), false},
      {"start time not a number", stat_line("20", "x", "1", "1", "z", "1"), false},
      {"rss not a number", stat_line("21", "x", "1", "1", "1", "1.5"), false},
      {"utime + stime overflow", stat_line("22", "x", "18446744073709551615", "1", "1", "1"), false},
      {"utime + stime at the limit", stat_line("23", "x", "18446744073709551614", "1", "1", "1"), true, "x", 23,
       4096, 18446744073709551615.0 / 100.0},
      // A process may set its own name, line feeds included: the name stays
      // the name, the record keeps its real pid and fields, nothing is forged.
      {"line feed in the name", stat_line("24", "x\n1 (y", "3", "2", "5", "1"), true, "x\n1 (y", 24, 4096, 0.05},
      {"forged fields after a line feed", stat_line("25", "a) S 1\n2 (b", "3", "2", "5", "1"), true, "a) S 1\n2 (b",
       25, 4096, 0.05},
      {"line feeds only", stat_line("26", "\n\n", "3", "2", "5", "1"), true, "\n\n", 26, 4096, 0.05},
      {"line feed at the end", stat_line("27", "z\n", "3", "2", "5", "1"), true, "z\n", 27, 4096, 0.05},
      {"carriage return and line feed", stat_line("28", "c\r\nd", "3", "2", "5", "1"), true, "c\r\nd", 28, 4096,
       0.05},
  };
  // Every line goes through stat_record, so a name with line feeds arrives as several lines under
  // one path, which the parser joins back into one record with its own pid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = multiwsl_parse_distro_output("U", std::nullopt, "100 4096\n" + stat_record(c.line));
    ASSERT_TRUE(sample.ok());
    if (!c.kept) {
      EXPECT_TRUE(sample->processes.empty());
      continue;
    }
    ASSERT_EQ(sample->processes.size(), 1U);
    const ProcessSample& p = sample->processes[0];
    EXPECT_EQ(p.name, c.process_name);
    EXPECT_EQ(p.pid, c.pid);
    EXPECT_EQ(p.memory_bytes, c.memory);
    EXPECT_EQ(p.cpu_time_secs, c.cpu);
    EXPECT_EQ(p.environment, Environment::Wsl);
    EXPECT_FALSE(p.source.has_value());
  }
}

// ---------------------------------------------------------------------------
// Record paths

// Which lines make one record: the path grep writes before every line.
TEST(MultiwslParse, RecordPaths) {
  // Two sound stat lines, for pids 5 and 6.
  const std::string one = stat_line("5", "a", "1", "1", "9", "1");
  const std::string two = stat_line("6", "b", "1", "1", "9", "1");
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> names;  // the samples' "pid name", in order
  };
  // A record is a run of lines under the same stat path. The path's pid must equal the pid in the
  // text, the file must be stat, and any folders may come before the pid. A line without a path, a
  // line of another file or an empty line ends a record in progress, and that record is dropped;
  // of two records for one pid only the first stays. In the last case "5 (x", "" and "y) S ..."
  // join with line feeds into the name "x\n\ny".
  const std::vector<Case> cases = {
      {"two files", "/proc/5/stat:" + one + "\n/proc/6/stat:" + two + "\n", {"5 a", "6 b"}},
      {"a line without a path", one + "\n/proc/6/stat:" + two + "\n", {"6 b"}},
      {"path pid other than the text's", "/proc/6/stat:" + one + "\n", {}},
      {"path of another file", "/proc/5/status:" + one + "\n", {}},
      {"path without a pid", "/proc/self/stat:" + one + "\n", {}},
      {"any folder above the pid", "/tmp/root/5/stat:" + one + "\n", {"5 a"}},
      {"a second record of one pid is left out", "/proc/5/stat:" + one + "\n/proc/6/stat:" + two +
                                                     "\n/proc/5/stat:" + stat_line("5", "c", "1", "1", "9", "1") + "\n",
       {"5 a", "6 b"}},
      {"a line of another file ends the record", "/proc/5/stat:5 (x\n/proc/5/cgroup:0::/\n/proc/5/stat:y) S\n", {}},
      {"an empty line ends the record", "/proc/5/stat:5 (x\n\n/proc/5/stat:" + one.substr(4) + "\n", {}},
      {"joined across lines", "/proc/5/stat:5 (x\n/proc/5/stat:\n/proc/5/stat:y" + one.substr(4) + "\n",
       {"5 x\n\ny"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = multiwsl_parse_distro_output("U", std::nullopt, "100 4096\n" + c.body);
    ASSERT_TRUE(sample.ok());
    std::vector<std::string> names;
    // Pid and name in one string, so each case checks both the pid and how the record's lines were
    // joined.
    for (const auto& p : sample->processes) names.push_back(std::to_string(p.pid) + " " + p.name);
    EXPECT_EQ(names, c.names);
  }
}

// ---------------------------------------------------------------------------
// BuildKit records

TEST(MultiwslParse, BuildKitRecords) {
  // Pid 42's first stat read, with start time 777.
  const std::string plain = stat_record(stat_line("42", "runc", "1", "1", "777", "1"));
  // One cgroup line under pid 42's path.
  const auto record = [](const std::string& group) { return "/proc/42/cgroup:" + group + "\n"; };
  // The stat file read again after the cgroup lines; another start time
  // means the pid passed to another process in between.
  const std::string again = plain;
  const std::string passed_on = stat_record(stat_line("42", "runc", "1", "1", "999", "1"));
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> source;
    std::vector<std::pair<Environment, std::optional<std::string>>> expected;
  };
  const std::optional<std::string> debian("Debian");
  const auto docker = [](std::string text) { return std::make_pair(Environment::Docker, std::optional(text)); };
  // A process is marked only when the stat file read after its cgroup lines shows the same pid and
  // start time as the first read. The source comes from the last valid BuildKit line seen for the
  // pid, so "two" replaces "one", while the invalid "x::" line leaves "one" in place. Cgroup lines
  // and second reads add no sample on their own, pid 43's lines leave 42 unmarked, and a missing
  // or malformed second read keeps the process in WSL.
  const std::vector<Case> cases = {
      {"primary", plain + record("0::/docker/buildkit/abc123") + again, std::nullopt, {docker("buildkit::abc123")}},
      {"additional", plain + record("0::/docker/buildkit/abc123") + again, debian,
       {docker("buildkit:Debian:abc123")}},
      {"later record replaces",
       plain + record("0::/docker/buildkit/one") + record("1:cpu:/docker/buildkit/two/sub") + again, std::nullopt,
       {docker("buildkit::two")}},
      {"invalid group leaves the earlier mark",
       plain + record("0::/docker/buildkit/one") + record("x::/docker/buildkit/two") + again, std::nullopt,
       {docker("buildkit::one")}},
      {"record alone adds no sample", record("0::/docker/buildkit/abc") + again, std::nullopt, {}},
      {"another process's record",
       plain + "/proc/43/cgroup:0::/docker/buildkit/abc\n" + stat_record(stat_line("43", "x", "1", "1", "777", "1")),
       std::nullopt, {{Environment::Wsl, std::nullopt}}},
      {"pid passed to another process", plain + record("0::/docker/buildkit/abc") + passed_on, std::nullopt,
       {{Environment::Wsl, std::nullopt}}},
      {"stat file gone before the second read", plain + record("0::/docker/buildkit/abc"), std::nullopt,
       {{Environment::Wsl, std::nullopt}}},
      {"name with a line feed read twice",
       stat_record(stat_line("42", "x\n1 (y", "1", "1", "777", "1")) + record("0::/docker/buildkit/abc") +
           stat_record(stat_line("42", "x\n1 (y", "1", "1", "777", "1")),
       std::nullopt, {docker("buildkit::abc")}},
      {"second read not a stat line", plain + record("0::/docker/buildkit/abc") + "/proc/42/stat:42 (runc) S\n",
       std::nullopt, {{Environment::Wsl, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = multiwsl_parse_distro_output("U", c.source, "100 4096\n" + c.body);
    ASSERT_TRUE(sample.ok());
    ASSERT_EQ(sample->processes.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(sample->processes[i].environment, c.expected[i].first);
      EXPECT_EQ(sample->processes[i].source, c.expected[i].second);
      EXPECT_EQ(sample->processes[i].pid, 42U);
    }
  }
}

TEST(BuildKitCgroup, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> label;
    std::optional<std::string> expected;
  };
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  // A line has three colon-separated fields: a hierarchy number that must parse as an unsigned
  // 32-bit value (a leading + is allowed; x, an empty field and 4294967296 are not), a controller
  // list, and a path starting with /docker/buildkit/. The id is the path segment right after that
  // prefix, cut at the next slash, and must be valid. In a text of several lines a CR before the
  // line feed is dropped, invalid lines are skipped and the first valid line decides.
  const std::vector<Case> cases = {
      {"0::/docker/buildkit/abc123", std::nullopt, "buildkit::abc123"},
      {"0::/docker/buildkit/abc123", "Debian", "buildkit:Debian:abc123"},
      {"0::/docker/buildkit/abc/def", std::nullopt, "buildkit::abc"},
      {"0::/docker/buildkit/", std::nullopt, std::nullopt},
      {"0::/docker/buildkit//x", std::nullopt, std::nullopt},
      {"0::/docker/buildkit/" + id128, std::nullopt, "buildkit::" + id128},
      {"0::/docker/buildkit/" + id129, std::nullopt, std::nullopt},
      {"x::/docker/buildkit/abc", std::nullopt, std::nullopt},
      {"::/docker/buildkit/abc", std::nullopt, std::nullopt},
      {"+3:cpu,cpuacct:/docker/buildkit/A-b_9", std::nullopt, "buildkit::A-b_9"},
      {"4294967296::/docker/buildkit/abc", std::nullopt, std::nullopt},
      {"0:/docker/buildkit/abc", std::nullopt, std::nullopt},
      {"0::/docker/buildkit/a.b", std::nullopt, std::nullopt},
      {"0::/docker/other/abc", std::nullopt, std::nullopt},
      {"0::docker/buildkit/abc", std::nullopt, std::nullopt},
      {"0:name=systemd:/x:/docker/buildkit/abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"x::/docker/buildkit/bad\r\n1::/docker/buildkit/good\n", "L", "buildkit:L:good"},
      {"1::/docker/buildkit/first\n2::/docker/buildkit/second\n", std::nullopt, "buildkit::first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(buildkit_parse_cgroup(c.text, c.label), c.expected);
  }
}

TEST(BuildKitValidId, Table) {
  // In these cases an id is 1 to 128 characters of ASCII letters, digits, hyphen and underscore; a
  // dot, space, slash, colon or any non-ASCII byte makes it invalid.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abc", true},  {"A-Z_09", true}, {"", false},          {std::string(128, 'x'), true},
      {std::string(129, 'x'), false}, {"a.b", false}, {"a b", false}, {"a/b", false},
      {"\xC3\xA9", false}, {"a:b", false},
  };
  for (const auto& [id, valid] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(buildkit_valid_id(id), valid);
  }
  // The source text is "buildkit:", the label, ":" and the id; an absent label and an empty one
  // both give "buildkit::".
  EXPECT_EQ(buildkit_source_name(std::nullopt, "abc"), "buildkit::abc");
  EXPECT_EQ(buildkit_source_name(std::string("Debian"), "abc"), "buildkit:Debian:abc");
  EXPECT_EQ(buildkit_source_name(std::string(""), "abc"), "buildkit::abc");
}

// ---------------------------------------------------------------------------
// System section

TEST(MultiwslParse, SystemSectionTable) {
  // The aggregate line and one per-CPU line, with the seven numbers the parser needs.
  const std::string cpu = "cpu  10 20 30 40 50 60 70 0 0 0\ncpu0 1 2 3 4 5 6 7\n";
  const std::string boot = "BOOT 1234-abcd\n";
  struct Case {
    std::string name;
    std::string system;
    bool present = false;
    std::uint64_t cpu_count = 0;
    double uptime = 0.0;
  };
  // The section parses only when the first aggregate cpu line has at least seven non-negative
  // numbers, at least one per-CPU line exists, UPTIME gives a finite, non-negative first number,
  // and a non-empty BOOT line follows UPTIME. A line counts as a CPU when "cpu" is followed
  // directly by a digit, so cpu0, cpu1, cpu12 and a bare cpu7 count, 4 in all, while cpux and cpu
  // do not. The action-scope marker ends the boot id, and -0.0 keeps its sign.
  const std::vector<Case> cases = {
      {"sound", cpu + "UPTIME 5.5 1.0\n" + boot, true, 1, 5.5},
      {"uptime without boot", cpu + "UPTIME 5.5 1.0\n", false},
      {"no uptime", cpu + boot, false},
      {"boot before uptime", boot + cpu + "UPTIME 5.5 1.0\n", false},
      {"empty boot id", cpu + "UPTIME 5.5 1.0\nBOOT \n", false},
      {"negative uptime", cpu + "UPTIME -1 1.0\n" + boot, false},
      {"zero uptime", cpu + "UPTIME 0 1.0\n" + boot, true, 1, 0.0},
      {"negative zero uptime", cpu + "UPTIME -0.0 1.0\n" + boot, true, 1, -0.0},
      {"infinite uptime", cpu + "UPTIME inf 1.0\n" + boot, false},
      {"NaN uptime", cpu + "UPTIME nan 1.0\n" + boot, false},
      {"uptime missing", cpu + "UPTIME \n" + boot, false},
      {"uptime not a number", cpu + "UPTIME x 1.0\n" + boot, false},
      {"aggregate line with five numbers", "cpu  1 2 3 4 5\ncpu0 1 2 3 4 5\nUPTIME 1 1\n" + boot, false},
      {"aggregate line with six numbers", "cpu  1 2 3 4 5 6\ncpu0 1 2 3 4 5\nUPTIME 1 1\n" + boot, false},
      {"aggregate with negative field", "cpu  1 2 3 4 5 -6 7\ncpu0 1\nUPTIME 1 1\n" + boot, false},
      {"bad aggregate not retried", "cpu  1 2\ncpu  1 2 3 4 5 6 7\ncpu0 1\nUPTIME 1 1\n" + boot, false},
      {"no aggregate line", "cpu0 1 2 3 4 5 6 7\nUPTIME 1 1\n" + boot, false},
      {"no per-CPU lines", "cpu  1 2 3 4 5 6 7\nUPTIME 1 1\n" + boot, false},
      {"per-CPU lines counted",
       "cpu  1 2 3 4 5 6 7\ncpu0 1\ncpu1 1\ncpu12 1\ncpux 1\ncpu\ncpu7\nUPTIME 1 1\n" + boot, true, 4, 1.0},
      {"action scope marker ends the boot id", cpu + "UPTIME 1 1\nBOOT abc\n\nQORVEX_ACTION_SCOPE pid:[1]\n", true, 1,
       1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = multiwsl_parse_distro_output("U", std::nullopt,
                                               "100 4096\n\nQORVEX_SYSTEM_COUNTERS_BEGIN\n" + c.system);
    ASSERT_TRUE(sample.ok());
    ASSERT_EQ(sample->system.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(sample->system->cpu_count, c.cpu_count);
    EXPECT_EQ(sample->system->uptime_seconds, c.uptime);
    // EXPECT_EQ cannot tell 0.0 from -0.0, so the sign is compared on its own.
    EXPECT_EQ(std::signbit(sample->system->uptime_seconds), std::signbit(c.uptime));
    EXPECT_EQ(sample->system->clock_ticks, 100.0);
  }
}

TEST(MultiwslSystemCounters, DirectFields) {
  // From the aggregate line, user, nice and system are its first three numbers and irq and softirq
  // its sixth and seventh; the fourth and fifth (40 and 50) are not kept. Uptime is the first word
  // of its text, the boot id is trimmed on both sides, and the CRLF after the cpu line is
  // accepted.
  auto counters = multiwsl_parse_system_counters("cpu  10 20 30 40 50 60 70 80\r\ncpu0 1\n", " 12.25 3\n",
                                                 " \tboot-id \n", 250.0);
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->user, 10U);
  EXPECT_EQ(counters->nice, 20U);
  EXPECT_EQ(counters->system, 30U);
  EXPECT_EQ(counters->irq, 60U);
  EXPECT_EQ(counters->softirq, 70U);
  EXPECT_EQ(counters->uptime_seconds, 12.25);
  EXPECT_EQ(counters->clock_ticks, 250.0);
  EXPECT_EQ(counters->boot_id, "boot-id");
  EXPECT_FALSE(counters->action_scope.has_value());

  // Clock ticks must be finite and above zero; zero, negative, infinite and NaN values each give
  // no counters.
  const std::vector<double> bad_ticks = {0.0, -100.0, std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN()};
  for (double ticks : bad_ticks) {
    SCOPED_TRACE(ticks);
    EXPECT_FALSE(multiwsl_parse_system_counters("cpu  1 2 3 4 5 6 7\ncpu0 1\n", "1", "b", ticks).has_value());
  }
}

TEST(MultiwslPickFields, Table) {
  const std::vector<std::string_view> words = {"1", "2", "x", "+4", "-5", "18446744073709551615", "7"};
  // Picks the words at indexes 0, 2, 3, 5 and 9, each parsed as an unsigned 64-bit number: "1"
  // gives 1, "x" nothing, "+4" gives 4, the largest 64-bit value parses, and index 9, past the
  // seven words, gives nothing. There is one slot per requested index.
  const auto picked = multiwsl_pick_fields(words, {0, 2, 3, 5, 9});
  EXPECT_EQ(picked[0], std::optional<std::uint64_t>(1));
  EXPECT_EQ(picked[1], std::nullopt);
  EXPECT_EQ(picked[2], std::optional<std::uint64_t>(4));
  EXPECT_EQ(picked[3], std::optional<std::uint64_t>(18446744073709551615ULL));
  EXPECT_EQ(picked[4], std::nullopt);
  // "-5" at index 4 is rejected, and the same index may be asked for twice.
  const auto negative = multiwsl_pick_fields(words, {4, 6, 1, 1, 0});
  EXPECT_EQ(negative[0], std::nullopt);
  EXPECT_EQ(negative[1], std::optional<std::uint64_t>(7));
}

// ---------------------------------------------------------------------------
// Action scope

TEST(MultiwslActionScope, Table) {
  struct Case {
    std::string name;
    std::string distro;
    std::string boot;
    std::string text;
    std::optional<std::string> uid;  // absent: no scope
  };
  // The text must be exactly three words separated by any mix of spaces, tabs and line breaks: one
  // starting "pid:[", then one starting "mnt:[", then a uid that parses as an unsigned 32-bit
  // number but is stored as written, so "+1000" stays "+1000". Only the prefixes are checked, as
  // "pid word minimal" shows. An empty distro or boot gives no scope.
  const std::vector<Case> cases = {
      {"sound", "Ubuntu", "b", "pid:[1]\nmnt:[2]\n1000\n", "1000"},
      {"across lines and spaces", "Ubuntu", "b", "  pid:[1]  \r\n mnt:[2] \t0", "0"},
      {"plus uid kept as text", "Ubuntu", "b", "pid:[1]\nmnt:[2]\n+1000\n", "+1000"},
      {"four words", "Ubuntu", "b", "pid:[1]\nmnt:[2]\n1000\nextra\n", std::nullopt},
      {"two words", "Ubuntu", "b", "pid:[1]\nmnt:[2]\n", std::nullopt},
      {"negative uid", "Ubuntu", "b", "pid:[1]\nmnt:[2]\n-1\n", std::nullopt},
      {"uid above 32 bits", "Ubuntu", "b", "pid:[1]\nmnt:[2]\n4294967296\n", std::nullopt},
      {"empty distro", "", "b", "pid:[1]\nmnt:[2]\n1000\n", std::nullopt},
      {"empty boot", "Ubuntu", "", "pid:[1]\nmnt:[2]\n1000\n", std::nullopt},
      {"pid word too short", "Ubuntu", "b", "pid:\nmnt:[2]\n1000\n", std::nullopt},
      {"pid word minimal", "Ubuntu", "b", "pid:[\nmnt:[\n1000\n", "1000"},
      {"words swapped", "Ubuntu", "b", "mnt:[2]\npid:[1]\n1000\n", std::nullopt},
      {"pid without bracket", "Ubuntu", "b", "pid:1\nmnt:[2]\n1000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = multiwsl_parse_action_scope(c.distro, c.boot, c.text);
    ASSERT_EQ(scope.has_value(), c.uid.has_value());
    if (!scope) continue;
    EXPECT_EQ(scope->uid, *c.uid);
    EXPECT_EQ(scope->distro, c.distro);
    EXPECT_EQ(scope->boot, c.boot);
  }
}

TEST(MultiwslParse, ActionScopeOnlyForPrimaryWithSystem) {
  const std::string system = "cpu  1 2 3 4 5 6 7\ncpu0 1\nUPTIME 1 1\nBOOT bid\n";
  const std::string scope = "\nQORVEX_ACTION_SCOPE pid:[10]\nmnt:[20]\n0\n";
  const std::string head = "100 4096\n\nQORVEX_SYSTEM_COUNTERS_BEGIN\n";

  // On the primary with a complete system section, the scope's distro is the parser's name and its
  // boot is the BOOT value "bid"; the three words after the marker give the rest.
  auto primary = multiwsl_parse_distro_output("Ubuntu", std::nullopt, head + system + scope);
  ASSERT_TRUE(primary.ok());
  ASSERT_TRUE(primary->system && primary->system->action_scope);
  EXPECT_EQ(*primary->system->action_scope, (ActionScope{"Ubuntu", "bid", "pid:[10]", "mnt:[20]", "0"}));

  // The last marker counts.
  auto last = multiwsl_parse_distro_output("Ubuntu", std::nullopt,
                                           head + system + scope + "\nQORVEX_ACTION_SCOPE pid:[11]\nmnt:[21]\n5\n");
  ASSERT_TRUE(last.ok() && last->system && last->system->action_scope);
  EXPECT_EQ(last->system->action_scope->uid, "5");
  EXPECT_EQ(last->system->boot_id, "bid");

  // A marker followed by only the pid word keeps the system section but gives no scope.
  auto bad_scope =
      multiwsl_parse_distro_output("Ubuntu", std::nullopt, head + system + "\nQORVEX_ACTION_SCOPE pid:[1]\n");
  ASSERT_TRUE(bad_scope.ok() && bad_scope->system);
  EXPECT_FALSE(bad_scope->system->action_scope.has_value());

  // Without a system section the scope marker is ignored.
  auto no_system = multiwsl_parse_distro_output("Ubuntu", std::nullopt, "100 4096\n" + scope);
  ASSERT_TRUE(no_system.ok());
  EXPECT_FALSE(no_system->system.has_value());
}

// ---------------------------------------------------------------------------
// WSL kernel CPU

DistroSample kernel_sample(std::uint64_t busy, double uptime, std::string boot = "b", std::uint64_t cpus = 8,
                           double ticks = 100.0) {
  // All busy time sits in the user counter and the other four busy counters are zero, so `busy` is
  // the whole sum the CPU share is computed from.
  DistroSample sample;
  SystemCounters counters;
  counters.boot_id = std::move(boot);
  counters.user = busy;
  counters.nice = 0;
  counters.system = 0;
  counters.irq = 0;
  counters.softirq = 0;
  counters.uptime_seconds = uptime;
  counters.clock_ticks = ticks;
  counters.cpu_count = cpus;
  sample.system = counters;
  return sample;
}

TEST(SystemCountersCpuPercent, Table) {
  struct Case {
    std::string name;
    DistroSample previous;
    DistroSample current;
    std::uint32_t logical = 8;
    std::optional<double> expected;
  };
  // The first sample holds 100 + 50 + 100 + 25 + 25 = 300 busy ticks; the later one adds 100 + 100
  // + 100 + 50 + 50 = 400 ticks over 2 seconds of uptime, the same load as the 25 percent case.
  DistroSample spread = kernel_sample(100, 10.0);
  spread.system->nice = 50;
  spread.system->system = 100;
  spread.system->irq = 25;
  spread.system->softirq = 25;
  DistroSample spread_later = spread;
  spread_later.system->user += 100;
  spread_later.system->nice += 100;
  spread_later.system->system += 100;
  spread_later.system->irq += 50;
  spread_later.system->softirq += 50;
  spread_later.system->uptime_seconds = 12.0;
  // irq is 24 against the previous 25 while the total still grows, from 300 to 649; one counter
  // going back is enough for no result.
  DistroSample smaller_field = spread_later;
  smaller_field.system->irq = 24;
  // Previous busy is 0; the current user counter is the largest 64-bit value and nice is 1, so the
  // five counters sum past 64 bits.
  DistroSample overflow_previous = kernel_sample(0, 1.0);
  DistroSample overflow_current = kernel_sample(UINT64_MAX, 2.0);
  overflow_current.system->nice = 1;

  // The share is the busy-tick growth over the ticks per second, divided by the uptime growth and
  // by the 8 CPUs: 400 ticks / 100 = 4 busy seconds in 2 seconds is 2 CPUs, 25 percent of 8. A
  // changed boot id, CPU count or clock ticks, any counter going back, uptime not growing, a
  // logical count of 0 or a sample without system counters gives no value.
  const std::vector<Case> cases = {
      {"25 percent", kernel_sample(1000, 100.0), kernel_sample(1400, 102.0), 8, 25.0},
      {"spread over the five counters", spread, spread_later, 8, 25.0},
      {"no change", kernel_sample(5, 1.0), kernel_sample(5, 2.0), 8, 0.0},
      {"different boot", kernel_sample(1000, 100.0), kernel_sample(1400, 102.0, "c"), 8, std::nullopt},
      {"counter went back", kernel_sample(1400, 100.0), kernel_sample(1000, 102.0), 8, std::nullopt},
      {"one field went back", spread, smaller_field, 8, std::nullopt},
      {"equal uptime", kernel_sample(1000, 100.0), kernel_sample(1400, 100.0), 8, std::nullopt},
      {"uptime went back", kernel_sample(1000, 100.0), kernel_sample(1400, 99.0), 8, std::nullopt},
      {"logical count 0", kernel_sample(1000, 100.0), kernel_sample(1400, 102.0), 0, std::nullopt},
      {"cpu count changed", kernel_sample(1000, 100.0), kernel_sample(1400, 102.0, "b", 4), 8, std::nullopt},
      {"clock ticks changed", kernel_sample(1000, 100.0), kernel_sample(1400, 102.0, "b", 8, 250.0), 8,
       std::nullopt},
      {"previous without system", DistroSample{}, kernel_sample(1400, 102.0), 8, std::nullopt},
      {"current without system", kernel_sample(1000, 100.0), DistroSample{}, 8, std::nullopt},
      {"sum overflows", overflow_previous, overflow_current, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_counters_cpu_percent(c.previous, c.current, c.logical), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Runs through the wsl.exe stand-in

TEST(MultiwslRuns, ReplayedOutputs) {
  test::FakeScope scope("wsl_replay");
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";

  // The scope records every wsl call with its arguments and standard input; the calls are checked
  // at the end.
  auto default_distro = multiwsl_default_distro();
  ASSERT_TRUE(default_distro.ok()) << default_distro.error().message;
  EXPECT_EQ(*default_distro, std::optional<std::string>("Ubuntu"));

  auto running = multiwsl_running_distros();
  ASSERT_TRUE(running.ok()) << running.error().message;
  EXPECT_EQ(*running, (std::vector<std::string>{"Ubuntu", cjk}));

  auto primary = multiwsl_collect_distro("Ubuntu", std::nullopt);
  ASSERT_TRUE(primary.ok()) << primary.error().message;
  expect_golden_processes(*primary, std::nullopt, "buildkit::abc123");
  ASSERT_TRUE(primary->system && primary->system->action_scope);
  EXPECT_EQ(primary->system->action_scope->distro, "Ubuntu");

  auto additional = multiwsl_collect_distro(cjk, cjk);
  ASSERT_TRUE(additional.ok()) << additional.error().message;
  expect_golden_processes(*additional, cjk, "buildkit:" + cjk + ":abc123");
  EXPECT_FALSE(additional->system.has_value());

  // An unknown distro's run fails, and the message ends in that run's standard error.
  auto gone = multiwsl_collect_distro("Gone", std::string("Gone"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "remote /proc collection for Gone failed with exit code: 1: No such distro");

  const auto calls = scope.calls("wsl");
  // Five runs: default discovery, the running list and three collections; the last, for "Gone", is
  // not inspected.
  ASSERT_EQ(calls.size(), 5U);
  // Default discovery starts sh with no -d, so in the default distro, with kDefaultDistroScript on
  // stdin; each collection names its distro after -d and pipes the primary or additional script.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--", "sh"}));
  EXPECT_EQ(calls[0].stdin_bytes, std::optional<std::string>(kDefaultDistroScript));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--list", "--running", "--quiet"}));
  // The running list gets no input, or an empty one.
  EXPECT_EQ(calls[1].stdin_bytes.value_or(""), "");
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"-d", "Ubuntu", "--", "sh"}));
  EXPECT_EQ(calls[2].stdin_bytes, std::optional<std::string>(multiwsl_distro_script(true)));
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"-d", cjk, "--", "sh"}));
  EXPECT_EQ(calls[3].stdin_bytes, std::optional<std::string>(multiwsl_distro_script(false)));
}

TEST(MultiwslRuns, FailingWsl) {
  test::FakeScope scope("wsl_failing");
  // When wsl fails, each entry point fails, wrapping the same error text in its own prefix.
  auto default_distro = multiwsl_default_distro();
  ASSERT_FALSE(default_distro.ok());
  EXPECT_EQ(default_distro.error().message, "wsl.exe default distro discovery failed: WSL off");
  auto running = multiwsl_running_distros();
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().message, "wsl.exe distro discovery failed: WSL off");
  auto sample = multiwsl_collect_distro("Ubuntu", std::nullopt);
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error().message, "remote /proc collection for Ubuntu failed with exit code: 1: WSL off");
}

// ---------------------------------------------------------------------------
// The real script against this machine's /proc (POSIX only)

#ifndef _WIN32
std::string read_text(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string link_target(const std::string& path) {
  // readlink writes no terminating NUL and returns -1 on failure, so the buffer is cut to the
  // returned length, or emptied on failure; a target longer than 4096 bytes comes back cut short.
  std::string buffer(4096, '\0');
  const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
  buffer.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return buffer;
}
#endif

TEST(MultiwslLive, ScriptReadsThisMachine) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the script with a POSIX sh";
#else
  test::FakeScope scope("wsl_live");
  auto sample = multiwsl_collect_distro("Live", std::nullopt);
  ASSERT_TRUE(sample.ok()) << sample.error().message;

  // What this process knows of itself.
  const std::string own_stat = read_text("/proc/self/stat");
  // The name runs from the first "(" to the last ")", as the parser reads it, so a name containing
  // ")" is taken whole.
  const std::size_t open = own_stat.find('(');
  const std::size_t close = own_stat.rfind(')');
  ASSERT_NE(close, std::string::npos);
  const std::string own_name = own_stat.substr(open + 1, close - open - 1);
  // Words after ")" count from zero, so index 19 is the start time.
  const auto after = split_whitespace(std::string_view(own_stat).substr(close + 1));
  ASSERT_GE(after.size(), 22U);
  const std::string own_start(after[19]);
  const auto own_pid = static_cast<std::uint32_t>(getpid());

  const auto own = std::find_if(sample->processes.begin(), sample->processes.end(),
                                [&](const ProcessSample& p) { return p.pid == own_pid; });
  ASSERT_NE(own, sample->processes.end());
  EXPECT_EQ(own->name, own_name);
  // The start id is compared as text with the stat word.
  EXPECT_EQ(std::to_string(own->start_id), own_start);
  EXPECT_EQ(own->environment, Environment::Wsl);
  EXPECT_FALSE(own->source.has_value());
  EXPECT_GT(own->memory_bytes, 0U);
  EXPECT_TRUE(std::isfinite(own->cpu_time_secs));

  ASSERT_TRUE(sample->system.has_value());
  const SystemCounters& system = *sample->system;
  EXPECT_EQ(system.boot_id, std::string(trim(read_text("/proc/sys/kernel/random/boot_id"))));
  // Counted the way the parser counts CPUs: a line that starts with "cpu" and has a digit right
  // after it.
  std::uint64_t cpu_lines = 0;
  const std::string proc_stat = read_text("/proc/stat");
  for (std::string_view line : split_lines(proc_stat)) {
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++cpu_lines;
  }
  EXPECT_EQ(system.cpu_count, cpu_lines);
  // The ticks must equal this machine's _SC_CLK_TCK.
  EXPECT_EQ(system.clock_ticks, static_cast<double>(sysconf(_SC_CLK_TCK)));
  EXPECT_GT(system.uptime_seconds, 0.0);

  ASSERT_TRUE(system.action_scope.has_value());
  EXPECT_EQ(system.action_scope->distro, "Live");
  EXPECT_EQ(system.action_scope->boot, system.boot_id);
  // The namespace words must be the link targets of this process's own namespace files, so the
  // script ran in the test's pid and mount namespaces.
  EXPECT_EQ(system.action_scope->pid_namespace, link_target("/proc/self/ns/pid"));
  EXPECT_EQ(system.action_scope->mount_namespace, link_target("/proc/self/ns/mnt"));
  EXPECT_EQ(system.action_scope->uid, std::to_string(getuid()));

  // As an additional distro: the process section only, every sample labelled.
  auto additional = multiwsl_collect_distro("Live", std::string("Live"));
  ASSERT_TRUE(additional.ok()) << additional.error().message;
  EXPECT_FALSE(additional->system.has_value());
  const auto labelled = std::find_if(additional->processes.begin(), additional->processes.end(),
                                     [&](const ProcessSample& p) { return p.pid == own_pid; });
  ASSERT_NE(labelled, additional->processes.end());
  EXPECT_EQ(labelled->source, std::optional<std::string>("Live"));

  auto default_distro = multiwsl_default_distro();
  ASSERT_TRUE(default_distro.ok()) << default_distro.error().message;
  EXPECT_EQ(*default_distro, std::optional<std::string>("Live"));
#endif
}

#ifndef _WIN32
// Child processes that gave themselves names of their choosing (as any
// process may, line feeds and bytes that are not UTF-8 included) and wait
// until the test ends.
class RenamedChildren {
 public:
  // For each name: a pipe, a fork, and in the child a rename through PR_SET_NAME, which the kernel
  // cuts to 15 bytes. The child writes one byte once renamed and then waits for signals forever.
  // The parent blocks on that byte, so every listed child already has its new name when the test
  // reads /proc.
  explicit RenamedChildren(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      int ready[2];
      // A name whose pipe cannot be made gets no child; the tests compare the child count with the
      // name count to catch this.
      if (pipe(ready) != 0) continue;
      const pid_t pid = fork();
      // Only the child takes this branch, since fork returns 0 there, and it never leaves it, so
      // it never runs the test code after the constructor.
      if (pid == 0) {
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        const char byte = 1;
        static_cast<void>(write(ready[1], &byte, 1));
        for (;;) pause();
      }
      // The parent closes its write end first, so if the child dies before writing, read returns 0
      // instead of blocking and that child is not listed; a failed fork (-1) is not listed either.
      close(ready[1]);
      char byte = 0;
      if (pid > 0 && read(ready[0], &byte, 1) == 1) children_.emplace_back(static_cast<std::uint32_t>(pid), name);
      close(ready[0]);
    }
  }
  // Each child only pauses, so it must be killed; waitpid then reaps it, so no zombie is left
  // after the test.
  ~RenamedChildren() {
    for (const auto& [pid, name] : children_) {
      kill(static_cast<pid_t>(pid), SIGKILL);
      waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
  }
  // Copies are deleted, so one object alone kills and reaps the children.
  RenamedChildren(const RenamedChildren&) = delete;
  RenamedChildren& operator=(const RenamedChildren&) = delete;

  [[nodiscard]] const std::vector<std::pair<std::uint32_t, std::string>>& children() const { return children_; }

 private:
  // Pid and requested name, in creation order.
  std::vector<std::pair<std::uint32_t, std::string>> children_;
};

// Names that once forged records: each renamed process stays in the sample
// with its real pid, start time and name; no record appears that no process
// has (every pid and every (pid, start time) once).
void expect_renamed_children(const DistroSample& sample, const RenamedChildren& renamed) {
  // Every sample's pid and every (pid, start id) pair must be new, so an extra record for a live
  // pid fails the test.
  std::set<std::uint32_t> pids;
  std::set<std::pair<std::uint32_t, std::uint64_t>> keys;
  for (const auto& p : sample.processes) {
    EXPECT_TRUE(pids.insert(p.pid).second) << "pid " << p.pid << " twice";
    EXPECT_TRUE(keys.insert({p.pid, p.start_id}).second);
  }
  for (const auto& child : renamed.children()) {
    // A plain variable, not a structured binding: lambdas capture it with clang 14 too.
    const std::uint32_t pid = child.first;
    const std::string& name = child.second;
    SCOPED_TRACE(name);
    const auto found = std::find_if(sample.processes.begin(), sample.processes.end(),
                                    [&](const ProcessSample& p) { return p.pid == pid; });
    ASSERT_NE(found, sample.processes.end());
    // The requested name is compared after the same lenient UTF-8 decoding the parser applies, so
    // invalid bytes show as U+FFFD on both sides.
    EXPECT_EQ(found->name, utf8_decode_lenient(name));
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The start time is read from the child's own stat file after its last ")" and must match the
    // sample.
    const auto after = split_whitespace(std::string_view(stat).substr(stat.rfind(')') + 1));
    ASSERT_GE(after.size(), 22U);
    EXPECT_EQ(std::to_string(found->start_id), after[19]);
  }
}

// Each entry is at most 15 bytes, so the kernel keeps it whole and the sample must show it
// unchanged.
const std::vector<std::string> kForgingNames = {
    "x\n1 (y",                            // a second "pid 1" record once
    "bad\xff\xfe\nname",                  // GNU grep once called this file binary
    "a) S 1 1 1\n2 (",                     // fields of its own choosing
    "\n\n\n",
    "\n/proc/1/stat:1",                     // (names keep at most 15 bytes)
};
#endif

TEST(MultiwslLive, RenamedProcessesKeepTheirRecords) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the script with a POSIX sh";
#else
  // The children are created and renamed before the collection starts, so they are in /proc for
  // the whole walk.
  RenamedChildren renamed(kForgingNames);
  // A child whose pipe or read failed would be missing here; the test stops rather than check
  // fewer names.
  ASSERT_EQ(renamed.children().size(), kForgingNames.size());
  test::FakeScope scope("wsl_live");
  auto sample = multiwsl_collect_distro("Live", std::nullopt);
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  expect_renamed_children(*sample, renamed);
  EXPECT_TRUE(sample->system.has_value());
#endif
}

#ifndef _WIN32
// The path of an installed program, looked for in the usual folders; empty
// when it is not there.
std::string installed_program(std::string_view name) {
  // Only these fixed folders are checked, for execute access, so the result does not depend on
  // PATH, which several tests replace.
  for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::string path = std::string(folder) + "/" + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// A shell the stand-ins run the scripts with: a folder whose `sh` starts it,
// to put in front of PATH.
struct TestShell {
  std::string name;
  std::string program;  // the program that runs, links resolved
  // True only for bash started as sh, the one case where the shell must report POSIX mode.
  bool posix_bash = false;
  // Shared, so the temporary folder holding the sh entry lives as long as any copy of this
  // description.
  std::shared_ptr<test::TempDir> bin;
};

// Every shell installed here of dash, bash, bash started as sh (its POSIX
// mode) and BusyBox sh.
std::vector<TestShell> installed_shells() {
  struct Known {
    const char* name;
    const char* program;
    bool as_sh;  // started under the name sh; otherwise under its own
  };
  // bash appears twice: once under its own name through a wrapper script, and once started as sh,
  // which puts it in POSIX mode. BusyBox picks its applet from the name it is started under, so it
  // is only started as sh.
  const Known known[] = {
      {"dash", "dash", true}, {"bash", "bash", false}, {"bash as sh", "bash", true}, {"BusyBox sh", "busybox", true}};
  std::vector<TestShell> shells;
  for (const Known& k : known) {
    const std::string program = installed_program(k.program);
    if (program.empty()) continue;
    auto bin = std::make_shared<test::TempDir>("qorvex-shell");
    const std::filesystem::path sh = std::filesystem::path(bin->path()) / "sh";
    if (k.as_sh) {
      // A symbolic link named sh starts the program under that name.
      std::filesystem::create_symlink(program, sh);
    } else {
      // A wrapper that execs the program under its own name with every argument; owner_all gives
      // it execute permission so it can be run from PATH.
      std::ofstream(sh, std::ios::binary) << "#!/bin/sh\nexec " << program << " \"$@\"\n";
      std::filesystem::permissions(sh, std::filesystem::perms::owner_all);
    }
    // canonical resolves links, so program matches what readlink of /proc/$$/exe prints for the
    // running shell.
    shells.push_back(TestShell{k.name, std::filesystem::canonical(program).string(),
                               k.as_sh && std::string_view(k.program) == "bash", std::move(bin)});
  }
  return shells;
}
#endif

// The script needs no more than BusyBox's sh, grep, cat, readlink and id
// (and getconf, which BusyBox does not have).
TEST(MultiwslLive, ScriptRunsWithBusyBox) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the script with a POSIX sh";
#else
  // PATH below holds only this folder, so the script can use no program but the linked BusyBox
  // applets and getconf.
  const std::string busybox = installed_program("busybox");
  const std::string getconf = installed_program("getconf");
  if (busybox.empty() || getconf.empty()) GTEST_SKIP() << "busybox (Debian package busybox) is not installed";
  test::TempDir bin("qorvex-busybox");
  for (const char* applet : {"sh", "grep", "cat", "readlink", "id"}) {
    std::filesystem::create_symlink(busybox, std::filesystem::path(bin.path()) / applet);
  }
  std::filesystem::create_symlink(getconf, std::filesystem::path(bin.path()) / "getconf");
  // Renamed processes exist while BusyBox grep reads their files, so its handling of line feeds
  // and non-UTF-8 bytes is tested as well.
  RenamedChildren renamed(kForgingNames);
  ASSERT_EQ(renamed.children().size(), kForgingNames.size());

  test::EnvVarScope path("PATH", bin.path());
  auto run = run_with_input("sh", {}, multiwsl_distro_script(true), std::chrono::seconds(60));
  ASSERT_TRUE(run.ok()) << run.error().message;
  // Any text on standard error, such as an applet missing or rejecting an option, fails the test
  // even when the run succeeds.
  EXPECT_EQ(run->stderr_bytes, "");
  auto sample = multiwsl_distro_sample_from_output("Live", std::nullopt, *run);
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  expect_renamed_children(*sample, renamed);
  ASSERT_TRUE(sample->system.has_value());
  EXPECT_TRUE(sample->system->action_scope.has_value());
#endif
}

#ifndef _WIN32
// A /proc of the test's own making, which the stand-in's shell reads in place
// of the real one: process folders, the kernel files and the namespace links.
class ProcTree {
 public:
  ProcTree() {
    // The previous value is kept so the destructor can restore it; a variable that was unset is
    // unset again afterwards.
    const char* previous = std::getenv(kRootVariable);
    if (previous != nullptr) previous_ = previous;
    setenv(kRootVariable, dir_.path().c_str(), 1);
  }
  ~ProcTree() {
    if (previous_) {
      setenv(kRootVariable, previous_->c_str(), 1);
    } else {
      unsetenv(kRootVariable);
    }
  }
  ProcTree(const ProcTree&) = delete;
  ProcTree& operator=(const ProcTree&) = delete;

  // Creates parent folders as needed and replaces any earlier content, so a file can be rewritten
  // during a test.
  void write(const std::string& relative, const std::string& content) const {
    const auto path = std::filesystem::path(dir_.path()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // create_symlink throws when the path exists, so each link is made once per tree.
  void link(const std::string& relative, const std::string& target) const {
    const auto path = std::filesystem::path(dir_.path()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
  }

 private:
  // The variable that holds the tree's path; tests read it back with getenv to build the paths
  // they expect.
  static constexpr const char* kRootVariable = "QORVEX_TEST_PROC_ROOT";
  test::TempDir dir_{"qorvex-proc"};
  // Absent when the variable was unset before the tree was made.
  std::optional<std::string> previous_;
};
#endif

// The exact text the script prints: the header, the lines of every stat file
// in the glob's order, then every BuildKit line of the cgroup files, then the
// stat files of those processes once more, each line after its file's path;
// nothing (and no error text) for a process that vanished between its reads;
// then the system section in its fixed order.
TEST(MultiwslLive, ScriptOutputOverAKnownProc) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the script with a POSIX sh";
#else
  test::FakeScope scope("wsl_live");
  ProcTree proc;
  // The tree's root; every path the script prints begins with it.
  const std::string root = std::getenv("QORVEX_TEST_PROC_ROOT");
  const std::string init = stat_line("1", "init", "150", "50", "5", "300");
  const std::string build = stat_line("42", "runc worker", "1000", "200", "777", "2560");
  const std::string late = stat_line("50", "late", "1", "1", "900", "1");
  const std::string renamed = stat_line("60", "x\n1 (y", "1", "1", "901", "1");
  // rss -5 gives a negative page count, and start time 950.
  const std::string odd = stat_line("7", "odd", "3", "4", "950", "-5");
  proc.write("1/stat", init + "\n");
  proc.write("1/cgroup", "0::/init.scope\n");
  proc.write("42/stat", build + "\n");
  // The last line has no line break; the middle one does not match.
  proc.write("42/cgroup", "12:cpu:/docker/buildkit/one\n1:name=systemd:/init.scope\n0::/docker/buildkit/two");
  proc.write("43/cgroup", "0::/docker/buildkit/gone\n");  // its stat file vanished
  proc.write("50/stat", late + "\n");                        // its cgroup file vanished
  proc.write("60/stat", renamed + "\n");
  proc.write("7/stat", odd + "\n");
  proc.write("7/cgroup", "0::/docker/buildkit/%s\\n*\n");  // printed as data, not as a format
  // Only the cpu lines of this file reach the output; the intr line is left out.
  proc.write("stat", "cpu  10 20 30 40 50 60 70 0 0 0\ncpu0 10 20 30 40 50 60 70 0 0 0\nintr 5 6\n");
  proc.write("uptime", "12.50 3.00\n");
  proc.write("sys/kernel/random/boot_id", "b007\n");
  proc.link("self/ns/pid", "pid:[4026531836]");
  proc.link("self/ns/mnt", "mnt:[4026531840]");

  // The header is the clock ticks and page size, which the script gets from getconf; the test
  // builds the same pair through sysconf.
  const std::string header =
      std::to_string(sysconf(_SC_CLK_TCK)) + " " + std::to_string(sysconf(_SC_PAGESIZE)) + "\n";
  // Order: stat files in the glob's text order 1, 42, 50, 60, 7, with pid 60's name splitting its
  // stat into "60 (x" and "1 (y) S ..." under one path. Then the matching cgroup lines of 42 (two
  // of its three, the last given a line break), 43 and 7. Then second stat reads for 42 and 7
  // only: 43 has no stat file and prints nothing, not even an error.
  const std::string processes = header + root + "/1/stat:" + init + "\n" + root + "/42/stat:" + build + "\n" +
                                root + "/50/stat:" + late + "\n" + root + "/60/stat:60 (x\n" + root +
                                "/60/stat:" + renamed.substr(6) + "\n" + root + "/7/stat:" + odd + "\n" + root +
                                "/42/cgroup:12:cpu:/docker/buildkit/one\n" + root +
                                "/42/cgroup:0::/docker/buildkit/two\n" + root + "/43/cgroup:0::/docker/buildkit/gone\n" +
                                root + "/7/cgroup:0::/docker/buildkit/%s\\n*\n" + root + "/42/stat:" + build + "\n" +
                                root + "/7/stat:" + odd + "\n";
  // The cpu lines, then uptime and boot id as stored, then the two namespace link targets and this
  // user's uid.
  const std::string system = "\nQORVEX_SYSTEM_COUNTERS_BEGIN\n"
                             "cpu  10 20 30 40 50 60 70 0 0 0\ncpu0 10 20 30 40 50 60 70 0 0 0\n"
                             "UPTIME 12.50 3.00\nBOOT b007\n"
                             "\nQORVEX_ACTION_SCOPE pid:[4026531836]\nmnt:[4026531840]\n" +
                             std::to_string(getuid()) + "\n";

  auto primary_run = multiwsl_run_shell(std::string("FakeProc"), multiwsl_distro_script(true));
  ASSERT_TRUE(primary_run.ok()) << primary_run.error().message;
  EXPECT_EQ(primary_run->exit_code, 0U);
  EXPECT_EQ(primary_run->stderr_bytes, "");
  EXPECT_EQ(primary_run->stdout_bytes, processes + system);

  auto additional_run = multiwsl_run_shell(std::string("FakeProc"), multiwsl_distro_script(false));
  ASSERT_TRUE(additional_run.ok()) << additional_run.error().message;
  EXPECT_EQ(additional_run->exit_code, 0U);
  EXPECT_EQ(additional_run->stderr_bytes, "");
  // The additional script prints exactly the process part and no system section.
  EXPECT_EQ(additional_run->stdout_bytes, processes);

  // Parsed: the later record of pid 42 marks it; no record adds a sample.
  auto primary = multiwsl_collect_distro("FakeProc", std::nullopt);
  ASSERT_TRUE(primary.ok()) << primary.error().message;
  std::vector<std::string> marks;
  for (const auto& p : primary->processes) {
    marks.push_back(std::to_string(p.pid) + " " + p.source.value_or("-"));
  }
  // Pid 42 takes "two", its later BuildKit line; pid 7's id holds "%" and backslash, so it stays
  // unmarked, and 43's line adds no sample.
  EXPECT_EQ(marks, (std::vector<std::string>{"1 -", "42 buildkit::two", "50 -", "60 -", "7 -"}));
  EXPECT_EQ(primary->processes[3].name, "x\n1 (y");
  ASSERT_TRUE(primary->system && primary->system->action_scope);
  EXPECT_EQ(primary->system->boot_id, "b007");
  // The tree's stat file has one per-CPU line.
  EXPECT_EQ(primary->system->cpu_count, 1U);
  EXPECT_EQ(primary->system->action_scope->mount_namespace, "mnt:[4026531840]");

  auto additional = multiwsl_collect_distro("FakeProc", std::string("Debian"));
  ASSERT_TRUE(additional.ok()) << additional.error().message;
  ASSERT_EQ(additional->processes.size(), 5U);
  // With a label the mark on pid 42 embeds it.
  EXPECT_EQ(additional->processes[1].source, std::optional<std::string>("buildkit:Debian:two"));
  EXPECT_EQ(additional->processes[1].environment, Environment::Docker);
  EXPECT_FALSE(additional->system.has_value());
#endif
}

#ifndef _WIN32
// The system section the primary script prints over a /proc of its own with
// these uptime and boot id files (absent: no file).
void expect_system_files_printed(const std::optional<std::string>& uptime, const std::optional<std::string>& boot_id) {
  test::FakeScope scope("wsl_live");
  ProcTree proc;
  // A minimal stat file so the section has its cpu lines; the uptime and boot id files exist only
  // when given.
  proc.write("stat", "cpu  1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\n");
  if (uptime) proc.write("uptime", *uptime);
  if (boot_id) proc.write("sys/kernel/random/boot_id", *boot_id);
  proc.link("self/ns/pid", "pid:[1]");
  proc.link("self/ns/mnt", "mnt:[2]");

  auto run = multiwsl_run_shell(std::string("FakeProc"), multiwsl_distro_script(true));
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->exit_code, 0U);
  EXPECT_EQ(run->stderr_bytes, "");
  const std::string& out = run->stdout_bytes;
  const std::size_t begin = out.find("\nQORVEX_SYSTEM_COUNTERS_BEGIN\n");
  ASSERT_NE(begin, std::string::npos);
  // The file bytes follow "UPTIME " and "BOOT " unchanged, with no line break added, so an uptime
  // of "12.50 3.00" without a final line break gives "UPTIME 12.50 3.00BOOT b007". The script adds
  // only the line break before the action-scope marker.
  EXPECT_EQ(out.substr(begin), "\nQORVEX_SYSTEM_COUNTERS_BEGIN\ncpu  1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\nUPTIME " +
                                   uptime.value_or("") + "BOOT " + boot_id.value_or("") +
                                   "\nQORVEX_ACTION_SCOPE pid:[1]\nmnt:[2]\n" + std::to_string(getuid()) + "\n");
}
#endif

// The shell prints /proc/uptime and the boot id itself: the bytes are those
// cat would print, whatever the files hold, and nothing for a missing file,
// under every shell installed here.
TEST(MultiwslLive, SystemFilesPrintedAsCatWould) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the script with a POSIX sh";
#else
  struct Case {
    std::string name;
    std::optional<std::string> uptime;
    std::optional<std::string> boot_id;
  };
  // Files with and without a final line break, empty files, missing files, blanks, tabs,
  // backslashes and extra lines; in each case the bytes must come out as stored.
  const std::vector<Case> cases = {
      {"one line each", "12.50 3.00\n", "b007\n"},
      {"no final line break", "12.50 3.00", "b007"},
      {"empty files", "", ""},
      {"missing files", std::nullopt, std::nullopt},
      {"blanks and backslashes kept", "  1.5\t2\\n \\ \n", "\\b007 \n"},
      {"more lines", "1 2\n3 4\n\n", "a\nb"},
  };
  const std::vector<TestShell> shells = installed_shells();
  // None of the four shell setups is present on this machine.
  if (shells.empty()) GTEST_SKIP() << "none of dash, bash and busybox is installed";
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell.name);
    // Puts this shell's folder first in PATH for the rest of the iteration, so sh resolves to it.
    test::EnvVarScope shell_first("PATH", shell.bin->path() + ":" + path);
    // The sh found first is this shell, in the mode meant.
    auto which = run_with_input("sh", {}, "readlink /proc/$$/exe\ncase $SHELLOPTS in *posix*) echo posix ;; esac\n",
                                std::chrono::seconds(10));
    ASSERT_TRUE(which.ok()) << which.error().message;
    // readlink of /proc/$$/exe gives the running shell's binary with links resolved, which
    // canonical also gave. SHELLOPTS is a bash variable that lists posix only in POSIX mode, so
    // the other shells print one line.
    ASSERT_EQ(which->stdout_bytes, shell.program + "\n" + (shell.posix_bash ? "posix\n" : ""));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case builds a fresh proc tree and runs the primary script under this shell.
      expect_system_files_printed(c.uptime, c.boot_id);
    }
  }
#endif
}

// More processes than one command line can name under the smallest argument
// space Linux has (128 KiB with `ulimit -s 512`): one grep over the whole
// glob would never start; the walk reads every process all the same, with
// the same bytes in the same order. grep runs through a stand-in that logs
// the kind and the count of the files of each run: the files of a kind go
// 1000 to a run, so ceil(count / 1000) runs read them.
TEST(MultiwslLive, WalkPassesTheArgumentLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the script with a POSIX sh";
#else
  test::FakeScope scope("wsl_live");
  ProcTree proc;
  const std::string root = std::getenv("QORVEX_TEST_PROC_ROOT");
  std::vector<std::string> pids;
  // 3500 pids as decimal text.
  for (int pid = 1; pid <= 3500; ++pid) pids.push_back(std::to_string(pid));
  // Sorted as strings, giving "1", "10", "100", "1000", "1001", ..., the order the script's output
  // must follow.
  std::sort(pids.begin(), pids.end());  // the glob's order
  std::string stats;
  std::string marks;
  std::string again;
  std::size_t marked = 0;
  for (const std::string& pid : pids) {
    // Each pid's start time is the pid itself.
    const std::string line = stat_line(pid, "p" + pid, "1", "2", pid, "3");
    proc.write(pid + "/stat", line + "\n");
    stats += root + "/" + pid + "/stat:" + line + "\n";
    // Every process gets a cgroup file; only the marked ones get a line that matches.
    proc.write(pid + "/cgroup", "0::/init.scope\n");
    // Pids ending in 77 (77, 177, ..., 3477) are marked: 35 processes, each expected once among
    // the cgroup lines and once among the second stat reads.
    if (pid.ends_with("77")) {
      // Replaces the plain cgroup file written just above.
      proc.write(pid + "/cgroup", "0::/docker/buildkit/b" + pid + "\n");
      marks += root + "/" + pid + "/cgroup:0::/docker/buildkit/b" + pid + "\n";
      again += root + "/" + pid + "/stat:" + line + "\n";
      ++marked;
    }
  }

  // The test means something only if one grep over the glob cannot start here.
  auto single = run_with_input(
      "sh", {}, "ulimit -s 512 || exit 9\nLC_ALL=C grep -c '' " + root + "/[0-9]*/stat >/dev/null 2>&1\necho $?\n",
      std::chrono::seconds(60));
  ASSERT_TRUE(single.ok()) << single.error().message;
  // ulimit -s 512 caps the argument space at a quarter of the stack, 128 KiB. When one grep over
  // every stat path cannot start, the shell reports its own failure status, above grep's 0 to 2;
  // any status of 2 or below means the tree fits and the test proves nothing.
  EXPECT_GT(std::stoi(single->stdout_bytes), 2) << "one grep still starts; the tree is too small";

  // The grep that logs: "stat 1000" for a run over 1000 stat files.
  test::TempDir bin("qorvex-grep");
  const std::string grep = bin.path() + "/grep";
  const std::string grep_log = bin.path() + "/runs";
  // The logging grep: the loop leaves the last argument in `last`, whose basename is the file
  // kind, stat or cgroup, and $# - 3 counts the arguments after the three in front of the file
  // names. It then execs the grep found on PATH with the same arguments.
  std::ofstream(grep, std::ios::binary) << "#!/bin/sh\n"
                                           "for last; do :; done\n"
                                           "printf '%s %s\\n' \"${last##*/}\" \"$(($# - 3))\" >>\"$QORVEX_TEST_GREP_LOG\"\n"
                                           "exec grep \"$@\"\n";
  std::filesystem::permissions(grep, std::filesystem::perms::owner_all);
  // The logging grep's path goes in QORVEX_TEST_GREP, and the log it appends to in
  // QORVEX_TEST_GREP_LOG.
  test::EnvVarScope grep_variable("QORVEX_TEST_GREP", grep);
  test::EnvVarScope grep_log_variable("QORVEX_TEST_GREP_LOG", grep_log);

  const std::string header =
      std::to_string(sysconf(_SC_CLK_TCK)) + " " + std::to_string(sysconf(_SC_PAGESIZE)) + "\n";
  auto run = multiwsl_run_shell(std::string("SmallStack"), multiwsl_distro_script(false));
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->exit_code, 0U);
  EXPECT_EQ(run->stderr_bytes, "");
  // All stat lines in sorted order, then the 35 BuildKit cgroup lines, then those 35 stat files
  // read again.
  const std::string expected = header + stats + marks + again;
  // Compared with == so a mismatch reports the two sizes rather than both texts.
  EXPECT_TRUE(run->stdout_bytes == expected) << run->stdout_bytes.size() << " bytes, expected " << expected.size();

  // Every stat file, every cgroup file, then the stat files of the marked.
  const std::vector<std::pair<std::string, std::size_t>> kinds = {
      {"stat", pids.size()}, {"cgroup", pids.size()}, {"stat", marked}};
  // Worked: 3500 stat files in runs of 1000, 1000, 1000 and 500, the cgroup files the same, then
  // the 35 marked stat files in one run of 35.
  std::string runs;
  for (const auto& [kind, count] : kinds) {
    // Each step takes at most 1000 from what is left.
    for (std::size_t left = count; left > 0; left -= std::min<std::size_t>(left, 1000)) {
      runs += kind + " " + std::to_string(std::min<std::size_t>(left, 1000)) + "\n";
    }
  }
  EXPECT_EQ(read_text(grep_log), runs);

  auto sample = multiwsl_distro_sample_from_output("SmallStack", std::string("Debian"), *run);
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  // Every process gives one sample, and exactly the 35 marked ones are Docker.
  EXPECT_EQ(sample->processes.size(), pids.size());
  const auto buildkit = std::count_if(sample->processes.begin(), sample->processes.end(),
                                      [](const ProcessSample& p) { return p.environment == Environment::Docker; });
  EXPECT_EQ(static_cast<std::size_t>(buildkit), marked);
#endif
}

// A pid that passes to another process between the script's reads: pid 42's
// cgroup file is a FIFO, so the script waits at it after the stat files were
// read; meanwhile the test gives pid 42 the stat file of a newer process (or
// the same one again) and only then writes the BuildKit cgroup line.
TEST(MultiwslLive, ReusedPidIsNotMarked) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the script with a POSIX sh";
#else
  struct Case {
    std::string name;
    std::string start_after;
    std::optional<std::string> expected_source;
  };
  // Start time 777 again means the same process, so the mark holds; 999 means another process now
  // has pid 42, so it gets no mark.
  const std::vector<Case> cases = {
      {"same process", "777", "buildkit::abc"},
      {"pid passed on", "999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeScope scope("wsl_live");
    ProcTree proc;
    const std::string root = std::getenv("QORVEX_TEST_PROC_ROOT");
    proc.write("42/stat", stat_line("42", "sh", "1", "1", "777", "1") + "\n");
    const std::string cgroup = root + "/42/cgroup";
    // A FIFO as pid 42's cgroup file makes the script's read wait until the thread below writes
    // and closes it.
    ASSERT_EQ(mkfifo(cgroup.c_str(), 0600), 0);

    std::atomic<bool> done = false;
    std::thread pid_passes([&] {
      int fd = -1;
      // Opens only once the script has the FIFO open for reading.
      while (fd < 0 && !done) {
        // Opening a FIFO for writing with O_NONBLOCK fails until some process holds it open for
        // reading, so success means the script is reading the cgroup files, after its first stat
        // pass.
        fd = open(cgroup.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The collection ended without opening the FIFO, so there is nothing to write.
      if (fd < 0) return;
      // The new stat file is written beside the old one and renamed over it, so the script's
      // second read sees one whole file, old or new.
      proc.write("42/stat.new", stat_line("42", "buildkit-runc", "1", "1", c.start_after, "1") + "\n");
      std::filesystem::rename(root + "/42/stat.new", root + "/42/stat");
      const std::string line = "0::/docker/buildkit/abc\n";
      static_cast<void>(write(fd, line.data(), line.size()));
      // Closing ends the script's read of the FIFO after the one BuildKit line.
      close(fd);
    });
    auto sample = multiwsl_collect_distro("FakeProc", std::nullopt);
    // Stops the polling loop if the collection returned before the FIFO was opened, so join cannot
    // wait forever.
    done = true;
    pid_passes.join();

    ASSERT_TRUE(sample.ok()) << sample.error().message;
    ASSERT_EQ(sample->processes.size(), 1U);
    const ProcessSample& process = sample->processes[0];
    // The sample keeps the name and start time of the first read; only the mark depends on the
    // second.
    EXPECT_EQ(process.name, "sh");
    EXPECT_EQ(process.start_id, 777U);
    EXPECT_EQ(process.source, c.expected_source);
    EXPECT_EQ(process.environment, c.expected_source ? Environment::Docker : Environment::Wsl);
  }
#endif
}

// A failed getconf ends the script before its header; a grep that cannot
// start fails the run instead of reporting no process.
TEST(MultiwslLive, FailedStepsEndTheScript) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the script with a POSIX sh";
#else
  // Each message is the status text, ": " and the run's standard error, empty in the first case
  // and the script's own text in the second.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NoPageSize", "remote /proc collection for NoPageSize failed with exit code: 1: "},
      {"NoGrep", "remote /proc collection for NoGrep failed with exit code: 1: grep could not run over /proc"},
  };
  for (const auto& [distro, error] : cases) {
    SCOPED_TRACE(distro);
    test::FakeScope scope("wsl_live");
    auto sample = multiwsl_collect_distro(distro, std::nullopt);
    ASSERT_FALSE(sample.ok());
    EXPECT_EQ(sample.error().message, error);
  }
#endif
}

TEST(MultiwslLive, FailedLastStepStillSucceeds) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the script with a POSIX sh";
#else
  test::FakeScope scope("wsl_live");
  // The run still succeeds with its system section; only the scope, which needs the uid word, is
  // missing.
  auto sample = multiwsl_collect_distro("NoUid", std::nullopt);
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  ASSERT_TRUE(sample->system.has_value());
  EXPECT_FALSE(sample->system->action_scope.has_value());
#endif
}

}  // namespace
}  // namespace qorvex
