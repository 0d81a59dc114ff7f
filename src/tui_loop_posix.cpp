// POSIX side of the terminal UI's console handling: the termios modes of
// standard input and output, and the restore run by SIGTERM, SIGHUP and SIGQUIT.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "spawn.hpp"
#include "tui_loop.hpp"

namespace qorvex {

namespace {

// What the signal handler reads. Written only while no handler is installed
// (arming) or before the flag is cleared; the handler touches nothing else.
termios g_exit_input_mode{};
termios g_exit_output_mode{};
volatile sig_atomic_t g_exit_armed = 0;

constexpr int kExitSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous_actions[3]{};
bool g_installed[3]{};
bool g_handlers_installed = false;

// Raw mode off, the alternate screen left, the cursor shown, the modes back;
// then the signal's own default action.
extern "C" void tui_exit_signal_handler(int signal_number) {
  kill_live_children();  // the command runner's live runs end with this process
  if (g_exit_armed != 0) {
    g_exit_armed = 0;
    int saved_errno = errno;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_exit_input_mode);
    static const char kLeave[] = "\x1b[?1049l\x1b[?25h";
    const char* bytes = kLeave;
    std::size_t left = sizeof kLeave - 1;
    while (left > 0) {
      ssize_t n = write(STDOUT_FILENO, bytes, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_exit_input_mode);
    (void)tcsetattr(STDOUT_FILENO, TCSANOW, &g_exit_output_mode);
    errno = saved_errno;
  }
  // The default action ends the process once this handler returns (the
  // signal stays blocked until then).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)sigaction(signal_number, &fallback, nullptr);
  (void)raise(signal_number);
}

}  // namespace

Result<ConsoleModes> tui_save_console_modes() {
  ConsoleModes modes;
  if (tcgetattr(STDIN_FILENO, &modes.input_mode) != 0) return last_os_error();
  if (tcgetattr(STDOUT_FILENO, &modes.output_mode) != 0) return last_os_error();
  return modes;
}

void tui_restore_console_modes(const ConsoleModes& modes) {
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &modes.input_mode);
  (void)tcsetattr(STDOUT_FILENO, TCSANOW, &modes.output_mode);
}

void tui_arm_exit_restore(const ConsoleModes& modes) {
  g_exit_armed = 0;
  g_exit_input_mode = modes.input_mode;
  g_exit_output_mode = modes.output_mode;
  g_exit_armed = 1;
  if (g_handlers_installed) return;
  struct sigaction action {};
  action.sa_handler = tui_exit_signal_handler;
  sigemptyset(&action.sa_mask);
  // Each of the signals waits while the restore runs for another.
  for (int signal_number : kExitSignals) sigaddset(&action.sa_mask, signal_number);
  for (std::size_t i = 0; i < 3; ++i) {
    g_installed[i] = false;
    if (sigaction(kExitSignals[i], nullptr, &g_previous_actions[i]) != 0) continue;
    // A signal this process was started to ignore stays ignored.
    if (g_previous_actions[i].sa_handler == SIG_IGN) continue;
    g_installed[i] = sigaction(kExitSignals[i], &action, nullptr) == 0;
  }
  g_handlers_installed = true;
}

void tui_disarm_exit_restore() {
  g_exit_armed = 0;
  if (!g_handlers_installed) return;
  for (std::size_t i = 0; i < 3; ++i) {
    if (g_installed[i]) (void)sigaction(kExitSignals[i], &g_previous_actions[i], nullptr);
    g_installed[i] = false;
  }
  g_handlers_installed = false;
}

}  // namespace qorvex
