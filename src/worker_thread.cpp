// WorkerThread: on POSIX a pthread on a stack of kWorkerStackBytes from this
// program's cache of stacks; on Windows a std::thread.
#include "worker_thread.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>
#endif

namespace qorvex {

#ifdef _WIN32

WorkerThread::WorkerThread(std::function<void()> body) : thread_(std::move(body)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

bool WorkerThread::joinable() const { return thread_.joinable(); }

void WorkerThread::join() {
  if (thread_.joinable()) thread_.join();
}

#else

namespace {

extern "C" void* run_worker(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

std::size_t guard_bytes() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The stacks of joined workers, for the next ones: as many as ever ran at
// once. Never destroyed, so a worker joined during the program's exit still
// finds it.
class StackCache {
 public:
  // A free stack, or a new mapping; nullptr when the system has no memory.
  void* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        void* stack = free_.back();
        free_.pop_back();
        return stack;
      }
    }
    void* stack = ::mmap(nullptr, guard_bytes() + kWorkerStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    // An overflow faults on the guard page instead of writing into other memory.
    ::mprotect(stack, guard_bytes(), PROT_NONE);
    return stack;
  }

  void give(void* stack) noexcept {
    try {
      std::lock_guard lock(mutex_);
      free_.push_back(stack);
    } catch (...) {
      ::munmap(stack, guard_bytes() + kWorkerStackBytes);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

StackCache& stack_cache() {
  static StackCache* cache = new StackCache;
  return *cache;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) {
  void* stack = stack_cache().take();
  if (stack == nullptr) throw std::system_error(ENOMEM, std::generic_category(), "failed to spawn thread");
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) {
    stack_cache().give(stack);
    throw std::system_error(rc, std::generic_category(), "failed to spawn thread");
  }
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(body));
  } catch (...) {
    pthread_attr_destroy(&attributes);
    stack_cache().give(stack);
    throw;
  }
  rc = pthread_attr_setstack(&attributes, static_cast<char*>(stack) + guard_bytes(), kWorkerStackBytes);
  if (rc == 0) rc = pthread_create(&id_, &attributes, run_worker, owned.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    stack_cache().give(stack);
    throw std::system_error(rc, std::generic_category(), "failed to spawn thread");
  }
  owned.release();  // the thread owns its body now
  stack_ = stack;
  started_ = true;
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    id_ = other.id_;
    stack_ = std::exchange(other.stack_, nullptr);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

bool WorkerThread::joinable() const { return started_; }

void WorkerThread::join() {
  if (!started_) return;
  pthread_join(id_, nullptr);
  // Joined, the thread no longer runs on its stack.
  stack_cache().give(std::exchange(stack_, nullptr));
  started_ = false;
}

#endif

}  // namespace qorvex
