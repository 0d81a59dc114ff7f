// The Win32 side of the screen through the console API: the console
// operations on screen buffer handles, the check for escape sequences, and
// the give-back the console control handler runs.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "console_screen.hpp"
#include "spawn.hpp"

namespace qorvex::term {

namespace {

// The first buffer while a second one is shown (else null); the control
// handler runs on a thread of its own and takes it without a lock.
std::atomic<HANDLE> g_first_buffer{nullptr};

HANDLE handle_of(ConsoleBufferId buffer) { return reinterpret_cast<HANDLE>(buffer); }

std::uint16_t clamped_extent(SHORT low, SHORT high) {
  const int extent = int{high} - int{low} + 1;
  return static_cast<std::uint16_t>(extent > 0 ? extent : 0);
}

class WindowsConsoleApi final : public ConsoleApi {
 public:
  // `first` is closed with this object when `owned`.
  WindowsConsoleApi(HANDLE first, bool owned) : first_(first), owned_(owned) {}
  ~WindowsConsoleApi() override {
    if (owned_) (void)CloseHandle(first_);
  }

  Result<ConsoleBufferId> create_buffer() override {
    HANDLE buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer == INVALID_HANDLE_VALUE || buffer == nullptr) return last_os_error();
    return reinterpret_cast<ConsoleBufferId>(buffer);
  }

  Result<void> activate(ConsoleBufferId buffer) override {
    if (!SetConsoleActiveScreenBuffer(handle_of(buffer))) return last_os_error();
    g_first_buffer.store(handle_of(buffer) == first_ ? nullptr : first_);
    return {};
  }

  void close(ConsoleBufferId buffer) override { (void)CloseHandle(handle_of(buffer)); }

  Result<ConsoleBufferInfo> info(ConsoleBufferId buffer) override {
    CONSOLE_SCREEN_BUFFER_INFO raw{};
    if (!GetConsoleScreenBufferInfo(handle_of(buffer), &raw)) return last_os_error();
    ConsoleBufferInfo info;
    info.window = ConsoleRect{static_cast<std::uint16_t>(raw.srWindow.Left > 0 ? raw.srWindow.Left : 0),
                              static_cast<std::uint16_t>(raw.srWindow.Top > 0 ? raw.srWindow.Top : 0),
                              clamped_extent(raw.srWindow.Left, raw.srWindow.Right),
                              clamped_extent(raw.srWindow.Top, raw.srWindow.Bottom)};
    info.attributes = static_cast<std::uint16_t>(raw.wAttributes & (kConsoleForeground | kConsoleBackground));
    return info;
  }

  Result<void> set_cursor_visible(ConsoleBufferId buffer, bool visible) override {
    CONSOLE_CURSOR_INFO cursor{};
    if (!GetConsoleCursorInfo(handle_of(buffer), &cursor)) return last_os_error();
    cursor.bVisible = visible ? TRUE : FALSE;
    if (!SetConsoleCursorInfo(handle_of(buffer), &cursor)) return last_os_error();
    return {};
  }

  Result<void> write(ConsoleBufferId buffer, ConsoleRect area, std::span<const ConsoleCell> cells) override {
    if (area.width == 0 || area.height == 0) return {};
    std::vector<CHAR_INFO> raw(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      raw[i].Char.UnicodeChar = static_cast<WCHAR>(cells[i].ch);
      raw[i].Attributes = cells[i].attributes;
    }
    const COORD size{static_cast<SHORT>(area.width), static_cast<SHORT>(area.height)};
    SMALL_RECT region{static_cast<SHORT>(area.x), static_cast<SHORT>(area.y),
                      static_cast<SHORT>(area.x + area.width - 1), static_cast<SHORT>(area.y + area.height - 1)};
    if (!WriteConsoleOutputW(handle_of(buffer), raw.data(), size, COORD{0, 0}, &region)) return last_os_error();
    return {};
  }

  [[nodiscard]] ConsoleBufferId first() const { return reinterpret_cast<ConsoleBufferId>(first_); }

 private:
  HANDLE first_;
  bool owned_;
};

}  // namespace

bool console_takes_escape_sequences(void* output, std::uint32_t mode) {
  // Lets a test run the console API on a console that takes them (wine's).
  const char* forced = std::getenv("QORVEX_TEST_CONSOLE_API");
  if (forced != nullptr && *forced != '\0') return false;
  if (!SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  (void)SetConsoleMode(output, mode);
  return true;
}

std::unique_ptr<Terminal> console_api_terminal(std::unique_ptr<Terminal> inner, void* output) {
  // The first buffer by a handle of its own: under wine the standard output
  // handle follows whichever buffer is shown, so it cannot bring this one back.
  HANDLE first = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  const bool owned = first != INVALID_HANDLE_VALUE && first != nullptr;
  auto console = std::make_unique<WindowsConsoleApi>(owned ? first : static_cast<HANDLE>(output), owned);
  const ConsoleBufferId original = console->first();
  return std::make_unique<ConsoleApiTerminal>(std::move(inner), std::move(console), original);
}

bool console_exit_give_back_screen() {
  HANDLE first = g_first_buffer.exchange(nullptr);
  if (first == nullptr) return false;
  (void)SetConsoleActiveScreenBuffer(first);
  return true;
}

}  // namespace qorvex::term
