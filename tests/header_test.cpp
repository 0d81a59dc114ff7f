// Tests of the compact header lines, their fitting to the width and the
// environment word of table lines, as whole-text goldens with styles.
#include "header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_env.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;
using term::Color;
using term::Line;

// Binary units, so 32 * kGiB reads as "32.0G" and kTiB + kTiB / 2 as "1.50T" in the goldens below.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kTiB = 1ull << 40;

// The lines drawn into a buffer of that width: the text, a line "--", then
// the style map.
std::string render(const std::vector<Line>& lines, std::uint16_t width) {
  // One buffer row per line, each drawn from column 0 and cut at the buffer width, so a golden
  // shows exactly what fits on screen.
  term::Buffer buffer(width, static_cast<std::uint16_t>(lines.size()));
  for (std::size_t y = 0; y < lines.size(); ++y) buffer.set_line(0, static_cast<std::uint16_t>(y), lines[y], width);
  return term::buffer_text(buffer) + "--\n" + term::buffer_style_map(buffer);
}

// Each line as its spans, every span in brackets; unlike the drawn buffer
// text this keeps trailing blanks.
std::string spans_text(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& line : lines) {
    for (const auto& span : line.spans) out += "[" + span.text + "]";
    out += "\n";
  }
  return out;
}

// A snapshot with every header field set, and histories whose newest slots hold known values, so
// the goldens can pin each glyph and chip.
struct Fixture {
  // Starts 1000s after MonoTime{}, so the history start now - 30s is still 970s after it.
  MonoTime now = MonoTime{} + 1000s;
  std::optional<MonitorSnapshot> snapshot;

  Fixture() {
    MonitorSnapshot s;
    s.host_cpu_percent = 12.34;
    s.cpu_breakdown = CpuBreakdown{12.34, 4.5, 6.0, 1.84};
    s.host_memory = HostMemory{32 * kGiB, 16 * kGiB};
    s.environment_totals.windows = EnvironmentUsage{4.5, 8 * kGiB};
    // 3 GiB + 512 MiB, drawn as "3.50G".
    s.environment_totals.wsl = EnvironmentUsage{6.25, 3 * kGiB + 512 * (1ull << 20)};
    s.environment_totals.docker = EnvironmentUsage{100.0, kTiB + kTiB / 2};
    s.cpu_history = cpu_history_new(now - 30s, 3s);
    s.memory_history = cpu_history_new(now - 30s, 3s);
    cpu_history_push(s.cpu_history, now - 9s, 10.0);
    // A sample with no value is drawn as "!" in its sparkline slot.
    cpu_history_push(s.cpu_history, now - 6s, std::nullopt);
    cpu_history_push(s.cpu_history, now - 3s, 55.0);
    cpu_history_push(s.cpu_history, now, 100.0);
    // The RAM history has a single sample at now; 50% draws as the middle glyph (▅, or "=" on a
    // dumb terminal).
    cpu_history_push(s.memory_history, now, 50.0);
    snapshot = std::move(s);
  }

  // Renders the header for this fixture's snapshot at the given width and height, with a 3s sample
  // interval and now as the time of the newest slot.
  std::string lines(std::uint16_t width, std::uint16_t height, bool colour = true, bool wsl_only = false) const {
    return render(header_lines(snapshot, width, height, colour, wsl_only, 3s, now), width);
  }
};

// With no snapshot every value reads N/A; the style map shows the " | " separator dim, the Win and
// WSL chips blue, WSLC magenta and Docker cyan, with labels and gaps unstyled.
TEST(Header, NoSnapshotAt100Columns) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  Fixture f;
  EXPECT_EQ(render(header_lines(std::nullopt, 100, 2, true, false, 3s, f.now), 100),
            "CPU N/A                        | Win    N/A WSL    N/A WSLC    N/A Docker    N/A\n"
            "RAM N/A                        | Win    N/A WSL    N/A WSLC    N/A Docker    N/A\n"
            "--\n"
            "..............................aaabbbbbbbbbb.bbbbbbbbbb.ccccccccccc.ddddddddddddd\n"
            "..............................aaabbbbbbbbbb.bbbbbbbbbb.ccccccccccc.ddddddddddddd\n"
            "a: dim\n"
            "b: fg=blue\n"
            "c: fg=magenta\n"
            "d: fg=cyan\n");
}

// 80 columns is the narrowest width that keeps the chips; the sparkline ends right before " | " at
// column 30. WSL's 6.25 shows as "6.2%".
TEST(Header, ExactlyEightyColumns) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  Fixture f;
  // The sparkline: no sample before the fourth slot from the right, then 10%,
  // a failed sample, 55% and 100%.
  EXPECT_EQ(f.lines(80, 2),
            "CPU 12.3%                 \u2581!\u2585\u2588 | Win   4.5% WSL   6.2% WSLC    N/A Docker 100.0%\n"
            "RAM 16.0/32.0G               \u2585 | Win  8.00G WSL  3.50G WSLC    N/A Docker  1.50T\n"
            "--\n"
            "..............................aaabbbbbbbbbb.bbbbbbbbbb.ccccccccccc.ddddddddddddd\n"
            "..............................aaabbbbbbbbbb.bbbbbbbbbb.ccccccccccc.ddddddddddddd\n"
            "a: dim\n"
            "b: fg=blue\n"
            "c: fg=magenta\n"
            "d: fg=cyan\n");
}

// Below 80 columns only the labels remain. "RAM 16.0/32.0G" is 14 characters, so 13 columns cut it
// to 10 characters plus "...". At height 1 both labels share one line. At width 2 only two dots
// are left.
TEST(Header, ShapesByWidthAndHeight) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  Fixture f;
  EXPECT_EQ(f.lines(79, 2, false), "CPU 12.3%\nRAM 16.0/32.0G\n--\n\n\n");
  EXPECT_EQ(render(header_lines(f.snapshot, 79, 2, false, false, 3s, f.now), 79).find("|"), std::string::npos);
  EXPECT_EQ(f.lines(14, 2, false), "CPU 12.3%\nRAM 16.0/32.0G\n--\n\n\n");
  EXPECT_EQ(f.lines(13, 2, false), "CPU 12.3%\nRAM 16.0/3...\n--\n\n\n");
  EXPECT_EQ(f.lines(40, 1, false), "CPU 12.3% RAM 16.0/32.0G\n--\n\n");
  EXPECT_EQ(f.lines(20, 1, false), "CPU 12.3% RAM 16....\n--\n\n");
  EXPECT_EQ(f.lines(2, 1, false), "..\n--\n\n");
}

// The two labels are padded to 14 columns, the length of "RAM 16.0/32.0G", whenever the width
// allows it; this holds even when both read N/A. At 13 columns, or on a single line, there is no
// padding.
TEST(Header, LabelPaddingByWidth) {
  struct Case {
    std::uint16_t width;
    std::uint16_t height;
    bool snapshot;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {14, 2, true, "[CPU 12.3%     ]\n[RAM 16.0/32.0G]\n"},
      {79, 2, true, "[CPU 12.3%     ]\n[RAM 16.0/32.0G]\n"},
      {14, 2, false, "[CPU N/A       ]\n[RAM N/A       ]\n"},
      {13, 2, true, "[CPU 12.3%]\n[RAM 16.0/3...]\n"},
      {13, 2, false, "[CPU N/A]\n[RAM N/A]\n"},
      {40, 1, true, "[CPU 12.3% RAM 16.0/32.0G]\n"},
  };
  test::EnvVarScope term("TERM", std::string("xterm"));
  Fixture f;
  for (const Case& c : cases) {
    // Names the row in a failure, for example "13x2 no snapshot".
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.snapshot ? "" : " no snapshot"));
    const std::optional<MonitorSnapshot> snapshot = c.snapshot ? f.snapshot : std::nullopt;
    EXPECT_EQ(spans_text(header_lines(snapshot, c.width, c.height, false, false, 3s, f.now)), c.expected);
  }
}

// Only a TERM of exactly "dumb" switches to ASCII glyphs; the match is case-sensitive and
// whole-word, and an unset TERM keeps Unicode. From oldest to newest, 10% draws as ▁ or "_", the
// failed sample as "!", 55% as ▅ or "=", and 100% as █ or "#".
TEST(Header, SparklineGlyphsByTerm) {
  struct Case {
    std::optional<std::string> term;
    std::string cpu_glyphs;  // the four newest slots of the CPU sparkline
    std::string ram_glyph;   // the newest slot of the RAM sparkline
  };
  const std::string unicode = "\u2581!\u2585\u2588";
  const std::vector<Case> cases = {
      {"dumb", "_!=#", "="},
      {"DUMB", unicode, "\u2585"},
      {"dumb-color", unicode, "\u2585"},
      {"xterm", unicode, "\u2585"},
      {std::nullopt, unicode, "\u2585"},
  };
  // One fixture serves every row, and TERM is set inside each row; the output still changes per
  // row, so TERM is read each time the header is built, not when the fixture is made.
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term.value_or("(unset)"));
    test::EnvVarScope term("TERM", c.term);
    EXPECT_EQ(f.lines(80, 2, false),
              "CPU 12.3%                 " + c.cpu_glyphs + " | Win   4.5% WSL   6.2% WSLC    N/A Docker 100.0%\n" +
                  "RAM 16.0/32.0G               " + c.ram_glyph + " | Win  8.00G WSL  3.50G WSLC    N/A Docker  1.50T\n" +
                  "--\n\n\n");
  }
}

// 119 columns still gives the 80-column layout. At 120 the label column grows from 30 to 38
// characters, and the chips are separated by three spaces instead of one.
TEST(Header, WideTerminalsUse23SlotsAndThreeSpaces) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  Fixture f;
  EXPECT_EQ(f.lines(119, 2, false),
            "CPU 12.3%                 \u2581!\u2585\u2588 | Win   4.5% WSL   6.2% WSLC    N/A Docker 100.0%\n"
            "RAM 16.0/32.0G               \u2585 | Win  8.00G WSL  3.50G WSLC    N/A Docker  1.50T\n"
            "--\n\n\n");
  EXPECT_EQ(f.lines(120, 2, false),
            "CPU 12.3%                         \u2581!\u2585\u2588 | Win   4.5%   WSL   6.2%   WSLC    N/A   Docker "
            "100.0%\n"
            "RAM 16.0/32.0G                       \u2585 | Win  8.00G   WSL  3.50G   WSLC    N/A   Docker  1.50T\n"
            "--\n\n\n");
}

// Without a CPU breakdown the Win CPU chip reads N/A, while the WSL and Docker chips keep their
// values. An unresolved overlap marks WSL as "WSL*" at the same width. Available memory above
// total makes RAM N/A. The sparklines are still drawn from history.
TEST(Header, OverlapUnresolvedAndMissingValues) {
  test::EnvVarScope term("TERM", std::string("dumb"));
  Fixture f;
  f.snapshot->cpu_overlap_unresolved = true;
  f.snapshot->host_cpu_percent.reset();
  f.snapshot->cpu_breakdown.reset();
  f.snapshot->host_memory = HostMemory{4 * kGiB, 5 * kGiB};  // available above total
  f.snapshot->environment_totals.wsl->memory_bytes.reset();
  EXPECT_EQ(f.lines(80, 2, false),
            "CPU N/A                   _!=# | Win    N/A WSL*  6.2% WSLC    N/A Docker 100.0%\n"
            "RAM N/A                      = | Win  8.00G WSL    N/A WSLC    N/A Docker  1.50T\n"
            "--\n\n\n");
}

// With wsl_only there are no sparklines, and the separator follows the 14-column label column
// directly.
TEST(Header, WslOnlyHasNoSparklines) {
  test::EnvVarScope term("TERM", std::string("DUMB"));
  Fixture f;
  EXPECT_EQ(f.lines(80, 2, false, true),
            "CPU 12.3%      | Win   4.5% WSL   6.2% WSLC    N/A Docker 100.0%\n"
            "RAM 16.0/32.0G | Win  8.00G WSL  3.50G WSLC    N/A Docker  1.50T\n"
            "--\n\n\n");
}

// Chip cells have a fixed width. 1234.5% drops its decimal, 99.95 rounds up to "100.0%", negative
// zero keeps its sign, and byte counts run from "0B" and "512B" up to "16.00E" for the largest
// 64-bit count.
TEST(Header, MemoryAndCpuChipCells) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  Fixture f;
  f.snapshot->environment_totals.windows = EnvironmentUsage{1234.5, kTiB - 1};  // format_bytes: 8 characters
  f.snapshot->cpu_breakdown->windows = 1234.5;
  f.snapshot->environment_totals.wsl = EnvironmentUsage{99.95, 512};
  f.snapshot->environment_totals.wslc = EnvironmentUsage{0.0, ~0ull};
  f.snapshot->environment_totals.docker = EnvironmentUsage{-0.0, 0};
  EXPECT_EQ(f.lines(80, 2, false, true),
            "CPU 12.3%      | Win  1234% WSL 100.0% WSLC   0.0% Docker  -0.0%\n"
            "RAM 16.0/32.0G | Win  1024G WSL   512B WSLC 16.00E Docker     0B\n"
            "--\n\n\n");
}

// Just below each power of 1024 the value stays in the lower unit as "1024" with no decimals;
// exactly at the power it moves up a unit as "1.00".
TEST(Header, MemoryChipUnitBoundaries) {
  struct Case {
    std::uint64_t bytes;
    const char* chip;  // the Win chip of the RAM line
  };
  const std::vector<Case> cases = {
      {100 * kGiB, "Win 100.0G"},
      {kTiB - 1, "Win  1024G"},
      {kTiB, "Win  1.00T"},
      {(1ull << 50) - 1, "Win  1024T"},
      {(1ull << 60) - 1, "Win  1024P"},  // not 1.00E: the unit is chosen on the exact count
      {1ull << 60, "Win  1.00E"},
      {~0ull, "Win 16.00E"},
  };
  test::EnvVarScope term("TERM", std::string("xterm"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A fresh fixture for each row, so only the Win memory differs from the defaults.
    Fixture f;
    f.snapshot->environment_totals.windows->memory_bytes = c.bytes;
    const std::vector<Line> lines = header_lines(f.snapshot, 80, 2, false, true, 3s, f.now);
    ASSERT_EQ(lines.size(), 2u);
    std::string text;
    for (const auto& span : lines[1].spans) text += span.text;
    // The whole Win cell, padding included, must sit between "| " and " WSL".
    EXPECT_NE(text.find(std::string("| ") + c.chip + " WSL"), std::string::npos) << text;
  }
}

// The RAM text is used (total minus available) over total, in the total's unit. For example, 128G
// - 53G = 75, and a total of 100 or more in its unit drops the decimals: "75/128G". A zero total,
// or available above total, gives N/A.
TEST(Header, RamTextAcrossUnits) {
  struct Case {
    std::uint64_t total;
    std::uint64_t available;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {32 * kGiB, 16 * kGiB, "16.0/32.0G"},
      {128 * kGiB, 53 * kGiB, "75/128G"},
      // 99.9500000002 G: ten times it rounds to 1000, so no decimals.
      {107320495309ull, 107320495309ull, "0/100G"},
      {kGiB * 99 + kGiB * 94 / 100, 0, "99.9/99.9G"},
      {kGiB / 2, kGiB / 4, "0.2/0.5G"},
      {1023 * kGiB, 0, "1023/1023G"},
      {1024 * kGiB, 512 * kGiB, "0.5/1.0T"},
      {1024 * kTiB, 0, "1.0/1.0P"},
      {~0ull, 0, "16.0/16.0E"},
      {0, 0, "N/A"},
      {kGiB, kGiB + 1, "N/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    MonitorSnapshot s;
    s.host_memory = HostMemory{c.total, c.available};
    EXPECT_EQ(header_ram_text(s), c.expected);
  }
  EXPECT_EQ(header_ram_text(std::nullopt), "N/A");
}

// A line is the label, then " | ", then chips separated by one space. A chip other than the last
// is placed only if " ..." still fits after it. At 17 columns: "L | aaaa bbbb" is 13 columns, and
// 13 + 4 = 17 fits, but the last chip " cccc" would end at 18, so " ..." follows instead. At 12
// columns, bbbb would need 13 + 4 = 17, so " ..." follows aaaa.
TEST(Header, LayoutLine) {
  std::vector<HeaderChip> chips = {{"aaaa", Color::Red}, {"bbbb", Color::Green}, {"cccc", Color::Blue}};
  auto text = [](const Line& line) {
    std::string out = spans_text({line});
    out.pop_back();
    return out;
  };
  // The last chip needs no reserve; a chip that does not fit becomes " ...".
  EXPECT_EQ(text(header_layout_line("L", chips, 18, true)), "[L][ | ][aaaa][ ][bbbb][ ][cccc]");
  EXPECT_EQ(text(header_layout_line("L", chips, 17, true)), "[L][ | ][aaaa][ ][bbbb][ ...]");
  EXPECT_EQ(text(header_layout_line("L", chips, 12, true)), "[L][ | ][aaaa][ ...]");
  EXPECT_EQ(text(header_layout_line("L", chips, 11, true)), "[L][ ...]");
  EXPECT_EQ(text(header_layout_line("L", chips, 6, true)), "[L][ ...]");
  // " ..." after the label would end at column 5, so at 4 columns only the label remains.
  EXPECT_EQ(text(header_layout_line("L", chips, 4, true)), "[L]");
  // Widths count display cells, not bytes: three block glyphs fit in 3 columns, while four are cut
  // to "...".
  EXPECT_EQ(text(header_layout_line("\u2581\u2582\u2583", {}, 3, true)), "[\u2581\u2582\u2583]");
  EXPECT_EQ(text(header_layout_line("\u2581\u2582\u2583\u2584", {}, 3, true)), "[...]");
  EXPECT_EQ(text(header_layout_line("abcdef", {}, 5, true)), "[ab...]");
  EXPECT_EQ(text(header_layout_line("abc", {}, 0, true)), "[]");
  // Without colour every span keeps the default style. With colour, span 1 (the separator) is dim,
  // chip spans take their chip's colour, and the spaces between chips are not dim.
  Line plain = header_layout_line("L", chips, 19, false);
  for (const auto& span : plain.spans) EXPECT_EQ(span.style, term::Style{});
  Line coloured = header_layout_line("L", chips, 19, true);
  EXPECT_TRUE(coloured.spans[1].style.dim);
  EXPECT_FALSE(coloured.spans[3].style.dim);
  EXPECT_EQ(coloured.spans[2].style.fg, Color::Red);
}

// Splits off a leading environment word only when a space or the end of the line follows it; the
// match is case-sensitive. The word takes its environment's colour, and the rest of the line is an
// unstyled span, empty for a bare "WSL". Any other line stays one span in the default style.
TEST(Header, SplitEnvironment) {
  struct Case {
    const char* line;
    std::vector<std::string> spans;
    Color colour;
  };
  const std::vector<Case> cases = {
      {"WSLC   container x", {"WSLC", "   container x"}, Color::Magenta},
      {"WSL", {"WSL", ""}, Color::Blue},
      {"WSL    process", {"WSL", "    process"}, Color::Blue},
      {"Windows app", {"Windows", " app"}, Color::Blue},
      {"Docker container", {"Docker", " container"}, Color::Cyan},
      {"WSLX process", {"WSLX process"}, Color::Default},
      {"windows app", {"windows app"}, Color::Default},
      {"", {""}, Color::Default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Line line = header_split_environment(c.line, true);
    std::vector<std::string> texts;
    for (const auto& span : line.spans) texts.push_back(span.text);
    EXPECT_EQ(texts, c.spans);
    EXPECT_EQ(line.spans[0].style.fg, c.colour);
    if (line.spans.size() == 2) {
      EXPECT_EQ(line.spans[1].style, term::Style{});
    }
    EXPECT_EQ(header_split_environment(c.line, false).spans[0].style, term::Style{});
  }
}

}  // namespace
}  // namespace qorvex
