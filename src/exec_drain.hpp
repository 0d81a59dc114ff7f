// The part of the command runner that each platform does its own way:
// draining a started child's output (and feeding its input) until it has
// exited and both outputs have ended, or until the time limit passes.
// exec_windows.cpp gives each pipe a thread of its own (anonymous pipes cannot
// be waited on together); exec_posix.cpp waits on all of them from the
// calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "exec.hpp"
#include "exec_capture.hpp"
#include "result.hpp"
#include "spawn.hpp"

namespace qorvex {

// How often a run looks for its child's exit once no pipe is left to wake it.
inline constexpr std::chrono::milliseconds kExitPollInterval{20};

// The time-out error of a run under `limit`: "command exceeded {} ms".
Error command_timed_out(std::chrono::nanoseconds limit);

// The error of a run of `program` whose `stream` ("standard output" or
// "standard error") passed `cap` bytes: "{program} wrote more than {cap} to
// {stream}", the cap in MiB when it is a whole number of them.
Error command_output_over_cap(std::string_view program, std::string_view stream, std::size_t cap);

// Drains `spawned` (a run of `program`) until the child has exited and both
// outputs have ended, writing `input` whole first when given (its pipe is
// open), then closing it. When `limit` passes first, or both outputs
// together pass `output_cap` bytes, or `budget` has no room for more, the
// child is killed and the run fails (over the cap or the budget: the
// command_output_over_cap error of the output that passed it). Every way out
// leaves the child to `spawned`, whose destruction releases it (see Child),
// and gives the run's room back to `budget` (on Windows once the readers
// left to run on end).
[[nodiscard]] Result<CommandOutput> drain_child(Spawned& spawned, std::string_view program,
                                                std::optional<std::string_view> input,
                                                std::optional<std::chrono::nanoseconds> limit,
                                                std::size_t output_cap,
                                                CaptureBudget& budget = captured_output_budget());

}  // namespace qorvex
