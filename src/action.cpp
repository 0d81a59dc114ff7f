// The termination action: request checks, the wsl.exe run of the python3
// helper and the mapping of its result line to the text shown to the user.
#include "action.hpp"

#include <array>
#include <limits>

#include "embedded_scripts.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {

namespace {

// scripts/action_helper.py, run by python3 in isolated mode with the arguments
// pid, start, boot, pid_namespace, mount_namespace, uid and deadline. It
// prints one line "QORVEX_ACTION:<result>" and exits with 0 only for
// accepted. The pidfd is opened before anything of the target is read, so a
// target that exits and whose pid is reused after the checks is never
// signalled.
constexpr std::string_view kHelperProgram = scripts::action_helper_py;

constexpr std::string_view kNoScope = "Termination unavailable: primary WSL identity is not ready";
constexpr std::string_view kNotOrdinary = "Unsupported target: only ordinary primary WSL processes can be terminated";
constexpr std::string_view kNoPid = "Unsupported target: missing PID or init process";
constexpr std::string_view kNoStart = "Unverifiable target: process start identity is unavailable";

constexpr std::string_view kDispatchFailed =
    "Dispatch failed or timed out; outcome unknown. Check the target before retrying.";
constexpr std::string_view kResultUnavailable =
    "Dispatch failed or result unavailable. Requires Python 3.9+ and pidfd in WSL; check the target before "
    "retrying.";

struct OutcomeLine {
  std::string_view line;
  bool needs_exit_zero;
  std::string_view text;
};

constexpr std::array<OutcomeLine, 5> kOutcomes{{
    {"QORVEX_ACTION:stale", false, "Target disappeared or its identity changed; no signal sent."},
    {"QORVEX_ACTION:denied", false, "Permission denied; no privilege escalation attempted."},
    {"QORVEX_ACTION:expired", false, "Termination deadline expired; no signal sent."},
    {"QORVEX_ACTION:accepted", true,
     "SIGTERM accepted; the process may still be running. Check subsequent observations."},
    {"QORVEX_ACTION:unsupported", false, "Termination requires Python 3.9+ with pidfd support in the target WSL."},
}};

}  // namespace

Result<TerminationRequest> action_build_request(const std::optional<ActionScope>& scope, const ResourceRow& row) {
  if (!scope) return Error::msg(std::string(kNoScope));
  if (row.environment != Environment::Wsl || row.kind != ResourceKind::Process || row.source) {
    return Error::msg(std::string(kNotOrdinary));
  }
  if (!row.pid || *row.pid <= 1) return Error::msg(std::string(kNoPid));
  if (!row.start_id || *row.start_id == 0) return Error::msg(std::string(kNoStart));
  return TerminationRequest{*scope, sanitize_text(row.name), std::nullopt, *row.start_id, *row.pid, Environment::Wsl};
}

bool action_scope_eq(const TerminationRequest& a, const TerminationRequest& b) {
  return a.action_scope == b.action_scope;
}

std::string hex_encode(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0x0f];
  }
  return text;
}

std::uint64_t action_deadline(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::uint64_t seconds = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax - 10 ? kMax : seconds + 10;
}

std::string_view action_helper_program() { return kHelperProgram; }

std::vector<std::string> action_helper_args(const TerminationRequest& request, std::uint64_t deadline) {
  const ActionScope& scope = request.action_scope;
  return {"--distribution",
          scope.distro,
          "--exec",
          "python3",
          "-I",
          "-c",
          "exec(bytes.fromhex('" + hex_encode(kHelperProgram) + "'))",
          std::to_string(request.pid),
          std::to_string(request.start_id),
          scope.boot,
          scope.pid_namespace,
          scope.mount_namespace,
          scope.uid,
          std::to_string(deadline)};
}

std::string action_outcome_text(const Result<CommandOutput>& run) {
  if (!run) return std::string(kDispatchFailed);
  const std::string decoded = utf8_decode_lenient(run->stdout_bytes);
  const std::string_view line = trim(decoded);
  for (const OutcomeLine& outcome : kOutcomes) {
    if (line == outcome.line && (!outcome.needs_exit_zero || run->exit_code == 0)) return std::string(outcome.text);
  }
  return std::string(kResultUnavailable);
}

std::string action_run_helper(const TerminationRequest& request, std::chrono::nanoseconds limit) {
  return action_run_helper_with(request, action_deadline(std::chrono::system_clock::now()), limit);
}

std::string action_run_helper_with(const TerminationRequest& request, std::uint64_t deadline,
                                   std::chrono::nanoseconds limit) {
  return action_outcome_text(run_command("wsl.exe", action_helper_args(request, deadline), limit));
}

void action_worker(Sender<std::string> outcome, TerminationRequest request, std::chrono::nanoseconds limit) {
  try {
    // A receiver that is gone makes the send fail: the text is dropped.
    (void)outcome.send(action_run_helper(request, limit));
  } catch (...) {
    // Nothing to report it to: the sender is gone, which the receiver sees.
  }
}

}  // namespace qorvex
