// The command runner: runs one outside program under a time limit with its
// output captured, and makes sure nothing it started outlives the call
// (a kill-on-close job object on Windows, an own process group on POSIX).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace qorvex {

struct CommandOutput {
  std::string stdout_bytes;  // everything written to standard output, undecoded
  std::string stderr_bytes;  // the same for standard error
  std::uint32_t exit_code = 0;
};

// Runs `program` with `args` and no standard input. Errors: an OS error (the
// failing call's code; the not-found codes when the program is absent), the
// time-out "command exceeded {} ms", "stdout reader panicked" /
// "stderr reader panicked". A non-zero exit code is not an error.
[[nodiscard]] Result<CommandOutput> run_command(std::string_view program, const std::vector<std::string>& args,
                                                std::chrono::nanoseconds limit);

// One command-line argument in the Windows quoting of the command runner.
std::string quote_windows_arg(std::string_view text);

// The runs of the WSL collectors' own wsl.exe: the script goes to standard
// input, no job object, the "usual" Windows quoting (quote when empty or
// holding a space or tab). Errors: the OS error of the start, "failed to open
// wsl.exe stdin", "failed to write whole buffer", and the time-out
// "command exceeded {} ms" when `limit` is given and passes.
[[nodiscard]] Result<CommandOutput> run_with_input(std::string_view program, const std::vector<std::string>& args,
                                                   std::string_view input,
                                                   std::optional<std::chrono::nanoseconds> limit);

}  // namespace qorvex
