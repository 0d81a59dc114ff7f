// POSIX side of the terminal UI's console handling: the termios modes of
// standard input and output, the restore run by SIGINT, SIGTERM, SIGHUP and
// SIGQUIT, and the terminal given back on SIGTSTP and taken again on every
// SIGCONT while the UI holds it.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "spawn.hpp"
#include "tui_loop.hpp"

namespace qorvex {

namespace {

// What the signal handlers read. The modes are written only while the
// handlers are not armed (the raw mode only while the terminal is not held);
// the flags are lock-free atomics, as a handler runs on whichever thread
// takes the signal.
termios g_exit_input_mode{};
termios g_exit_output_mode{};
std::atomic<bool> g_exit_armed{false};
// The UI holds the terminal: from raw mode entered until the teardown begins
// to give it back. Only then do the stop and continue handlers touch it.
std::atomic<bool> g_terminal_held{false};
// The raw input mode as first entered, set again on every SIGCONT.
termios g_raw_input_mode{};
bool g_raw_input_known = false;
// Stop and continue handlers inside their work on the terminal, which the
// teardown waits out.
std::atomic<int> g_handlers_busy{0};
std::atomic<bool> g_redraw_notice{false};
// The stop handler is installed: the continue handler puts it back.
std::atomic<bool> g_stop_handled{false};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void tui_exit_signal_handler(int signal_number);
extern "C" void tui_stop_signal_handler(int signal_number);
extern "C" void tui_continue_signal_handler(int signal_number);

struct HandledSignal {
  int number;
  void (*handler)(int);
};
// SIGCONT comes before SIGTSTP: the stop handler is installed only when the
// continue handler, which takes the terminal again, is.
constexpr HandledSignal kHandledSignals[] = {
    {SIGINT, tui_exit_signal_handler},      {SIGTERM, tui_exit_signal_handler},
    {SIGHUP, tui_exit_signal_handler},      {SIGQUIT, tui_exit_signal_handler},
    {SIGCONT, tui_continue_signal_handler}, {SIGTSTP, tui_stop_signal_handler},
};
constexpr std::size_t kSignalCount = sizeof kHandledSignals / sizeof kHandledSignals[0];
constexpr std::size_t kStopIndex = kSignalCount - 1;
constexpr std::size_t kContinueIndex = kSignalCount - 2;
struct sigaction g_previous_actions[kSignalCount]{};
struct sigaction g_stop_action {};
bool g_installed[kSignalCount]{};
bool g_handlers_installed = false;

constexpr char kLeaveScreen[] = "\x1b[?2004l\x1b[?1049l\x1b[?25h";
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[?2004h";

// Writes fixed bytes to standard output; failures are ignored.
void write_fixed(const char* bytes, std::size_t left) {
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Raw mode off, bracketed paste off, the alternate screen left, the cursor
// shown, the saved modes written back.
void give_back_terminal() {
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_exit_input_mode);
  write_fixed(kLeaveScreen, sizeof kLeaveScreen - 1);
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_exit_input_mode);
  (void)tcsetattr(STDOUT_FILENO, TCSANOW, &g_exit_output_mode);
}

// The signal's default action, once the running handler returns (the signal
// stays blocked until then).
void take_default_action(int signal_number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)sigaction(signal_number, &fallback, nullptr);
  (void)raise(signal_number);
}

// Gives the terminal back, then the signal ends the process.
extern "C" void tui_exit_signal_handler(int signal_number) {
  const int saved_errno = errno;
  kill_live_children();  // the command runner's live runs end with this process
  if (g_exit_armed.exchange(false)) give_back_terminal();
  errno = saved_errno;
  take_default_action(signal_number);
}

// Gives the terminal back while the UI holds it, then the process stops. The
// continue handler puts this handler back.
extern "C" void tui_stop_signal_handler(int signal_number) {
  const int saved_errno = errno;
  g_handlers_busy.fetch_add(1);
  if (g_exit_armed.load() && g_terminal_held.load()) give_back_terminal();
  g_handlers_busy.fetch_sub(1);
  errno = saved_errno;
  take_default_action(signal_number);
}

// While the UI holds the terminal, takes it again, whether or not the stop
// handler saw the stop: a shell puts its own modes back when a job stops.
// From the background, setting the mode stops the process again until it is
// brought to the foreground. Tells the loop that the screen must be drawn
// whole: whatever stopped the process, the shell may have written over it.
extern "C" void tui_continue_signal_handler(int /*signal_number*/) {
  const int saved_errno = errno;
  if (g_stop_handled.load()) (void)sigaction(SIGTSTP, &g_stop_action, nullptr);
  g_handlers_busy.fetch_add(1);
  if (g_exit_armed.load() && g_terminal_held.load()) {
    if (g_raw_input_known) (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_input_mode);
    write_fixed(kEnterScreen, sizeof kEnterScreen - 1);
  }
  g_handlers_busy.fetch_sub(1);
  g_redraw_notice.store(true);
  errno = saved_errno;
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
  g_exit_armed.store(false);
  g_exit_input_mode = modes.input_mode;
  g_exit_output_mode = modes.output_mode;
  g_exit_armed.store(true);
  if (g_handlers_installed) return;
  // Each handler runs with all of these signals waiting, so that one never
  // cuts into another's restore.
  sigset_t mask;
  sigemptyset(&mask);
  for (const HandledSignal& handled : kHandledSignals) sigaddset(&mask, handled.number);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    g_installed[i] = false;
    if (i == kStopIndex && !g_installed[kContinueIndex]) continue;
    if (sigaction(kHandledSignals[i].number, nullptr, &g_previous_actions[i]) != 0) continue;
    // A signal this process was started to ignore stays ignored. SIGCONT
    // continues a stopped process even when ignored, so it is always taken.
    if (i != kContinueIndex && g_previous_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = kHandledSignals[i].handler;
    action.sa_mask = mask;
    action.sa_flags = SA_RESTART;
    if (i == kStopIndex) g_stop_action = action;
    g_installed[i] = sigaction(kHandledSignals[i].number, &action, nullptr) == 0;
  }
  g_stop_handled.store(g_installed[kStopIndex]);
  g_handlers_installed = true;
}

void tui_note_terminal_taken() {
  g_raw_input_known = tcgetattr(STDIN_FILENO, &g_raw_input_mode) == 0;
  g_terminal_held.store(true);
}

void tui_note_terminal_given_back() {
  g_terminal_held.store(false);
  // A handler on another thread that saw the terminal held finishes its
  // writes before the teardown's own.
  while (g_handlers_busy.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void tui_disarm_exit_restore() {
  tui_note_terminal_given_back();
  g_exit_armed.store(false);
  if (!g_handlers_installed) return;
  g_stop_handled.store(false);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) (void)sigaction(kHandledSignals[i].number, &g_previous_actions[i], nullptr);
    g_installed[i] = false;
  }
  g_handlers_installed = false;
}

bool tui_take_redraw_notice() { return g_redraw_notice.exchange(false); }

}  // namespace qorvex
