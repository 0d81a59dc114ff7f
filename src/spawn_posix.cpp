// POSIX (Linux) back end of the spawning layer: a vfork-style start into the
// child's own process group, close-on-exec pipes, the table of live process
// groups that the end of this process kills, and the program lookup.
#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace qorvex {
namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); whichever the C library declares picks its overload.
[[maybe_unused]] std::string strerror_text(const char* text, const char* /*buffer*/) { return text; }
[[maybe_unused]] std::string strerror_text(int result, const char* buffer) {
  return result == 0 ? std::string(buffer) : std::string("Unknown error");
}

std::string system_message(int code) {
  char buffer[256] = {};
  return strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Blocks until the child has exited, leaving it to be reaped; false when it
// cannot be waited for (it is no longer this process's child).
bool wait_for_exit(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A program started with SIGCHLD ignored (some service managers and scripts
// hand that on) would have the system reap its children the moment they
// exit: no run could read its child's exit status (waitid fails with ECHILD),
// and no exited child would stay a zombie that keeps its group id from
// reuse. SA_NOCLDWAIT does the same. Both are undone before every start; a
// handler of SIGCHLD is kept.
void keep_child_exits_waitable() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_IGN && (current.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction waitable = current;
  if (current.sa_handler == SIG_IGN) waitable.sa_handler = SIG_DFL;
  waitable.sa_flags &= ~SA_NOCLDWAIT;
  (void)::sigaction(SIGCHLD, &waitable, nullptr);
}

// A descriptor numbered 0 to 2 would be overwritten by the child's own
// standard streams; move it above them, keeping close-on-exec.
Result<void> lift_above_std_streams(PipeEnd& end) {
  if (end.native() > 2) return {};
  int moved = ::fcntl(static_cast<int>(end.native()), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_os_error();
  end = PipeEnd(moved);
  return {};
}

// Both ends close-on-exec from the start, so that a child started at the same
// time on another thread never inherits them.
Result<void> cloexec_pipe(PipeEnd& read_end, PipeEnd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
  read_end = PipeEnd(fds[0]);
  write_end = PipeEnd(fds[1]);
  if (auto lifted = lift_above_std_streams(read_end); !lifted) return lifted;
  return lift_above_std_streams(write_end);
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string own_folder() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  std::size_t slash = buffer.rfind('/');
  return slash == std::string::npos ? std::string() : buffer.substr(0, slash == 0 ? 1 : slash);
}

std::vector<std::string> search_folders() {
  std::vector<std::string> folders;
  if (std::string own = own_folder(); !own.empty()) folders.push_back(std::move(own));
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty and relative entries name the current directory or lie below it.
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
  }
  return folders;
}

// The process groups of the children started and not yet reaped (a child
// left to run on included), where a signal handler can read them: a slot holds 0 when free,
// kStartingGroup while a start that took it is under way, else a group id.
// A group stays listed until its leader is reaped, so its id cannot have
// been reused by then.
constexpr std::size_t kLiveGroupSlots = 1024;
constexpr pid_t kStartingGroup = -1;
std::array<std::atomic<pid_t>, kLiveGroupSlots> g_live_groups{};
std::atomic<bool> g_children_ending{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// A slot for one start, marked as starting; an error when this process is
// ending or every slot is taken.
Result<std::size_t> take_group_slot() {
  for (std::size_t slot = 0; slot < g_live_groups.size(); ++slot) {
    pid_t free_slot = 0;
    if (!g_live_groups[slot].compare_exchange_strong(free_slot, kStartingGroup)) continue;
    // Taken before the flag is read: kill_live_children sets the flag before
    // it reads the slots, so it either sees this start or this start sees it.
    if (g_children_ending.load()) {
      g_live_groups[slot].store(0);
      return Error::msg("not starting a program: qorvex is ending");
    }
    return slot;
  }
  return Error::msg("not starting a program: too many programs running at once");
}

// Kills what is left of a child's process group, unlists the group (before
// the reap frees its id) and reaps the child.
void end_group_and_reap(pid_t pid, std::optional<std::size_t> slot) {
  (void)::kill(-pid, SIGKILL);
  if (slot) g_live_groups[*slot].store(0);
  reap(pid);
}

// Every signal held back from this thread for its lifetime.
class AllSignalsHeld {
 public:
  AllSignalsHeld() {
    sigset_t all_signals;
    sigfillset(&all_signals);
    pthread_sigmask(SIG_BLOCK, &all_signals, &previous_);
  }
  ~AllSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsHeld(const AllSignalsHeld&) = delete;
  AllSignalsHeld& operator=(const AllSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// What a child does between its start and the exec. It runs on a stack
// inside its parent's frame and shares the parent's memory (the parent thread
// is suspended until the exec or the child's end), so it calls only
// async-signal-safe functions and writes nothing but `error`. Starting this
// way maps no stack of its own for every child: unmapping one costs a TLB
// flush on every CPU running one of this program's threads.
struct ChildStart {
  const char* path = nullptr;
  char* const* argv = nullptr;
  int stdin_fd = -1;  // -1: the null device
  int stdout_fd = -1;
  int stderr_fd = -1;
  int error = 0;  // set by the child when a step before the exec failed
  int error_fd = -1;  // where the child also writes `error` when it has its own memory
};

// ThreadSanitizer cannot follow a child that shares this process's memory:
// there the child gets a copy of it (a fork) and reports a failed step
// through a close-on-exec pipe instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildSharesMemory = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kChildSharesMemory = false;
#else
constexpr bool kChildSharesMemory = true;
#endif
#else
constexpr bool kChildSharesMemory = true;
#endif

// The stack the child runs on before its exec.
constexpr std::size_t kChildStackBytes = 32 * 1024;

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_failed(ChildStart& start) {
  start.error = errno;
  if (start.error_fd >= 0) (void)::write(start.error_fd, &start.error, sizeof start.error);
  ::_exit(127);
}

// The child leads a process group of its own, so that it and everything it
// starts can be killed together. It starts with no signal blocked, with no
// handler of this program (the handlers would run on the shared memory) and
// with SIGPIPE and SIGCHLD at their defaults even when this program ignores
// them; other ignored signals stay ignored.
__attribute__((no_sanitize("address", "undefined"))) int start_child(void* argument) {
  ChildStart& start = *static_cast<ChildStart*>(argument);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    if (::sigaction(number, nullptr, &action) != 0) continue;  // not a signal this program may handle
    const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    const bool must_not_stay_ignored = (number == SIGPIPE || number == SIGCHLD) && action.sa_handler == SIG_IGN;
    if (!handled && !must_not_stay_ignored) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(number, &action, nullptr);
  }
  if (::setpgid(0, 0) != 0) child_failed(start);
  // dup2 onto 0, 1 and 2 clears close-on-exec on the copies. The outputs
  // first: the null device then opens as 0 when that is free.
  if (::dup2(start.stdout_fd, 1) < 0 || ::dup2(start.stderr_fd, 2) < 0) child_failed(start);
  int input = start.stdin_fd;
  if (input < 0 && (input = ::open("/dev/null", O_RDONLY)) < 0) child_failed(start);
  if (input != 0 && ::dup2(input, 0) < 0) child_failed(start);
  // Descriptors that other code opened without close-on-exec (C streams,
  // file streams, ones this program inherited) stay out of the child too.
  // The error pipe, where there is one, closes itself at the exec.
  const int kept = start.error_fd;
  bool closed = false;
#ifdef SYS_close_range
  if (kept < 0) {
    closed = ::syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
  } else {
    closed = (kept == 3 || ::syscall(SYS_close_range, 3U, static_cast<unsigned>(kept - 1), 0U) == 0) &&
             ::syscall(SYS_close_range, static_cast<unsigned>(kept + 1), ~0U, 0U) == 0;
  }
#endif
  if (!closed) {
    struct rlimit limit {};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = 3; fd < last; ++fd) {
      if (static_cast<int>(fd) != kept) ::close(static_cast<int>(fd));
    }
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  if (::sigprocmask(SIG_SETMASK, &no_signals, nullptr) != 0) child_failed(start);
  ::execve(start.path, start.argv, environ);
  child_failed(start);
}

}  // namespace

Error os_error(std::uint32_t native_code) {
  int code = static_cast<int>(native_code);
  std::uint32_t reported = (code == ENOENT || code == ENOTDIR) ? kErrorFileNotFound : native_code;
  return Error::os(reported, system_message(code));
}

Error last_os_error() { return os_error(static_cast<std::uint32_t>(errno)); }

void kill_live_children() noexcept {
  g_children_ending.store(true);
  for (std::atomic<pid_t>& slot : g_live_groups) {
    pid_t group = slot.load();
    // A start under way lists its group as soon as its child has started.
    for (int waited_ms = 0; group == kStartingGroup && waited_ms < 1000; ++waited_ms) {
      const timespec one_ms{0, 1000000};
      (void)nanosleep(&one_ms, nullptr);
      group = slot.load();
    }
    if (group > 0) (void)::kill(-group, SIGKILL);
  }
}

void PipeEnd::close() {
  if (is_open()) ::close(static_cast<int>(release()));
}

Result<std::size_t> PipeEnd::read(std::span<char> buffer) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_os_error();
  }
}

Result<std::size_t> PipeEnd::write(std::span<const char> bytes) {
  // A write to a pipe without a reader raises SIGPIPE for the writing thread.
  // Block it around the write and take back a SIGPIPE this write raised, so
  // that the write just fails with EPIPE.
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t written = 0;
  int error = 0;
  do {
    written = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
    error = errno;
  } while (written < 0 && error == EINTR);

  if (written < 0 && error == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (written < 0) return os_error(static_cast<std::uint32_t>(error));
  return static_cast<std::size_t>(written);
}

struct Child::State {
  pid_t pid = -1;  // also the id of the child's process group
  bool kill_on_close = true;
  bool killed = false;
  // Set once the child has exited; it stays a zombie until the Child is
  // destroyed, which keeps its process-group id from being reused meanwhile.
  std::optional<std::uint32_t> exit_code;
  int exit_fd = -1;  // a pidfd of the child, -1 where the system has none
  std::optional<std::size_t> group_slot;  // its place in g_live_groups
};

Result<void> wait_on_pipes(std::span<PipeWait> pipes, const Child& child, std::chrono::nanoseconds length) {
  std::array<pollfd, 4> polled{};
  if (pipes.size() >= polled.size()) return Error::msg("too many pipes to wait on");
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    polled[i].fd = static_cast<int>(pipes[i].pipe->native());
    polled[i].events = pipes[i].write ? POLLOUT : POLLIN;
    pipes[i].ready = false;
  }
  std::size_t count = pipes.size();
  // A pidfd polls readable once its process has exited, and stays so: it is
  // waited on only until try_wait has seen the exit.
  const Child::State& state = *child.state_;
  if (state.exit_fd >= 0 && !state.exit_code) polled[count++] = pollfd{state.exit_fd, POLLIN, 0};
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(length).count();
  const int timeout = milliseconds <= 0 ? 0 : milliseconds >= INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
  if (::poll(polled.data(), static_cast<nfds_t>(count), timeout) < 0) {
    if (errno == EINTR) return {};
    return last_os_error();
  }
  // POLLHUP and POLLERR count as ready: the read or write that follows
  // reports the end or the failure.
  for (std::size_t i = 0; i < pipes.size(); ++i) pipes[i].ready = polled[i].revents != 0;
  return {};
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;

Child::~Child() {
  if (!state_) return;
  State& state = *state_;
  if (state.exit_fd >= 0) ::close(state.exit_fd);
  // A run that failed before it saw its child's exit may have ended anyway.
  if (!state.kill_on_close && !state.killed && !state.exit_code) (void)try_wait();
  const std::optional<std::size_t> slot = state.group_slot;
  if (state.exit_code || state.kill_on_close || state.killed) {
    // The run is over: what its child started goes with it, even without
    // kill_on_close, once the child itself has ended.
    end_group_and_reap(state.pid, slot);
    return;
  }
  // A child left to run on stays listed, so that the end of this process
  // still kills its group, until it ends; then its group goes with it.
  try {
    std::thread([pid = state.pid, slot] {
      if (wait_for_exit(pid)) {
        end_group_and_reap(pid, slot);
      } else if (slot) {
        g_live_groups[*slot].store(0);  // its id may name another group by now
      }
    }).detach();
  } catch (...) {
    // Without a thread it stays listed, and a zombie, until this process ends.
  }
}

Result<std::optional<std::uint32_t>> Child::try_wait() {
  State& state = *state_;
  if (state.exit_code) return state.exit_code;
  siginfo_t info{};
  for (;;) {
    // WNOWAIT: look without reaping (see State::exit_code).
    if (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return last_os_error();
  }
  if (info.si_pid == 0) return std::optional<std::uint32_t>();
  int status = info.si_status;
  state.exit_code = static_cast<std::uint32_t>(info.si_code == CLD_EXITED ? status : 128 + status);
  return state.exit_code;
}

bool Child::exit_wakes_waits() const { return state_->exit_fd >= 0; }

void Child::kill() {
  ::kill(-state_->pid, SIGKILL);
  state_->killed = true;
}

Result<Spawned> spawn_child(std::string_view program, const std::vector<std::string>& args,
                            const SpawnOptions& options) {
  auto path = find_program(program);
  if (!path) return std::move(path).error();
  keep_child_exits_waitable();

  PipeEnd stdin_read;
  PipeEnd stdin_write;
  PipeEnd stdout_read;
  PipeEnd stdout_write;
  PipeEnd stderr_read;
  PipeEnd stderr_write;
  if (options.stdin_pipe) {
    if (auto made = cloexec_pipe(stdin_read, stdin_write); !made) return std::move(made).error();
  }
  if (auto made = cloexec_pipe(stdout_read, stdout_write); !made) return std::move(made).error();
  if (auto made = cloexec_pipe(stderr_read, stderr_write); !made) return std::move(made).error();

  std::string program_name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program_name.data());
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto state = std::make_unique<Child::State>();
  ChildStart start;
  start.path = path->c_str();
  start.argv = argv.data();
  start.stdin_fd = options.stdin_pipe ? static_cast<int>(stdin_read.native()) : -1;
  start.stdout_fd = static_cast<int>(stdout_write.native());
  start.stderr_fd = static_cast<int>(stderr_write.native());
  std::size_t group_slot = 0;
  pid_t pid = -1;
  int clone_error = 0;
  {
    // No signal may reach a handler of this program on the child's side
    // before the child has reset the handlers, nor may kill_live_children
    // run on this thread while it waits for this start's group.
    AllSignalsHeld held;
    // A child is listed from its start to its reap, so that the end of this
    // process can kill its group (kill_live_children).
    auto slot = take_group_slot();
    if (!slot) return std::move(slot).error();
    group_slot = *slot;
    PipeEnd error_read;
    PipeEnd error_write;
    if (!kChildSharesMemory) {
      if (auto made = cloexec_pipe(error_read, error_write); !made) {
        g_live_groups[group_slot].store(0);
        return std::move(made).error();
      }
      start.error_fd = static_cast<int>(error_write.native());
    }
    alignas(64) std::array<char, kChildStackBytes> child_stack;
    const int flags = kChildSharesMemory ? CLONE_VM | CLONE_VFORK | SIGCHLD : SIGCHLD;
    pid = ::clone(start_child, child_stack.data() + child_stack.size(), flags, &start);
    clone_error = errno;
    if (!kChildSharesMemory && pid > 0) {
      // Its end of the pipe closes at the exec: nothing read means it ran.
      error_write.close();
      int reported = 0;
      auto got = error_read.read(std::span<char>(reinterpret_cast<char*>(&reported), sizeof reported));
      if (got && *got == sizeof reported) start.error = reported;
    }
    const bool started = pid > 0 && start.error == 0;
    g_live_groups[group_slot].store(started ? pid : 0);
    // The end began while the child started and may have missed it.
    if (started && g_children_ending.load()) ::kill(-pid, SIGKILL);
  }
  if (pid < 0) return os_error(static_cast<std::uint32_t>(clone_error));
  if (start.error != 0) {
    reap(pid);
    return os_error(static_cast<std::uint32_t>(start.error));
  }

  state->pid = pid;
  state->kill_on_close = options.kill_on_close;
  state->group_slot = group_slot;
#ifdef SYS_pidfd_open
  // The pid stays ours until the Child reaps it, so the pidfd (close-on-exec
  // from the start) names this child. Without one (an older kernel) runs
  // poll for the exit instead.
  state->exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  // The child's ends close here as the locals go.
  return Spawned{Child(std::move(state)), std::move(stdin_write), std::move(stdout_read), std::move(stderr_read)};
}

Result<std::string> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    for (const std::string& folder : search_folders()) {
      std::string candidate = folder;
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return os_error(ENOENT);
}

}  // namespace qorvex
