// Tests of the terminal UI's loop: the key table of each mode, selection
// moves, the k key, stream updates and the termination outcome, whole passes
// of the loop on an off-screen terminal, and the console that is not one.
#include "tui_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "guarded.hpp"
#include "query_api.hpp"
#include "tui_replay.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace qorvex {
namespace {

using namespace std::chrono_literals;

const MonoTime kNow = MonoTime{} + 1000s;

ResourceRow process(Environment env, std::string name, double cpu, std::uint32_t pid, std::uint64_t start_id) {
  ResourceRow r;
  r.environment = env;
  r.kind = ResourceKind::Process;
  r.id = std::to_string(pid);
  r.name = std::move(name);
  r.cpu_percent = cpu;
  r.memory_bytes = 1048576;
  r.pid = pid;
  r.start_id = start_id;
  return r;
}

ActionScope scope(std::string boot = "boot-1") { return ActionScope{"Ubuntu", std::move(boot), "pidns", "mntns", "1000"}; }

// Three WSL processes (by CPU: bash, python3, sleep) and a Windows one.
MonitorSnapshot snapshot(std::optional<ActionScope> action_scope = scope(), std::vector<std::string> warnings = {},
                         bool with_bash = true, double sleep_cpu = 10.0) {
  std::vector<ResourceRow> rows;
  if (with_bash) rows.push_back(process(Environment::Wsl, "bash", 30.0, 321, 11));
  rows.push_back(process(Environment::Wsl, "python3", 20.0, 322, 12));
  rows.push_back(process(Environment::Wsl, "sleep", sleep_cpu, 323, 13));
  rows.push_back(process(Environment::Windows, "explorer.exe", 5.0, 100, 14));
  AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  tree.unmapped_children = {rows.begin(), rows.end() - 1};
  MonitorSnapshot snap = query_build_views(rows, tree, std::move(warnings), CollectorOptions{});
  snap.host_logical_cpu_count = 8;
  snap.host_cpu_percent = 8.0;
  snap.cpu_breakdown = CpuBreakdown{8.0, 1.0, 7.0, 0.0};
  snap.host_memory = HostMemory{32ull << 30, 16ull << 30};
  snap.environment_totals.wsl = EnvironmentUsage{60.0, 3145728};
  snap.cpu_history = cpu_history_new(kNow - 30s, 3s);
  snap.memory_history = cpu_history_new(kNow - 30s, 3s);
  snap.action_scope = std::move(action_scope);
  return snap;
}

TuiState state_with_snapshot() {
  TuiState state = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
  tui_take_snapshot(state, snapshot());
  return state;
}

std::string selected_name(const TuiState& state) { return state.selection ? state.selection->name : "-"; }

term::KeyEvent ch(char32_t c, bool ctrl = false) {
  term::KeyEvent key;
  key.ch = c;
  key.ctrl = ctrl;
  return key;
}

term::KeyEvent code(term::KeyCode c) {
  term::KeyEvent key;
  key.code = c;
  return key;
}

// The fields a key can change, in one line.
std::string summary(const TuiState& state, const TuiKeyResult& result) {
  std::string s;
  s += result.quit ? "QUIT " : "";
  s += result.confirmed ? "CONFIRMED " : "";
  s += "help=" + std::string(state.help_open ? "open/" : "closed/") + std::to_string(state.help_scroll);
  s += " sort=";
  s += state.view.sort_key == SortKey::Cpu ? "cpu" : state.view.sort_key == SortKey::Memory ? "mem" : "name";
  s += state.view.descending ? "-desc" : "-asc";
  s += " scroll=" + std::to_string(state.table_scroll);
  s += state.tree ? " tree" : " flat";
  s += state.hide_infra ? " infra:hidden" : "";
  s += state.hide_windows ? " win:hidden" : "";
  s += state.show_hosts ? " hosts:shown" : "";
  s += state.hide_zero ? " zero:hidden" : "";
  s += state.selection_mode ? " selmode" : "";
  s += " sel=" + selected_name(state);
  s += state.pending ? " pending" : "";
  s += " text=" + state.action_text;
  return s;
}

enum class Mode { Normal, Selecting, Help, Dialog };

// A state in the mode: normal with table_scroll 5; selection mode with
// python3 selected; help open at line 3; the dialog for python3, drawn whole.
TuiState state_in(Mode mode) {
  TuiState state = state_with_snapshot();
  state.table_scroll = 5;
  state.help_scroll = 3;
  if (mode == Mode::Normal) return state;
  if (mode == Mode::Help) {
    state.help_open = true;
    return state;
  }
  state.selection_mode = true;
  tui_move_selection(state, 1, true);
  tui_move_selection(state, 1, true);
  if (mode == Mode::Dialog) {
    tui_request_termination(state);
    state.dialog_fits = true;
  }
  return state;
}

struct KeyCase {
  const char* name;
  Mode mode;
  term::KeyEvent key;
  std::string expected;
};

class TuiKeyTable : public testing::TestWithParam<KeyCase> {};

TEST_P(TuiKeyTable, Key) {
  const KeyCase& c = GetParam();
  TuiState state = state_in(c.mode);
  TuiKeyResult result = tui_handle_key(state, c.key);
  EXPECT_EQ(summary(state, result), c.expected);
}

using term::KeyCode;
const std::string kNormal = "help=closed/3 sort=cpu-desc scroll=5 flat sel=- text=";
const std::string kHelp = "help=open/3 sort=cpu-desc scroll=5 flat sel=- text=";
const std::string kDialog = "help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=python3 pending text=";

INSTANTIATE_TEST_SUITE_P(
    Normal, TuiKeyTable,
    testing::Values(
        KeyCase{"q", Mode::Normal, ch('q'), "QUIT " + kNormal},
        KeyCase{"ctrl_q", Mode::Normal, ch('q', true), "QUIT " + kNormal},
        KeyCase{"esc", Mode::Normal, code(KeyCode::Esc), "QUIT " + kNormal},
        KeyCase{"help", Mode::Normal, ch('?'), "help=open/0 sort=cpu-desc scroll=5 flat sel=- text="},
        KeyCase{"up", Mode::Normal, code(KeyCode::Up), "help=closed/3 sort=cpu-desc scroll=4 flat sel=- text="},
        KeyCase{"down", Mode::Normal, code(KeyCode::Down), "help=closed/3 sort=cpu-desc scroll=6 flat sel=- text="},
        KeyCase{"pgup", Mode::Normal, code(KeyCode::PageUp), "help=closed/3 sort=cpu-desc scroll=0 flat sel=- text="},
        KeyCase{"pgdn", Mode::Normal, code(KeyCode::PageDown),
                "help=closed/3 sort=cpu-desc scroll=15 flat sel=- text="},
        KeyCase{"c", Mode::Normal, ch('c'), "help=closed/3 sort=cpu-desc scroll=0 flat sel=- text="},
        KeyCase{"ctrl_c", Mode::Normal, ch('c', true), "help=closed/3 sort=cpu-desc scroll=0 flat sel=- text="},
        KeyCase{"m", Mode::Normal, ch('m'), "help=closed/3 sort=mem-desc scroll=0 flat sel=- text="},
        KeyCase{"n", Mode::Normal, ch('n'), "help=closed/3 sort=name-desc scroll=0 flat sel=- text="},
        KeyCase{"r", Mode::Normal, ch('r'), "help=closed/3 sort=cpu-asc scroll=0 flat sel=- text="},
        KeyCase{"i", Mode::Normal, ch('i'), "help=closed/3 sort=cpu-desc scroll=5 flat infra:hidden sel=- text="},
        KeyCase{"w", Mode::Normal, ch('w'), "help=closed/3 sort=cpu-desc scroll=0 flat win:hidden sel=- text="},
        KeyCase{"h", Mode::Normal, ch('h'), "help=closed/3 sort=cpu-desc scroll=5 flat hosts:shown sel=- text="},
        KeyCase{"zero", Mode::Normal, ch('0'), "help=closed/3 sort=cpu-desc scroll=5 flat zero:hidden sel=- text="},
        KeyCase{"t", Mode::Normal, ch('t'), "help=closed/3 sort=cpu-desc scroll=0 tree sel=- text="},
        KeyCase{"s", Mode::Normal, ch('s'), "help=closed/3 sort=cpu-desc scroll=0 flat selmode sel=- text="},
        KeyCase{"k_without_selection", Mode::Normal, ch('k'),
                "help=closed/3 sort=cpu-desc scroll=5 flat sel=- text=" + std::string(kTuiSelectFirst)},
        KeyCase{"shifted_letter", Mode::Normal, ch('Q'), kNormal},
        KeyCase{"y", Mode::Normal, ch('y'), kNormal},
        KeyCase{"enter", Mode::Normal, code(KeyCode::Enter), kNormal},
        KeyCase{"release", Mode::Normal, term::KeyEvent{KeyCode::Char, U'q', false, false, false, term::KeyKind::Release},
                kNormal},
        KeyCase{"repeat", Mode::Normal, term::KeyEvent{KeyCode::Char, U'q', false, false, false, term::KeyKind::Repeat},
                "QUIT " + kNormal}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Selecting, TuiKeyTable,
    testing::Values(
        KeyCase{"up", Mode::Selecting, code(KeyCode::Up),
                "help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=bash text="},
        KeyCase{"down", Mode::Selecting, code(KeyCode::Down),
                "help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=sleep text="},
        KeyCase{"pgup", Mode::Selecting, code(KeyCode::PageUp),
                "help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=bash text="},
        KeyCase{"pgdn", Mode::Selecting, code(KeyCode::PageDown),
                "help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=sleep text="},
        KeyCase{"s_leaves", Mode::Selecting, ch('s'), "help=closed/3 sort=cpu-desc scroll=5 flat sel=- text="},
        KeyCase{"t_leaves", Mode::Selecting, ch('t'), "help=closed/3 sort=cpu-desc scroll=0 tree sel=- text="},
        KeyCase{"k_opens_dialog", Mode::Selecting, ch('k'), kDialog},
        KeyCase{"sort_keeps_selection", Mode::Selecting, ch('n'),
                "help=closed/3 sort=name-desc scroll=0 flat selmode sel=python3 text="}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Help, TuiKeyTable,
    testing::Values(KeyCase{"toggle", Mode::Help, ch('?'), "help=closed/0 sort=cpu-desc scroll=5 flat sel=- text="},
                    KeyCase{"esc_closes", Mode::Help, code(KeyCode::Esc), "help=closed/3 sort=cpu-desc scroll=5 flat sel=- text="},
                    KeyCase{"q", Mode::Help, ch('q'), "QUIT " + kHelp},
                    KeyCase{"up", Mode::Help, code(KeyCode::Up), "help=open/2 sort=cpu-desc scroll=5 flat sel=- text="},
                    KeyCase{"down", Mode::Help, code(KeyCode::Down), "help=open/4 sort=cpu-desc scroll=5 flat sel=- text="},
                    KeyCase{"pgup", Mode::Help, code(KeyCode::PageUp), "help=open/0 sort=cpu-desc scroll=5 flat sel=- text="},
                    KeyCase{"pgdn", Mode::Help, code(KeyCode::PageDown),
                            "help=open/13 sort=cpu-desc scroll=5 flat sel=- text="},
                    KeyCase{"c_ignored", Mode::Help, ch('c'), kHelp},
                    KeyCase{"t_ignored", Mode::Help, ch('t'), kHelp},
                    KeyCase{"k_ignored", Mode::Help, ch('k'), kHelp}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Dialog, TuiKeyTable,
    testing::Values(
        KeyCase{"y", Mode::Dialog, ch('y'),
                "CONFIRMED help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=python3 text=Sending SIGTERM to "
                "Ubuntu PID 322..."},
        KeyCase{"n", Mode::Dialog, ch('n'),
                "help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=python3 text=" +
                    std::string(kTuiTerminationCancelled)},
        KeyCase{"esc", Mode::Dialog, code(KeyCode::Esc),
                "help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=python3 text=" +
                    std::string(kTuiTerminationCancelled)},
        KeyCase{"q", Mode::Dialog, ch('q'), "QUIT help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=python3 text="},
        KeyCase{"help_ignored", Mode::Dialog, ch('?'), kDialog},
        KeyCase{"down_ignored", Mode::Dialog, code(KeyCode::Down), kDialog},
        KeyCase{"k_ignored", Mode::Dialog, ch('k'), kDialog},
        KeyCase{"ctrl_y_confirms", Mode::Dialog, ch('y', true),
                "CONFIRMED help=closed/3 sort=cpu-desc scroll=5 flat selmode sel=python3 text=Sending SIGTERM to "
                "Ubuntu PID 322..."}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(TuiKeys, ConfirmedRequestIsThePendingOne) {
  TuiState state = state_in(Mode::Dialog);
  TerminationRequest pending = *state.pending;
  TuiKeyResult result = tui_handle_key(state, ch('y'));
  ASSERT_TRUE(result.confirmed.has_value());
  EXPECT_EQ(*result.confirmed, pending);
  EXPECT_EQ(result.confirmed->pid, 322u);
  EXPECT_FALSE(state.pending.has_value());
}

TEST(TuiKeys, YIgnoredUntilTheDialogFitsOrWhenTheTargetChanged) {
  TuiState state = state_in(Mode::Dialog);
  state.dialog_fits = false;
  EXPECT_FALSE(tui_handle_key(state, ch('y')).confirmed);
  EXPECT_TRUE(state.pending.has_value());

  state.dialog_fits = true;
  state.snapshot->action_scope = scope("boot-2");  // the request built again differs
  EXPECT_FALSE(tui_handle_key(state, ch('y')).confirmed);
  EXPECT_TRUE(state.pending.has_value());

  state.snapshot->action_scope.reset();  // refused now
  EXPECT_FALSE(tui_handle_key(state, ch('y')).confirmed);
  EXPECT_TRUE(state.pending.has_value());
  EXPECT_EQ(state.action_text, "");
}

TEST(TuiKeys, HelpScrollSaturates) {
  TuiState state = state_in(Mode::Help);
  state.help_scroll = 65530;
  (void)tui_handle_key(state, code(KeyCode::PageDown));
  EXPECT_EQ(state.help_scroll, 65535);
  state.help_scroll = 0;
  (void)tui_handle_key(state, code(KeyCode::Up));
  EXPECT_EQ(state.help_scroll, 0);
}

TEST(TuiKeys, TableScrollSaturates) {
  TuiState state = state_in(Mode::Normal);
  state.table_scroll = std::numeric_limits<std::uint64_t>::max() - 3;
  (void)tui_handle_key(state, code(KeyCode::PageDown));
  EXPECT_EQ(state.table_scroll, std::numeric_limits<std::uint64_t>::max());
  state.table_scroll = 0;
  (void)tui_handle_key(state, code(KeyCode::PageUp));
  EXPECT_EQ(state.table_scroll, 0u);
}

TEST(TuiKeys, SInTreeViewSwitchesToFlat) {
  TuiState state = state_in(Mode::Normal);
  state.tree = true;
  state.action_text = "old";
  (void)tui_handle_key(state, ch('s'));
  EXPECT_FALSE(state.tree);
  EXPECT_TRUE(state.selection_mode);
  EXPECT_EQ(state.action_text, "");
}

TEST(TuiKeys, KeysBeforeTheFirstSnapshot) {
  TuiState state = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
  (void)tui_handle_key(state, ch('t'));
  (void)tui_handle_key(state, ch('m'));
  (void)tui_handle_key(state, ch('0'));
  EXPECT_TRUE(state.tree);
  EXPECT_EQ(state.view.sort_key, SortKey::Memory);
  EXPECT_TRUE(state.hide_zero);
  EXPECT_EQ(state.status, "sampling...");
  (void)tui_handle_key(state, ch('k'));
  EXPECT_EQ(state.action_text, kTuiSelectFirst);
  (void)tui_handle_key(state, ch('s'));
  (void)tui_handle_key(state, code(KeyCode::Down));
  EXPECT_FALSE(state.selection.has_value());
}

TEST(TuiKeys, KWhileAWorkerRuns) {
  TuiState state = state_in(Mode::Selecting);
  Channel<std::string> outcome = make_channel<std::string>();
  state.worker_rx = std::move(outcome.receiver);
  (void)tui_handle_key(state, ch('k'));
  EXPECT_EQ(state.action_text, kTuiAlreadyRunning);
  EXPECT_FALSE(state.pending.has_value());
}

TEST(TuiKeys, KRefusedWithoutAScope) {
  TuiState state = state_in(Mode::Selecting);
  state.snapshot->action_scope.reset();
  (void)tui_handle_key(state, ch('k'));
  EXPECT_FALSE(state.pending.has_value());
  Result<TerminationRequest> refusal = action_build_request(std::nullopt, *state.selection);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(state.action_text, refusal.error().message);
}

// ---------------------------------------------------------------------------
// Selection moves
// ---------------------------------------------------------------------------

TEST(TuiSelection, Moves) {
  struct Case {
    const char* start;  // "-" for none
    std::size_t step;
    bool down;
    const char* expected;
  };
  // Selectable rows by CPU: bash, python3, sleep (the Windows process is
  // not a row of the flat table).
  const Case cases[] = {
      {"-", 1, true, "bash"},     {"-", 1, false, "sleep"},     {"-", 10, true, "bash"},
      {"bash", 1, false, "bash"}, {"bash", 1, true, "python3"}, {"bash", 10, true, "sleep"},
      {"sleep", 1, true, "sleep"}, {"sleep", 10, false, "bash"}, {"python3", 1, false, "bash"},
      {"sleep", 2, false, "bash"}, {"python3", 1, true, "sleep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + (c.down ? " down " : " up ") + std::to_string(c.step));
    TuiState state = state_with_snapshot();
    state.selection_mode = true;
    for (const SelectableRow& entry : state.selectable_rows) {
      if (entry.row.name == c.start) state.selection = entry.row;
    }
    tui_move_selection(state, c.step, c.down);
    EXPECT_EQ(selected_name(state), c.expected);
  }
}

TEST(TuiSelection, RowNotAmongTheSelectableOnes) {
  TuiState state = state_with_snapshot();
  state.selection = process(Environment::Wsl, "gone", 1.0, 999, 99);
  tui_move_selection(state, 1, true);
  EXPECT_EQ(selected_name(state), "bash");
  state.selection = process(Environment::Wsl, "gone", 1.0, 999, 99);
  tui_move_selection(state, 1, false);
  EXPECT_EQ(selected_name(state), "sleep");
}

// Rows a and b of one identity, then c.
MonitorSnapshot one_identity_twice(double a_cpu = 30.0) {
  std::vector<ResourceRow> rows = {process(Environment::Wsl, "a", a_cpu, 321, 11),
                                   process(Environment::Wsl, "b", 20.0, 321, 11),
                                   process(Environment::Wsl, "c", 10.0, 323, 13)};
  AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  tree.unmapped_children = rows;
  return query_build_views(rows, tree, {}, CollectorOptions{});
}

// A walk down the rows reaches every one of them, also past rows that share
// one identity, and back up: also when the rows are rebuilt between the
// moves, by a view key or by a snapshot whose values changed but whose rows
// stand where they stood.
TEST(TuiSelection, WalksPastRowsOfOneIdentity) {
  struct Case {
    const char* name;
    std::function<void(TuiState&)> between;
  };
  const Case cases[] = {
      {"nothing between the moves", [](TuiState&) {}},
      {"a rebuild", [](TuiState& state) { tui_rebuild_rows(state); }},
      {"a view key that moves no row", [](TuiState& state) { (void)tui_handle_key(state, ch('h')); }},
      {"a snapshot with new values", [](TuiState& state) { tui_take_snapshot(state, one_identity_twice(31.0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
    tui_take_snapshot(state, one_identity_twice());
    ASSERT_EQ(state.selectable_rows.size(), 3u);
    state.selection_mode = true;
    std::string walk;
    for (bool down : {true, true, true, true, false, false, false}) {
      tui_move_selection(state, 1, down);
      c.between(state);
      walk += selected_name(state);
    }
    EXPECT_EQ(walk, "abccbaa");
  }
}

// A selection put in place from outside, with the hint left elsewhere, is
// found by its identity.
TEST(TuiSelection, FoundByIdentityAwayFromTheHint) {
  TuiState state = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
  tui_take_snapshot(state, one_identity_twice());
  state.selection_mode = true;
  state.selection = state.selectable_rows[2].row;
  state.selection_hint = 7;
  EXPECT_EQ(tui_selected_index(state), std::optional<std::size_t>(2));
  tui_move_selection(state, 1, false);
  EXPECT_EQ(selected_name(state), "b");
  state.selection_hint = 7;
  tui_rebuild_rows(state);  // the first row of the identity: a
  EXPECT_EQ(selected_name(state), "a");
  state.selection.reset();
  EXPECT_EQ(tui_selected_index(state), std::nullopt);
}

TEST(TuiSelection, NoSelectableRowsClears) {
  TuiState state = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
  state.selection = process(Environment::Wsl, "gone", 1.0, 999, 99);
  tui_move_selection(state, 1, true);
  EXPECT_FALSE(state.selection.has_value());
}

// ---------------------------------------------------------------------------
// Stream updates and the termination outcome
// ---------------------------------------------------------------------------

TEST(TuiUpdates, FirstSnapshotReplacesSampling) {
  TuiState state = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
  EXPECT_EQ(state.status, "sampling...");
  tui_take_snapshot(state, snapshot(scope(), {"WSLC unavailable", "Docker unavailable"}));
  EXPECT_EQ(state.status, "WSLC unavailable; Docker unavailable");
  EXPECT_FALSE(state.table_lines.empty());
  tui_take_snapshot(state, snapshot());
  EXPECT_EQ(state.status, "");
}

TEST(TuiUpdates, SnapshotKeepsOrCancelsThePendingRequest) {
  struct Case {
    const char* name;
    MonitorSnapshot next;
    bool kept;
    const char* selection;
  };
  const Case cases[] = {
      {"same target", snapshot(), true, "python3"},
      {"scope changed", snapshot(scope("boot-2")), false, "-"},
      {"scope gone", snapshot(std::nullopt), false, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = state_in(Mode::Dialog);
    tui_take_snapshot(state, c.next);
    EXPECT_EQ(state.pending.has_value(), c.kept);
    EXPECT_EQ(state.action_text, c.kept ? "" : std::string(kTuiConfirmationCancelled));
    EXPECT_EQ(selected_name(state), c.selection);
  }
}

TEST(TuiUpdates, SelectedRowGoneCancelsThePendingRequest) {
  TuiState state = state_with_snapshot();
  state.selection_mode = true;
  tui_move_selection(state, 1, true);  // bash
  tui_request_termination(state);
  ASSERT_TRUE(state.pending.has_value());
  tui_take_snapshot(state, snapshot(scope(), {}, false));
  EXPECT_FALSE(state.pending.has_value());
  EXPECT_FALSE(state.selection.has_value());
  EXPECT_EQ(state.action_text, kTuiConfirmationCancelled);
}

TEST(TuiUpdates, StreamFailure) {
  TuiState state = state_in(Mode::Dialog);
  std::vector<term::Line> lines = state.table_lines;
  tui_take_stream_failure(state, "stream failed: boom", kNow);
  EXPECT_EQ(state.status, "stream failed: boom");
  EXPECT_FALSE(state.pending.has_value());
  EXPECT_FALSE(state.selection.has_value());
  EXPECT_EQ(state.action_text, "");
  ASSERT_TRUE(state.snapshot.has_value());
  EXPECT_FALSE(state.snapshot->action_scope.has_value());
  EXPECT_FALSE(state.snapshot->host_cpu_percent.has_value());
  EXPECT_FALSE(state.snapshot->cpu_breakdown.has_value());
  EXPECT_FALSE(state.snapshot->host_memory.has_value());
  EXPECT_EQ(state.snapshot->environment_totals, EnvironmentTotals{});
  EXPECT_EQ(cpu_history_sparkline(state.snapshot->cpu_history, 1, kNow, true), "!");
  EXPECT_EQ(cpu_history_sparkline(state.snapshot->memory_history, 1, kNow, true), "!");
  EXPECT_EQ(state.table_lines.size(), lines.size());

  TuiState empty = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
  tui_take_stream_failure(empty, "no distro", kNow);
  EXPECT_EQ(empty.status, "no distro");
  EXPECT_FALSE(empty.snapshot.has_value());
}

TEST(TuiUpdates, ActionOutcome) {
  TuiState state = state_with_snapshot();
  tui_take_action_outcome(state);  // nothing running: nothing changes
  EXPECT_EQ(state.action_text, "");

  Channel<std::string> running = make_channel<std::string>();
  state.worker_rx = std::move(running.receiver);
  tui_take_action_outcome(state);
  EXPECT_TRUE(state.worker_rx.has_value());
  running.sender.send("SIGTERM accepted");
  tui_take_action_outcome(state);
  EXPECT_EQ(state.action_text, "SIGTERM accepted");
  EXPECT_FALSE(state.worker_rx.has_value());

  {
    Channel<std::string> silent = make_channel<std::string>();
    state.worker_rx = std::move(silent.receiver);
  }  // the sender went without a word
  tui_take_action_outcome(state);
  EXPECT_EQ(state.action_text, kTuiWorkerStopped);
  EXPECT_FALSE(state.worker_rx.has_value());
}

// ---------------------------------------------------------------------------
// The loop on an off-screen terminal
// ---------------------------------------------------------------------------

struct LoopFixture {
  term::OffscreenTerminal terminal{term::TerminalSize{130, 30}};  // wide enough for the status
  term::Screen screen{terminal, false};
  TuiState state = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
  StreamHandle stream;
  std::optional<Sender<StreamUpdate>> updates;
  std::vector<TerminationRequest> started;
  std::optional<std::string> outcome;  // sent by the fake worker, if any

  LoopFixture() {
    stream.settings = std::make_shared<Guarded<CollectorOptions>>(CollectorOptions{});
    stream.stop = std::make_shared<WaitableFlag>(false);
    stream.container_detail = std::make_shared<WaitableFlag>(true);
    Channel<StreamUpdate> channel = make_channel<StreamUpdate>();
    stream.updates = std::move(channel.receiver);
    updates = std::move(channel.sender);
  }

  void keys(std::initializer_list<term::KeyEvent> events) {
    for (const term::KeyEvent& key : events) terminal.push_event(key);
  }

  Result<void> run() {
    return tui_event_loop(terminal, screen, state, stream, TuiFrameSettings{HeaderMode::Compact, false, Duration{3, 0}},
                          [this](Sender<std::string> sender, TerminationRequest request) {
                            started.push_back(std::move(request));
                            if (outcome) sender.send(*outcome);
                          });
  }

  std::string screen_text() const { return term::buffer_text(screen.current()); }
};

// How many times the bytes clear the whole screen (a whole draw does).
std::size_t whole_draws(std::string_view written) {
  std::size_t count = 0;
  for (std::size_t at = written.find("\x1b[2J"); at != std::string_view::npos; at = written.find("\x1b[2J", at + 1)) {
    ++count;
  }
  return count;
}

TEST(TuiLoop, QuitsOnQAndShowsTheSnapshot) {
  LoopFixture f;
  f.updates->send(snapshot(scope(), {"a warning"}));
  f.keys({ch('q')});
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.state.status, "a warning");
  EXPECT_NE(f.screen_text().find("python3"), std::string::npos);
  EXPECT_NE(f.screen_text().find("a warning"), std::string::npos);
}

TEST(TuiLoop, ResizeEventsDrawWhole) {
  struct Case {
    const char* name;
    std::vector<term::Event> events;
    std::size_t expected_whole_draws;
  };
  const term::Event same_size = term::ResizeEvent{term::TerminalSize{130, 30}};
  const std::vector<Case> cases = {
      {"a key draws a diff", {ch('x')}, 1},
      {"a resize back to the same size", {same_size}, 2},
      {"two resizes", {same_size, ch('x'), same_size}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    for (const term::Event& event : c.events) f.terminal.push_event(event);
    f.keys({ch('q')});
    ASSERT_TRUE(f.run());
    EXPECT_EQ(whole_draws(f.terminal.written), c.expected_whole_draws);
  }
}

TEST(TuiLoop, TakesEveryQueuedUpdateBeforeDrawing) {
  LoopFixture f;
  f.updates->send(snapshot(scope(), {"first"}));
  f.updates->send(snapshot(scope(), {"second"}));
  f.updates->send(StreamUpdate(StreamFailed{"stream ended"}));
  f.updates.reset();  // a disconnected channel is like an empty one
  f.keys({ch('c', true), code(term::KeyCode::Esc)});
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.state.status, "stream ended");
  EXPECT_NE(f.screen_text().find("stream ended"), std::string::npos);
}

TEST(TuiLoop, ConfirmedTerminationStartsTheWorkerAndShowsItsOutcome) {
  LoopFixture f;
  f.updates->send(snapshot());
  f.outcome = "SIGTERM accepted for python3";
  // Drawn whole in the frame after k, the dialog takes y.
  f.keys({ch('s'), code(term::KeyCode::Down), code(term::KeyCode::Down), ch('k'), ch('y'), ch('x'), ch('q')});
  ASSERT_TRUE(f.run());
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0].pid, 322u);
  EXPECT_EQ(f.started[0].name, "python3");
  EXPECT_FALSE(f.state.worker_rx.has_value());
  EXPECT_EQ(f.state.action_text, "SIGTERM accepted for python3");
  EXPECT_FALSE(f.state.pending.has_value());
}

TEST(TuiLoop, WorkerThatSendsNothing) {
  LoopFixture f;
  f.updates->send(snapshot());
  f.keys({ch('s'), code(term::KeyCode::Down), ch('k'), ch('y'), ch('x'), ch('q')});
  ASSERT_TRUE(f.run());
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.state.action_text, kTuiWorkerStopped);
}

TEST(TuiLoop, TreeKeyUpdatesContainerDetail) {
  LoopFixture f;
  ASSERT_TRUE(f.stream.settings->update([](CollectorOptions& o) { o.show_container_processes = false; }));
  f.keys({ch('t'), ch('q')});
  ASSERT_TRUE(f.run());
  EXPECT_TRUE(f.stream.container_detail->load());

  LoopFixture g;
  ASSERT_TRUE(g.stream.settings->update([](CollectorOptions& o) { o.show_container_processes = false; }));
  g.state.tree = true;
  g.keys({ch('t'), ch('q')});
  ASSERT_TRUE(g.run());
  EXPECT_FALSE(g.stream.container_detail->load());
}

TEST(TuiLoop, PoisonedSettingsLeaveTreeAlone) {
  LoopFixture f;
  f.state.tree = true;
  EXPECT_THROW(f.stream.settings->update([](CollectorOptions&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  f.keys({ch('t'), ch('q')});
  ASSERT_TRUE(f.run());
  EXPECT_FALSE(f.stream.container_detail->load());
}

TEST(TuiLoop, StopStreamSetsTheFlagAndLetsGo) {
  LoopFixture f;
  SharedFlag stop = f.stream.stop;
  tui_stop_stream(f.stream);
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(f.stream.updates.has_value());
  EXPECT_EQ(f.updates->send(snapshot()), SendStatus::Disconnected);
  tui_stop_stream(f.stream);  // twice does nothing more
}

// A terminal whose input fails.
class BrokenInput final : public term::Terminal {
 public:
  Result<void> enter_raw_mode() override { return {}; }
  Result<void> leave_raw_mode() override { return {}; }
  Result<void> enter_alternate_screen() override { return {}; }
  Result<void> leave_alternate_screen() override { return {}; }
  Result<void> set_cursor_visible(bool) override { return {}; }
  Result<term::TerminalSize> size() override { return term::TerminalSize{40, 10}; }
  Result<void> write(std::string_view) override { return {}; }
  Result<std::optional<term::Event>> poll_event(std::chrono::milliseconds) override {
    return Error::os(5, "input failed");
  }
  void restore_modes() override {}
};

// A terminal that plays one step per wait: the step may change the world
// (send an update, resize) and gives the event of that wait; a wait of no
// time finds nothing. It counts the size readings: a pass reads the size once
// for its stamp and once more when it draws. The steps end with q.
class ScriptedTerminal final : public term::Terminal {
 public:
  using Step = std::function<std::optional<term::Event>()>;
  explicit ScriptedTerminal(std::vector<Step> steps) : steps_(std::move(steps)) {}

  Result<void> enter_raw_mode() override { return {}; }
  Result<void> leave_raw_mode() override { return {}; }
  Result<void> enter_alternate_screen() override { return {}; }
  Result<void> leave_alternate_screen() override { return {}; }
  Result<void> set_cursor_visible(bool) override { return {}; }
  Result<term::TerminalSize> size() override {
    ++size_reads_;
    return size_;
  }
  Result<void> write(std::string_view bytes) override {
    written += bytes;
    return {};
  }
  Result<std::optional<term::Event>> poll_event(std::chrono::milliseconds timeout) override {
    if (timeout.count() == 0) return std::optional<term::Event>();  // nothing more has come
    draws.push_back(size_reads_ - reads_at_wait_ - 1);
    std::optional<term::Event> event = term::Event(term::KeyEvent{term::KeyCode::Char, 'q'});
    if (next_ < steps_.size()) event = steps_[next_++]();
    reads_at_wait_ = size_reads_;
    return event;
  }
  void restore_modes() override {}

  term::TerminalSize size_{130, 30};
  std::vector<int> draws;  // per pass: 1 when it drew, else 0
  std::string written;

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  int size_reads_ = 0;
  int reads_at_wait_ = 0;
};

TEST(TuiLoop, DrawsOnlyWhenTheFrameMayHaveChanged) {
  using Step = ScriptedTerminal::Step;
  LoopFixture f;
  // Histories that start after the end of time: the sparklines never move on.
  auto still = [](MonitorSnapshot snap) {
    snap.cpu_history = cpu_history_new(MonoTime::max(), 3s);
    snap.memory_history = cpu_history_new(MonoTime::max(), 3s);
    return snap;
  };
  f.updates->send(still(snapshot()));
  const Step idle = [] { return std::nullopt; };
  ScriptedTerminal* terminal = nullptr;
  const Step update = [&] {
    f.updates->send(still(snapshot(scope(), {"later"})));
    return std::nullopt;
  };
  const Step resize = [&] {
    terminal->size_ = term::TerminalSize{100, 20};
    return std::nullopt;
  };
  const Step key = [] { return term::Event(term::KeyEvent{term::KeyCode::Char, 'n'}); };
  ScriptedTerminal scripted({idle, idle, update, idle, resize, idle, key, idle});
  terminal = &scripted;
  term::Screen screen(scripted, false);
  ASSERT_TRUE(tui_event_loop(scripted, screen, f.state, f.stream, TuiFrameSettings{}, tui_start_action_worker));
  // The first pass draws; then each change is drawn in the pass after it.
  EXPECT_EQ(scripted.draws, (std::vector<int>{1, 0, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(f.state.status, "later");
}

TEST(TuiLoop, DrawsWhenTheSparklinesMoveOn) {
  LoopFixture f;
  MonitorSnapshot fast = snapshot();
  // A slot of one nanosecond: every pass ends the sparklines in a new slot.
  fast.cpu_history = cpu_history_new(MonoTime{}, 1ns);
  f.updates->send(std::move(fast));
  const ScriptedTerminal::Step idle = [] { return std::nullopt; };
  ScriptedTerminal scripted({idle, idle});
  term::Screen screen(scripted, false);
  ASSERT_TRUE(tui_event_loop(scripted, screen, f.state, f.stream, TuiFrameSettings{}, tui_start_action_worker));
  EXPECT_EQ(scripted.draws, (std::vector<int>{1, 1, 1}));
}

// The fixture's snapshot, then the groups of events with a pause between
// them (the events of a group have all come when the first is read).
replay::Script batch_script(const std::vector<std::vector<term::Event>>& groups, std::chrono::nanoseconds per_event,
                            term::TerminalSize size = {130, 30}, double sleep_cpu = 10.0) {
  replay::Script script;
  script.size = size;
  script.per_event = per_event;
  script.items.emplace_back(StreamUpdate(snapshot(scope(), {}, true, sleep_cpu)));
  for (const std::vector<term::Event>& group : groups) {
    if (&group != &groups.front()) script.items.emplace_back(replay::Pause{});
    for (const term::Event& event : group) script.items.emplace_back(event);
  }
  return script;
}

TEST(TuiLoop, KeysAlreadyComeActInOrderBeforeOneFrame) {
  using term::KeyCode;
  const term::Event page_down = code(KeyCode::PageDown);
  struct Case {
    const char* name;
    std::vector<std::vector<term::Event>> groups;
    int frames;  // the first frame and one per batch
    std::size_t workers;
    term::TerminalSize size{130, 30};
    double sleep_cpu = 10.0;
  };
  const std::vector<Case> cases = {
      {"view keys, moves and help",
       {{ch('n'), ch('r'), ch('0'), ch('s'), code(KeyCode::Down), code(KeyCode::Down), ch('c'), ch('h'),
         code(KeyCode::Up), ch('?'), page_down, ch('?'), ch('i'), ch('t'), ch('t'), ch('s'), code(KeyCode::Up),
         ch('x')}},
       2, 0},
      {"sorts then a move", {{ch('s'), ch('n'), ch('r'), code(KeyCode::Down), ch('m'), code(KeyCode::Down)}}, 2, 0},
      {"key releases and pastes do nothing",
       {{ch('s'), term::PasteEvent{}, code(KeyCode::Down),
         term::KeyEvent{KeyCode::Char, 't', false, false, false, term::KeyKind::Release}, ch('k')}},
       2, 0},
      // A frame shows the dialog whole before y counts.
      {"the dialog ends a batch", {{ch('s'), code(KeyCode::Down), ch('k'), ch('y'), ch('x')}}, 3, 1},
      {"two groups", {{ch('n'), ch('r')}, {ch('s'), code(KeyCode::Down)}}, 3, 0},
      // Hiding the selected row lets it go, though the next key shows it again.
      {"a hidden selected row", {{ch('s'), code(KeyCode::Up), ch('0'), ch('0'), ch('k')}}, 2, 0, {130, 30}, 0.0},
      // A body of four lines: each key scrolls from where the frame before it
      // clamped the scroll.
      {"table scroll clamped between keys", {{page_down, page_down, code(KeyCode::Up)}}, 2, 0, {130, 8}},
      // The frame after PgDn clamps to the lines with the zero rows hidden,
      // before 0 shows them again.
      {"a row change after a scroll", {{ch('0'), page_down, ch('0')}}, 2, 0, {130, 7}, 0.0},
      {"help scroll clamped between keys",
       {{ch('?'), page_down, page_down, page_down, page_down, page_down, page_down, page_down, page_down, page_down,
         page_down, page_down, page_down, code(KeyCode::Up)}},
       2, 0, {40, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const replay::Script script = batch_script(c.groups, 1ms, c.size, c.sleep_cpu);
    const replay::Outcome batched = replay::run_batched(script);
    const replay::Outcome reference = replay::run_per_event(script);
    EXPECT_EQ(batched.state, reference.state);
    EXPECT_EQ(batched.frame, reference.frame);
    EXPECT_EQ(batched.frames, c.frames);
    EXPECT_EQ(batched.started.size(), c.workers);
    EXPECT_EQ(reference.started.size(), c.workers);
  }
}

// A batch ends once kTuiBatchTime has passed since its first event, and the
// keys after it act in the next batch.
TEST(TuiLoop, BatchEndsAfterItsTime) {
  struct Case {
    std::chrono::milliseconds per_event;
    int frames;
  };
  // The first event's time starts the batch; the check follows each key.
  const std::vector<Case> cases = {{0ms, 2}, {30ms, 3}, {50ms, 3}, {100ms, 4}};
  const std::vector<std::vector<term::Event>> groups = {{ch('r'), ch('n'), ch('r'), ch('m'), ch('r'), ch('0')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_event.count());
    const replay::Script script = batch_script(groups, c.per_event);
    const replay::Outcome batched = replay::run_batched(script);
    const replay::Outcome reference = replay::run_per_event(script);
    EXPECT_EQ(batched.state, reference.state);
    EXPECT_EQ(batched.frame, reference.frame);
    EXPECT_EQ(batched.frames, c.frames);
  }
}

// Seeded random scripts of view keys, scrolls, selection moves, help, the
// dialog, resizes, pastes, key releases, pauses and stream updates and
// failures between keys: the loop in batches ends in the state, with the
// frame and the workers, of the same script one frame per event.
TEST(TuiLoop, BatchesEndAsOneFramePerEvent) {
  int differing = 0;
  for (std::uint32_t seed = 1; seed <= 2000 && differing < 3; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const replay::Script script = replay::random_script(pick);
    const replay::Outcome batched = replay::run_batched(script);
    const replay::Outcome reference = replay::run_per_event(script);
    const bool same = batched.state == reference.state && batched.frame == reference.frame &&
                      batched.started == reference.started;
    if (!same) {
      ++differing;
      ADD_FAILURE() << "seed " << seed << ": " << replay::describe(script) << "\nbatched:\n"
                    << batched.state << batched.frame << "\none frame per event:\n"
                    << reference.state << reference.frame;
    }
  }
}

// 150 rows of WSL and Windows processes and infrastructure, some at 0 % CPU.
std::vector<ResourceRow> many_rows(std::uint32_t count) {
  std::vector<ResourceRow> rows;
  for (std::uint32_t i = 0; i < count; ++i) {
    ResourceRow row = process(i % 3 == 0 ? Environment::Windows : Environment::Wsl, "p" + std::to_string(i),
                              i % 4 == 0 ? 0.0 : 0.125 * i, 1000 + i, 20 + i);
    if (i % 5 == 0) row.kind = ResourceKind::Infra;
    rows.push_back(row);
  }
  return rows;
}

std::vector<term::Event> repeated(std::string_view text, std::size_t times, std::vector<term::Event> tail = {}) {
  std::vector<term::Event> keys;
  for (std::size_t n = 0; n < times; ++n) {
    for (char c : text) keys.emplace_back(ch(static_cast<char32_t>(c)));
    keys.insert(keys.end(), tail.begin(), tail.end());
  }
  return keys;
}

// Floods of raw keys in one batch on a table of 150 rows: the rows are
// rebuilt for the first snapshot and once for the frame at the end of the
// batch, and each view a key goes through is measured at most once, whatever
// the number of keys and whether selection moves, k or y read the rows of the
// view between; k keeps the batch going, and only a y at a dialog no frame has
// shown ends it (the y acts after that frame). The batch ends as one frame per
// key.
TEST(TuiLoop, FloodsRebuildTheRowsOncePerBatch) {
  const std::vector<ResourceRow> rows = many_rows(150);
  const auto base = [&rows](bool scoped) {
    replay::Script script;
    script.per_event = 0ms;
    script.size = {130, 30};
    script.items.emplace_back(
        StreamUpdate(replay::snapshot_of(rows, script.options, {}, scoped ? std::optional(scope()) : std::nullopt)));
    return script;
  };
  std::vector<term::Event> printable;
  std::mt19937 random(42);
  for (int n = 0; n < 1000; ++n) {
    char c = static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7e)(random));
    printable.emplace_back(ch(static_cast<char32_t>(c == 'q' ? 'x' : c)));
  }
  const auto then = [](std::vector<term::Event> first, const std::vector<term::Event>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  struct Case {
    const char* name;
    std::vector<term::Event> keys;
    std::uint64_t rebuilds;
    std::uint64_t measured;
    bool scoped = true;  // the snapshot's WSL processes may be ended (k opens the dialog)
    int frames = 2;      // the first and the one after the batch
    std::size_t workers = 0;
  };
  const term::Event down = code(term::KeyCode::Down);
  const term::Event page_down = code(term::KeyCode::PageDown);
  const std::vector<term::Event> select = {ch('s'), down};
  const std::vector<Case> cases = {
      {"ie", repeated("ie", 500), 2, 0},
      {"ri", repeated("ri", 500), 2, 0},
      {"random printable bytes but q", printable, 2, 0},
      {"s, Down, then i", then(select, repeated("i", 1000)), 2, 2},
      {"s, Down, then ih", then(select, repeated("ih", 500)), 2, 4},
      {"PgDn, then 0i", then({page_down}, repeated("0i", 500)), 2, 4},
      {"s, Down, then i and Down", then(select, repeated("i", 500, {down})), 2, 2},
      {"s, Down, then h and PgDn", then(select, repeated("h", 500, {page_down})), 2, 2},
      {"s, Down, then ik, k refused", then(select, repeated("ik", 500)), 2, 2, false},
      {"s, Down, then hk, k refused", then(select, repeated("hk", 500)), 2, 2, false},
      {"s, Down, then iy", then(select, repeated("iy", 500)), 2, 2},
      {"s, Down, then kn", then(select, repeated("kn", 500)), 2, 1},
      {"s, Down, then ikn", then(select, repeated("ikn", 300)), 2, 2},
      // The first y waits for a frame of the dialog and confirms; the worker
      // still runs, so every later k is refused.
      {"s, Down, then iky", then(select, repeated("iky", 300)), 3, 2, true, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replay::Script script = base(c.scoped);
    script.items.insert(script.items.end(), c.keys.begin(), c.keys.end());
    const replay::Outcome batched = replay::run_batched(script);
    EXPECT_EQ(batched.frames, c.frames);
    EXPECT_EQ(batched.rebuilds, c.rebuilds);
    EXPECT_EQ(batched.views_measured, c.measured);
    EXPECT_EQ(batched.started.size(), c.workers);
    const replay::Outcome reference = replay::run_per_event(script);
    EXPECT_EQ(batched.state, reference.state);
    EXPECT_EQ(batched.frame, reference.frame);
    EXPECT_EQ(batched.started, reference.started);
  }
}

// An update in the middle of a batch drops the measures of the views before
// it: a view key back to a view measured before the update measures it
// again, and the clamp of the scroll, at the end of the table, reads the new
// line count (more lines: a stale count would clamp the scroll lower than the
// frame does).
TEST(TuiLoop, UpdateInABatchDropsTheMeasures) {
  replay::Script script;
  script.per_event = 0ms;
  script.size = {130, 10};
  script.items.emplace_back(StreamUpdate(replay::snapshot_of(many_rows(20), script.options, {}, scope())));
  const term::Event page_down = code(term::KeyCode::PageDown);
  const term::Event zero = ch('0');
  for (const term::Event& key : {page_down, page_down, page_down, zero, zero}) script.items.emplace_back(key);
  script.items.emplace_back(StreamUpdate(replay::snapshot_of(many_rows(28), script.options, {}, scope())));
  for (const term::Event& key : {page_down, page_down, page_down, zero, page_down}) script.items.emplace_back(key);
  const replay::Outcome batched = replay::run_batched(script);
  EXPECT_EQ(batched.frames, 2);
  // The two snapshots and the frame; the view without zero rows before the
  // update and after it.
  EXPECT_EQ(batched.rebuilds, 3u);
  EXPECT_EQ(batched.views_measured, 2u);
  const replay::Outcome reference = replay::run_per_event(script);
  EXPECT_EQ(batched.state, reference.state);
  EXPECT_EQ(batched.frame, reference.frame);
}

#ifndef _WIN32
// SIGCONT while armed leaves one redraw notice, and the pass after it draws
// whole although nothing else changed. Only SIGCONT is raised here, and the
// terminal was never given back, so the saved modes are not written.
TEST(TuiLoop, ContinueDrawsWhole) {
  using Step = ScriptedTerminal::Step;
  Result<ConsoleModes> saved = tui_save_console_modes();
  tui_arm_exit_restore(saved ? *saved : ConsoleModes{});
  (void)tui_take_redraw_notice();
  LoopFixture f;
  const Step idle = [] { return std::nullopt; };
  const Step cont = [] {
    (void)raise(SIGCONT);
    return std::nullopt;
  };
  ScriptedTerminal scripted({idle, cont, idle});
  term::Screen screen(scripted, false);
  Result<void> ran = tui_event_loop(scripted, screen, f.state, f.stream, TuiFrameSettings{}, tui_start_action_worker);
  (void)raise(SIGCONT);
  const bool notice_while_armed = tui_take_redraw_notice();
  EXPECT_FALSE(tui_take_redraw_notice());
  tui_disarm_exit_restore();
  (void)raise(SIGCONT);  // no handler now
  EXPECT_FALSE(tui_take_redraw_notice());
  ASSERT_TRUE(ran);
  EXPECT_TRUE(notice_while_armed);
  EXPECT_EQ(scripted.draws, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(whole_draws(scripted.written), 2u);
}

// Standard output into a pipe for the scope's life; take() gives what was
// written so far.
class CapturedOutput {
 public:
  CapturedOutput() {
    if (pipe(fds_) != 0) return;
    (void)fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(STDOUT_FILENO);
    (void)dup2(fds_[1], STDOUT_FILENO);
  }
  ~CapturedOutput() {
    if (saved_ >= 0) (void)dup2(saved_, STDOUT_FILENO);
    for (int fd : {saved_, fds_[0], fds_[1]}) {
      if (fd >= 0) (void)close(fd);
    }
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string take() {
    std::string bytes;
    char chunk[256];
    ssize_t n = 0;
    while ((n = read(fds_[0], chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// SIGCONT takes the terminal again (whether or not the stop handler ran) only
// while the UI holds it: once the teardown has begun to give it back, the
// handler writes nothing, and a stop and continue then cannot bring the
// alternate screen back after the exit.
TEST(TuiLoop, ContinueTakesTheTerminalOnlyWhileHeld) {
  Result<ConsoleModes> saved = tui_save_console_modes();
  tui_arm_exit_restore(saved ? *saved : ConsoleModes{});
  std::string before;
  std::string held;
  std::string given_back;
  {
    CapturedOutput output;
    (void)raise(SIGCONT);
    before = output.take();
    tui_note_terminal_taken();
    (void)raise(SIGCONT);
    held = output.take();
    tui_note_terminal_given_back();
    (void)raise(SIGCONT);
    given_back = output.take();
  }
  tui_disarm_exit_restore();
  (void)tui_take_redraw_notice();
  EXPECT_EQ(before, "");
  EXPECT_EQ(held, "\x1b[?1049h\x1b[?25l\x1b[?2004h");
  EXPECT_EQ(given_back, "");
}
#endif

TEST(TuiLoop, FrameStampFollowsSizeAndSlots) {
  term::OffscreenTerminal terminal{term::TerminalSize{80, 24}};
  TuiState state = state_with_snapshot();  // histories of 3 s slots from kNow - 30 s
  const std::optional<TuiFrameStamp> at = tui_frame_stamp(terminal, state, kNow);
  ASSERT_TRUE(at);
  EXPECT_EQ(tui_frame_stamp(terminal, state, kNow + 2s), at);
  EXPECT_NE(tui_frame_stamp(terminal, state, kNow + 3s), at);
  terminal.set_size(term::TerminalSize{81, 24});
  EXPECT_NE(tui_frame_stamp(terminal, state, kNow), at);
  TuiState empty = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
  EXPECT_EQ(tui_frame_stamp(terminal, empty, kNow), tui_frame_stamp(terminal, empty, kNow + 1h));
}

TEST(TuiLoop, InputErrorEndsTheLoop) {
  BrokenInput terminal;
  term::Screen screen(terminal, false);
  TuiState state = tui_state_new(CollectorOptions{}, false, CpuScale::Core, false);
  StreamHandle stream;
  Result<void> ended = tui_event_loop(terminal, screen, state, stream, TuiFrameSettings{}, tui_start_action_worker);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "input failed");
}

// ---------------------------------------------------------------------------
// Not a console
// ---------------------------------------------------------------------------

// Standard input from the null device for the scope's life.
class NullInput {
 public:
#ifdef _WIN32
  NullInput() : saved_(GetStdHandle(STD_INPUT_HANDLE)) {
    null_ = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_INPUT_HANDLE, null_);
  }
  ~NullInput() {
    SetStdHandle(STD_INPUT_HANDLE, saved_);
    CloseHandle(null_);
  }

 private:
  HANDLE saved_;
  HANDLE null_;
#else
  NullInput() : saved_(dup(STDIN_FILENO)) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
  }
  ~NullInput() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
#endif
  NullInput(const NullInput&) = delete;
  NullInput& operator=(const NullInput&) = delete;
};

TEST(TuiRun, NotAConsoleFailsWithTheSystemError) {
  NullInput null_input;
  Result<ConsoleModes> modes = tui_save_console_modes();
  ASSERT_FALSE(modes);
  EXPECT_EQ(modes.error().kind, ErrorKind::Os);
  Result<void> ran = tui_run(CollectorOptions{}, std::nullopt, false, CpuScale::Core, HeaderMode::Compact,
                             ColorMode::Never);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ErrorKind::Os);
}

}  // namespace
}  // namespace qorvex
