// Windows back end of the console terminal: console modes of standard input
// and output (VT output enabled), console input records for keys and resizes,
// WriteConsoleW for output. A console that takes no escape sequences gets its
// screen through the console API (console_screen.hpp).
#include "terminal.hpp"

#include <windows.h>

#include <string>

#include "console_screen.hpp"
#include "spawn.hpp"

namespace qorvex::term {

namespace {

class WindowsTerminal final : public VtTerminal {
 public:
  WindowsTerminal(HANDLE input, DWORD input_mode, HANDLE output, DWORD output_mode, bool vt)
      : input_(input), input_mode_(input_mode), output_(output), output_mode_(output_mode), vt_(vt) {}
  ~WindowsTerminal() override {
    give_back_screen();
    restore_modes();
  }

  Result<void> enter_raw_mode() override {
    // Clearing ENABLE_PROCESSED_INPUT lets Ctrl+C arrive as a key record instead of being handled
    // by the console. Clearing mouse and VT input makes keys come as key records with virtual key
    // codes. Setting ENABLE_WINDOW_INPUT makes buffer size changes arrive as
    // WINDOW_BUFFER_SIZE_EVENT records, which take_record turns into resizes.
    DWORD input = (input_mode_ & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                                                      ENABLE_MOUSE_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT)) |
                  ENABLE_WINDOW_INPUT;
    if (!SetConsoleMode(input_, input)) return last_os_error();
    // VT processing and DISABLE_NEWLINE_AUTO_RETURN are added only when the console takes escape
    // sequences. Otherwise the saved output mode gains only processed output.
    DWORD output = output_mode_ | ENABLE_PROCESSED_OUTPUT |
                   (vt_ ? ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN : 0);
    if (!SetConsoleMode(output_, output)) return last_os_error();
    return {};
  }

  // Input only: the output keeps VT processing until the modes are restored,
  // so that leaving the alternate screen still works.
  Result<void> leave_raw_mode() override {
    // The output mode set by enter_raw_mode is left as it is here; restore_modes puts both saved
    // modes back.
    if (!SetConsoleMode(input_, input_mode_)) return last_os_error();
    return {};
  }

  // Gives the visible window, not the whole screen buffer. The rectangle is inclusive, so Left 0
  // and Right 79 give a width of 80; a negative span is clamped to 0.
  Result<TerminalSize> size() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(output_, &info)) return last_os_error();
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    return TerminalSize{static_cast<std::uint16_t>(width > 0 ? width : 0),
                        static_cast<std::uint16_t>(height > 0 ? height : 0)};
  }

  Result<void> write(std::string_view bytes) override {
    std::wstring wide = utf8_to_wide(bytes);
    const wchar_t* data = wide.data();
    std::size_t left = wide.size();
    // WriteConsoleW may take fewer units than offered, so the loop goes on from the first unit not
    // yet written.
    while (left > 0) {
      // Never split a surrogate pair between two writes: the console would
      // show each half as a replacement character.
      auto chunk = static_cast<DWORD>(utf16_chunk_length(std::wstring_view(data, left), 8192));
      DWORD written = 0;
      if (!WriteConsoleW(output_, data, chunk, &written, nullptr)) return last_os_error();
      // A write that takes nothing ends with an error instead of looping forever on the same data.
      if (written == 0) return Error::msg("console output accepted nothing");
      data += written;
      left -= written;
    }
    return {};
  }

  Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) override {
    // One record can queue several events (a key with a repeat count), so events left from an
    // earlier call are returned first, without waiting.
    if (!queued_.empty()) return take_queued();
    DWORD state = WaitForSingleObject(input_, static_cast<DWORD>(timeout.count()));
    if (state == WAIT_TIMEOUT) return std::optional<Event>();
    // Any wait result other than signalled or timed out is reported as the last OS error.
    if (state != WAIT_OBJECT_0) return last_os_error();
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(input_, &count)) return last_os_error();
    // Only the records already queued are read, so this never blocks; records
    // that carry no event (focus, menu, mouse) give none.
    while (count-- > 0) {
      INPUT_RECORD record{};
      DWORD read = 0;
      if (!ReadConsoleInputW(input_, &record, 1, &read)) return last_os_error();
      if (read == 1) take_record(record);
    }
    if (!queued_.empty()) return take_queued();
    // The input was signalled, but every record read carried nothing. No event is returned even if
    // time remains; the caller polls again.
    return std::optional<Event>();
  }

  void restore_modes() override {
    (void)SetConsoleMode(input_, input_mode_);
    (void)SetConsoleMode(output_, output_mode_);
  }

 private:
  std::optional<Event> take_queued() {
    Event event = queued_.front();
    queued_.pop_front();
    return event;
  }

  void take_record(const INPUT_RECORD& record) {
    if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      // The size is read again from the window rather than taken from the record. If that read
      // fails, the record gives no event.
      if (Result<TerminalSize> now = size()) queued_.push_back(ResizeEvent{*now});
      return;
    }
    if (record.EventType != KEY_EVENT) return;
    const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
    std::optional<KeyEvent> event = key_of(k);
    if (!event) return;
    // A key-up record becomes a Release event with the same code and modifiers, and the repeat
    // count is ignored.
    if (!k.bKeyDown) {
      event->kind = KeyKind::Release;
      queued_.push_back(*event);
      return;
    }
    queued_.push_back(*event);
    // A repeat count of n gives one press and n-1 Repeat events; for example, 3 gives press,
    // repeat, repeat. A count of 0 or 1 gives the press alone.
    for (WORD i = 1; i < k.wRepeatCount; ++i) {
      event->kind = KeyKind::Repeat;
      queued_.push_back(*event);
    }
  }

  // Modifiers come from the control key state. Named keys are matched by virtual key code before
  // the character is looked at, so their UnicodeChar is never used.
  std::optional<KeyEvent> key_of(const KEY_EVENT_RECORD& k) {
    KeyEvent event;
    DWORD state = k.dwControlKeyState;
    event.ctrl = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
    event.alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
    event.shift = (state & SHIFT_PRESSED) != 0;
    switch (k.wVirtualKeyCode) {
      case VK_UP: event.code = KeyCode::Up; return event;
      case VK_DOWN: event.code = KeyCode::Down; return event;
      case VK_LEFT: event.code = KeyCode::Left; return event;
      case VK_RIGHT: event.code = KeyCode::Right; return event;
      case VK_PRIOR: event.code = KeyCode::PageUp; return event;
      case VK_NEXT: event.code = KeyCode::PageDown; return event;
      case VK_HOME: event.code = KeyCode::Home; return event;
      case VK_END: event.code = KeyCode::End; return event;
      case VK_INSERT: event.code = KeyCode::Insert; return event;
      case VK_DELETE: event.code = KeyCode::Delete; return event;
      case VK_RETURN: event.code = KeyCode::Enter; return event;
      case VK_ESCAPE: event.code = KeyCode::Esc; return event;
      case VK_BACK: event.code = KeyCode::Backspace; return event;
      case VK_TAB: event.code = event.shift ? KeyCode::BackTab : KeyCode::Tab; return event;
      default: break;
    }
    // VK_F1..VK_F24 are consecutive codes, so ch holds the key's number: F5 gives 5.
    if (k.wVirtualKeyCode >= VK_F1 && k.wVirtualKeyCode <= VK_F24) {
      event.code = KeyCode::Function;
      event.ch = static_cast<char32_t>(k.wVirtualKeyCode - VK_F1 + 1);
      return event;
    }
    char32_t unit = k.uChar.UnicodeChar;
    if (unit == 0) return std::nullopt;  // a modifier key alone, or a dead key
    // A character outside the BMP comes as two key records. The high half is kept until the low
    // half arrives, and the record holding the high half gives no event.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return std::nullopt;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high_surrogate_ == 0) return std::nullopt;
      // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
      high_surrogate_ = 0;
    }
    // Unit 1 gives 'a' and unit 26 gives 'z'. ctrl is set even if the control key state did not
    // show it. Other C0 units and DEL give no event.
    if (unit >= 1 && unit <= 26) {
      event.ch = U'a' + (unit - 1);  // Ctrl+letter
      event.ctrl = true;
    } else if (unit < 0x20 || unit == 0x7F) {
      return std::nullopt;
    } else {
      event.ch = unit;
    }
    return event;
  }

  HANDLE input_;
  DWORD input_mode_;
  HANDLE output_;
  DWORD output_mode_;
  bool vt_;
  std::deque<Event> queued_;
  // 0 means no high surrogate is waiting for its low half.
  char32_t high_surrogate_ = 0;
};

}  // namespace

// Both standard handles must be consoles, since GetConsoleMode fails on a redirected handle. The
// modes read here are the ones restore_modes puts back. Without escape sequence support, the
// terminal is handed to console_api_terminal together with the output handle.
Result<std::unique_ptr<Terminal>> open_console_terminal() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD input_mode = 0;
  if (input == INVALID_HANDLE_VALUE || input == nullptr || !GetConsoleMode(input, &input_mode)) {
    return last_os_error();
  }
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD output_mode = 0;
  if (output == INVALID_HANDLE_VALUE || output == nullptr || !GetConsoleMode(output, &output_mode)) {
    return last_os_error();
  }
  const bool vt = console_takes_escape_sequences(output, output_mode);
  auto terminal = std::make_unique<WindowsTerminal>(input, input_mode, output, output_mode, vt);
  if (vt) return std::unique_ptr<Terminal>(std::move(terminal));
  return console_api_terminal(std::move(terminal), output);
}

}  // namespace qorvex::term
