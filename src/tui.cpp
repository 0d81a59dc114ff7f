// The terminal UI's frame: layout, classic header, rule, table, help overlay,
// confirmation dialog and footer; the table lines rebuilt from a snapshot.
// The compact header lines are in header; drawing primitives in screen.
#include "tui.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "header.hpp"
#include "numbers.hpp"
#include "text.hpp"
#include "text_width.hpp"

namespace qorvex {

namespace {

using term::Line;
using term::Rect;
using term::Style;

// Appended after the dynamic lines that help_body builds, then wrapped to the body width along
// with them.
constexpr std::string_view kHelpText =
    "Summary: independent observations, NOT an additive host breakdown.\n"
    "\n"
    "Host CPU: physical execution (Hyper-V when present); whole host = 100%.\n"
    "Host RAM: physical total minus available; G/M/K use powers of 1024.\n"
    "History: left is older, right is now; fixed 0-100% scale for CPU and RAM.\n"
    "Each column spans the configured refresh interval, also shown in the footer.\n"
    "History: 23 slots at 120+ columns, 15 at 80-119; hidden below 80.\n"
    "At the default 3s interval these cover 69s and 45s respectively.\n"
    "All columns shift left together; waiting slots hold the previous value.\n"
    "Blank: before first sample. '!': failed/unavailable until recovery.\n"
    "TERM=dumb uses ASCII levels. No host history in WSL-only.\n"
    "Win CPU: Windows root execution, including interrupts and short-lived tasks.\n"
    "Without a hypervisor, Win CPU equals host CPU; unavailable counters show N/A.\n"
    "WSL CPU: shared kernel minus verified Docker/WSLC cgroup CPU.\n"
    "Common-window rates use interpolation of cumulative counters (estimates).\n"
    "Sampled once; includes other distros even with --wsl-only.\n"
    "WSL*: overlap unresolved; inclusive CLI/kernel readings remain, see warnings.\n"
    "Read-only container probes require sh, cgroup v2 and a dedicated leaf cgroup.\n"
    "Kernel boot and cgroup identities must match; no extrapolation or negative clamp.\n"
    "Exact WSLC/Docker aliases count once under Docker. RAM stays unchanged.\n"
    "WSLC / Docker: container totals, excluding their process detail rows.\n"
    "CPU sums can differ: sampling windows, guest accounting, overlap and other VMs.\n"
    "Hypervisor work is not assigned to Win; values are never scaled to fit the total.\n"
    "RAM observations: Win working sets; WSL RSS; container CLI memory.\n"
    "Shared pages and overlapping environments prevent adding these values.\n"
    "N/A: disabled, warming up, unavailable or incomplete collection.\n"
    "--wsl-only: WSL-native uses visible CPUs; Windows-native uses host CPUs.\n"
    "Filters, limits, sorting and row CPU scale do not change the summary.\n"
    "\n"
    "? close help | t tree/flat | c/m/n sort CPU/memory/name | r reverse\n"
    "i infrastructure | w Windows processes/apps | h VM hosts | 0 zero rows | arrows/Pg scroll\n"
    "s select in flat view (arrows/Pg move selection); s returns to scrolling\n"
    "k request SIGTERM (Windows TUI, primary WSL only); y confirms, Esc cancels\n"
    "Termination needs Python 3.9+ and pidfd in WSL; no install or kill fallback.\n"
    "One request at a time; accepted does not mean exited. ? shows the full result.\n"
    "--header classic restores the one-line header; --color never disables colors.";

// Shown instead of the confirmation dialog when the wrapped dialog is taller than the body.
constexpr std::string_view kResizeText = "Resize to show the full target before confirming. Esc cancels.";

std::string_view view_label(const TuiState& state) { return state.tree ? "tree" : "flat"; }

// The final return covers values outside the three listed cases.
std::string_view sort_label(SortKey key) {
  switch (key) {
    case SortKey::Cpu: return "cpu";
    case SortKey::Memory: return "memory";
    case SortKey::Name: return "name";
  }
  return "cpu";
}

std::string_view footer_sort_label(SortKey key) { return key == SortKey::Memory ? "mem" : sort_label(key); }

std::string_view order_label(const TuiState& state) { return state.view.descending ? "desc" : "asc"; }

// A down arrow (U+2193) for descending and an up arrow (U+2191) for ascending.
std::string_view order_arrow(const TuiState& state) { return state.view.descending ? "\u2193" : "\u2191"; }

std::string_view scale_legend(CpuScale scale) { return scale == CpuScale::Core ? "1 core = 100%" : "whole host = 100%"; }

std::string_view footer_scale_label(CpuScale scale) { return scale == CpuScale::Core ? "core" : "host"; }

// The interval in seconds with one decimal.
std::string interval_seconds(const Duration& interval) {
  // For example, 2 s and 500000000 ns give 2.5, which is shown as "2.5".
  return format_fixed(static_cast<double>(interval.seconds) + static_cast<double>(interval.nanoseconds) / 1e9, 1);
}

// The interval in whole milliseconds, saturating.
std::uint64_t interval_milliseconds(const Duration& interval) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t extra = interval.nanoseconds / 1'000'000;
  // seconds times 1000 plus extra fits in 64 bits exactly when seconds is at most (max - extra) /
  // 1000. For example, 3 s and 0 ns give 3000.
  if (interval.seconds > (kMax - extra) / 1000) return kMax;
  return interval.seconds * 1000 + extra;
}

// The text's lines split at line feeds (a last line without one counts when
// it is not empty).
std::vector<std::string_view> text_lines(std::string_view text) {
  // "a\n\nb" gives "a", "", "b", and a trailing "\n" adds no empty line. render_table relies on
  // this when it adds line.size() + 1 to reach the byte offset of each line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Plain lines of a text whose lines are separated by line feeds (every piece
// counts, empty ones included).
std::vector<Line> plain_lines(std::string_view text) {
  // Unlike text_lines, "" gives one empty line, and a trailing "\n" gives a final empty line.
  std::vector<Line> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    lines.push_back(Line::plain(std::string(text.substr(start, end == std::string_view::npos ? end : end - start))));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

Style dim_if(bool color) {
  Style style;
  style.dim = color;
  return style;
}

// The first entry of `rows` that is `row`.
std::optional<std::size_t> first_selectable_index(const std::vector<SelectableRow>& rows, const ResourceRow& row) {
  // Linear search, used by tui_selected_index when the selection hint no longer points at the row.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (tui_same_row(rows[i].row, row)) return i;
  }
  return std::nullopt;
}

// The four parts of a frame, from the top.
struct FrameParts {
  Rect header;
  Rect rule;
  Rect body;
  Rect footer;
};

FrameParts frame_parts(Rect area, HeaderMode header_mode) {
  // The compact header needs a height of at least 4, else it takes one line. The rule is shown
  // only when header, rule, one body line and the footer all fit. For example, a height of 5 is
  // needed with a 2-line header and 4 with a 1-line header.
  std::uint16_t header_height = header_mode == HeaderMode::Compact && area.height >= 4 ? 2 : 1;
  std::uint16_t rule_height = area.height >= (header_height == 2 ? 5 : 4) ? 1 : 0;
  const term::Constraint constraints[] = {term::Constraint::length(header_height),
                                          term::Constraint::length(rule_height), term::Constraint::min(1),
                                          term::Constraint::length(1)};
  // The parts come back in the order of the constraints: header, rule, body, footer.
  std::vector<Rect> parts = term::split_vertical(area, constraints);
  return {parts[0], parts[1], parts[2], parts[3]};
}

std::vector<Line> header_of(const TuiState& state, Rect area, HeaderMode header_mode, bool wsl_only,
                            const Duration& interval, MonoTime now) {
  if (header_mode == HeaderMode::Compact) {
    return header_lines(state.snapshot, area.width, area.height, state.color, wsl_only, interval.to_chrono(), now);
  }
  std::string text = " ";
  text += view_label(state);
  text += " | Host CPU ";
  text += header_cpu_text(state.snapshot);
  text += " | CPU ";
  text += scale_legend(state.cpu_scale);
  text += " | sort ";
  text += sort_label(state.view.sort_key);
  text += ' ';
  text += order_label(state);
  text += " | interval ";
  text += std::to_string(interval_milliseconds(interval));
  text += "ms";
  // The classic header is one line, cut with an ellipsis when it is wider than the area.
  return {Line::plain(tui_fit_text(text, area.width))};
}

void draw_rule(term::Buffer& frame, Rect area, const TuiState& state, const std::vector<Line>& header) {
  if (area.height == 0) return;
  std::size_t widest = 0;
  // The rule is as wide as the widest header line, in flat view at least the table width (measured
  // at rebuild), and never wider than the area.
  for (const Line& line : header) widest = std::max(widest, term::line_width(line));
  if (!state.tree) widest = std::max(widest, state.table_width);
  std::size_t count = std::min<std::size_t>(area.width, widest);
  // A dumb terminal gets an ASCII hyphen instead of the box-drawing line.
  std::string_view glyph = header_term_is_dumb() ? "-" : "\u2500";
  std::string rule;
  for (std::size_t i = 0; i < count; ++i) rule += glyph;
  frame.set_line(area.x, area.y, Line::plain(std::move(rule), dim_if(state.color)), area.width);
}

// The text's lines wrapped at the width, wrapped again only when the text or
// the width changed since the last time.
const std::vector<Line>& wrapped(TuiWrappedText& kept, std::string text, std::uint16_t width) {
  // The text is rebuilt by the caller on every frame, but wrapping happens only when it or the
  // width differs from the copy kept in `kept`.
  if (kept.width != width || kept.text != text) {
    kept.lines = term::wrap_lines(plain_lines(text), width);
    kept.text = std::move(text);
    kept.width = width;
  }
  return kept.lines;
}

// The dialog's lines in the body, dialog_fits set: the dialog when it fits
// whole, else the resize text.
std::vector<Line> dialog_body(TuiState& state, Rect area) {
  // Requires state.pending; both callers check it before calling.
  const TerminationRequest& request = *state.pending;
  std::string text = "Send SIGTERM?\n\nWSL: " + sanitize_text(request.action_scope.distro) +
                     "\nPID: " + std::to_string(request.pid) + "\nProcess: " + request.name +
                     "\n\nRequests normal termination; the process may ignore it.\ny confirm | n / Esc cancel";
  const std::vector<Line>& lines = wrapped(state.dialog_wrapped, std::move(text), area.width);
  // Records whether every wrapped line fits the body height. For example, 7 wrapped lines need a
  // body at least 7 lines high.
  state.dialog_fits = lines.size() <= area.height;
  // The resize text is not cached; it is wrapped again on each call.
  if (!state.dialog_fits) return term::wrap_lines(plain_lines(kResizeText), area.width);
  return lines;
}

// The help overlay's lines in the body (wrapped again only when the text or
// the width changed), help_scroll clamped to them.
const std::vector<Line>& help_body(TuiState& state, Rect area, const Duration& interval) {
  std::string text = "Help (? / Esc close, arrows / Pg scroll)\n";
  text += "Refresh: " + interval_seconds(interval) + "s | Row CPU scale: ";
  text += scale_legend(state.cpu_scale);
  text += "\nSort: ";
  text += sort_label(state.view.sort_key);
  text += ' ';
  text += order_label(state);
  text += '\n';
  // Status and action lines appear only when non-empty, so the line count, and with it the scroll
  // limit, can change between frames.
  if (!state.status.empty()) text += "Status: " + state.status + "\n";
  if (!state.action_text.empty()) text += "Action: " + state.action_text + "\n";
  text += '\n';
  text += kHelpText;
  const std::vector<Line>& lines = wrapped(state.help_wrapped, std::move(text), area.width);
  // For example, 50 wrapped lines in a body 20 high give an overflow of 30, so help_scroll is
  // lowered to at most 30. The cap at the uint16 maximum keeps the value within help_scroll's
  // type.
  std::size_t overflow = lines.size() > area.height ? lines.size() - area.height : 0;
  std::size_t limit = std::min<std::size_t>(overflow, std::numeric_limits<std::uint16_t>::max());
  if (state.help_scroll > limit) state.help_scroll = static_cast<std::uint16_t>(limit);
  return lines;
}

// The table's scroll moved to show the selected line, then clamped to the lines.
void settle_table(TuiState& state, const TuiTableShape& table, Rect area) {
  const std::uint64_t height = area.height;
  if (table.selected_line) {
    std::uint64_t i = *table.selected_line;
    if (i < state.table_scroll) {
      state.table_scroll = i;
    } else if (i >= state.table_scroll + height) {
      state.table_scroll = height == 0 ? i : i - (height - 1);
    }
  }
  const std::uint64_t count = table.line_count;
  // The scroll is clamped so that the last page is full. For example, 12 lines in a height of 10
  // allow a scroll of at most 2; with fewer lines than the height it is 0.
  state.table_scroll = std::min(state.table_scroll, count > height ? count - height : 0);
}

void draw_table(term::Buffer& frame, Rect area, TuiState& state) {
  // The shape comes from the lines and rows held since the last rebuild; the scroll is settled
  // before any line is drawn.
  const TuiTableShape table = tui_table_shape(state);
  settle_table(state, table, area);
  const std::uint64_t height = area.height;
  const std::uint64_t count = state.table_lines.size();
  for (std::uint64_t row = 0; row < height && state.table_scroll + row < count; ++row) {
    std::uint64_t index = state.table_scroll + row;
    const Line& line = state.table_lines[index];
    auto y = static_cast<std::uint16_t>(area.y + row);
    // The selected line is drawn from a reversed copy, so the line held in table_lines keeps its
    // own style.
    if (table.selected_line == index) {
      Line reversed = line;
      reversed.style.reverse = true;
      frame.set_line(area.x, y, reversed, area.width);
    } else {
      frame.set_line(area.x, y, line, area.width);
    }
  }
}

Line footer_line(const TuiState& state, std::uint16_t width, const Duration& interval) {
  const std::size_t w = width;
  // The action result takes the whole footer, except while help is open, where it appears in the
  // help text instead.
  if (!state.action_text.empty() && !state.help_open) {
    return Line::plain(tui_fit_text(state.action_text + " | ? details", w));
  }
  std::string view = std::string(view_label(state));
  std::string sort = std::string(footer_sort_label(state.view.sort_key)) + std::string(order_arrow(state));
  std::string scale(footer_scale_label(state.cpu_scale));
  // The variants are tried from the most detailed down, and the first whose display width fits is
  // used.
  const std::string bases[] = {
      "[" + view + " " + sort + " " + scale + " " + interval_seconds(interval) + "s]  q quit",
      "[" + view + " " + sort + " " + scale + "]  q quit",
      "[" + view + " " + sort + "]  q quit",
      view + " " + sort + " q quit",
  };
  std::string text;
  for (const std::string& base : bases) {
    if (term::text_width(base) <= w) {
      text = base;
      break;
    }
  }
  Style style = dim_if(state.color);
  if (text.empty()) {
    // When no variant fits and the width is over 6, view and sort are fitted into w - 7 columns,
    // leaving the 7 columns of " q quit". For example, a width of 12 leaves 5 columns for them.
    if (w > 6) return Line::plain(tui_fit_text(view + " " + sort, w - 7) + " q quit", style);
    return Line::plain(tui_fit_text("q quit", w), style);
  }
  std::string status = sanitize_text(state.status);
  std::vector<std::string> items;
  // A lone "!" marks that a status exists; the text itself is appended only at 120 columns or
  // more.
  if (!status.empty()) items.emplace_back("!");
  items.emplace_back(state.help_open ? "? close" : "? help");
  if (state.selection_mode) {
    items.emplace_back("k terminate");
    items.emplace_back("s scroll");
  }
  if (w >= 80) {
    items.emplace_back("t tree");
    items.push_back(std::string("i infra:") + (state.hide_infra ? "off" : "on"));
    items.push_back(std::string("w win:") + (state.hide_windows ? "off" : "on"));
    items.push_back(std::string("h hosts:") + (state.show_hosts ? "on" : "off"));
    items.push_back(std::string("0 zero:") + (state.hide_zero ? "off" : "on"));
  }
  std::string separator = w >= 120 ? "  " : " ";
  std::size_t current = term::text_width(text);
  // Items are added in order until the first one that does not fit; later items are dropped even
  // if shorter.
  for (const std::string& item : items) {
    std::size_t added = separator.size() + term::text_width(item);
    if (current + added > w) break;
    text += separator + item;
    current += added;
  }
  if (w >= 120 && !status.empty()) {
    // k is the room left after " | ", and the status is shown only if more than 4 columns remain.
    // For example, a width of 120 with 100 used gives k = 17.
    std::size_t k = w > current + 3 ? w - current - 3 : 0;
    if (k > 4) text += " | " + tui_fit_text(status, k);
  }
  return Line::plain(std::move(text), style);
}

}  // namespace

// The filter toggles start from the collector options; render_table copies them back into
// state.view on every render.
TuiState tui_state_new(const CollectorOptions& options, bool tree, CpuScale cpu_scale, bool color) {
  TuiState state;
  state.view = query_view_options(options);
  state.color = color;
  state.tree = tree;
  state.hide_infra = options.hide_infra;
  state.hide_windows = options.hide_windows;
  state.show_hosts = options.show_wsl_host;
  state.cpu_scale = cpu_scale;
  return state;
}

bool tui_color_enabled(ColorMode color_mode) {
  switch (color_mode) {
    case ColorMode::Always: return true;
    case ColorMode::Never: return false;
    case ColorMode::Auto: break;
  }
  // Only a non-empty NO_COLOR disables color in Auto mode; then a dumb terminal disables it too.
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return !header_term_is_dumb();
}

void tui_draw_frame(term::Buffer& frame, Rect area, TuiState& state, HeaderMode header_mode, bool wsl_only,
                    const Duration& interval, MonoTime now) {
  const FrameParts parts = frame_parts(area, header_mode);
  const Rect& header_area = parts.header;
  const Rect& body_area = parts.body;
  const Rect& footer_area = parts.footer;

  std::vector<Line> header = header_of(state, header_area, header_mode, wsl_only, interval, now);
  // Header lines beyond the header area's height are not drawn.
  for (std::size_t i = 0; i < header.size() && i < header_area.height; ++i) {
    frame.set_line(header_area.x, static_cast<std::uint16_t>(header_area.y + i), header[i], header_area.width);
  }
  draw_rule(frame, parts.rule, state, header);

  // The confirmation dialog takes precedence over help, and help over the table.
  if (state.pending) {
    term::draw_paragraph(frame, body_area, dialog_body(state, body_area), false, 0);
  } else if (state.help_open) {
    const std::vector<Line>& lines = help_body(state, body_area, interval);
    term::draw_paragraph(frame, body_area, lines, false, state.help_scroll);
  } else {
    draw_table(frame, body_area, state);
  }

  if (footer_area.height > 0) {
    frame.set_line(footer_area.x, footer_area.y, footer_line(state, footer_area.width, interval), footer_area.width);
  }
}

bool tui_frame_may_settle(const TuiState& state) {
  // Reports whether tui_settle_frame could change the state: dialog_fits whenever a dialog is
  // pending, help_scroll only when above 0 (clamping only lowers it), the table scroll when
  // scrolled or a row is selected.
  if (state.pending) return true;
  if (state.help_open) return state.help_scroll > 0;
  return state.table_scroll > 0 || state.selection.has_value();
}

void tui_settle_frame(TuiState& state, const TuiTableShape& table, Rect area, HeaderMode header_mode,
                      const Duration& interval) {
  // Computes the same body rectangle as tui_draw_frame, so that settling matches what the next
  // frame draws without drawing it.
  const Rect body = frame_parts(area, header_mode).body;
  if (state.pending) {
    (void)dialog_body(state, body);
  } else if (state.help_open) {
    if (state.help_scroll > 0) (void)help_body(state, body, interval);
  } else {
    settle_table(state, table, body);
  }
}

namespace {

// The table text of the view the state asks for, rendered from the held
// snapshot (steps 2 to 6 of a rebuild), and its selectable lines.
struct TableText {
  std::string text;
  // Equal to the walker's skip count, so both skip the same head lines.
  std::size_t head = 0;  // head lines not shown
  std::vector<SelectableRow> selectable;  // line_offset: the index of the line among those shown
  std::size_t line_count = 0;  // lines shown
};

// Copies the toggles into state.view and re-sorts the snapshot's views before rendering, so the
// view options are mutated as a side effect.
TableText render_table(TuiState& state) {
  state.view.hide_infra = state.hide_infra;
  state.view.hide_windows = state.hide_windows;
  state.view.show_wsl_host = state.show_hosts;
  query_resort_views(*state.snapshot, state.view);

  FlatTable table;
  if (state.tree) {
    table.text = output_render_tree(*state.snapshot, state.cpu_scale);
  } else {
    table = output_flat_table(*state.snapshot, state.cpu_scale);
  }
  TableText out;
  out.head = state.tree ? 2 : 1;

  std::size_t offset = 0;
  std::size_t shown = 0;
  // The selectable rows come in the order of their lines: one pass over both.
  auto next_selectable = table.selectable.begin();
  // offset is the byte offset of each line's start in table.text; selectable rows carry such
  // offsets and are rewritten as indexes among the shown lines.
  std::vector<std::string_view> lines = text_lines(table.text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    while (next_selectable != table.selectable.end() && next_selectable->line_offset < offset) ++next_selectable;
    // A line is hidden by the same " 0.00%" substring test as in tui_next_table_line, so that
    // line_count matches the lines the walker yields.
    bool visible = n >= out.head && !(state.hide_zero && line.find(" 0.00%") != std::string_view::npos);
    if (visible) {
      if (next_selectable != table.selectable.end() && next_selectable->line_offset == offset) {
        // The row is moved out of table.selectable, which is not read again afterwards.
        out.selectable.push_back(SelectableRow{shown, std::move(next_selectable->row)});
      }
      ++shown;
    }
    offset += line.size() + 1;
  }
  out.line_count = shown;
  out.text = std::move(table.text);
  return out;
}

// The selection kept among the selectable rows of a view (tui_keep_selection).
void keep_selection_in(TuiState& state, const std::vector<SelectableRow>& rows) {
  if (!state.selection) return;
  // A found selection is refreshed with the row from the new view and its index is kept as the
  // hint; otherwise the selection is cleared.
  if (const std::optional<std::size_t> kept = tui_selected_index(state, rows)) {
    state.selection = rows[*kept].row;
    state.selection_hint = *kept;
  } else {
    state.selection.reset();
  }
}

// The shape of a table of `line_count` lines whose selectable rows are `rows`.
TuiTableShape table_shape(const TuiState& state, std::uint64_t line_count, const std::vector<SelectableRow>& rows) {
  // selected_line stays empty when there is no selection or it is not among the rows.
  TuiTableShape shape{line_count, std::nullopt};
  if (const std::optional<std::size_t> index = tui_selected_index(state, rows)) {
    shape.selected_line = rows[*index].line_offset;
  }
  return shape;
}

}  // namespace

void tui_rebuild_rows(TuiState& state) {
  if (!state.snapshot) return;
  ++state.rebuilds;
  TableText table = render_table(state);
  state.selectable_rows = std::move(table.selectable);
  keep_selection_in(state, state.selectable_rows);

  // The rule's width is measured here, once per rebuild: a frame (drawn
  // after every key) then costs the rows it shows, not the rows there are.
  std::vector<Line> styled;
  std::size_t widest = 0;
  // The walker skips the same head lines and applies the same zero filter as render_table, so
  // table_lines lines up with the selectable rows' line indexes.
  TuiTableLines walker{state.color, state.tree, state.hide_zero, table.head, 0, table.text};
  while (std::optional<Line> line = tui_next_table_line(walker)) {
    widest = std::max(widest, term::line_width(*line));
    styled.push_back(std::move(*line));
  }
  state.table_lines = std::move(styled);
  state.table_width = widest;
}

TuiViewMeasure tui_measure_view(TuiState& state) {
  if (!state.snapshot) return {};
  // Renders the view for its line count and selectable rows only; table_lines and selectable_rows
  // are left as they are.
  ++state.views_measured;
  TableText table = render_table(state);
  return TuiViewMeasure{table.line_count, std::move(table.selectable)};
}

void tui_keep_selection(TuiState& state, const TuiViewMeasure& measure) {
  keep_selection_in(state, measure.selectable);
}

TuiTableShape tui_table_shape(const TuiState& state) {
  return table_shape(state, state.table_lines.size(), state.selectable_rows);
}

TuiTableShape tui_measured_shape(const TuiState& state, const TuiViewMeasure& measure) {
  return table_shape(state, measure.line_count, measure.selectable);
}

std::size_t tui_view_index(const TuiState& state) {
  // Mixed radix: the sort key is followed by six binary digits. For example, sort key k with only
  // descending set gives k*64 + 32.
  std::size_t index = static_cast<std::size_t>(state.view.sort_key);
  for (bool flag : {state.view.descending, state.tree, state.hide_infra, state.hide_windows, state.show_hosts,
                    state.hide_zero}) {
    index = index * 2 + (flag ? 1 : 0);
  }
  return index;
}

std::string tui_fit_text(std::string_view text, std::size_t width) {
  // Widths are in columns: whole clusters are taken while they and one column for the ellipsis
  // fit. For example, "abcdef" at width 4 gives "abc…".
  if (term::text_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::size_t taken = 0;
  std::size_t taken_width = 0;
  while (taken < text.size()) {
    std::size_t end = term::grapheme_end(text, taken);
    std::size_t next_width = term::grapheme_width(text.substr(taken, end - taken));
    if (taken_width + next_width + 1 > width) break;
    taken_width += next_width;
    taken = end;
  }
  return std::string(text.substr(0, taken)) + "\u2026";
}

bool tui_same_row(const ResourceRow& a, const ResourceRow& b) {
  // Rows are the same when all six identifying fields match.
  return a.environment == b.environment && a.kind == b.kind && a.source == b.source && a.id == b.id &&
         a.pid == b.pid && a.start_id == b.start_id;
}

std::optional<std::size_t> tui_selected_index(const TuiState& state) {
  return tui_selected_index(state, state.selectable_rows);
}

std::optional<std::size_t> tui_selected_index(const TuiState& state, const std::vector<SelectableRow>& rows) {
  if (!state.selection) return std::nullopt;
  // The hint is tried first, which avoids a scan when the row has kept its place; otherwise the
  // first match in the list is returned.
  if (state.selection_hint < rows.size() && tui_same_row(rows[state.selection_hint].row, *state.selection)) {
    return state.selection_hint;
  }
  return first_selectable_index(rows, *state.selection);
}

std::optional<Line> tui_next_table_line(TuiTableLines& lines) {
  while (true) {
    if (lines.rest.empty()) return std::nullopt;
    std::size_t end = lines.rest.find('\n');
    std::string_view line = lines.rest.substr(0, end);
    // A last line without "\n" empties rest, so the next call returns nothing.
    lines.rest = end == std::string_view::npos ? std::string_view() : lines.rest.substr(end + 1);
    if (lines.skip > 0) {
      --lines.skip;
      continue;
    }
    // taken counts every line after the head, including lines hidden by the zero filter.
    std::size_t count = lines.taken++;
    if (lines.hide_zero && line.find(" 0.00%") != std::string_view::npos) continue;
    // In flat view, the second line after the head, when made only of dashes, is drawn dim and
    // plain rather than split by environment.
    if (!lines.tree && count == 1 && !line.empty() && line.find_first_not_of('-') == std::string_view::npos) {
      return Line::plain(std::string(line), dim_if(lines.color));
    }
    return header_split_environment(line, lines.color);
  }
}

}  // namespace qorvex
