// The termination action: the request and its checks against the primary WSL
// distro's identity, the helper run through wsl.exe and its outcome texts.
// Key handling and drawing belong to the terminal UI, not here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"
#include "exec.hpp"
#include "multiwsl.hpp"
#include "records.hpp"
#include "result.hpp"

namespace qorvex {

// One validated target: an ordinary process of the primary WSL distro.
struct TerminationRequest {
  ActionScope action_scope;
  std::string name;                   // the row's name through sanitize_text
  std::optional<std::string> source;  // always absent
  std::uint64_t start_id = 0;         // never 0
  std::uint32_t pid = 0;              // always above 1
  Environment environment = Environment::Wsl;

  friend bool operator==(const TerminationRequest&, const TerminationRequest&) = default;
};

// The time limit of one helper run.
inline constexpr std::chrono::seconds kActionHelperLimit{12};

// Checks the row against the snapshot's scope; the error's message is the
// refusal text shown to the user.
[[nodiscard]] Result<TerminationRequest> action_build_request(const std::optional<ActionScope>& scope,
                                                              const ResourceRow& row);

// True when the five scope texts of both requests are byte-equal.
bool action_scope_eq(const TerminationRequest& a, const TerminationRequest& b);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_encode(std::string_view bytes);

// The helper's deadline: whole seconds since the Unix epoch (0 before it)
// plus 10, saturating.
std::uint64_t action_deadline(std::chrono::system_clock::time_point now);

// The python3 helper program (src/scripts/action_helper.py), fixed in the
// executable; it reaches the distro only on the command line.
std::string_view action_helper_program();

// The 14 wsl.exe arguments of one helper run.
std::vector<std::string> action_helper_args(const TerminationRequest& request, std::uint64_t deadline);

// The text shown for the result of a helper run.
std::string action_outcome_text(const Result<CommandOutput>& run);

// Runs the helper inside the request's distro with the deadline of now and
// the 12-second limit (tests give their own), and returns the outcome text.
std::string action_run_helper(const TerminationRequest& request,
                              std::chrono::nanoseconds limit = kActionHelperLimit);

// The same with a given deadline and time limit (tests shorten both).
std::string action_run_helper_with(const TerminationRequest& request, std::uint64_t deadline,
                                   std::chrono::nanoseconds limit);

// Body of the termination worker thread: runs the helper and sends its one
// outcome text (discarded when the receiver is gone), then drops the sender.
// Should anything throw, it ends without sending; the receiver then sees the
// channel disconnect. `limit` is the helper run's (tests give their own).
void action_worker(Sender<std::string> outcome, TerminationRequest request,
                   std::chrono::nanoseconds limit = kActionHelperLimit);

}  // namespace qorvex
