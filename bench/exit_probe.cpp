// qorvex_exit_probe: runs a command and measures that process alone, at its
// end: its CPU time (the process CPU clock read from its zombie before the
// reap: nanoseconds, ended threads included, its children not) and its peak
// resident memory (VmHWM, read while ptrace holds it stopped at its exit,
// before its memory is gone). Linux only; the benches' own tool, not a test.
// Usage: qorvex_exit_probe REPORT_FILE COMMAND [ARGS...]
// The command inherits standard input, output and error; REPORT_FILE gets
// the lines "cpu_ns N", "peak_kib N" and "exit N" (128 + the signal when a
// signal ended it). The probe's own exit code is 0 when it measured, 125
// when it could not.
// Also: qorvex_exit_probe --sleepers N starts N sleeping processes (forks
// of itself, far smaller than N runs of sleep), writes "ready" and a line
// break, and ends them when its standard input ends (or it dies).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "qorvex_exit_probe: %s: %s\n", what, std::strerror(errno));
  return 125;
}

long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// N forks that sleep until the probe ends them; the benches top the machine
// up to a simulated host's process count with them.
int sleepers(long count) {
  std::vector<pid_t> children;
  for (long i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) _exit(0);
      for (;;) ::pause();
    }
    children.push_back(pid);
  }
  const bool all = static_cast<long>(children.size()) == count;
  if (all) {
    std::printf("ready\n");
    std::fflush(stdout);
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
    }
  }
  for (pid_t child : children) ::kill(child, SIGKILL);
  for (pid_t child : children) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return all ? 0 : fail("fork");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--sleepers") == 0) return sleepers(std::atol(argv[2]));
  if (argc < 3) {
    std::fprintf(stderr, "usage: qorvex_exit_probe REPORT_FILE COMMAND [ARGS...]\n");
    return 125;
  }
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return fail("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    // Waits until the probe has attached, then becomes the command.
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) < 0) _exit(125);
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "qorvex_exit_probe: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  ::close(go[0]);
  // Seized rather than attached: no stop at the start nor after exec; only
  // the exit stops it (and signals, passed on as they come).
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) {
    ::kill(pid, SIGKILL);
    return fail("ptrace seize");
  }
  ::close(go[1]);

  long peak = -1;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, __WALL) < 0) {
      if (errno == EINTR) continue;
      return fail("waitpid");
    }
    if (!WIFSTOPPED(status)) break;  // ended without the exit stop: no peak to read
    const int event = status >> 16;
    int signal = 0;
    if (event == PTRACE_EVENT_EXIT) {
      peak = peak_kib(pid);
    } else if (event == 0) {
      signal = WSTOPSIG(status);  // a signal on its way: delivered as it was sent
    }
    if (::ptrace(PTRACE_CONT, pid, nullptr, signal) != 0) return fail("ptrace cont");
    if (event == PTRACE_EVENT_EXIT) break;
  }

  // The zombie still holds its CPU clock; read it before the reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail("waitid");
  }
  clockid_t clock = 0;
  timespec cpu{};
  const bool timed = ::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &cpu) == 0;
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0) {
    if (errno != EINTR) return fail("waitpid");
  }
  if (!timed) return fail("process CPU clock");
  if (peak < 0) {
    std::fprintf(stderr, "qorvex_exit_probe: no peak memory read at the exit\n");
    return 125;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ofstream report(argv[1]);
  report << "cpu_ns " << static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec << "\n"
         << "peak_kib " << peak << "\n"
         << "exit " << code << "\n";
  return report ? 0 : fail("report");
}
