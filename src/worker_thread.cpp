// WorkerThread: a pthread with a stack of kWorkerStackBytes on POSIX, a
// std::thread on Windows.
#include "worker_thread.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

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

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) throw std::system_error(rc, std::generic_category());
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  int rc = pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  if (rc == 0) rc = pthread_create(&id_, &attributes, run_worker, owned.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "failed to spawn thread");
  owned.release();  // the thread owns its body now
  started_ = true;
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    id_ = other.id_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

bool WorkerThread::joinable() const { return started_; }

void WorkerThread::join() {
  if (!started_) return;
  pthread_join(id_, nullptr);
  started_ = false;
}

#endif

}  // namespace qorvex
