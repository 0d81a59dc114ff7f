// Windows drain of the command runner: each pipe gets a thread of its own
// (a reader for each output, a writer for the input), and the run sleeps
// until one of them ends or the limit passes.
#include "exec_drain.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qorvex {
namespace {

// The count of a run's pipe threads that have ended, which the run waits on.
// Shared with the threads: a detached one may end after the run.
class PipeTaskEnds {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++ended_;
    }
    changed_.notify_all();
  }
  [[nodiscard]] std::size_t count() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Waits until more than `seen` threads have ended, or for `length` but at
  // most an hour (the end of a timed wait must not overflow; the caller
  // looks again).
  void wait_past(std::size_t seen, std::chrono::nanoseconds length) {
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(1);
    std::unique_lock lock(mutex_);
    (void)changed_.wait_for(lock, length < kLongest ? length : kLongest, [&] { return ended_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ended_ = 0;
};

// What a pipe thread leaves behind. Shared with the thread, so that a thread
// detached on a time-out keeps its state alive until it ends by itself.
struct PipeTaskState {
  std::atomic<bool> finished{false};
  bool panicked = false;        // the body ended by an exception
  bool over_cap = false;        // a reader stopped: more arrived than the run may capture
  std::optional<Error> error;   // the pipe's OS error
  std::string bytes;            // the writer's: what to send (readers append to the run's RunCapture)
};

// One pipe thread: a reader of an output pipe or the writer of the input.
// Destroying a task that was not joined detaches its thread.
class PipeTask {
 public:
  template <typename Body>
  static Result<PipeTask> start(PipeEnd pipe, std::string bytes, Body body, std::shared_ptr<PipeTaskEnds> ends) {
    auto state = std::make_shared<PipeTaskState>();
    state->bytes = std::move(bytes);
    try {
      std::thread thread([state, pipe = std::move(pipe), body, ends = std::move(ends)]() mutable {
        try {
          body(pipe, *state);
        } catch (...) {
          state->panicked = true;
        }
        pipe.close();
        state->finished.store(true, std::memory_order_release);
        ends->add();
      });
      return PipeTask(std::move(state), std::move(thread));
    } catch (...) {
      return Error::msg("failed to spawn thread");
    }
  }

  PipeTask(PipeTask&&) noexcept = default;
  PipeTask& operator=(PipeTask&&) noexcept = default;
  PipeTask(const PipeTask&) = delete;
  PipeTask& operator=(const PipeTask&) = delete;
  ~PipeTask() {
    if (thread_.joinable()) thread_.detach();
  }

  [[nodiscard]] bool finished() const { return state_->finished.load(std::memory_order_acquire); }
  [[nodiscard]] bool over_cap() const { return finished() && state_->over_cap; }
  PipeTaskState& join() {
    thread_.join();
    return *state_;
  }

 private:
  PipeTask(std::shared_ptr<PipeTaskState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}

  std::shared_ptr<PipeTaskState> state_;
  std::thread thread_;
};

// Body of a reader thread: the pipe to its end (every write end closed), or
// until the capture takes no more.
void read_pipe_to_end(PipeEnd& pipe, PipeTaskState& state, RunCapture& capture, OutputStream stream) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto got = pipe.read(buffer);
    if (!got) {
      state.error = std::move(got).error();
      return;
    }
    if (*got == 0) return;
    if (!capture.append(stream, std::string_view(buffer.data(), *got))) {
      state.over_cap = true;
      return;
    }
  }
}

// Body of the input writer: everything, then the pipe is closed.
void write_whole_input(PipeEnd& pipe, PipeTaskState& state) {
  std::string_view rest = state.bytes;
  while (!rest.empty()) {
    auto written = pipe.write(rest.substr(0, 64 * 1024));
    if (!written) {
      state.error = std::move(written).error();
      return;
    }
    if (*written == 0) {
      state.error = Error::msg("failed to write whole buffer");
      return;
    }
    rest.remove_prefix(*written);
  }
}

Result<CommandOutput> join_command_readers(std::uint32_t exit_code, PipeTask& stdout_reader,
                                           PipeTask& stderr_reader, RunCapture& capture) {
  PipeTaskState& out = stdout_reader.join();
  if (out.panicked) return Error::msg("stdout reader panicked");
  if (out.error) return *out.error;
  PipeTaskState& err = stderr_reader.join();
  if (err.panicked) return Error::msg("stderr reader panicked");
  if (err.error) return *err.error;
  return CommandOutput{capture.take(OutputStream::Stdout), capture.take(OutputStream::Stderr), exit_code};
}

}  // namespace

// While a pipe thread runs, the run sleeps until one ends (a child's output
// ends when it exits) or the limit passes; with none left it polls for the
// exit every 20 ms. Pipe threads not joined are detached; the readers share
// the run's capture, so a detached one holds its room until it ends.
Result<CommandOutput> drain_child(Spawned& spawned, std::string_view program, std::optional<std::string_view> input,
                                  std::optional<std::chrono::nanoseconds> limit, std::size_t output_cap,
                                  CaptureBudget& budget) {
  Child& child = spawned.child;

  auto ends = std::make_shared<PipeTaskEnds>();
  std::size_t tasks = 2;
  std::optional<PipeTask> writer;
  if (input) {
    auto started = PipeTask::start(std::move(spawned.stdin_write), std::string(*input), write_whole_input, ends);
    if (!started) return std::move(started).error();
    writer.emplace(std::move(*started));
    ++tasks;
  }
  auto capture = std::make_shared<RunCapture>(output_cap, budget);
  const auto reader_of = [&capture](OutputStream stream) {
    return [capture, stream](PipeEnd& pipe, PipeTaskState& state) { read_pipe_to_end(pipe, state, *capture, stream); };
  };
  auto stdout_reader = PipeTask::start(std::move(spawned.stdout_read), {}, reader_of(OutputStream::Stdout), ends);
  if (!stdout_reader) return std::move(stdout_reader).error();
  auto stderr_reader = PipeTask::start(std::move(spawned.stderr_read), {}, reader_of(OutputStream::Stderr), ends);
  if (!stderr_reader) return std::move(stderr_reader).error();

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::uint32_t> exit_code;
  for (;;) {
    const std::size_t ended = ends->count();
    if (!exit_code) {
      auto polled = child.try_wait();
      if (!polled) return std::move(polled).error();
      exit_code = *polled;
    }
    if (writer && writer->finished()) {
      PipeTaskState& sent = writer->join();
      if (sent.panicked) return Error::msg("stdin writer panicked");
      // The child is left to run on (and is not killed unless the run kills on close).
      if (sent.error) return *sent.error;
      writer.reset();
    }
    if (stdout_reader->over_cap() || stderr_reader->over_cap()) {
      child.kill();
      const OutputStream stream = stdout_reader->over_cap() ? OutputStream::Stdout : OutputStream::Stderr;
      return command_output_over_cap(program, output_stream_name(stream), output_cap);
    }
    if (exit_code && !writer && stdout_reader->finished() && stderr_reader->finished()) {
      return join_command_readers(*exit_code, *stdout_reader, *stderr_reader, *capture);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (limit && elapsed >= *limit) {
      child.kill();
      return command_timed_out(*limit);
    }
    std::chrono::nanoseconds wait = std::chrono::nanoseconds::max();
    if (ended == tasks) wait = kExitPollInterval;
    if (limit && *limit - elapsed < wait) wait = *limit - elapsed;
    ends->wait_past(ended, wait);
  }
}

}  // namespace qorvex
