// Tests of the terminal UI frame and rows: whole-frame goldens (text and
// styles) on an off-screen buffer, the footer, the help and the dialog, and
// the rebuilding of the table lines from snapshots.
#include "tui.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_env.hpp"
#include "query_api.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;

// Builds one fixed snapshot of five rows at 8 logical CPUs, loads it into a TuiState, draws it
// with tui_draw_frame into off-screen term::Buffer objects and compares the whole text and style
// map with literal goldens. The goldens vary size, header mode, CPU scale, colour and TERM. The
// row tests use the same fixture: they call tui_rebuild_rows and then read table_lines,
// selectable_rows and the kept selection. Drawing also writes back into the state, clamping
// table_scroll and help_scroll and setting dialog_fits, so some tests draw a frame only for that
// effect and then read the fields. Every draw and history uses the fixed instant kNow, and TERM
// and NO_COLOR are set per test through scoped guards.
const MonoTime kNow = MonoTime{} + 1000s;
// Three seconds: the footer prints it as 3.0s and the classic header as 3000ms. At this interval
// the help text's 23 and 15 history slots cover 69 s and 45 s.
const Duration kInterval{3, 0};

// Fills a row from its identity and its values; pid and start_id stay empty unless given, as for
// the two containers below. tui_same_row compares environment, kind, source, id, pid and start_id,
// so these arguments decide whether two rows count as one across snapshots.
ResourceRow row(Environment env, ResourceKind kind, std::string id, std::string name, double cpu,
                std::uint64_t memory, std::optional<std::uint32_t> pid = std::nullopt,
                std::optional<std::uint64_t> start_id = std::nullopt) {
  ResourceRow r;
  r.environment = env;
  r.kind = kind;
  r.id = std::move(id);
  r.name = std::move(name);
  r.cpu_percent = cpu;
  r.memory_bytes = memory;
  r.pid = pid;
  r.start_id = start_id;
  return r;
}

// Each CPU value is distinct, so the CPU sort has no ties. With 8 logical CPUs at core scale the
// table prints each value times 8: bash 12.5 gives 100.00%, web 1.5 gives 12.00%, box 0.5 gives
// 4.00% and python3 stays 0.00%. Memory 1048576, 8388608, 52428800 and 1073741824 print as 1M, 8M,
// 50M and 1.00G.
std::vector<ResourceRow> fixture_rows() {
  using E = Environment;
  using K = ResourceKind;
  return {
      row(E::Wsl, K::Process, "321", "bash", 12.5, 1048576, 321, 11),
      row(E::Wsl, K::Process, "322", "python3", 0.0, 8388608, 322, 12),
      row(E::Windows, K::Process, "100", "explorer.exe", 2.25, 52428800, 100, 13),
      row(E::Wslc, K::Container, "w1", "box", 0.5, 2097152),
      row(E::Docker, K::Container, "0123456789abcdef", "web", 1.5, 1073741824),
  };
}

// Only the two WSL processes, the WSLC box and the Docker web row go into the attribution tree.
// explorer.exe is in the row list but not in the tree, and it appears in neither the flat nor the
// tree golden.
MonitorSnapshot fixture_snapshot(const CollectorOptions& options) {
  std::vector<ResourceRow> rows = fixture_rows();
  AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  tree.unmapped_children = {rows[0], rows[1]};
  // The container groups get no child processes; in the tree golden the Docker group shows an
  // unattributed child at 0.00%.
  tree.wslc_groups = {ContainerGroup{rows[3], {}, 0.0, 0.0}};
  tree.docker_groups = {ContainerGroup{rows[4], {}, 0.0, 0.0}};
  // The fields set after this call feed the header, not the table rows.
  MonitorSnapshot snapshot = query_build_views(rows, tree, {}, options);
  snapshot.host_logical_cpu_count = 8;
  snapshot.host_cpu_percent = 16.25;
  snapshot.cpu_breakdown = CpuBreakdown{16.25, 2.25, 14.0, 0.0};
  // A 32 GiB total with 16 GiB gives the "RAM 16.0/32.0G" header; 16 of 32 is the 50% pushed into
  // the memory history below.
  snapshot.host_memory = HostMemory{32ull << 30, 16ull << 30};
  // Only Windows and WSL totals are set, so WSLC and Docker print N/A in the header. The WSL
  // memory 9437184 is bash plus python3 (1M + 8M), printed as 9M.
  snapshot.environment_totals.windows = EnvironmentUsage{2.25, 52428800};
  snapshot.environment_totals.wsl = EnvironmentUsage{12.5, 9437184};
  // Both histories start 30 s before kNow with 3 s slots and get one sample at kNow. In the
  // goldens 16.25% draws ▂ and 50% draws ▅ at the right end of the sparkline, or "." and "=" under
  // TERM=dumb.
  snapshot.cpu_history = cpu_history_new(kNow - 30s, 3s);
  snapshot.memory_history = cpu_history_new(kNow - 30s, 3s);
  cpu_history_push(snapshot.cpu_history, kNow, 16.25);
  cpu_history_push(snapshot.memory_history, kNow, 50.0);
  return snapshot;
}

// Clearing the status removes the "!" flag that the initial "sampling..." status puts in the
// footer. The rows are rebuilt after the snapshot is set, because the table text comes from
// tui_rebuild_rows.
TuiState fixture_state(bool color = true, bool tree = false) {
  CollectorOptions options;
  TuiState state = tui_state_new(options, tree, CpuScale::Core, color);
  state.snapshot = fixture_snapshot(options);
  state.status.clear();
  tui_rebuild_rows(state);
  return state;
}

// One frame of the state: its text, a line "--", then its style map.
std::string frame(TuiState& state, std::uint16_t width, std::uint16_t height,
                  HeaderMode header = HeaderMode::Compact) {
  // A new buffer on each call, so nothing from an earlier draw is left in it.
  term::Buffer buffer(width, height);
  tui_draw_frame(buffer, buffer.area(), state, header, false, kInterval, kNow);
  // The style map gives letters in the order styles first appear in the frame. One colour can
  // therefore get different letters in different goldens: cyan is d in the compact frame and c in
  // the classic one.
  return term::buffer_text(buffer) + "--\n" + term::buffer_style_map(buffer);
}

// 24 rows give two compact header lines, the rule, the footer and a 20-row body: 6 table lines,
// then 14 blank lines. At 80 columns the header cells are single spaced and the Docker ID is cut
// to 12 characters. WSL is blue, WSLC magenta and Docker cyan; the sparkline, rule, dash line and
// footer are dim.
TEST(TuiFrame, Flat80x24) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state();
  EXPECT_EQ(frame(state, 80, 24),
            "CPU 16.2%                    ▂ | Win   2.2% WSL  12.5% WSLC    N/A Docker    N/A\n"
            "RAM 16.0/32.0G               ▅ | Win    50M WSL     9M WSLC    N/A Docker    N/A\n"
            "────────────────────────────────────────────────────────────────────────────────\n"
            "ENV     TYPE              ID/PID    CPU%       MEM      TIME+ COMMAND\n"
            "--------------------------------------------------------------------------------\n"
            "WSL     process              321 100.00%        1M          -  bash\n"
            "Docker  container   0123456789ab  12.00%     1.00G          -  web\n"
            "WSLC    container             w1   4.00%        2M          -  box\n"
            "WSL     process              322   0.00%        8M          -  python3\n"
            "\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
            "[flat cpu↓ core 3.0s]  q quit ? help t tree i infra:on w win:on h hosts:off\n"
            "--\n"
            "..............................aaabbbbbbbbbb.bbbbbbbbbb.ccccccccccc.ddddddddddddd\n"
            "..............................aaabbbbbbbbbb.bbbbbbbbbb.ccccccccccc.ddddddddddddd\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "bbb\n"
            "dddddd\n"
            "cccc\n"
            "bbb\n"
            "\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "a: dim\n"
            "b: fg=blue\n"
            "c: fg=magenta\n"
            "d: fg=cyan\n");
}

TEST(TuiFrame, Small20x5AndSmaller) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state();
  // At 20×5 the body is one row, which holds only the column heads. The footer keeps just the view
  // and sort in its bracket, plus "q quit".
  EXPECT_EQ(frame(state, 20, 5),
            "CPU 16.2%\n"
            "RAM 16.0/32.0G\n"
            "────────────────────\n"
            "ENV     TYPE\n"
            "[flat cpu↓]  q quit\n"
            "--\n"
            "\n\n"
            "aaaaaaaaaaaaaaaaaaaa\n"
            "\n"
            "aaaaaaaaaaaaaaaaaaa\n"
            "a: dim\n");
  // 4 rows: a compact header of 2, no rule; 3 rows: header of 1; 1 row: header only.
  EXPECT_EQ(frame(state, 20, 4, HeaderMode::Compact), "CPU 16.2%\nRAM 16.0/32.0G\nENV     TYPE\n[flat cpu↓]  q quit\n--\n\n\n\naaaaaaaaaaaaaaaaaaa\na: dim\n");
  // One header row joins CPU and a RAM cut with "..."; in the classic mode the header is cut with
  // "…" instead.
  EXPECT_EQ(frame(state, 20, 3), "CPU 16.2% RAM 16....\nENV     TYPE\n[flat cpu↓]  q quit\n--\n\n\naaaaaaaaaaaaaaaaaaa\na: dim\n");
  EXPECT_EQ(frame(state, 20, 3, HeaderMode::Classic), " flat | Host CPU 16…\nENV     TYPE\n[flat cpu↓]  q quit\n--\n\n\naaaaaaaaaaaaaaaaaaa\na: dim\n");
  // A single row keeps only the header, cut to 12 columns; a 0×0 buffer yields no text at all.
  EXPECT_EQ(frame(state, 12, 1), "CPU 16.2%...\n--\n\n");
  EXPECT_EQ(frame(state, 0, 0), "--\n");
}

// The classic header is one line, so the 60 rows leave a 57-row body: 6 table lines and 51 blank
// lines. The rule stops at 97 columns, the widest table line. At 200 columns the double-spaced
// footer fits "0 zero:on", "!" and the status after " | ", where the escape byte is drawn as a
// blank.
TEST(TuiFrame, Classic200x60WithStatus) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state();
  state.status = "docker: failed\x1b[2J";
  EXPECT_EQ(frame(state, 200, 60, HeaderMode::Classic),
            " flat | Host CPU 16.2% | CPU 1 core = 100% | sort cpu desc | interval 3000ms\n"
            "─────────────────────────────────────────────────────────────────────────────────────────────────\n"
            "ENV     TYPE              ID/PID    CPU%       MEM      TIME+ COMMAND\n"
            "-------------------------------------------------------------------------------------------------\n"
            "WSL     process              321 100.00%        1M          -  bash\n"
            "Docker  container   0123456789ab  12.00%     1.00G          -  web\n"
            "WSLC    container             w1   4.00%        2M          -  box\n"
            "WSL     process              322   0.00%        8M          -  python3\n"
            "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
            "[flat cpu↓ core 3.0s]  q quit  !  ? help  t tree  i infra:on  w win:on  h hosts:off  0 zero:on | docker: failed [2J\n"
            "--\n"
            "\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "bbb\n"
            "cccccc\n"
            "dddd\n"
            "bbb\n"
            "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "a: dim\n"
            "b: fg=blue\n"
            "c: fg=cyan\n"
            "d: fg=magenta\n");
}

TEST(TuiFrame, TreeView) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state(true, true);
  // fixture_state has already rebuilt the rows in tree mode, which selects nothing.
  EXPECT_TRUE(state.selectable_rows.empty());
  // The unmapped processes are listed under a notice and the Docker container under its
  // environment; the WSLC group is not drawn. In the body only the Docker label is coloured.
  EXPECT_EQ(frame(state, 80, 16),
            "CPU 16.2%                    ▂ | Win   2.2% WSL  12.5% WSLC    N/A Docker    N/A\n"
            "RAM 16.0/32.0G               ▅ | Win    50M WSL     9M WSLC    N/A Docker    N/A\n"
            "────────────────────────────────────────────────────────────────────────────────\n"
            "Session mapping unresolved; resources remain ungrouped:\n"
            "   process    bash                         100.00%\n"
            "   process    python3                        0.00%\n"
            "Docker\n"
            "`- container  web                           12.00%\n"
            "   `- unattributed                                0.00%\n"
            "\n\n\n\n\n\n"
            "[tree cpu↓ core 3.0s]  q quit ? help t tree i infra:on w win:on h hosts:off\n"
            "--\n"
            "..............................aaabbbbbbbbbb.bbbbbbbbbb.ccccccccccc.ddddddddddddd\n"
            "..............................aaabbbbbbbbbb.bbbbbbbbbb.ccccccccccc.ddddddddddddd\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "\n\n\n"
            "dddddd\n"
            "\n\n\n\n\n\n\n\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "a: dim\n"
            "b: fg=blue\n"
            "c: fg=magenta\n"
            "d: fg=cyan\n");
}

TEST(TuiFrame, HostScaleClassicHeader) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state();
  state.cpu_scale = CpuScale::Host;
  // Rebuilt after the scale change so that the table text shows each row's own percentage (bash
  // 12.50%) rather than the value times 8.
  tui_rebuild_rows(state);
  EXPECT_EQ(frame(state, 80, 12, HeaderMode::Classic),
            " flat | Host CPU 16.2% | CPU whole host = 100% | sort cpu desc | interval 3000ms\n"
            "────────────────────────────────────────────────────────────────────────────────\n"
            "ENV     TYPE              ID/PID    CPU%       MEM      TIME+ COMMAND\n"
            "--------------------------------------------------------------------------------\n"
            "WSL     process              321  12.50%        1M          -  bash\n"
            "Docker  container   0123456789ab   1.50%     1.00G          -  web\n"
            "WSLC    container             w1   0.50%        2M          -  box\n"
            "WSL     process              322   0.00%        8M          -  python3\n"
            "\n\n\n"
            "[flat cpu↓ host 3.0s]  q quit ? help t tree i infra:on w win:on h hosts:off\n"
            "--\n"
            "\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "bbb\n"
            "cccccc\n"
            "dddd\n"
            "bbb\n"
            "\n\n\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "a: dim\n"
            "b: fg=blue\n"
            "c: fg=cyan\n"
            "d: fg=magenta\n");
}

TEST(TuiFrame, SelectedRowIsReversedAndScrolledIntoView) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state();
  state.selection_mode = true;
  state.selection = state.selectable_rows[2].row;  // box, line 4
  // The selected line is reversed only over its 66 text columns, and its WSLC cell keeps magenta
  // together with reverse. Selection mode adds "k terminate" and "s scroll" to the footer.
  EXPECT_EQ(frame(state, 120, 8),
            "CPU 16.2%                            ▂ | Win   2.2%   WSL  12.5%   WSLC    N/A   Docker    N/A\n"
            "RAM 16.0/32.0G                       ▅ | Win    50M   WSL     9M   WSLC    N/A   Docker    N/A\n"
            "─────────────────────────────────────────────────────────────────────────────────────────────────\n"
            "-------------------------------------------------------------------------------------------------\n"
            "WSL     process              321 100.00%        1M          -  bash\n"
            "Docker  container   0123456789ab  12.00%     1.00G          -  web\n"
            "WSLC    container             w1   4.00%        2M          -  box\n"
            "[flat cpu↓ core 3.0s]  q quit  ? help  k terminate  s scroll  t tree  i infra:on  w win:on  h hosts:off  0 zero:on\n"
            "--\n"
            "......................................aaabbbbbbbbbb...bbbbbbbbbb...ccccccccccc...ddddddddddddd\n"
            "......................................aaabbbbbbbbbb...bbbbbbbbbb...ccccccccccc...ddddddddddddd\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "bbb\n"
            "dddddd\n"
            "eeeeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "a: dim\n"
            "b: fg=blue\n"
            "c: fg=magenta\n"
            "d: fg=cyan\n"
            "e: fg=magenta reverse\n"
            "f: reverse\n");
  EXPECT_EQ(state.table_scroll, 1u);
  state.table_scroll = 0;
  state.selection = state.selectable_rows[0].row;  // bash, line 2, already visible
  frame(state, 120, 8);
  EXPECT_EQ(state.table_scroll, 0u);
}

TEST(TuiFrame, DumbTerminalWithoutColours) {
  test::EnvVarScope term("TERM", std::string("dumb"));
  TuiState state = fixture_state(false);
  // TERM=dumb turns the sparkline levels and the rule into ASCII. With colour off, every line of
  // the style map is empty: 12 lines for 12 rows.
  EXPECT_EQ(frame(state, 80, 12),
            "CPU 16.2%                    . | Win   2.2% WSL  12.5% WSLC    N/A Docker    N/A\n"
            "RAM 16.0/32.0G               = | Win    50M WSL     9M WSLC    N/A Docker    N/A\n"
            "--------------------------------------------------------------------------------\n"
            "ENV     TYPE              ID/PID    CPU%       MEM      TIME+ COMMAND\n"
            "--------------------------------------------------------------------------------\n"
            "WSL     process              321 100.00%        1M          -  bash\n"
            "Docker  container   0123456789ab  12.00%     1.00G          -  web\n"
            "WSLC    container             w1   4.00%        2M          -  box\n"
            "WSL     process              322   0.00%        8M          -  python3\n"
            "\n\n"
            "[flat cpu↓ core 3.0s]  q quit ? help t tree i infra:on w win:on h hosts:off\n"
            "--\n"
            "\n\n\n\n\n\n\n\n\n\n\n\n");
}

TEST(TuiFrame, RuleWithUpperCaseDumbAndNoLines) {
  test::EnvVarScope term("TERM", std::string("DUMB"));
  CollectorOptions options;
  TuiState state = tui_state_new(options, false, CpuScale::Core, false);
  // Before the first snapshot: empty body, N/A, and "!" for "sampling...".
  EXPECT_EQ(frame(state, 40, 6, HeaderMode::Classic),
            " flat | Host CPU N/A | CPU 1 core = 100…\n"
            "────────────────────────────────────────\n"
            "\n\n\n"
            "[flat cpu↓ core 3.0s]  q quit ! ? help\n"
            "--\n\n\n\n\n\n\n");
}

// The rule is as wide as the widest table line, measured when the rows are
// rebuilt: wide and combining names count by their columns, and a snapshot
// with narrower lines narrows it again.
TEST(TuiFrame, RuleFollowsTheWidestLineOfEachRebuild) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  struct Case {
    const char* label;
    std::string name;
    std::size_t rule;  // columns
  };
  std::string wide;
  std::string combining;
  // Each of the 40 ideographs is two columns wide: 80 columns, so the rule is 63 + 80 = 143.
  for (int i = 0; i < 40; ++i) wide += "\u4e16";
  // Each "e" with a combining acute takes one column: 70 columns, so the rule is 63 + 70 = 133.
  for (int i = 0; i < 70; ++i) combining += "e\u0301";
  // A row line holds 63 columns before its name; the dashes under the heads 97.
  const Case cases[] = {
      {"wide name", wide, 63 + 80},
      {"short name", "sh", 97},
      {"combining name", combining, 63 + 70},
      {"narrower again", "bash", 97},
  };
  CollectorOptions options;
  // One state serves every case, so each rebuild has to measure again rather than keep the widest
  // width seen so far.
  TuiState state = tui_state_new(options, false, CpuScale::Core, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ResourceRow> rows = {row(Environment::Wsl, ResourceKind::Process, "7", c.name, 1.0, 1024, 7, 1)};
    AttributionTree tree;
    tree.host_logical_cpu_count = 8;
    tree.unmapped_children = rows;
    MonitorSnapshot snapshot = query_build_views(rows, tree, {}, options);
    snapshot.host_logical_cpu_count = 8;
    state.snapshot = std::move(snapshot);
    tui_rebuild_rows(state);
    term::Buffer buffer(300, 10);
    tui_draw_frame(buffer, buffer.area(), state, HeaderMode::Compact, false, kInterval, kNow);
    std::size_t rule = 0;
    // Row 2 is the rule, just under the two compact header lines.
    for (std::uint16_t x = 0; x < buffer.width(); ++x) rule += buffer.at(x, 2).symbol == "\u2500" ? 1 : 0;
    EXPECT_EQ(rule, c.rule);
    // The cell right after the last rule cell must be blank, so the rule neither stops short nor
    // runs on.
    EXPECT_EQ(buffer.at(static_cast<std::uint16_t>(c.rule), 2).symbol, " ");
  }
}

TEST(TuiFrame, TableScrollIsClamped) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state();
  state.table_scroll = 1000;
  frame(state, 80, 6);  // body of 2 rows over 6 lines
  // 80×6 leaves a body of 2 rows for 6 table lines, so the scroll is clamped to 6 − 2 = 4, which
  // puts the last line on the last body row. At 24 rows every line fits and the scroll returns to
  // 0.
  EXPECT_EQ(state.table_scroll, 4u);
  frame(state, 80, 24);
  EXPECT_EQ(state.table_scroll, 0u);
}

// The help text as the overlay must show it, line by line.
const std::vector<std::string> kHelpLines = {
    "Summary: independent observations, NOT an additive host breakdown.",
    "",
    "Host CPU: physical execution (Hyper-V when present); whole host = 100%.",
    "Host RAM: physical total minus available; G/M/K use powers of 1024.",
    "History: left is older, right is now; fixed 0-100% scale for CPU and RAM.",
    "Each column spans the configured refresh interval, also shown in the footer.",
    "History: 23 slots at 120+ columns, 15 at 80-119; hidden below 80.",
    "At the default 3s interval these cover 69s and 45s respectively.",
    "All columns shift left together; waiting slots hold the previous value.",
    "Blank: before first sample. '!': failed/unavailable until recovery.",
    "TERM=dumb uses ASCII levels. No host history in WSL-only.",
    "Win CPU: Windows root execution, including interrupts and short-lived tasks.",
    "Without a hypervisor, Win CPU equals host CPU; unavailable counters show N/A.",
    "WSL CPU: shared kernel minus verified Docker/WSLC cgroup CPU.",
    "Common-window rates use interpolation of cumulative counters (estimates).",
    "Sampled once; includes other distros even with --wsl-only.",
    "WSL*: overlap unresolved; inclusive CLI/kernel readings remain, see warnings.",
    "Read-only container probes require sh, cgroup v2 and a dedicated leaf cgroup.",
    "Kernel boot and cgroup identities must match; no extrapolation or negative clamp.",
    "Exact WSLC/Docker aliases count once under Docker. RAM stays unchanged.",
    "WSLC / Docker: container totals, excluding their process detail rows.",
    "CPU sums can differ: sampling windows, guest accounting, overlap and other VMs.",
    "Hypervisor work is not assigned to Win; values are never scaled to fit the total.",
    "RAM observations: Win working sets; WSL RSS; container CLI memory.",
    "Shared pages and overlapping environments prevent adding these values.",
    "N/A: disabled, warming up, unavailable or incomplete collection.",
    "--wsl-only: WSL-native uses visible CPUs; Windows-native uses host CPUs.",
    "Filters, limits, sorting and row CPU scale do not change the summary.",
    "",
    "? close help | t tree/flat | c/m/n sort CPU/memory/name | r reverse",
    "i infrastructure | w Windows processes/apps | h VM hosts | 0 zero rows | arrows/Pg scroll",
    "s select in flat view (arrows/Pg move selection); s returns to scrolling",
    "k request SIGTERM (Windows TUI, primary WSL only); y confirms, Esc cancels",
    "Termination needs Python 3.9+ and pidfd in WSL; no install or kill fallback.",
    "One request at a time; accepted does not mean exited. ? shows the full result.",
    "--header classic restores the one-line header; --color never disables colors.",
};

TEST(TuiFrame, HelpOverlayShowsTheExactText) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  // Starts with one byte per newline between lines, then adds each line's bytes; pinning the total
  // catches any edit to the help text.
  std::size_t bytes = kHelpLines.size() - 1;
  for (const std::string& line : kHelpLines) bytes += line.size();
  EXPECT_EQ(bytes, 2466u);

  TuiState state = fixture_state();
  state.help_open = true;
  state.status = "w1; w2";
  state.action_text = "Termination cancelled; no signal sent.";
  std::string expected =
      "CPU 16.2%                    ▂ | Win   2.2% WSL  12.5% WSLC    N/A Docker    N/A\n"
      "RAM 16.0/32.0G               ▅ | Win    50M WSL     9M WSLC    N/A Docker    N/A\n";
  // The rule is as wide as the widest table line (97 columns).
  for (int i = 0; i < 97; ++i) expected += "─";
  expected +=
      "\nHelp (? / Esc close, arrows / Pg scroll)\n"
      "Refresh: 3.0s | Row CPU scale: 1 core = 100%\n"
      "Sort: cpu desc\n"
      "Status: w1; w2\n"
      "Action: Termination cancelled; no signal sent.\n"
      "\n";
  // Six context lines (title, refresh and scale, sort, status, action, blank) plus the 36 help
  // lines make 42. In a body of 50 − 4 = 46 rows that leaves the 4 blank rows before the footer.
  for (const std::string& line : kHelpLines) expected += line + "\n";
  // The action text does not hide the status line while the help is open.
  expected += "\n\n\n\n[flat cpu↓ core 3.0s]  q quit ! ? close t tree i infra:on w win:on h hosts:off 0 zero:on\n";
  // With help open the footer shows "? close" in place of "? help" and the "!" for the set status,
  // and the action text does not replace it.
  term::Buffer buffer(100, 50);
  tui_draw_frame(buffer, buffer.area(), state, HeaderMode::Compact, false, kInterval, kNow);
  EXPECT_EQ(term::buffer_text(buffer), expected);
  EXPECT_EQ(state.help_scroll, 0u);

  // Taller than the body: scrolling is clamped to the overflow.
  state.help_scroll = 65535;
  term::Buffer small(100, 20);
  tui_draw_frame(small, small.area(), state, HeaderMode::Compact, false, kInterval, kNow);
  // A 20-row buffer leaves a 16-row body for the 42 lines, so the scroll clamps to 26 and the last
  // help line sits right above the footer.
  EXPECT_EQ(state.help_scroll, 42u - 16u);
  EXPECT_NE(term::buffer_text(small).find("--color never disables colors.\n[flat cpu"), std::string::npos);
}

TEST(TuiFrame, HelpOverlayDrawsControlsInTheStatusAsSpaces) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state();
  state.help_open = true;
  // The overlay takes the status unchanged; the buffer turns its controls
  // (C0, DEL and C1) into blanks.
  state.status = "docker: failed\x1b[2J\x07\x7f\u009b7m end";
  term::Buffer buffer(100, 50);
  tui_draw_frame(buffer, buffer.area(), state, HeaderMode::Compact, false, kInterval, kNow);
  for (std::uint16_t y = 0; y < buffer.height(); ++y) {
    for (std::uint16_t x = 0; x < buffer.width(); ++x) {
      const std::string& symbol = buffer.at(x, y).symbol;
      SCOPED_TRACE(testing::Message() << "cell " << x << "," << y << ": " << symbol);
      for (std::size_t i = 0; i < symbol.size(); ++i) {
        const auto byte = static_cast<unsigned char>(symbol[i]);
        // No cell may hold a C0 control byte or DEL.
        EXPECT_FALSE(byte < 0x20 || byte == 0x7f);
        // The byte 0xC2 followed by a byte below 0xA0 is the UTF-8 form of a C1 control (U+0080 to
        // U+009F), so no cell may hold that pair either.
        EXPECT_FALSE(byte == 0xc2 && i + 1 < symbol.size() && static_cast<unsigned char>(symbol[i + 1]) < 0xa0);
      }
    }
  }
  const std::string text = term::buffer_text(buffer);
  // ESC, BEL, DEL and the C1 CSI each become one blank: the escape gives the space before "[2J",
  // and the other three give the three spaces before "7m".
  EXPECT_NE(text.find("\nSort: cpu desc\nStatus: docker: failed [2J   7m end\n\nSummary:"), std::string::npos) << text;
}

TerminationRequest fixture_request() {
  TerminationRequest request;
  // The scope name ends in an escape byte; the dialog golden shows "WSL: Ubuntu" with nothing
  // visible after the name.
  request.action_scope = ActionScope{"Ubuntu\x1b", "boot", "pid:[1]", "mnt:[2]", "1000"};
  request.name = "bash";
  request.start_id = 11;
  request.pid = 321;
  return request;
}

TEST(TuiFrame, DialogThatFitsAndOneThatDoesNot) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state();
  state.pending = fixture_request();
  // At 60×13 the body is 9 rows: the dialog's 8 lines and a blank, drawn in place of the table.
  // The footer keeps only the keys that fit.
  EXPECT_EQ(frame(state, 60, 13),
            "CPU 16.2%\n"
            "RAM 16.0/32.0G\n"
            "────────────────────────────────────────────────────────────\n"
            "Send SIGTERM?\n"
            "\n"
            "WSL: Ubuntu\n"
            "PID: 321\n"
            "Process: bash\n"
            "\n"
            "Requests normal termination; the process may ignore it.\n"
            "y confirm | n / Esc cancel\n"
            "\n"
            "[flat cpu↓ core 3.0s]  q quit ? help\n"
            "--\n\n\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "\n\n\n\n\n\n\n\n\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "a: dim\n");
  EXPECT_TRUE(state.dialog_fits);
  // Wrapped at 30 columns the dialog needs 9 lines; the body has 8.
  EXPECT_EQ(frame(state, 30, 12),
            "CPU 16.2%\n"
            "RAM 16.0/32.0G\n"
            "──────────────────────────────\n"
            "Resize to show the full target\n"
            "before confirming. Esc\n"
            "cancels.\n"
            "\n\n\n\n\n"
            "[flat cpu↓ core 3.0s]  q quit\n"
            "--\n\n\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "\n\n\n\n\n\n\n\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
            "a: dim\n");
  EXPECT_FALSE(state.dialog_fits);
  // One more row makes a 9-row body, enough for the wrapped dialog, so it fits again.
  frame(state, 30, 13);
  EXPECT_TRUE(state.dialog_fits);
  // Without a pending request the flag is left alone.
  state.pending.reset();
  frame(state, 30, 3);
  EXPECT_TRUE(state.dialog_fits);
}

// In a 3-row classic frame the header, body and footer take one row each, so the footer is the
// last line of the text.
std::string footer_of(TuiState& state, std::uint16_t width) {
  term::Buffer buffer(width, 1);
  tui_draw_frame(buffer, buffer.area(), state, HeaderMode::Classic, false, kInterval, kNow);
  // One row: the header takes it; draw the footer alone through a taller area.
  term::Buffer tall(width, 3);
  tui_draw_frame(tall, tall.area(), state, HeaderMode::Classic, false, kInterval, kNow);
  std::string text = term::buffer_text(tall);
  // Drops the final newline, so rfind finds the newline before the footer row.
  text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

TEST(TuiFrame, Footer) {
  test::EnvVarScope term("TERM", std::string("xterm"));
  TuiState state = fixture_state(false);
  // With colour off, 60 columns keep the bracket and as many single-spaced keys as fit.
  EXPECT_EQ(footer_of(state, 60), "[flat cpu↓ core 3.0s]  q quit ? help");
  // As space runs out, the bracket loses its brackets and is cut with "…" before "q quit" is
  // touched. At 7 columns only a leading blank is left of it.
  EXPECT_EQ(footer_of(state, 12), "flat… q quit");
  EXPECT_EQ(footer_of(state, 7), " q quit");
  EXPECT_EQ(footer_of(state, 6), "q quit");
  // Below six columns "q quit" itself is cut.
  EXPECT_EQ(footer_of(state, 3), "q …");
  EXPECT_EQ(footer_of(state, 16), "flat cpu↓ q quit");
  EXPECT_EQ(footer_of(state, 15), "flat cp… q quit");
  // The newline in the status is drawn as a space. A set status adds "!", and from 140 columns the
  // status text appears after " | ", cut to fit.
  state.status = "a\nvery long warning text that goes on and on and on and on";
  state.selection_mode = true;
  state.hide_infra = true;
  state.show_hosts = true;
  state.hide_zero = true;
  EXPECT_EQ(footer_of(state, 120),
            "[flat cpu↓ core 3.0s]  q quit  !  ? help  k terminate  s scroll  t tree  i infra:off  w win:on  h hosts:on  0 zero:off");
  EXPECT_EQ(footer_of(state, 140),
            "[flat cpu↓ core 3.0s]  q quit  !  ? help  k terminate  s scroll  t tree  i infra:off  w win:on  h hosts:on  0 zero:off | a very long warnin…");
  // At 80 columns the keys are single spaced, and everything from "w win" on no longer fits.
  EXPECT_EQ(footer_of(state, 80), "[flat cpu↓ core 3.0s]  q quit ! ? help k terminate s scroll t tree i infra:off");
  state.action_text = "Sending SIGTERM to Ubuntu PID 321...";
  // An action text replaces the whole footer, followed by " | ? details" when there is room.
  EXPECT_EQ(footer_of(state, 80), "Sending SIGTERM to Ubuntu PID 321... | ? details");
  EXPECT_EQ(footer_of(state, 20), "Sending SIGTERM to …");
}

TEST(TuiFitText, Cases) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
  };
  // Widths are terminal columns and the ellipsis takes one. "日" (2) plus "…" (1) fills 3 of 4
  // columns, since the next ideograph would need 5. A combining accent stays with its base and
  // costs nothing; width 1 leaves only the ellipsis.
  const std::vector<Case> cases = {
      {"abcdef", 4, "abc…"}, {"abcdef", 6, "abcdef"}, {"abcdef", 1, "…"},  {"abcdef", 0, ""},
      {"", 0, ""},           {"日本語", 4, "日…"},     {"日本語", 5, "日本…"}, {"e\u0301xyz", 3, "e\u0301x…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.width));
    EXPECT_EQ(tui_fit_text(c.text, c.width), c.expected);
  }
}

TEST(TuiRows, SameRowComparesIdentityOnly) {
  ResourceRow a = row(Environment::Wsl, ResourceKind::Process, "321", "bash", 1.0, 5, 321, 11);
  ResourceRow b = a;
  b.name = "zsh";
  b.cpu_percent = 50.0;
  b.memory_bytes = 99;
  // Name, CPU and memory are values rather than identity, so a renamed and busier copy is still
  // the same row.
  EXPECT_TRUE(tui_same_row(a, b));
  struct Change {
    const char* name;
    void (*apply)(ResourceRow&);
  };
  const std::vector<Change> changes = {
      {"environment", [](ResourceRow& r) { r.environment = Environment::Docker; }},
      {"kind", [](ResourceRow& r) { r.kind = ResourceKind::Container; }},
      {"source", [](ResourceRow& r) { r.source = "dev"; }},
      {"id", [](ResourceRow& r) { r.id = "322"; }},
      {"pid", [](ResourceRow& r) { r.pid.reset(); }},
      {"start_id", [](ResourceRow& r) { r.start_id = 12; }},
  };
  // Changing any one identity field alone makes the rows differ, including a pid that goes from
  // set to empty.
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    ResourceRow c = a;
    change.apply(c);
    EXPECT_FALSE(tui_same_row(a, c));
  }
}

// A snapshot of the rows alone, 8 logical CPUs.
MonitorSnapshot plain_snapshot(const std::vector<ResourceRow>& rows, const CollectorOptions& options) {
  AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  MonitorSnapshot snapshot = query_build_views(rows, tree, {}, options);
  snapshot.host_logical_cpu_count = 8;
  return snapshot;
}

std::string names_of(const TuiState& state) {
  std::string out;
  for (const SelectableRow& entry : state.selectable_rows) {
    // Each entry prints as name@line, with lines counted from the head line, so the first data row
    // is at 2.
    out += entry.row.name + "@" + std::to_string(entry.line_offset) + " ";
  }
  return out;
}

TEST(TuiRows, Rebuild) {
  CollectorOptions options;
  struct Case {
    const char* name;
    void (*change)(TuiState&);
    const char* selectable;
    std::size_t lines;
  };
  // Flat has the head line, the dash line and one line per row: 2 + 4 = 6. Hiding zero rows drops
  // python3 at 0%. The name sort stays descending, so web comes first. CPU ascending orders
  // python3 (0), box (0.5), web (1.5), bash (12.5). Tree draws six lines and selects nothing.
  const std::vector<Case> cases = {
      {"flat", [](TuiState&) {}, "bash@2 web@3 box@4 python3@5 ", 6},
      {"zero rows hidden", [](TuiState& s) { s.hide_zero = true; }, "bash@2 web@3 box@4 ", 5},
      {"by name", [](TuiState& s) { s.view.sort_key = SortKey::Name; }, "web@2 python3@3 box@4 bash@5 ", 6},
      {"ascending", [](TuiState& s) { s.view.descending = false; }, "python3@2 box@3 web@4 bash@5 ", 6},
      {"tree", [](TuiState& s) { s.tree = true; }, "", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = tui_state_new(options, false, CpuScale::Core, true);
    state.snapshot = fixture_snapshot(options);
    c.change(state);
    tui_rebuild_rows(state);
    EXPECT_EQ(names_of(state), c.selectable);
    EXPECT_EQ(state.table_lines.size(), c.lines);
  }
}

TEST(TuiRows, SelectionFollowsTheRowAcrossSnapshots) {
  CollectorOptions options;
  TuiState state = tui_state_new(options, false, CpuScale::Core, true);
  tui_rebuild_rows(state);  // no snapshot: nothing happens
  EXPECT_TRUE(state.table_lines.empty());
  state.snapshot = fixture_snapshot(options);
  tui_rebuild_rows(state);
  state.selection = state.selectable_rows[3].row;  // python3, 0%
  ASSERT_EQ(state.selection->name, "python3");

  // A new snapshot: python3 now leads with new values and a new name.
  std::vector<ResourceRow> rows = fixture_rows();
  rows[1].cpu_percent = 50.0;
  rows[1].name = "python3.11";
  // rows[1] keeps its identity fields, so tui_same_row finds it and the kept selection takes its
  // new name and CPU.
  state.snapshot = plain_snapshot(rows, options);
  tui_rebuild_rows(state);
  ASSERT_TRUE(state.selection.has_value());
  EXPECT_EQ(state.selection->name, "python3.11");
  EXPECT_EQ(state.selection->cpu_percent, 50.0);
  // At 50% it now leads the CPU-descending list.
  EXPECT_EQ(state.selectable_rows[0].row.name, "python3.11");

  // Hidden by the zero filter? No longer at 0%: it stays.
  state.hide_zero = true;
  tui_rebuild_rows(state);
  EXPECT_TRUE(state.selection.has_value());

  // A new start_id is another process: the selection goes.
  rows[1].start_id = 99;
  state.snapshot = plain_snapshot(rows, options);
  tui_rebuild_rows(state);
  EXPECT_FALSE(state.selection.has_value());

  // Tree view has no selectable rows.
  state.selection = state.selectable_rows[0].row;
  state.tree = true;
  tui_rebuild_rows(state);
  EXPECT_FALSE(state.selection.has_value());
  EXPECT_TRUE(state.selectable_rows.empty());
}

// A view measured without styling is the view rebuilt, in every view the keys
// reach: its line count, its selectable rows, and where the selection is kept
// (at its hint while that is still the row, the row copied from there) or
// that it goes. Each view has its own index.
TEST(TuiRows, MeasuredViewIsTheRebuiltView) {
  CollectorOptions options;
  std::vector<ResourceRow> rows = fixture_rows();
  // The copy keeps every identity field of bash, so two rows match the selection and only
  // selection_hint tells them apart.
  rows.push_back(rows[0]);  // bash twice
  rows.back().name = "bash-again";
  std::set<std::size_t> indices;
  for (SortKey sort : {SortKey::Cpu, SortKey::Memory, SortKey::Name}) {
    // The six bits switch descending, tree, infra, Windows, hosts and zero filters: 64
    // combinations for each of three sort keys.
    for (unsigned bits = 0; bits < 64; ++bits) {
      SCOPED_TRACE(std::to_string(static_cast<int>(sort)) + "/" + std::to_string(bits));
      // Builds a new state on each call, so the measured copy and the rebuilt copy start from
      // identical fields.
      const auto in_view = [&] {
        TuiState state = tui_state_new(options, false, CpuScale::Core, true);
        state.snapshot = plain_snapshot(rows, options);
        tui_rebuild_rows(state);
        // Both bash rows are at 12.5%, so they fill the first two places of the CPU-descending
        // list; index 1 is the second of the tied pair.
        state.selection = state.selectable_rows[1].row;  // the second bash, by CPU
        state.selection_hint = 1;
        state.view.sort_key = sort;
        state.view.descending = (bits & 1) != 0;
        state.tree = (bits & 2) != 0;
        state.hide_infra = (bits & 4) != 0;
        state.hide_windows = (bits & 8) != 0;
        state.show_hosts = (bits & 16) != 0;
        state.hide_zero = (bits & 32) != 0;
        return state;
      };
      TuiState state = in_view();
      indices.insert(tui_view_index(state));
      TuiState rebuilt = in_view();
      tui_rebuild_rows(rebuilt);
      // The measure gives the line count and selectable rows without building table_lines.
      // tui_keep_selection then applies it, and the selection must end as a full rebuild leaves
      // it.
      const TuiViewMeasure measure = tui_measure_view(state);
      tui_keep_selection(state, measure);
      EXPECT_EQ(measure.line_count, rebuilt.table_lines.size());
      ASSERT_EQ(measure.selectable.size(), rebuilt.selectable_rows.size());
      for (std::size_t i = 0; i < measure.selectable.size(); ++i) {
        EXPECT_EQ(measure.selectable[i].line_offset, rebuilt.selectable_rows[i].line_offset);
        EXPECT_EQ(measure.selectable[i].row, rebuilt.selectable_rows[i].row);
      }
      EXPECT_EQ(state.selection, rebuilt.selection);
      const TuiTableShape measured = tui_measured_shape(state, measure);
      const TuiTableShape shape = tui_table_shape(rebuilt);
      EXPECT_EQ(measured.line_count, shape.line_count);
      EXPECT_EQ(measured.selected_line, shape.selected_line);
      if (rebuilt.selection) {
        EXPECT_EQ(state.selection_hint, rebuilt.selection_hint);
      }
      // A single measure on a new state leaves views_measured at 1.
      EXPECT_EQ(state.views_measured, 1u);
    }
  }
  // The 192 combinations must produce exactly kTuiViewCount distinct view indices.
  EXPECT_EQ(indices.size(), kTuiViewCount);
}

TEST(TuiRows, TableLineStyles) {
  // A first line, the head, dashes, rows that start with an environment name, a WSLC line with
  // nothing after it, and a second dash line.
  std::string text = "head\nENV TYPE\n-----\nWSL a 0.00%\nDocker b\nWSLC\n---\nWindows c";
  auto styled = [&](bool tree, bool hide_zero, bool color) {
    TuiTableLines walker{color, tree, hide_zero, tree ? 2u : 1u, 0, text};
    std::string out;
    while (std::optional<term::Line> line = tui_next_table_line(walker)) {
      for (const term::Span& span : line->spans) {
        // Each span prints as [text], marked /c for a non-default foreground and /dim when the
        // span or its line is dim.
        out += "[" + span.text;
        if (span.style.fg != term::Color::Default) out += "/c";
        if (span.style.dim || line->style.dim) out += "/dim";
        out += "]";
      }
      out += "\n";
    }
    return out;
  };
  // With colour, each leading environment name is its own coloured span, even with nothing after
  // it. The first line is never returned, and only the first dash line is dim.
  EXPECT_EQ(styled(false, false, true), "[ENV TYPE]\n[-----/dim]\n[WSL/c][ a 0.00%]\n[Docker/c][ b]\n[WSLC/c][]\n[---]\n[Windows/c][ c]\n");
  // Dropped lines still count: the dashes are no longer line 1.
  EXPECT_EQ(styled(false, true, false), "[ENV TYPE]\n[-----]\n[Docker][ b]\n[WSLC][]\n[---]\n[Windows][ c]\n");
  // In tree view the head line is not returned either, and the dash line is not dimmed.
  EXPECT_EQ(styled(true, false, true), "[-----]\n[WSL/c][ a 0.00%]\n[Docker/c][ b]\n[WSLC/c][]\n[---]\n[Windows/c][ c]\n");
}

TEST(TuiColor, Decision) {
  struct Case {
    ColorMode mode;
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    bool expected;
  };
  // Always and Never ignore the environment. Under Auto, a non-empty NO_COLOR turns colour off but
  // an empty one does not. TERM turns colour off only when it is exactly "dumb", and an unset TERM
  // keeps colour on.
  const std::vector<Case> cases = {
      {ColorMode::Always, std::string("1"), std::string("dumb"), true},
      {ColorMode::Never, std::nullopt, std::string("xterm"), false},
      {ColorMode::Auto, std::nullopt, std::nullopt, true},
      {ColorMode::Auto, std::string("1"), std::string("xterm"), false},
      {ColorMode::Auto, std::string(""), std::string("xterm"), true},
      {ColorMode::Auto, std::nullopt, std::string("dumb"), false},
      {ColorMode::Auto, std::nullopt, std::string("DUMB"), true},
      {ColorMode::Auto, std::nullopt, std::string("dumb2"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + c.no_color.value_or("-") + " " + c.term.value_or("-"));
    test::EnvVarScope no_color("NO_COLOR", c.no_color);
    test::EnvVarScope term("TERM", c.term);
    EXPECT_EQ(tui_color_enabled(c.mode), c.expected);
  }
}

TEST(TuiState, InitialValues) {
  CollectorOptions options;
  options.sort_order = SortOrder::Asc;
  options.sort_key = SortKey::Memory;
  options.hide_infra = true;
  options.show_wsl_host = true;
  options.limit = 7;
  // The sort key, limit and filters come from the options: Asc clears descending and show_wsl_host
  // becomes show_hosts. Tree, colour and scale come from the arguments.
  TuiState state = tui_state_new(options, true, CpuScale::Host, true);
  EXPECT_FALSE(state.snapshot.has_value());
  // This status is what puts "!" in the footer before the first snapshot.
  EXPECT_EQ(state.status, "sampling...");
  EXPECT_FALSE(state.view.descending);
  EXPECT_EQ(state.view.sort_key, SortKey::Memory);
  EXPECT_EQ(state.view.limit, 7u);
  EXPECT_TRUE(state.hide_infra);
  EXPECT_FALSE(state.hide_windows);
  EXPECT_TRUE(state.show_hosts);
  EXPECT_FALSE(state.hide_zero);
  EXPECT_TRUE(state.tree);
  EXPECT_TRUE(state.color);
  EXPECT_EQ(state.cpu_scale, CpuScale::Host);
  EXPECT_EQ(state.table_scroll, 0u);
  EXPECT_EQ(state.help_scroll, 0u);
  // Stays false until a frame is drawn with a pending request.
  EXPECT_FALSE(state.dialog_fits);
  EXPECT_FALSE(state.selection_mode);
  EXPECT_FALSE(state.help_open);
}

}  // namespace
}  // namespace qorvex
