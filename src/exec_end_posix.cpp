// POSIX: the end of this process ends the command runner's live runs. The
// handlers here cover the one-shot and MCP modes; the terminal UI installs
// its own for its time and calls kill_live_children from it.
#include <signal.h>

#include <cstdlib>

#include "exec.hpp"
#include "spawn.hpp"

namespace qorvex {
namespace {

// The live runs' groups killed, then the signal's own default action, which
// ends the process once this handler returns (the signal stays blocked
// until then).
extern "C" void end_runs_signal_handler(int signal_number) {
  kill_live_children();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)sigaction(signal_number, &fallback, nullptr);
  (void)raise(signal_number);
}

extern "C" void end_runs_at_exit() { kill_live_children(); }

}  // namespace

void exec_end_runs_with_process() {
  constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction action {};
  action.sa_handler = end_runs_signal_handler;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kEndSignals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kEndSignals) {
    struct sigaction previous {};
    // A signal this process was started to ignore stays ignored.
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    (void)sigaction(signal_number, &action, nullptr);
  }
  (void)std::atexit(end_runs_at_exit);
}

}  // namespace qorvex
