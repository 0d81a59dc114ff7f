// Frames as console cells and the terminal that draws them through the
// console API. No Win32 calls here (console_screen_windows.cpp).
#include "console_screen.hpp"

#include <algorithm>
#include <utility>

#include "utf8.hpp"

namespace qorvex::term {

namespace {

// The console's colour bits of one of our colours (never Default).
std::uint16_t console_color(Color color) {
  // Each colour is a mix of the three console colour bits; for example Yellow is red plus green,
  // 0x4 | 0x2 = 0x6. Default falls out as 0, but console_attributes calls this only for colours
  // other than Default.
  switch (color) {
    case Color::Black: return 0;
    case Color::Red: return kConsoleRed;
    case Color::Green: return kConsoleGreen;
    case Color::Yellow: return kConsoleRed | kConsoleGreen;
    case Color::Blue: return kConsoleBlue;
    case Color::Magenta: return kConsoleRed | kConsoleBlue;
    case Color::Cyan: return kConsoleGreen | kConsoleBlue;
    case Color::White: return kConsoleRed | kConsoleGreen | kConsoleBlue;
    case Color::Default: break;
  }
  return 0;
}

// The one UTF-16 unit a cell's cluster shows as.
char16_t console_char(std::string_view symbol) {
  // An empty symbol shows as a space.
  if (symbol.empty()) return u' ';
  const char32_t first = utf8_decode_at(symbol, 0).code_point;
  // A console cell holds one UTF-16 unit, so a code point above U+FFFF (which would need a
  // surrogate pair) and a value in the surrogate range both show as U+FFFD.
  if (first > 0xFFFF || (first >= 0xD800 && first <= 0xDFFF)) return u'\uFFFD';
  return static_cast<char16_t>(first);
}

// Cells are read with next's width and the same coordinates in both buffers, so the caller must
// pass buffers of equal size; changed_row_runs calls this only when the sizes match.
bool row_differs(const Buffer& previous, const Buffer& next, std::uint16_t y) {
  for (std::uint16_t x = 0; x < next.width(); ++x) {
    if (!(previous.at(x, y) == next.at(x, y))) return true;
  }
  return false;
}

}  // namespace

// The defaults are split into a 4-bit foreground (low nibble) and a 4-bit background (high nibble
// shifted down); for example defaults 0x1E give fg 0xE and bg 0x1. With `color` off, both stay
// those of the defaults whatever the style's colours are.
std::uint16_t console_attributes(const Style& style, std::uint16_t defaults, bool color) {
  std::uint16_t fg = defaults & kConsoleForeground;
  std::uint16_t bg = (defaults & kConsoleBackground) >> 4;
  if (color && style.fg != Color::Default) fg = console_color(style.fg);
  if (color && style.bg != Color::Default) bg = console_color(style.bg);
  // Bold only adds the intensity bit, and dim is ignored when bold is set.
  if (style.bold) {
    fg |= kConsoleIntensity;
  } else if (style.dim) {
    // Grey or white becomes dark grey, a colour its plain form; black and
    // dark grey stay.
    const std::uint16_t white = kConsoleRed | kConsoleGreen | kConsoleBlue;
    // For example fg 0x7 or 0xF becomes 0x8 (dark grey), 0xC becomes 0x4, and 0x0 or 0x8 carries
    // no colour bits and stays as it is.
    const std::uint16_t plain = fg & white;
    if (plain == white) {
      fg = kConsoleIntensity;
    } else if (plain != 0) {
      fg = plain;
    }
  }
  // The swap comes after bold and dim, so an intensity bit set for the foreground ends up on the
  // background.
  if (style.reverse) std::swap(fg, bg);
  // For example fg 0x4 and bg 0x1 give 0x14.
  return static_cast<std::uint16_t>(fg | (bg << 4));
}

std::vector<ConsoleCell> console_cells(const Buffer& buffer, std::uint16_t top, std::uint16_t count,
                                       std::uint16_t defaults, bool color) {
  std::vector<ConsoleCell> cells;
  cells.reserve(std::size_t{buffer.width()} * count);
  // `top + count` is computed in int, so it cannot wrap at 65535. The height bound means a range
  // past the bottom yields fewer rows than `count`.
  for (std::uint16_t y = top; y < top + count && y < buffer.height(); ++y) {
    for (std::uint16_t x = 0; x < buffer.width(); ++x) {
      const Cell& cell = buffer.at(x, y);
      // The second half of a wide cluster is the blank after its character.
      cells.push_back(ConsoleCell{console_char(cell.symbol), console_attributes(cell.style, defaults, color)});
    }
  }
  return cells;
}

std::vector<RowRun> changed_row_runs(const Buffer* previous, const Buffer& next, std::size_t max_cells) {
  const bool whole =
      previous == nullptr || previous->width() != next.width() || previous->height() != next.height();
  // Width 0 is taken as 1 so the division below cannot divide by zero.
  const std::size_t width = std::max<std::size_t>(next.width(), 1);
  // This is how many whole rows fit in max_cells, clamped to 1..65535; for example 8000 cells at
  // width 120 give 66 rows per run.
  const auto max_rows = static_cast<std::uint16_t>(std::clamp<std::size_t>(max_cells / width, 1, 0xFFFF));
  std::vector<RowRun> runs;
  // A zero-width frame has no cells to write.
  if (next.width() == 0) return runs;
  for (std::uint16_t y = 0; y < next.height(); ++y) {
    if (!whole && !row_differs(*previous, next, y)) continue;
    // A changed row extends the last run only when it directly follows it and the run still has
    // room; for example changed rows 2, 3, 4 and 7 give runs {2,3} and {7,1}.
    if (!runs.empty() && runs.back().top + runs.back().count == y && runs.back().count < max_rows) {
      ++runs.back().count;
    } else {
      runs.push_back(RowRun{y, 1});
    }
  }
  return runs;
}

ConsoleApiTerminal::ConsoleApiTerminal(std::unique_ptr<Terminal> inner, std::unique_ptr<ConsoleApi> console,
                                       ConsoleBufferId original)
    : inner_(std::move(inner)), console_(std::move(console)), original_(original) {}

ConsoleApiTerminal::~ConsoleApiTerminal() {
  // The screen is given back before the cursor is shown, so set_cursor_visible acts on the first
  // buffer, whose flag is the one tested. Failures are ignored because a destructor cannot report
  // them.
  if (alternate_) (void)leave_alternate_screen();
  if (original_cursor_hidden_) (void)set_cursor_visible(true);
}

Result<void> ConsoleApiTerminal::enter_alternate_screen() {
  // A second call makes no new buffer, so at most one second buffer exists at a time.
  if (alternate_) return {};
  // Default colours are those of the text the user had before.
  Result<ConsoleBufferInfo> first = console_->info(original_);
  if (!first) return first.error();
  Result<ConsoleBufferId> second = console_->create_buffer();
  if (!second) return second.error();
  // If the new buffer cannot be shown it is closed, and no member has changed yet, so the terminal
  // stays on the first buffer.
  if (Result<void> shown = console_->activate(*second); !shown) {
    console_->close(*second);
    return shown;
  }
  // State changes only after all three calls succeed. whole_next_ makes the next frame be written
  // whole onto the blank buffer.
  defaults_ = first->attributes;
  second_ = *second;
  second_cursor_hidden_ = false;
  alternate_ = true;
  whole_next_ = true;
  return {};
}

Result<void> ConsoleApiTerminal::leave_alternate_screen() {
  if (!alternate_) return {};
  // On failure the second buffer stays open and alternate_ stays set, so a later call or the
  // destructor can try again.
  if (Result<void> shown = console_->activate(original_); !shown) return shown;
  console_->close(second_);
  alternate_ = false;
  whole_next_ = true;
  return {};
}

Result<void> ConsoleApiTerminal::set_cursor_visible(bool visible) {
  if (Result<void> done = console_->set_cursor_visible(active(), visible); !done) return done;
  (alternate_ ? second_cursor_hidden_ : original_cursor_hidden_) = !visible;
  return {};
}

Result<TerminalSize> ConsoleApiTerminal::size() {
  Result<ConsoleBufferInfo> now = console_->info(active());
  if (!now) return now.error();
  // draw_frame places rows at this window's origin, so frames drawn before the first size() call
  // go to (0,0).
  window_ = now->window;
  return TerminalSize{window_.width, window_.height};
}

Result<void> ConsoleApiTerminal::draw_frame(const Buffer* previous, const Buffer& next, bool color) {
  // When whole_next_ is set, the previous frame is dropped so every row is written; this happens
  // after switching buffers or after a resize.
  for (const RowRun& run : changed_row_runs(whole_next_ ? nullptr : previous, next)) {
    std::vector<ConsoleCell> cells = console_cells(next, run.top, run.count, defaults_, color);
    // Frame row run.top goes to buffer row window_.y + run.top; for example a window top of 300
    // and a run top of 5 write at row 305.
    const ConsoleRect area{window_.x, static_cast<std::uint16_t>(window_.y + run.top), next.width(), run.count};
    // A failed write returns before whole_next_ is cleared, so a whole redraw that was due still
    // follows.
    if (Result<void> written = console_->write(active(), area, cells); !written) return written;
  }
  whole_next_ = false;
  return {};
}

Result<std::optional<Event>> ConsoleApiTerminal::poll_event(std::chrono::milliseconds timeout) {
  Result<std::optional<Event>> event = inner_->poll_event(timeout);
  if (!event || !event->has_value()) return event;
  // If the size cannot be read again, the event keeps the size the wrapped terminal gave.
  if (auto* resized = std::get_if<ResizeEvent>(&**event)) {
    // The console may have moved the buffer's text: nothing on it is known.
    whole_next_ = true;
    // The wrapped terminal reads the first buffer's size, not the shown one's.
    if (Result<TerminalSize> now = size()) resized->size = *now;
  }
  return event;
}

}  // namespace qorvex::term
