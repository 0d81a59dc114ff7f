// The terminal UI's event loop and its reactions to keys, stream updates and
// the termination outcome; the console back ends are tui_loop_posix.cpp and
// tui_loop_windows.cpp. Drawing is in tui.cpp.
#include "tui_loop.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "guarded.hpp"

namespace qorvex {

// ===========================================================================
// Keys
// ===========================================================================

namespace {

// The keys the table knows: a character, Esc, the arrows and the page keys.
enum class TuiKey { Other, Char, Esc, Up, Down, PageUp, PageDown };

TuiKey key_of(const term::KeyEvent& key) {
  switch (key.code) {
    case term::KeyCode::Char: return TuiKey::Char;
    case term::KeyCode::Esc: return TuiKey::Esc;
    case term::KeyCode::Up: return TuiKey::Up;
    case term::KeyCode::Down: return TuiKey::Down;
    case term::KeyCode::PageUp: return TuiKey::PageUp;
    case term::KeyCode::PageDown: return TuiKey::PageDown;
    default: return TuiKey::Other;
  }
}

template <typename T>
T scroll_up(T value, T by) {
  return value > by ? static_cast<T>(value - by) : T{0};
}

template <typename T>
T scroll_down(T value, T by) {
  constexpr T top = std::numeric_limits<T>::max();
  return top - value > by ? static_cast<T>(value + by) : top;
}

void confirm(TuiState& state, TuiKeyResult& result) {
  if (!state.dialog_fits || !state.snapshot || !state.selection || !state.pending) return;
  Result<TerminationRequest> again = action_build_request(state.snapshot->action_scope, *state.selection);
  if (!again || *again != *state.pending) return;
  TerminationRequest request = std::move(*state.pending);
  state.pending.reset();
  state.action_text =
      "Sending SIGTERM to " + request.action_scope.distro + " PID " + std::to_string(request.pid) + "...";
  result.confirmed = std::move(request);
}

TuiKeyResult dialog_key(TuiState& state, TuiKey key, char32_t ch) {
  TuiKeyResult result;
  if (key == TuiKey::Char && ch == U'y') {
    confirm(state, result);
  } else if ((key == TuiKey::Char && ch == U'n') || key == TuiKey::Esc) {
    state.pending.reset();
    state.action_text = kTuiTerminationCancelled;
  } else if (key == TuiKey::Char && ch == U'q') {
    state.pending.reset();
    result.quit = true;
  }
  return result;
}

TuiKeyResult help_key(TuiState& state, TuiKey key, char32_t ch) {
  TuiKeyResult result;
  switch (key) {
    case TuiKey::Char:
      if (ch == U'?') {
        state.help_open = false;
        state.help_scroll = 0;
      } else if (ch == U'q') {
        result.quit = true;
      }
      break;
    case TuiKey::Esc: state.help_open = false; break;
    case TuiKey::Up: state.help_scroll = scroll_up<std::uint16_t>(state.help_scroll, 1); break;
    case TuiKey::Down: state.help_scroll = scroll_down<std::uint16_t>(state.help_scroll, 1); break;
    case TuiKey::PageUp: state.help_scroll = scroll_up<std::uint16_t>(state.help_scroll, 10); break;
    case TuiKey::PageDown: state.help_scroll = scroll_down<std::uint16_t>(state.help_scroll, 10); break;
    case TuiKey::Other: break;
  }
  return result;
}

void move(TuiState& state, std::size_t step, bool down, const TuiViewRows& view_rows) {
  if (state.selection_mode) {
    tui_move_selection(state, view_rows ? view_rows() : state.selectable_rows, step, down);
  } else if (down) {
    state.table_scroll = scroll_down<std::uint64_t>(state.table_scroll, step);
  } else {
    state.table_scroll = scroll_up<std::uint64_t>(state.table_scroll, step);
  }
}

// A character key of normal mode; true when the rows are to be rebuilt.
bool normal_char(TuiState& state, char32_t ch, TuiKeyResult& result) {
  switch (ch) {
    case U'q': result.quit = true; return false;
    case U'?':
      state.help_open = true;
      state.help_scroll = 0;
      return false;
    case U'c':
    case U'm':
    case U'n':
      state.view.sort_key = ch == U'c' ? SortKey::Cpu : ch == U'm' ? SortKey::Memory : SortKey::Name;
      state.table_scroll = 0;
      return true;
    case U'r':
      state.view.descending = !state.view.descending;
      state.table_scroll = 0;
      return true;
    case U'i': state.hide_infra = !state.hide_infra; return true;
    case U'w':
      state.hide_windows = !state.hide_windows;
      state.table_scroll = 0;
      return true;
    case U'h': state.show_hosts = !state.show_hosts; return true;
    case U'0': state.hide_zero = !state.hide_zero; return true;
    case U't':
      state.tree = !state.tree;
      state.table_scroll = 0;
      state.selection_mode = false;
      state.selection.reset();
      return true;
    case U's':
      state.action_text.clear();
      state.selection_mode = !state.selection_mode;
      state.selection.reset();
      if (state.selection_mode) {
        state.tree = false;
        state.table_scroll = 0;
      }
      return true;
    case U'k': tui_request_termination(state); return false;
    default: return false;
  }
}

TuiKeyResult normal_key(TuiState& state, TuiKey key, char32_t ch, const TuiViewRows& view_rows) {
  TuiKeyResult result;
  switch (key) {
    case TuiKey::Char: result.rebuild = normal_char(state, ch, result); break;
    case TuiKey::Esc: result.quit = true; break;
    case TuiKey::Up: move(state, 1, false, view_rows); break;
    case TuiKey::Down: move(state, 1, true, view_rows); break;
    case TuiKey::PageUp: move(state, 10, false, view_rows); break;
    case TuiKey::PageDown: move(state, 10, true, view_rows); break;
    case TuiKey::Other: break;
  }
  return result;
}

}  // namespace

TuiKeyResult tui_apply_key(TuiState& state, const term::KeyEvent& key, const TuiViewRows& view_rows) {
  if (key.kind == term::KeyKind::Release) return {};
  // Only the code and the character count; the modifiers never do.
  TuiKey which = key_of(key);
  if (state.pending) return dialog_key(state, which, key.ch);
  if (state.help_open) return help_key(state, which, key.ch);
  return normal_key(state, which, key.ch, view_rows);
}

TuiKeyResult tui_handle_key(TuiState& state, const term::KeyEvent& key) {
  TuiKeyResult result = tui_apply_key(state, key);
  if (result.rebuild) tui_rebuild_rows(state);
  return result;
}

void tui_move_selection(TuiState& state, std::size_t step, bool down) {
  tui_move_selection(state, state.selectable_rows, step, down);
}

void tui_move_selection(TuiState& state, const std::vector<SelectableRow>& rows, std::size_t step, bool down) {
  if (rows.empty()) {
    state.selection.reset();
    return;
  }
  const std::optional<std::size_t> current = tui_selected_index(state, rows);
  std::size_t target = 0;
  if (!current) {
    target = down ? 0 : rows.size() - 1;
  } else if (down) {
    std::size_t last = rows.size() - 1;
    target = last - *current > step ? *current + step : last;
  } else {
    target = *current - (step < *current ? step : *current);
  }
  state.selection = rows[target].row;
  state.selection_hint = target;
}

void tui_request_termination(TuiState& state) {
  if (state.worker_rx) {
    state.action_text = kTuiAlreadyRunning;
    return;
  }
  if (!state.selection) {
    state.action_text = kTuiSelectFirst;
    return;
  }
  std::optional<ActionScope> scope;
  if (state.snapshot) scope = state.snapshot->action_scope;
  Result<TerminationRequest> request = action_build_request(scope, *state.selection);
  if (!request) {
    state.action_text = request.error().message;
    return;
  }
  state.pending = std::move(*request);
  state.dialog_fits = false;
}

// ===========================================================================
// Stream updates and the termination outcome
// ===========================================================================

void tui_take_snapshot(TuiState& state, MonitorSnapshot snapshot) {
  std::optional<ActionScope> held;
  if (state.snapshot) held = state.snapshot->action_scope;
  if (held != snapshot.action_scope) state.selection.reset();

  std::string status;
  for (const std::string& warning : snapshot.warnings) {
    if (!status.empty()) status += "; ";
    status += warning;
  }
  state.status = std::move(status);

  state.snapshot = std::move(snapshot);
  tui_rebuild_rows(state);

  if (state.pending) {
    bool kept = false;
    if (state.selection) {
      Result<TerminationRequest> again = action_build_request(state.snapshot->action_scope, *state.selection);
      kept = again && *again == *state.pending;
    }
    if (!kept) {
      state.pending.reset();
      state.action_text = kTuiConfirmationCancelled;
    }
  }
}

void tui_take_stream_failure(TuiState& state, std::string text, MonoTime now) {
  state.status = std::move(text);
  state.selection.reset();
  state.pending.reset();
  if (!state.snapshot) return;
  MonitorSnapshot& held = *state.snapshot;
  held.action_scope.reset();
  held.host_cpu_percent.reset();
  held.cpu_breakdown.reset();
  held.host_memory.reset();
  held.environment_totals = EnvironmentTotals{};
  cpu_history_push(held.cpu_history, now, std::nullopt);
  cpu_history_push(held.memory_history, now, std::nullopt);
}

void tui_take_action_outcome(TuiState& state) {
  if (!state.worker_rx) return;
  Received<std::string> got = state.worker_rx->try_recv();
  switch (got.status) {
    case RecvStatus::Value:
      state.action_text = std::move(*got.value);
      state.worker_rx.reset();
      break;
    case RecvStatus::Disconnected:
      state.action_text = kTuiWorkerStopped;
      state.worker_rx.reset();
      break;
    case RecvStatus::Empty:
    case RecvStatus::TimedOut: break;
  }
}

// ===========================================================================
// The loop
// ===========================================================================

StreamHandle::~StreamHandle() { tui_stop_stream(*this); }

void tui_stop_stream(StreamHandle& stream) {
  if (stream.stop) stream.stop->store(true);
  stream.updates.reset();
  stream.settings.reset();
  stream.stop.reset();
  stream.container_detail.reset();
}

void tui_update_container_detail(const TuiState& state, StreamHandle& stream) {
  if (!stream.container_detail) return;
  bool detail = state.tree;
  if (!detail && stream.settings) {
    std::optional<CollectorOptions> settings = stream.settings->copy();
    if (settings) detail = settings->show_container_processes;
  }
  stream.container_detail->store(detail);
}

void tui_start_action_worker(Sender<std::string> outcome, TerminationRequest request) {
  std::thread(action_worker, std::move(outcome), std::move(request), kActionHelperLimit).detach();
}

namespace {

// Step 2 of a pass: every queued update, without waiting. True when one came;
// `snapshot_taken` is set when a snapshot came (the rows are rebuilt). A
// failure marks the histories at `now`.
bool take_stream_updates(TuiState& state, StreamHandle& stream, MonoTime now, bool& snapshot_taken) {
  if (!stream.updates) return false;
  bool taken = false;
  while (true) {
    Received<StreamUpdate> got = stream.updates->try_recv();
    if (got.status != RecvStatus::Value) return taken;
    taken = true;
    if (auto* snapshot = std::get_if<MonitorSnapshot>(&*got.value)) {
      tui_take_snapshot(state, std::move(*snapshot));
      snapshot_taken = true;
    } else if (auto* failed = std::get_if<StreamFailed>(&*got.value)) {
      tui_take_stream_failure(state, std::move(failed->text), now);
    }
  }
}

}  // namespace

std::optional<TuiFrameStamp> tui_frame_stamp(term::Terminal& terminal, const TuiState& state, MonoTime now) {
  Result<term::TerminalSize> size = terminal.size();
  if (!size) return std::nullopt;
  TuiFrameStamp stamp{*size, std::nullopt, std::nullopt};
  if (state.snapshot) {
    stamp.cpu_slot = cpu_history_slot(state.snapshot->cpu_history, now);
    stamp.memory_slot = cpu_history_slot(state.snapshot->memory_history, now);
  }
  return stamp;
}

namespace {

// A y that reaches the dialog: it acts only on a dialog shown whole.
bool confirms(const TuiState& state, const term::KeyEvent& key) {
  return state.pending && key.code == term::KeyCode::Char && key.ch == U'y' && key.kind != term::KeyKind::Release;
}

// The views of the held snapshot measured while the rows wait for their
// rebuild, one per view the keys went through; forgotten when an update
// comes. A flood of view keys then costs a measure per view, not a rebuild
// per key. The selectable rows they keep are bounded: past kRowBudget the
// other views are forgotten (and measured again when the keys come back).
class ViewMeasures {
 public:
  ViewMeasures() : entries_(kTuiViewCount) {}

  const TuiViewMeasure& of(TuiState& state) {
    std::optional<TuiViewMeasure>& entry = entries_[tui_view_index(state)];
    if (!entry) {
      TuiViewMeasure measure = tui_measure_view(state);
      if (kept_rows_ + measure.selectable.size() > kRowBudget) clear();
      kept_rows_ += measure.selectable.size();
      entry = std::move(measure);
    }
    return *entry;
  }

  void clear() {
    for (std::optional<TuiViewMeasure>& entry : entries_) entry.reset();
    kept_rows_ = 0;
  }

 private:
  static constexpr std::size_t kRowBudget = 65536;
  std::vector<std::optional<TuiViewMeasure>> entries_;
  std::size_t kept_rows_ = 0;
};

}  // namespace

Result<void> tui_event_loop(term::Terminal& terminal, term::Screen& screen, TuiState& state, StreamHandle& stream,
                            const TuiFrameSettings& frame, const TuiWorkerStarter& start_worker,
                            const TuiClock& clock) {
  const auto now_of = [&clock] { return clock ? clock() : std::chrono::steady_clock::now(); };
  // The frame on screen is redrawn only when it may no longer be what the
  // state shows: after an update, an outcome or an event, or when the size or
  // the sparklines' slots moved on.
  bool stale = true;
  std::optional<TuiFrameStamp> shown;
  // While set, the passes take the events that have already come without
  // drawing: a flood of keys costs one frame per batch, not one per key. A
  // batch ends when no event is left, once kTuiBatchTime has passed, at a
  // resize or a redraw notice, and at a y that reaches a dialog no frame has
  // shown yet (y acts only once a frame has shown it whole).
  std::optional<MonoTime> batch_end;
  // A view key acted since the rows were built: they are rebuilt for the
  // frame, and until then the view's measure tells what the rebuild would do
  // to the selection, which rows a selection move walks and what a frame
  // reads.
  bool rows_stale = false;
  ViewMeasures measures;
  const auto rebuild_rows = [&] {
    if (rows_stale) tui_rebuild_rows(state);
    rows_stale = false;
  };
  const TuiViewRows view_rows = [&]() -> const std::vector<SelectableRow>& {
    return rows_stale ? measures.of(state).selectable : state.selectable_rows;
  };
  // The open dialog has been on screen: a frame was drawn since it opened.
  // Until then a y is held back: the batch ends, and the y acts right after
  // the frame.
  bool dialog_shown = false;
  std::optional<term::KeyEvent> held_y;
  // What the frame a batch skips would have done to the state: the next key
  // acts from there.
  const auto settle = [&] {
    if (!tui_frame_may_settle(state)) return;
    Result<term::TerminalSize> size = terminal.size();
    if (!size) return;
    TuiTableShape table;
    if (!state.pending && !state.help_open) {
      table = rows_stale ? tui_measured_shape(state, measures.of(state)) : tui_table_shape(state);
    }
    tui_settle_frame(state, table, term::Rect{0, 0, size->width, size->height}, frame.header_mode, frame.interval);
  };
  while (true) {
    // A held y came before whatever has come since: the pass that draws the
    // frame it waits for takes nothing else first.
    if (!held_y) {
      const bool had_outcome = state.worker_rx.has_value();
      tui_take_action_outcome(state);
      bool snapshot_taken = false;
      const bool updated = take_stream_updates(state, stream, now_of(), snapshot_taken);
      if (updated) measures.clear();
      if (snapshot_taken) rows_stale = false;  // rebuilt with it
      if (updated || (had_outcome && !state.worker_rx)) stale = true;

      if (tui_take_redraw_notice()) {
        screen.invalidate();
        stale = true;
        batch_end.reset();
      }
    }

    if (batch_end) {
      settle();
    } else {
      rebuild_rows();
      const MonoTime now = now_of();
      std::optional<TuiFrameStamp> stamp = tui_frame_stamp(terminal, state, now);
      if (stale || !stamp || stamp != shown) {
        Result<void> drawn = screen.draw([&](term::Buffer& buffer) {
          tui_draw_frame(buffer, buffer.area(), state, frame.header_mode, frame.wsl_only, frame.interval, now);
        });
        if (!drawn) return drawn;
        stale = false;
        shown = stamp;
      }
      dialog_shown = state.pending.has_value();
    }

    std::optional<term::Event> event;
    if (held_y) {
      event = *held_y;
      held_y.reset();
    } else {
      Result<std::optional<term::Event>> polled =
          terminal.poll_event(batch_end ? std::chrono::milliseconds(0) : kTuiInputWait);
      if (!polled) return std::move(polled).error();
      if (!polled->has_value()) {
        batch_end.reset();
        continue;
      }
      event = std::move(*polled);
    }
    stale = true;
    if (!batch_end) batch_end = now_of() + kTuiBatchTime;
    // A resize, even back to the same size, may have reflowed the screen.
    if (std::holds_alternative<term::ResizeEvent>(*event)) {
      screen.invalidate();
      batch_end.reset();
      continue;
    }
    // Pastes are dropped whole: nothing in them acts.
    const auto* key = std::get_if<term::KeyEvent>(&*event);
    if (key == nullptr || key->kind == term::KeyKind::Release) continue;
    if (confirms(state, *key) && !dialog_shown) {
      held_y = *key;
      batch_end.reset();
      continue;
    }

    const bool tree_before = state.tree;
    const bool pending_before = state.pending.has_value();
    TuiKeyResult result = tui_apply_key(state, *key, view_rows);
    if (result.quit) return {};
    if (result.rebuild) {
      rows_stale = true;
      // The rebuild keeps the selection only while its row is in the view.
      if (state.selection) tui_keep_selection(state, measures.of(state));
    }
    if (result.confirmed) {
      Channel<std::string> outcome = make_channel<std::string>();
      state.worker_rx = std::move(outcome.receiver);
      start_worker(std::move(outcome.sender), std::move(*result.confirmed));
    }
    if (state.pending && !pending_before) dialog_shown = false;
    if (state.tree != tree_before) tui_update_container_detail(state, stream);
    if (now_of() >= *batch_end) batch_end.reset();
  }
}

// ===========================================================================
// tui_run: start-up and teardown
// ===========================================================================

namespace {

// The prepared console: the saved modes (written back on release, also when
// the terminal was never made) and the terminal once it is.
class TuiConsole {
 public:
  explicit TuiConsole(const ConsoleModes& modes) : modes_(modes) { tui_arm_exit_restore(modes_); }
  TuiConsole(const TuiConsole&) = delete;
  TuiConsole& operator=(const TuiConsole&) = delete;
  ~TuiConsole() { release(); }

  // Raw mode, the alternate screen, the cursor hidden, bracketed paste, the
  // screen drawer.
  [[nodiscard]] Result<void> prepare(bool color) {
    Result<std::unique_ptr<term::Terminal>> opened = term::open_console_terminal();
    if (!opened) return std::move(opened).error();
    terminal_ = std::move(*opened);
    if (Result<void> raw = terminal_->enter_raw_mode(); !raw) return raw;
    tui_note_terminal_taken();
    if (Result<void> alternate = terminal_->enter_alternate_screen(); !alternate) return alternate;
    if (Result<void> hidden = terminal_->set_cursor_visible(false); !hidden) return hidden;
    if (Result<void> paste = terminal_->set_bracketed_paste(true); !paste) return paste;
    screen_.emplace(*terminal_, color);
    return {};
  }

  term::Terminal& terminal() { return *terminal_; }
  term::Screen& screen() { return *screen_; }

 private:
  // Raw mode off, bracketed paste off, the alternate screen left, the cursor
  // shown (each failure ignored), the terminal let go, then the saved modes
  // written back. A stop or continue from here on leaves the terminal alone.
  void release() {
    tui_note_terminal_given_back();
    if (terminal_) {
      (void)terminal_->leave_raw_mode();
      (void)terminal_->set_bracketed_paste(false);
      (void)terminal_->leave_alternate_screen();
      (void)terminal_->set_cursor_visible(true);
      screen_.reset();
      terminal_.reset();
    }
    tui_restore_console_modes(modes_);
    tui_disarm_exit_restore();
  }

  ConsoleModes modes_;
  std::unique_ptr<term::Terminal> terminal_;
  std::optional<term::Screen> screen_;
};

Result<void> run_prepared(const CollectorOptions& options, std::optional<std::string> distro, bool tree,
                          CpuScale cpu_scale, HeaderMode header_mode, bool color, const ConsoleModes& modes) {
  // Declared in the reverse of the teardown order: the stream goes first,
  // then the state, then the console.
  TuiConsole console(modes);
  if (Result<void> prepared = console.prepare(color); !prepared) return prepared;

  TuiState state = tui_state_new(options, tree, cpu_scale, color);

  StreamHandle stream;
  stream.settings = std::make_shared<Guarded<CollectorOptions>>(options);
  stream.stop = std::make_shared<WaitableFlag>(false);
  stream.container_detail = std::make_shared<WaitableFlag>(tree || options.show_container_processes);
  Channel<StreamUpdate> updates = make_channel<StreamUpdate>();
  stream.updates = std::move(updates.receiver);
  std::thread(stream_thread_main, std::move(updates.sender), std::move(distro), stream.settings,
              stream.container_detail, stream.stop)
      .detach();

  const TuiFrameSettings frame{header_mode, options.wsl_only, options.interval};
  return tui_event_loop(console.terminal(), console.screen(), state, stream, frame, tui_start_action_worker);
}

}  // namespace

Result<void> tui_run(const CollectorOptions& options, std::optional<std::string> distro, bool tree,
                     CpuScale cpu_scale, HeaderMode header_mode, ColorMode color_mode) {
  const bool color = tui_color_enabled(color_mode);
  Result<ConsoleModes> modes = tui_save_console_modes();
  if (!modes) return std::move(modes).error();
  try {
    return run_prepared(options, std::move(distro), tree, cpu_scale, header_mode, color, *modes);
  } catch (...) {
    // A fatal error (a thread that could not start): the guards above have
    // given the console back while it unwound; it goes on from here.
    throw;
  }
}

}  // namespace qorvex
