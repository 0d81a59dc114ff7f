// WorkerThread: a joinable thread with a small stack for the short-lived
// workers of a measurement (container threads, probes, process listings).
// Not for long-running threads; those keep the system's default stack.
#pragma once

#include <cstddef>
#include <functional>

#ifdef _WIN32
#include <thread>
#else
#include <pthread.h>
#endif

namespace qorvex {

// Enough for one outside program's run and the parsing of its output (also
// under the sanitizers). On POSIX the stacks are this program's own and are
// kept for later workers once their threads have been joined: a stack that
// the C library manages is given back to the system when its thread ends
// (a TLB flush on every CPU running this program, and fresh page faults for
// the next thread), and a new 8 MiB one mapped once its cache is full.
inline constexpr std::size_t kWorkerStackBytes = 512 * 1024;

class WorkerThread {
 public:
  WorkerThread() = default;
  // Starts `body` on a new thread; throws std::system_error when the system
  // refuses one, as std::thread does. An exception escaping `body` ends the
  // program.
  explicit WorkerThread(std::function<void()> body);
  WorkerThread(WorkerThread&& other) noexcept { *this = std::move(other); }
  // Joins the thread held before taking the other's.
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Joins a thread still running.
  ~WorkerThread() { join(); }

  [[nodiscard]] bool joinable() const;
  void join();

 private:
#ifdef _WIN32
  // Windows commits a thread's stack as it grows: the default costs nothing.
  std::thread thread_;
#else
  pthread_t id_{};
  void* stack_ = nullptr;  // the mapping that holds the thread's stack, under a guard page
  bool started_ = false;
#endif
};

}  // namespace qorvex
