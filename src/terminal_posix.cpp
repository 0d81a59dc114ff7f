// POSIX back end of the console terminal: termios modes of standard input and
// output, escape sequences for the screen, poll() on standard input (an
// InputSource, decoded by an InputDecoder), the window size read at each
// poll (a change, or any SIGWINCH, is reported as a resize).
#include "terminal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "spawn.hpp"

namespace qorvex::term {

namespace {

constexpr int kInput = STDIN_FILENO;
constexpr int kOutput = STDOUT_FILENO;

Error errno_error() { return os_error(static_cast<std::uint32_t>(errno)); }

// Set by SIGWINCH, on whichever thread takes it; taken by the next poll. A
// window resized and resized back between two polls has the same size but
// reflowed text, so every notice is a resize.
std::atomic<bool> g_window_changed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void window_change_handler(int /*signal_number*/) { g_window_changed.store(true); }

// The bytes of a descriptor, waited for with poll().
class FdInputSource final : public InputSource {
 public:
  FdInputSource(int fd, std::function<Clock::time_point()> clock) : fd_(fd), clock_(std::move(clock)) {}

  Clock::time_point now() override { return clock_ ? clock_() : Clock::now(); }

  // Waits at most `wait`, rounded up to whole milliseconds (so that the
  // time waited for has passed when it times out).
  Result<Wait> wait_readable(Clock::duration wait) override {
    pollfd in{fd_, POLLIN, 0};
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    const int timeout = milliseconds > 60000 ? 60000 : static_cast<int>(milliseconds);
    int ready = poll(&in, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) return Wait::Interrupted;
      return errno_error();
    }
    if (ready > 0 && (in.revents & (POLLERR | POLLNVAL)) != 0) return Error::msg("terminal input failed");
    return ready > 0 ? Wait::Readable : Wait::TimedOut;
  }

  Result<std::size_t> read(char* into, std::size_t size) override {
    ssize_t n = ::read(fd_, into, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return std::size_t{0};
      return errno_error();
    }
    if (n == 0) return Error::msg("terminal input closed");
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  std::function<Clock::time_point()> clock_;
};

class PosixTerminal final : public VtTerminal {
 public:
  PosixTerminal(const termios& input, const termios& output) : input_mode_(input), output_mode_(output) {
    struct sigaction action {};
    action.sa_handler = window_change_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    watching_window_ = sigaction(SIGWINCH, &action, &previous_window_action_) == 0;
  }
  ~PosixTerminal() override {
    if (watching_window_) (void)sigaction(SIGWINCH, &previous_window_action_, nullptr);
    give_back_screen();
    restore_modes();
  }

  Result<void> enter_raw_mode() override {
    termios raw = input_mode_;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(kInput, TCSANOW, &raw) != 0) return errno_error();
    return {};
  }

  Result<void> leave_raw_mode() override {
    if (tcsetattr(kInput, TCSANOW, &input_mode_) != 0) return errno_error();
    return {};
  }

  Result<TerminalSize> size() override {
    winsize ws{};
    if (ioctl(kOutput, TIOCGWINSZ, &ws) != 0) return errno_error();
    return TerminalSize{ws.ws_col, ws.ws_row};
  }

  Result<void> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(kOutput, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd out{kOutput, POLLOUT, 0};
          (void)poll(&out, 1, 100);
          continue;
        }
        return errno_error();
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) override {
    if (std::optional<Event> resized = size_change()) return resized;
    Result<std::optional<Event>> event = input_.poll(*source_, timeout);
    if (!event || *event) return event;
    // No event came, or a signal cut the wait short: a resize is reported at once.
    return size_change();
  }

  // Sizes are compared with the one known from here on.
  void remember_size() { (void)size_change(); }

  void restore_modes() override {
    (void)tcsetattr(kInput, TCSANOW, &input_mode_);
    (void)tcsetattr(kOutput, TCSANOW, &output_mode_);
  }

 private:
  // A resize when the size differs from the last one known or a SIGWINCH
  // came since the last look (the notice is taken before the size is read,
  // so one that comes meanwhile is seen next time).
  std::optional<Event> size_change() {
    const bool notified = g_window_changed.exchange(false);
    Result<TerminalSize> now = size();
    if (!now) {
      if (notified) g_window_changed.store(true);
      return std::nullopt;
    }
    const bool first = !known_size_;
    const bool changed = *now != last_size_;
    known_size_ = true;
    last_size_ = *now;
    if (first || (!changed && !notified)) return std::nullopt;
    return Event(ResizeEvent{*now});
  }

  termios input_mode_;
  termios output_mode_;
  std::unique_ptr<InputSource> source_ = fd_input_source(kInput);
  InputDecoder input_;
  TerminalSize last_size_{};
  bool known_size_ = false;
  struct sigaction previous_window_action_ {};
  bool watching_window_ = false;
};

}  // namespace

std::unique_ptr<InputSource> fd_input_source(int fd, std::function<InputSource::Clock::time_point()> clock) {
  return std::make_unique<FdInputSource>(fd, std::move(clock));
}

Result<std::unique_ptr<Terminal>> open_console_terminal() {
  termios input{};
  termios output{};
  if (tcgetattr(kInput, &input) != 0) return errno_error();
  if (tcgetattr(kOutput, &output) != 0) return errno_error();
  auto terminal = std::make_unique<PosixTerminal>(input, output);
  terminal->remember_size();
  return std::unique_ptr<Terminal>(std::move(terminal));
}

}  // namespace qorvex::term
