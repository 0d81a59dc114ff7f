// POSIX drain of the command runner: the calling thread waits on the child's
// pipes itself, so a run starts no thread and wakes only when a pipe has
// something, a pipe ends, or the limit passes.
#include "exec_drain.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace qorvex {

Result<CommandOutput> drain_child(Spawned& spawned, std::string_view program, std::optional<std::string_view> input,
                                  std::optional<std::chrono::nanoseconds> limit, std::size_t output_cap,
                                  CaptureBudget& budget) {
  Child& child = spawned.child;
  PipeEnd& in = spawned.stdin_write;
  std::string_view unsent = input.value_or(std::string_view());
  if (unsent.empty()) in.close();
  std::array<PipeEnd*, 2> outputs = {&spawned.stdout_read, &spawned.stderr_read};
  RunCapture captured(output_cap, budget);
  std::array<char, 64 * 1024> buffer;  // a whole pipe's worth per read

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::uint32_t> exit_code;
  for (;;) {
    if (!exit_code) {
      auto polled = child.try_wait();
      if (!polled) return std::move(polled).error();
      exit_code = *polled;
    }
    const bool open = in.is_open() || outputs[0]->is_open() || outputs[1]->is_open();
    if (exit_code && !open) {
      return CommandOutput{captured.take(OutputStream::Stdout), captured.take(OutputStream::Stderr), *exit_code};
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (limit && elapsed >= *limit) {
      child.kill();
      return command_timed_out(*limit);
    }

    // A pipe, or the child's exit where the system can wait for it, wakes
    // the run; otherwise, with no pipe left, it looks for the exit every 20 ms.
    std::array<PipeWait, 3> waits;
    std::size_t count = 0;
    for (PipeEnd* output : outputs) {
      if (output->is_open()) waits[count++] = PipeWait{output, false};
    }
    if (in.is_open()) waits[count++] = PipeWait{&in, true};
    const bool woken = open || (!exit_code && child.exit_wakes_waits());
    std::chrono::nanoseconds wait = woken ? std::chrono::nanoseconds(std::chrono::hours(1)) : kExitPollInterval;
    if (limit && *limit - elapsed < wait) wait = *limit - elapsed;
    if (auto waited = wait_on_pipes(std::span(waits.data(), count), child, wait); !waited) {
      return std::move(waited).error();
    }

    for (std::size_t i = 0; i < count; ++i) {
      if (!waits[i].ready) continue;
      if (waits[i].write) {
        // Writable means room for PIPE_BUF bytes at least: a write of that
        // much does not block.
        auto written = in.write(unsent.substr(0, PIPE_BUF));
        // The child is left to run on (and is not killed unless the run kills on close).
        if (!written) return std::move(written).error();
        if (*written == 0) return Error::msg("failed to write whole buffer");
        unsent.remove_prefix(*written);
        if (unsent.empty()) in.close();
        continue;
      }
      PipeEnd& output = *waits[i].pipe;
      auto got = output.read(buffer);
      if (!got) return std::move(got).error();
      if (*got == 0) {
        output.close();
        continue;
      }
      const OutputStream stream = &output == outputs[0] ? OutputStream::Stdout : OutputStream::Stderr;
      if (!captured.append(stream, std::string_view(buffer.data(), *got))) {
        child.kill();
        return command_output_over_cap(program, output_stream_name(stream), output_cap);
      }
    }
  }
}

}  // namespace qorvex
