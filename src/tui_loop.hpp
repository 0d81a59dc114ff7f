// The terminal UI's event loop: the console's saved modes and their restore
// (also when the process is ended from outside), the key table, the stream
// updates and the termination outcome taken into the state, and `tui_run`.
// The state itself and the drawing of one frame are in tui.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "action.hpp"
#include "channel.hpp"
#include "cpu_accounting.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "result.hpp"
#include "stream.hpp"
#include "terminal.hpp"
#include "tui.hpp"

#ifndef _WIN32
#include <termios.h>
#endif

namespace qorvex {

// ===========================================================================
// Console modes
// ===========================================================================

// The modes of standard input and output as they were before the UI changed
// anything.
struct ConsoleModes {
#ifdef _WIN32
  void* input_handle = nullptr;
  std::uint32_t input_mode = 0;
  void* output_handle = nullptr;
  std::uint32_t output_mode = 0;
#else
  termios input_mode{};
  termios output_mode{};
#endif
};

// Reads the modes of standard input, then of standard output. Fails with the
// operating system's error, having changed nothing, when either is not a
// console (redirected).
[[nodiscard]] Result<ConsoleModes> tui_save_console_modes();

// Writes the modes back, standard input's first; failures are ignored.
void tui_restore_console_modes(const ConsoleModes& modes);

// While armed, SIGINT, SIGTERM, SIGHUP and SIGQUIT (POSIX) or Ctrl+C, Ctrl+Break,
// closing the console, logging off and shutting down (Windows) first give the
// terminal back: raw mode off, bracketed paste off, the alternate screen
// left, the cursor shown and the saved modes written back. The process then
// ends as it would have without the handler. While the UI holds the terminal
// (tui_note_terminal_taken), SIGTSTP gives it back the same way and then
// stops the process, and SIGCONT takes it again; every SIGCONT leaves a
// redraw notice. Only the saved modes and fixed escape sequences are written
// there.
void tui_arm_exit_restore(const ConsoleModes& modes);
void tui_disarm_exit_restore();

// Raw mode has been entered: from here, every SIGCONT sets raw mode (as it
// is now), the alternate screen, the hidden cursor and bracketed paste again,
// whether or not the SIGTSTP handler gave the terminal back (a stop it does
// not see, such as SIGSTOP, leaves the shell's modes in force). Nothing on
// Windows.
void tui_note_terminal_taken();
// The teardown begins to give the terminal back: from here, the stop and
// continue handlers leave the terminal alone (one already running is waited
// for). Nothing on Windows.
void tui_note_terminal_given_back();

// True once after the process was continued (SIGCONT; never on Windows):
// what the terminal shows is unknown, so the next frame is drawn whole.
[[nodiscard]] bool tui_take_redraw_notice();

// ===========================================================================
// The state's reactions: keys, stream updates, the termination outcome
// ===========================================================================

inline constexpr std::string_view kTuiWorkerStopped =
    "Action worker stopped; outcome unknown. Check the target before retrying.";
inline constexpr std::string_view kTuiConfirmationCancelled =
    "Confirmation cancelled: target changed or disappeared; no signal sent.";
inline constexpr std::string_view kTuiTerminationCancelled = "Termination cancelled; no signal sent.";
inline constexpr std::string_view kTuiAlreadyRunning = "A termination request is already in progress.";
inline constexpr std::string_view kTuiSelectFirst = "Use s and the arrows to select a process in flat view first.";

// What a key asks of the loop beyond the state it changed.
struct TuiKeyResult {
  bool quit = false;
  // A confirmed request: the loop starts its worker.
  std::optional<TerminationRequest> confirmed{};
  // A view key: the table lines are to be rebuilt.
  bool rebuild = false;
};

// Acts on one key as the key table of the current mode says (dialog, help or
// normal), rows rebuilt after a view key. Changes only the state; starts
// nothing. Key releases do nothing.
TuiKeyResult tui_handle_key(TuiState& state, const term::KeyEvent& key);

// The selectable rows of the view the keys act in, asked for only by a
// selection move.
using TuiViewRows = std::function<const std::vector<SelectableRow>&()>;

// tui_handle_key without the rebuild: `rebuild` in the result tells the
// caller to run tui_rebuild_rows before a frame reads the rows. A selection
// move walks `view_rows` (empty: the state's selectable_rows), so that a
// caller that holds the rebuild back gives the rows of the view in force.
TuiKeyResult tui_apply_key(TuiState& state, const term::KeyEvent& key, const TuiViewRows& view_rows = {});

// Moves the selection `step` rows up or down over the selectable rows (the
// state's, or `rows`).
void tui_move_selection(TuiState& state, std::size_t step, bool down);
void tui_move_selection(TuiState& state, const std::vector<SelectableRow>& rows, std::size_t step, bool down);

// The k key: opens the confirmation dialog for the selected row, or says why not.
void tui_request_termination(TuiState& state);

// A new snapshot from the stream.
void tui_take_snapshot(TuiState& state, MonitorSnapshot snapshot);

// The stream's failure (it has ended); `now` stamps the histories' gap.
void tui_take_stream_failure(TuiState& state, std::string text, MonoTime now);

// Takes the running request's outcome, if it has come.
void tui_take_action_outcome(TuiState& state);

// ===========================================================================
// The loop
// ===========================================================================

// The UI's side of the stream thread.
struct StreamHandle {
  std::optional<Receiver<StreamUpdate>> updates{};
  SharedSettings settings{};
  SharedFlag stop{};
  SharedFlag container_detail{};

  StreamHandle() = default;
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  StreamHandle(StreamHandle&&) = default;
  StreamHandle& operator=(StreamHandle&&) = default;
  ~StreamHandle();
};

// Sets the stop flag and lets go of the receiving end and the shared values.
// The stream thread is never joined. Releasing twice does nothing more.
void tui_stop_stream(StreamHandle& stream);

// Sets container_detail after `tree` changed: tree view, or the shared
// settings' show_container_processes (tree view alone when they are poisoned).
void tui_update_container_detail(const TuiState& state, StreamHandle& stream);

// Starts a termination worker thread with the sending end and the request.
using TuiWorkerStarter = std::function<void(Sender<std::string>, TerminationRequest)>;

// The detached thread running action_worker.
void tui_start_action_worker(Sender<std::string> outcome, TerminationRequest request);

struct TuiFrameSettings {
  HeaderMode header_mode = HeaderMode::Compact;
  bool wsl_only = false;
  Duration interval{};
};

// What a frame shows besides the state: the terminal's size and the history
// slots the two sparklines end in at the time of drawing.
struct TuiFrameStamp {
  term::TerminalSize size;
  std::optional<SlotNumber> cpu_slot;
  std::optional<SlotNumber> memory_slot;
  bool operator==(const TuiFrameStamp&) const = default;
};

// The stamp of a frame drawn now; none when the size cannot be read.
[[nodiscard]] std::optional<TuiFrameStamp> tui_frame_stamp(term::Terminal& terminal, const TuiState& state,
                                                           MonoTime now);

// How long a pass waits for input.
inline constexpr std::chrono::milliseconds kTuiInputWait{100};
// How long the events already come are taken before a frame is drawn.
inline constexpr std::chrono::milliseconds kTuiBatchTime{100};

// The loop's clock; empty: the steady clock.
using TuiClock = std::function<MonoTime()>;

// Runs passes (outcome, stream updates, frame, one event) until a quit key,
// which gives success, or a failing draw, wait or read, which gives its error.
// Pastes act not. The events that have already come are taken in a batch of
// passes without frames, until none is left or kTuiBatchTime has passed, a
// resize or a redraw notice came, or a y reached a dialog that no frame has
// shown yet: y acts only on a dialog shown whole, so that y waits for the
// frame and acts in the pass after it. The batch ends where the same events
// one frame each end: after every key and update, what the skipped frame
// would do to the state (tui_settle_frame) is done; a view key's rebuild
// waits for the frame, and meanwhile the view is measured once per snapshot
// (tui_measure_view) for what the rebuild does to the selection, the rows a
// selection move walks and what a frame reads.
// A pass draws only when its frame may differ from the one on screen: after
// something was taken or an event came, or when the frame's stamp changed.
// After a resize event or a redraw notice the frame is drawn whole.
[[nodiscard]] Result<void> tui_event_loop(term::Terminal& terminal, term::Screen& screen, TuiState& state,
                                          StreamHandle& stream, const TuiFrameSettings& frame,
                                          const TuiWorkerStarter& start_worker, const TuiClock& clock = {});

// The interactive mode: prepares the console, starts the stream thread, runs
// the loop and gives everything back on every way out.
[[nodiscard]] Result<void> tui_run(const CollectorOptions& options, std::optional<std::string> distro, bool tree,
                                   CpuScale cpu_scale, HeaderMode header_mode, ColorMode color_mode);

}  // namespace qorvex
