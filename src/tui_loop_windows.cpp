// Windows side of the terminal UI's console handling: the console modes of
// standard input and output, and the restore run on a Ctrl+C or Ctrl+Break
// event (raised by another program: typed, Ctrl+C is read as a key), when the
// console is closed, the user logs off or the system shuts down.
#include <windows.h>

#include <atomic>

#include "console_screen.hpp"
#include "spawn.hpp"
#include "tui_loop.hpp"

namespace qorvex {

namespace {

// What the control handler reads; it runs on a thread of its own, so it
// takes no lock and only writes the saved modes and fixed sequences (or
// shows the first screen buffer again, when the console API drew).
HANDLE g_exit_input = nullptr;
DWORD g_exit_input_mode = 0;
HANDLE g_exit_output = nullptr;
DWORD g_exit_output_mode = 0;
std::atomic<bool> g_exit_armed{false};
bool g_handler_installed = false;

BOOL WINAPI tui_exit_control_handler(DWORD event) {
  // A typed Ctrl+C is a key (processed input is off), so a CTRL_C_EVENT
  // comes from another program on the console (GenerateConsoleCtrlEvent).
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  if (g_exit_armed.exchange(false)) {
    (void)SetConsoleMode(g_exit_input, g_exit_input_mode);
    if (!term::console_exit_give_back_screen()) {
      static const wchar_t kLeave[] = L"\x1b[?2004l\x1b[?1049l\x1b[?25h";
      DWORD written = 0;
      (void)WriteConsoleW(g_exit_output, kLeave, static_cast<DWORD>(sizeof kLeave / sizeof kLeave[0] - 1), &written,
                          nullptr);
    }
    (void)SetConsoleMode(g_exit_input, g_exit_input_mode);
    (void)SetConsoleMode(g_exit_output, g_exit_output_mode);
  }
  // Not handled: the next handler (the default one) ends the process.
  return FALSE;
}

}  // namespace

Result<ConsoleModes> tui_save_console_modes() {
  ConsoleModes modes;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD input_mode = 0;
  if (!GetConsoleMode(input, &input_mode)) return last_os_error();
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD output_mode = 0;
  if (!GetConsoleMode(output, &output_mode)) return last_os_error();
  modes.input_handle = input;
  modes.input_mode = input_mode;
  modes.output_handle = output;
  modes.output_mode = output_mode;
  return modes;
}

void tui_restore_console_modes(const ConsoleModes& modes) {
  (void)SetConsoleMode(static_cast<HANDLE>(modes.input_handle), modes.input_mode);
  (void)SetConsoleMode(static_cast<HANDLE>(modes.output_handle), modes.output_mode);
}

void tui_arm_exit_restore(const ConsoleModes& modes) {
  g_exit_armed.store(false);
  g_exit_input = static_cast<HANDLE>(modes.input_handle);
  g_exit_input_mode = modes.input_mode;
  g_exit_output = static_cast<HANDLE>(modes.output_handle);
  g_exit_output_mode = modes.output_mode;
  g_exit_armed.store(true);
  if (!g_handler_installed) g_handler_installed = SetConsoleCtrlHandler(tui_exit_control_handler, TRUE) != 0;
}

void tui_disarm_exit_restore() {
  g_exit_armed.store(false);
  if (g_handler_installed) (void)SetConsoleCtrlHandler(tui_exit_control_handler, FALSE);
  g_handler_installed = false;
}

void tui_note_terminal_taken() {}
void tui_note_terminal_given_back() {}

bool tui_take_redraw_notice() { return false; }

}  // namespace qorvex
