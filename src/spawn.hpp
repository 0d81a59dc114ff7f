// Starting one child process with piped standard streams: the platform layer
// under the command runner. spawn_windows.cpp and spawn_posix.cpp hold the two
// back ends; time limits, draining the pipes and messages live in exec.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace qorvex {

// The error of a failed OS call with the system's message for its code
// (a Windows error code, or an errno value on POSIX, where ENOENT and ENOTDIR
// are reported as kErrorFileNotFound).
Error os_error(std::uint32_t native_code);
// os_error for the calling thread's last error (GetLastError / errno).
Error last_os_error();

#ifdef _WIN32
// UTF-8 to UTF-16 for the wide Windows API (invalid bytes become U+FFFD).
std::wstring utf8_to_wide(std::string_view text);
#endif

// One owned end of an anonymous pipe (a HANDLE on Windows, a descriptor on
// POSIX); closed when destroyed. Not shared between threads.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(std::intptr_t native) : native_(native) {}
  PipeEnd(PipeEnd&& other) noexcept : native_(other.release()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.release();
    }
    return *this;
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  [[nodiscard]] bool is_open() const { return native_ != kClosed; }
  [[nodiscard]] std::intptr_t native() const { return native_; }
  std::intptr_t release() {
    std::intptr_t native = native_;
    native_ = kClosed;
    return native;
  }
  void close();

  // Reads at most buffer.size() bytes; 0 means the end of the pipe (every
  // write end closed; a broken pipe counts as the end, a writer's zero-byte
  // write does not). Interrupted reads are retried.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);
  // Writes some of the bytes and returns how many; interrupted writes are
  // retried. A pipe whose reader is gone is an OS error, never a signal.
  [[nodiscard]] Result<std::size_t> write(std::span<const char> bytes);

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t native_ = kClosed;
};

struct SpawnOptions {
  // Quotes one token of the Windows command line (the program, then each
  // argument); unused on POSIX, where the arguments pass as they are.
  std::string (*quote_arg)(std::string_view) = nullptr;
  // Kill everything the child started on every way out: a kill-on-close job
  // object on Windows (the child is created suspended and assigned before it
  // runs); on POSIX a SIGKILL to the child's own process group when the Child
  // is destroyed, or by kill_live_children when this process ends first.
  // Without it only a child that has exited when its Child goes takes what it
  // started with it; one still running is left to run on, until this process
  // ends at the latest (Windows: its job handle is kept open until then;
  // POSIX: it stays listed for kill_live_children until it ends, and its
  // group is killed then).
  bool kill_on_close = true;
  // Give the child a pipe as standard input; otherwise it has none (no handle
  // on Windows, /dev/null on POSIX).
  bool stdin_pipe = false;
};

// A started child process. Destroying it releases its handles and, once the
// child has exited (with kill_on_close at once), kills everything the child
// started (see SpawnOptions). On POSIX the child is reaped: at once when it has exited or
// was killed, otherwise (a child left to run on) by a detached thread that
// waits for it.
#ifndef _WIN32
struct PipeWait;
#endif

class Child {
 public:
  struct State;  // per back end
  explicit Child(std::unique_ptr<State> state);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // The exit code once the child has exited, nothing while it runs. A child
  // ended by a POSIX signal reports 128 plus the signal number.
  [[nodiscard]] Result<std::optional<std::uint32_t>> try_wait();
  // Kills the child now with exit code 1: the whole job (falling back to the
  // child alone when that fails); on POSIX its whole process group.
  void kill();
#ifndef _WIN32
  // Whether wait_on_pipes can also wake when the child exits (Linux: a pidfd).
  [[nodiscard]] bool exit_wakes_waits() const;
  friend Result<void> wait_on_pipes(std::span<PipeWait> pipes, const Child& child, std::chrono::nanoseconds length);
#endif

 private:
  std::unique_ptr<State> state_;
};

struct Spawned {
  Child child;
  PipeEnd stdin_write;  // open only with SpawnOptions::stdin_pipe
  PipeEnd stdout_read;
  PipeEnd stderr_read;
};

#ifndef _WIN32
// One pipe end to wait on: readable (or ended) for a read end, writable for
// the write end of a child's input. Windows anonymous pipes cannot be waited
// on this way; there each pipe is drained by a thread of its own.
struct PipeWait {
  PipeEnd* pipe = nullptr;  // open
  bool write = false;
  bool ready = false;  // set by wait_on_pipes: it can be read or written now, or failed
};

// Waits until one of the pipes is ready, `child` has exited (when
// child.exit_wakes_waits()), or `length` passes (rounded up to whole
// milliseconds). An interrupted wait returns early with none ready.
[[nodiscard]] Result<void> wait_on_pipes(std::span<PipeWait> pipes, const Child& child,
                                         std::chrono::nanoseconds length);
#endif

#ifndef _WIN32
// Kills the process group of every child that has not been reaped yet (a
// child left to run on included), and makes every later start fail: for the
// end of this process, whichever way it comes. Only async-signal-safe calls (atomic loads
// and stores, kill, nanosleep), so a signal handler may call it; a start in
// progress on another thread is waited for (up to a second). A descendant
// that left its child's process group (setsid) is beyond it. Windows needs
// no counterpart: the job handles close with the process and kill their jobs.
void kill_live_children() noexcept;
#endif

// Starts `program` with `args`. The child inherits the environment and the
// current directory, gets no console window, and inherits only its own pipe
// ends. The program is looked up with find_program.
[[nodiscard]] Result<Spawned> spawn_child(std::string_view program, const std::vector<std::string>& args,
                                          const SpawnOptions& options);

// The file that runs for a program name. A name holding a path separator is
// used as it stands. Otherwise the folders searched are the running
// executable's own folder, then on Windows the system folder and the Windows
// folder, then each absolute folder of PATH; the current directory never is.
// On Windows ".exe" is added to a name without an extension. Nothing found is
// the OS error kErrorFileNotFound.
[[nodiscard]] Result<std::string> find_program(std::string_view name);

}  // namespace qorvex
