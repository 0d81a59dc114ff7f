// The interactive terminal UI: its state, the table lines built from a
// snapshot, and the drawing of one frame (header, rule, body, footer) onto a
// terminal-layer buffer. The terminal itself is the term layer's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action.hpp"
#include "channel.hpp"
#include "cpu_accounting.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "output.hpp"
#include "query_api.hpp"
#include "records.hpp"
#include "screen.hpp"

namespace qorvex {

// A text wrapped at a width, kept until either changes.
struct TuiWrappedText {
  std::string text;
  std::uint16_t width = 0;
  std::vector<term::Line> lines;
};

struct TuiState {
  std::optional<MonitorSnapshot> snapshot;      // the latest snapshot, views re-sorted for this UI
  std::optional<ResourceRow> selection;         // the selected row (selection mode only)
  std::optional<Receiver<std::string>> worker_rx;  // while a confirmed termination runs
  std::vector<term::Line> table_lines;          // the table as shown
  std::size_t table_width = 0;                  // columns of the widest of table_lines
  std::string status = "sampling...";           // warnings of the latest snapshot, or the stream's failure
  // The selectable lines of table_lines; line_offset holds the index of the
  // line in table_lines, not a byte offset.
  std::vector<SelectableRow> selectable_rows;
  // Where in selectable_rows the selection was last put or found: checked
  // first, so that a key in selection mode costs no walk over the rows, and
  // kept across a rebuild while the entry there is still the selected row, so
  // that the selection stays on the second of two rows of one identity.
  std::size_t selection_hint = 0;
  std::string action_text;                      // the last message about the termination action
  std::optional<TerminationRequest> pending;    // the request of the confirmation dialog
  ViewOptions view;                             // how the snapshot's views are re-sorted
  std::uint64_t table_scroll = 0;               // first table line shown
  std::uint16_t help_scroll = 0;                // first help line shown
  bool color = false;                           // colours and dim attributes are used
  bool help_open = false;
  bool tree = false;                            // tree view, else flat view
  bool hide_infra = false;                      // key i
  bool hide_windows = false;                    // key w
  bool show_hosts = false;                      // key h
  bool hide_zero = false;                       // key 0: lines with " 0.00%" hidden
  CpuScale cpu_scale = CpuScale::Core;
  bool selection_mode = false;                  // arrows move the selection (key s)
  bool dialog_fits = false;                     // the last frame showed the whole dialog
  // The help overlay and the dialog as the last frame wrapped them.
  TuiWrappedText help_wrapped;
  TuiWrappedText dialog_wrapped;
  // How often the rows were rendered: rebuilt (tui_rebuild_rows) and measured
  // without styling (tui_measure_view). Tests and benches count them.
  std::uint64_t rebuilds = 0;
  std::uint64_t views_measured = 0;
};

// The state at start-up.
TuiState tui_state_new(const CollectorOptions& options, bool tree, CpuScale cpu_scale, bool color);

// Always: true; Never: false; Auto: false when NO_COLOR is set and not empty
// or TERM is exactly "dumb", else true.
bool tui_color_enabled(ColorMode color_mode);

// Draws one whole frame of the state into the area of the buffer; writes
// table_scroll and help_scroll (clamped) and dialog_fits.
void tui_draw_frame(term::Buffer& frame, term::Rect area, TuiState& state, HeaderMode header_mode, bool wsl_only,
                    const Duration& interval, MonoTime now);

// Re-sorts the held snapshot under the view, renders the flat table or the
// tree text, and rebuilds table_lines, selectable_rows and the selection.
void tui_rebuild_rows(TuiState& state);

// What a frame reads of the table: how many lines it has and the line of the
// selected row, if one is shown.
struct TuiTableShape {
  std::uint64_t line_count = 0;
  std::optional<std::uint64_t> selected_line;
};

// The shape of the table lines the state holds.
TuiTableShape tui_table_shape(const TuiState& state);

// False when a frame drawn now would leave the state as it is: no dialog is
// open, the scroll of the body shown (the help or the table) is 0, and no
// row is selected under the table (a clamp only lowers a scroll).
bool tui_frame_may_settle(const TuiState& state);

// What drawing a frame of `area` does to the state, without drawing it: in
// the dialog dialog_fits, in the help overlay help_scroll clamped, else
// table_scroll moved to show the selected line of `table` and clamped to its
// lines. tui_draw_frame does the same with the shape of the lines held.
void tui_settle_frame(TuiState& state, const TuiTableShape& table, term::Rect area, HeaderMode header_mode,
                      const Duration& interval);

// What tui_rebuild_rows would make of the held snapshot in the view the state
// asks for now, as far as a frame, the selection and its moves read it: the
// number of table lines and the selectable rows (line_offset: the index of
// the line among them). Renders the text but styles no line; re-sorts the
// snapshot's views as a rebuild does. Nothing without a snapshot.
struct TuiViewMeasure {
  std::uint64_t line_count = 0;
  std::vector<SelectableRow> selectable;
};
TuiViewMeasure tui_measure_view(TuiState& state);

// What the rebuild of the measured view does to the selection: kept at the
// hint while the entry there is still the row, else moved to the first entry
// that is, else cleared; the row copied from that entry.
void tui_keep_selection(TuiState& state, const TuiViewMeasure& measure);

// The shape of the measured view's table, for the selection where
// tui_keep_selection put it.
TuiTableShape tui_measured_shape(const TuiState& state, const TuiViewMeasure& measure);

// The number of views the rows can be rebuilt in, and the state's view among
// them: sort key, direction, tree and the four filters.
inline constexpr std::size_t kTuiViewCount = 3 * 2 * 2 * 2 * 2 * 2 * 2;
std::size_t tui_view_index(const TuiState& state);

// The text cut to `width` columns with "…" at the end when it is wider.
std::string tui_fit_text(std::string_view text, std::size_t width);

// Row identity: environment, kind, source, id, pid and start_id.
bool tui_same_row(const ResourceRow& a, const ResourceRow& b);

// The index in selectable_rows of the selected row: selection_hint when that
// entry is the row, else the first entry that is; none without a selection
// or when its row is not shown.
std::optional<std::size_t> tui_selected_index(const TuiState& state);
// The same among `rows`, the selectable rows of a view.
std::optional<std::size_t> tui_selected_index(const TuiState& state, const std::vector<SelectableRow>& rows);

// Walks the table text, yielding one styled line at a time.
struct TuiTableLines {
  bool color = false;
  bool tree = false;
  bool hide_zero = false;
  std::size_t skip = 0;   // head lines still to skip
  std::size_t taken = 0;  // lines taken after the head, dropped ones included
  std::string_view rest;  // the text not yet read
};

// The next styled line, or none at the end of the text.
std::optional<term::Line> tui_next_table_line(TuiTableLines& lines);

}  // namespace qorvex
