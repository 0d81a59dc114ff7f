// The command runner: one run of an outside program with its output captured,
// watched against its time limit. Starting and killing the child is the
// spawning layer's (spawn.hpp); draining it is each platform's own
// (exec_drain.hpp).
#include "exec.hpp"

#include <string>
#include <utility>

#include "exec_drain.hpp"
#include "spawn.hpp"

namespace qorvex {
namespace {

// Checks the program and every argument, so a NUL in any one of them refuses the whole command
// before anything is started.
std::optional<Error> refuse_nul(std::string_view program, const std::vector<std::string>& args) {
  bool has_nul = program.find('\0') != std::string_view::npos;
  for (const std::string& arg : args) has_nul = has_nul || arg.find('\0') != std::string::npos;
  if (has_nul) return Error::msg("command argument contains a NUL character");
  return std::nullopt;
}

// One run, shared by both entry points: start, then drain and watch the
// child as the platform does it (exec_drain.hpp).
Result<CommandOutput> run_child(std::string_view program, const std::vector<std::string>& args,
                                const SpawnOptions& options, std::optional<std::string_view> input,
                                std::optional<std::chrono::nanoseconds> limit) {
  // Order matters: refuse NUL first, then spawn, then check that a stdin pipe exists only when
  // input is given, and finally drain with the shared output cap.
  if (auto refused = refuse_nul(program, args)) return *refused;
  auto spawned = spawn_child(program, args, options);
  if (!spawned) return std::move(spawned).error();
  if (input && !spawned->stdin_write.is_open()) return Error::msg("failed to open wsl.exe stdin");
  return drain_child(*spawned, program, input, limit, kCommandOutputCap);
}

}  // namespace

Error command_timed_out(std::chrono::nanoseconds limit) {
  // Truncates to whole milliseconds: a 5 s limit reads "command exceeded 5000 ms" and 1500 µs
  // reads "1 ms".
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return Error::timed_out("command exceeded " + std::to_string(milliseconds) + " ms");
}

Error command_output_over_cap(std::string_view program, std::string_view stream, std::size_t cap) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // A whole number of MiB is shown in MiB (16777216 gives "16 MiB"); any other cap is shown in
  // bytes.
  const std::string amount =
      cap % kMiB == 0 ? std::to_string(cap / kMiB) + " MiB" : std::to_string(cap) + " bytes";
  return Error::msg(std::string(program) + " wrote more than " + amount + " to " + std::string(stream));
}

std::string quote_windows_arg(std::string_view text) {
  // Non-empty text without spaces, tabs, newlines or quotes is passed unchanged; everything else
  // is quoted.
  if (!text.empty() && text.find_first_of("\t\n\r \"") == std::string_view::npos) return std::string(text);
  // Walking bytes is walking code points here: every character that matters
  // is ASCII, and UTF-8 never uses ASCII bytes inside a longer sequence.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back and written only once the next character is known: before a quote
    // they double plus one more, so a\"b becomes "a\\\"b", and before any other character they
    // stay as they were.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::string quote_windows_arg_usual(std::string_view text) {
  // This form encloses only empty text or text with a space or tab; newlines and quotes alone do
  // not cause enclosing.
  bool enclose = text.empty() || text.find_first_of(" \t") != std::string_view::npos;
  std::string quoted;
  if (enclose) quoted += '"';
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Backslashes are copied as they come, so a quote gets backslashes+1 more in front of it:
      // a\"b becomes a\\\"b.
      if (c == '"') quoted.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    quoted += c;
  }
  if (enclose) {
    // Trailing backslashes are doubled only when a closing quote follows them.
    quoted.append(backslashes, '\\');
    quoted += '"';
  }
  return quoted;
}

Result<CommandOutput> run_command(std::string_view program, const std::vector<std::string>& args,
                                  std::chrono::nanoseconds limit) {
  SpawnOptions options;
  // Plain runs use the full quoting, kill the child on close and give it no stdin.
  options.quote_arg = quote_windows_arg;
  options.kill_on_close = true;
  options.stdin_pipe = false;
  return run_child(program, args, options, std::nullopt, limit);
}

Result<CommandOutput> run_with_input(std::string_view program, const std::vector<std::string>& args,
                                     std::string_view input, std::optional<std::chrono::nanoseconds> limit) {
  SpawnOptions options;
  // Runs with input use the usual quoting and a stdin pipe, do not kill on close, and may run
  // without any limit.
  options.quote_arg = quote_windows_arg_usual;
  options.kill_on_close = false;
  options.stdin_pipe = true;
  return run_child(program, args, options, input, limit);
}

std::string exit_status_text(std::uint32_t exit_code) {
  // Codes with the high bit clear are shown in decimal; the rest are shown as lower-case hex
  // without leading zeros, so 0x80000001 reads "exit code: 0x80000001".
  if ((exit_code & 0x80000000U) == 0) return "exit code: " + std::to_string(exit_code);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint32_t rest = exit_code; rest != 0; rest >>= 4) hex.insert(hex.begin(), kDigits[rest & 0xF]);
  return "exit code: 0x" + hex;
}

std::string exit_failure_text(std::string_view trimmed_stderr, std::uint32_t exit_code) {
  // Standard error, when there is any, is preferred over the exit code.
  if (trimmed_stderr.empty()) return exit_status_text(exit_code);
  return std::string(trimmed_stderr);
}

}  // namespace qorvex
