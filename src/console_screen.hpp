// The screen through the console API, for Windows consoles that take no
// escape sequences: the few console operations it needs (`ConsoleApi`; the
// Win32 one is in console_screen_windows.cpp), frames as console cells and
// attributes, and a terminal that switches its screen buffer, cursor and
// frames through them. Input and modes stay with the terminal it wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "result.hpp"
#include "screen.hpp"
#include "terminal.hpp"

namespace qorvex::term {

// A console screen buffer (a HANDLE on Windows).
using ConsoleBufferId = std::uintptr_t;

// One console cell: one UTF-16 unit and its attributes (a CHAR_INFO).
struct ConsoleCell {
  char16_t ch = u' ';
  std::uint16_t attributes = 0;
  bool operator==(const ConsoleCell&) const = default;
};

// A rectangle of console cells in buffer coordinates.
struct ConsoleRect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const ConsoleRect&) const = default;
};

// What the console tells of a screen buffer: its window (the part shown) and
// the attributes its text is written with.
struct ConsoleBufferInfo {
  ConsoleRect window{};
  std::uint16_t attributes = 0x07;
};

// The console operations the screen needs, one Win32 call each (the cursor:
// its shape read, then written with the new visibility).
class ConsoleApi {
 public:
  ConsoleApi() = default;
  ConsoleApi(const ConsoleApi&) = delete;
  ConsoleApi& operator=(const ConsoleApi&) = delete;
  virtual ~ConsoleApi() = default;

  // CreateConsoleScreenBuffer: a new, blank screen buffer.
  [[nodiscard]] virtual Result<ConsoleBufferId> create_buffer() = 0;
  // SetConsoleActiveScreenBuffer: the console shows this buffer.
  [[nodiscard]] virtual Result<void> activate(ConsoleBufferId buffer) = 0;
  // CloseHandle on a buffer made by create_buffer().
  virtual void close(ConsoleBufferId buffer) = 0;
  // GetConsoleScreenBufferInfo.
  [[nodiscard]] virtual Result<ConsoleBufferInfo> info(ConsoleBufferId buffer) = 0;
  // SetConsoleCursorInfo.
  [[nodiscard]] virtual Result<void> set_cursor_visible(ConsoleBufferId buffer, bool visible) = 0;
  // WriteConsoleOutputW: `cells` holds area.width × area.height cells, row
  // after row.
  [[nodiscard]] virtual Result<void> write(ConsoleBufferId buffer, ConsoleRect area,
                                           std::span<const ConsoleCell> cells) = 0;
};

// Console attribute bits.
inline constexpr std::uint16_t kConsoleBlue = 0x1;
inline constexpr std::uint16_t kConsoleGreen = 0x2;
inline constexpr std::uint16_t kConsoleRed = 0x4;
inline constexpr std::uint16_t kConsoleIntensity = 0x8;
inline constexpr std::uint16_t kConsoleForeground = 0x0F;
inline constexpr std::uint16_t kConsoleBackground = 0xF0;

// The console attributes of a style. The console has the 8 colours and their
// intense forms, nothing else: a Default colour (every colour when `color` is
// off) is the one of `defaults`; bold is the intense foreground; dim without
// bold is the plain foreground, and grey text becomes dark grey; reversed
// swaps foreground and background.
[[nodiscard]] std::uint16_t console_attributes(const Style& style, std::uint16_t defaults, bool color);

// The console cells of rows [top, top + count) of the buffer. A console cell
// holds one UTF-16 unit: a cluster shows its first code point alone, one
// outside the Basic Multilingual Plane shows as U+FFFD, and a wide cluster is
// its character followed by a blank cell (no lead/trail flags: consoles
// without escape sequences ignore them outside East Asian code pages and
// would show the character twice).
[[nodiscard]] std::vector<ConsoleCell> console_cells(const Buffer& buffer, std::uint16_t top, std::uint16_t count,
                                                     std::uint16_t defaults, bool color);

// A run of whole rows to write in one call.
struct RowRun {
  std::uint16_t top = 0;
  std::uint16_t count = 0;
  bool operator==(const RowRun&) const = default;
};

// The rows of `next` that differ from `previous`, as runs of neighbouring
// rows; every row when there is no previous frame of the same size. A run
// holds at most `max_cells` cells (at least one row): the console takes one
// write's cells from a 64 KB heap.
[[nodiscard]] std::vector<RowRun> changed_row_runs(const Buffer* previous, const Buffer& next,
                                                   std::size_t max_cells = 8000);

// A terminal whose alternate screen is a second console screen buffer, with
// the cursor switched and frames written through the console API; raw mode,
// events, write() and the saved modes are those of the wrapped terminal.
// Frames are drawn at the window's origin as size() last read it; the frame
// after a resize event is drawn whole. Destroying it makes the first buffer
// active again, closes the second and shows the cursor where it was hidden,
// then destroys the wrapped terminal (which writes the saved modes back).
class ConsoleApiTerminal final : public Terminal {
 public:
  ConsoleApiTerminal(std::unique_ptr<Terminal> inner, std::unique_ptr<ConsoleApi> console,
                     ConsoleBufferId original);
  ~ConsoleApiTerminal() override;

  Result<void> enter_raw_mode() override { return inner_->enter_raw_mode(); }
  Result<void> leave_raw_mode() override { return inner_->leave_raw_mode(); }
  Result<void> enter_alternate_screen() override;
  Result<void> leave_alternate_screen() override;
  Result<void> set_cursor_visible(bool visible) override;
  Result<TerminalSize> size() override;
  Result<void> write(std::string_view bytes) override { return inner_->write(bytes); }
  Result<void> draw_frame(const Buffer* previous, const Buffer& next, bool color) override;
  Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) override;
  void restore_modes() override { inner_->restore_modes(); }

 private:
  [[nodiscard]] ConsoleBufferId active() const { return alternate_ ? second_ : original_; }

  std::unique_ptr<Terminal> inner_;
  std::unique_ptr<ConsoleApi> console_;
  ConsoleBufferId original_;
  ConsoleBufferId second_ = 0;
  bool alternate_ = false;
  bool original_cursor_hidden_ = false;
  bool second_cursor_hidden_ = false;
  bool whole_next_ = true;
  std::uint16_t defaults_ = 0x07;
  ConsoleRect window_{};
};

#ifdef _WIN32
// Whether the console of `output` (its mode `mode`) takes escape sequences:
// virtual terminal processing can be switched on (and is switched back).
[[nodiscard]] bool console_takes_escape_sequences(void* output, std::uint32_t mode);

// `inner` with its screen through the Win32 console API; `output` is the
// standard output handle, whose buffer is the first one.
[[nodiscard]] std::unique_ptr<Terminal> console_api_terminal(std::unique_ptr<Terminal> inner, void* output);

// For the console control handler: makes the first buffer active again when
// a second one is shown, and says whether it was. Takes no lock.
bool console_exit_give_back_screen();
#endif

}  // namespace qorvex::term
