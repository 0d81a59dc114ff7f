// POSIX back end of the console terminal: termios modes of standard input and
// output, escape sequences for the screen, poll() for input (decoded by an
// InputDecoder), the window size read at each poll (a change, or any
// SIGWINCH, is reported as a resize).
#include "terminal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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
    using Clock = InputDecoder::Clock;
    if (std::optional<Event> resized = size_change()) return resized;
    if (std::optional<Event> ready = input_.next()) return ready;
    const Clock::time_point give_up = Clock::now() + timeout;
    while (true) {
      Clock::time_point now = Clock::now();
      if (std::optional<Event> settled = input_.settle(now)) return settled;
      // Unfinished input (an ESC, a paste) is settled at its own time, which
      // a wait cut short by a signal does not move.
      Clock::time_point until = give_up;
      if (std::optional<Clock::time_point> due = input_.settle_at(); due && *due < until) until = *due;
      Result<Wait> waited = wait_readable(until > now ? until - now : Clock::duration::zero());
      if (!waited) return waited.error();
      // A signal cut the wait short: a resize is reported at once.
      if (*waited == Wait::Interrupted) return size_change();
      if (*waited == Wait::TimedOut) {
        if (std::optional<Event> settled = input_.settle(Clock::now())) return settled;
        if (Clock::now() >= give_up) return size_change();
        continue;
      }
      char chunk[4096];
      ssize_t n = ::read(kInput, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return size_change();
        return errno_error();
      }
      if (n == 0) return Error::msg("terminal input closed");
      input_.feed(std::string_view(chunk, static_cast<std::size_t>(n)), Clock::now());
      if (std::optional<Event> event = input_.next()) return event;
      // Nothing whole yet: the rest of a sequence follows at once, if at
      // all, and a paste goes on until its end.
      if (!input_.settle_at() || Clock::now() >= give_up) return size_change();
    }
  }

  // Sizes are compared with the one known from here on.
  void remember_size() { (void)size_change(); }

  void restore_modes() override {
    (void)tcsetattr(kInput, TCSANOW, &input_mode_);
    (void)tcsetattr(kOutput, TCSANOW, &output_mode_);
  }

 private:
  enum class Wait : std::uint8_t { Readable, TimedOut, Interrupted };

  // Waits at most `wait`, rounded up to whole milliseconds (so that the
  // time waited for has passed when it times out).
  Result<Wait> wait_readable(std::chrono::steady_clock::duration wait) {
    pollfd in{kInput, POLLIN, 0};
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
  InputDecoder input_;
  TerminalSize last_size_{};
  bool known_size_ = false;
  struct sigaction previous_window_action_ {};
  bool watching_window_ = false;
};

}  // namespace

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
