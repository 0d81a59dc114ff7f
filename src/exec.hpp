// The command runner: runs one outside program under a time limit with its
// output captured, and makes sure nothing it started outlives the call
// (a kill-on-close job object on Windows, an own process group on POSIX).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace qorvex {

// The most a run captures of its two outputs together: past it the run is
// ended (everything it started killed) and fails. The runs of the whole
// process together are bounded too (kCapturedOutputBudget, exec_capture.hpp).
inline constexpr std::size_t kCommandOutputCap = std::size_t{64} * 1024 * 1024;

struct CommandOutput {
  std::string stdout_bytes;  // everything written to standard output, undecoded
  std::string stderr_bytes;  // the same for standard error
  std::uint32_t exit_code = 0;
};

// Runs `program` with `args` and no standard input. The program is looked up
// in this executable's folder, the system folders and PATH, never in the
// current directory; the child inherits only its own pipe ends. Errors: an OS
// error (the failing call's code; kErrorFileNotFound when the program is
// absent), "command argument contains a NUL character", the time-out
// "command exceeded {} ms", "{program} wrote more than 64 MiB to standard
// output" (or error, whichever passed kCommandOutputCap with both outputs
// together, or found no room left in kCapturedOutputBudget), "stdout reader
// panicked" /
// "stderr reader panicked". A non-zero exit code is not an error.
[[nodiscard]] Result<CommandOutput> run_command(std::string_view program, const std::vector<std::string>& args,
                                                std::chrono::nanoseconds limit);

// One command-line argument in the Windows quoting of the command runner:
// quoted when empty or holding TAB, LF, CR, space or a double quote.
std::string quote_windows_arg(std::string_view text);

// One command-line argument in the usual Windows quoting of run_with_input:
// quoted when empty or holding a space or a tab; a double quote always gets a
// backslash more than the backslashes before it.
std::string quote_windows_arg_usual(std::string_view text);

// The runs of the WSL collectors' own wsl.exe: `input` is written whole to
// standard input (on a thread of its own, while both outputs are drained),
// then standard input is closed. What the program started is ended with the
// run once the program has exited (its job on Windows, its process group on
// POSIX); a program still running when the run fails otherwise (its input
// cannot be written) is left to run on until it ends, or this process ends
// first, which ends it. Same lookup, inheritance and NUL rule as run_command. Errors: the OS
// error of the start or of the write, "failed to open wsl.exe stdin",
// "failed to write whole buffer", and, when `limit` is given and passes, the
// time-out "command exceeded {} ms"; output past kCommandOutputCap fails as
// in run_command (the child, on POSIX its process group, is killed in both
// cases).
[[nodiscard]] Result<CommandOutput> run_with_input(std::string_view program, const std::vector<std::string>& args,
                                                   std::string_view input,
                                                   std::optional<std::chrono::nanoseconds> limit);

// Makes the end of this process end the runs of run_command still going, as
// their end does: on POSIX exit() and SIGINT, SIGTERM, SIGHUP and SIGQUIT
// kill their process groups (kill_live_children) before the process ends as
// it would have (a signal it was started to ignore stays ignored); on Windows
// the job handles close with the process, which kills the jobs, so there is
// nothing to install. Call once, early: a handler installed later for one of
// these signals (the terminal UI's) calls kill_live_children itself.
void exec_end_runs_with_process();

// The exit status of a finished run: "exit code: N", or "exit code: 0x..."
// (lower-case hex) when the top bit is set, as in a Windows status code. On
// POSIX a child ended by a signal reports 128 plus the signal number.
std::string exit_status_text(std::uint32_t exit_code);

// Why a run that exited non-zero failed, for the end of a message: its
// standard error as the caller decoded and trimmed it, or its exit status
// when that is empty.
std::string exit_failure_text(std::string_view trimmed_stderr, std::uint32_t exit_code);

}  // namespace qorvex
