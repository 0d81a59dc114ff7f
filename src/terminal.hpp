// Terminal control of the terminal layer: key and resize events, the key
// sequence parser, the terminal interface with its console back ends
// (terminal_posix.cpp, terminal_windows.cpp) and an off-screen one, and the
// Screen that draws diffed frames. Drawing itself is in screen.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"
#include "screen.hpp"

namespace qorvex::term {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,  // `ch` holds the function key number
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

// A key. Ctrl with a letter arrives as that letter (lower case) with `ctrl`
// set, so a caller that ignores the modifiers treats Ctrl+C as c.
struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  KeyKind kind = KeyKind::Press;
  bool operator==(const KeyEvent&) const = default;
};

struct TerminalSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const TerminalSize&) const = default;
};

// The terminal's new size.
struct ResizeEvent {
  TerminalSize size{};
  bool operator==(const ResizeEvent&) const = default;
};

// A bracketed paste, whole: its text is not kept and never gives keys.
struct PasteEvent {
  bool operator==(const PasteEvent&) const = default;
};

using Event = std::variant<KeyEvent, ResizeEvent, PasteEvent>;

// Turns the bytes a terminal sends into key events: UTF-8 characters, control
// bytes (Ctrl+letter, Enter, Tab, Backspace) and CSI / SS3 escape sequences.
// Control strings (ESC ] OSC, ESC P DCS, ESC _ APC, ESC ^ PM, ESC X SOS),
// which terminals send as replies, give no key: they are read to their end,
// ST (ESC \) or for an OSC also BEL, and nothing of them is kept. An ESC
// before any other byte ends a string too and starts what follows.
// Bytes that end inside a sequence wait for more; a half-read sequence never
// yields Esc. Each byte is read once, where it is fed, so the keys are the
// same however the bytes are split into reads, and reading takes time linear
// in the bytes fed. An unfinished sequence keeps at most kCsiLimit bytes.
class KeyParser {
 public:
  // Parameter and intermediate bytes of a CSI sequence kept; a longer one is
  // read up to its final byte and dropped.
  static constexpr std::size_t kCsiLimit = 256;

  void feed(std::string_view bytes);
  // The next whole key; none when the bytes are used up or end inside a
  // sequence. Unknown complete sequences are skipped.
  std::optional<KeyEvent> next();
  // Once the wait for more bytes has passed: a lone ESC is the Esc key, any
  // other unfinished sequence, and an Alt prefix no key followed, is dropped.
  std::optional<KeyEvent> flush();
  [[nodiscard]] bool has_pending() const { return read_ < input_.size() || state_ != State::Ground || alt_; }
  // The bytes read end inside a control string (or after an ESC in one):
  // whatever follows, flush() gives no key.
  [[nodiscard]] bool in_string() const { return state_ == State::String || state_ == State::StringEscape; }

 private:
  // Where the bytes read so far end: between items, after an ESC, ESC O or
  // ESC [ (with its parameters so far), inside a control string or after an
  // ESC in one, or inside a UTF-8 character.
  enum class State : std::uint8_t { Ground, Escape, Ss3, Csi, String, StringEscape, Utf8 };
  // What one byte did: it is used up or must be read again (in the state it
  // left the parser in), and it may have ended a key.
  struct Step {
    bool used = true;
    std::optional<KeyEvent> key{};
  };
  Step read_byte(unsigned char byte);
  Step read_ground(unsigned char byte);
  Step read_csi(unsigned char byte);
  Step read_string(unsigned char byte);
  Step read_utf8(unsigned char byte);

  std::string input_;      // bytes fed; those before read_ are read
  std::size_t read_ = 0;
  State state_ = State::Ground;
  bool alt_ = false;       // an ESC put Alt on the next key; only keyless bytes came since
  std::string held_;       // Utf8: the character's bytes; Csi: its parameters (kCsiLimit at most)
  std::size_t utf8_length_ = 0;  // Utf8: the bytes the character takes
  std::size_t csi_length_ = 0;   // Csi: parameter and intermediate bytes read
  bool csi_intermediate_ = false;  // Csi: an intermediate byte came
  bool string_ends_at_bel_ = false;  // String: an OSC, which BEL ends as ST does
};

// How long the parser waits for the rest of an escape sequence.
inline constexpr std::chrono::milliseconds kEscapeWait{50};

// How long an open bracketed paste waits for more bytes before it is taken
// as ended (its end marker was lost); an open control string waits as long
// (it has no key to give, and a long terminal reply may come in pieces).
inline constexpr std::chrono::milliseconds kPasteWait{1000};

// Where a terminal's input bytes come from: the wait for them, their read,
// and the clock that times them. The console's is its standard input
// (terminal_posix.cpp); tests script their own.
class InputSource {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Wait : std::uint8_t { Readable, TimedOut, Interrupted };

  InputSource() = default;
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;
  virtual ~InputSource() = default;

  virtual Clock::time_point now() = 0;
  // Waits at most `wait` for bytes; a wait of zero only looks. A wait that
  // times out has lasted `wait`; a signal may cut it short (Interrupted).
  [[nodiscard]] virtual Result<Wait> wait_readable(Clock::duration wait) = 0;
  // Reads some of the bytes there are into `into` (at most `size`): 0 when a
  // signal cut the read short; the end of the input is an error.
  [[nodiscard]] virtual Result<std::size_t> read(char* into, std::size_t size) = 0;
};

#ifndef _WIN32
// The bytes of a file descriptor (the console's standard input), timed by
// `clock` (empty: the steady clock).
[[nodiscard]] std::unique_ptr<InputSource> fd_input_source(int fd,
                                                           std::function<InputSource::Clock::time_point()> clock = {});
#endif

// The bytes a terminal sends as events: a bracketed paste (ESC [200~ to
// ESC [201~) becomes one PasteEvent and none of its bytes reach the key
// parser; all else goes through the KeyParser, in order. Input that ends
// inside a sequence is settled once no byte came for kEscapeWait after the
// last read, inside a control string or a paste for kPasteWait: that time is
// kept however often the wait for input is cut short (signals).
class InputDecoder {
 public:
  using Clock = InputSource::Clock;

  // Bytes read at `now`.
  void feed(std::string_view bytes, Clock::time_point now);
  // The next event of the bytes fed; none when they are used up.
  std::optional<Event> next();
  // When the unfinished input is to be settled; none while nothing waits.
  [[nodiscard]] std::optional<Clock::time_point> settle_at() const { return settle_at_; }
  // Once `now` has reached settle_at(): a lone ESC gives Esc, an open paste
  // ends (one PasteEvent), any other unfinished sequence is dropped.
  std::optional<Event> settle(Clock::time_point now);
  // The next event of the source within `timeout`: the events already
  // decoded first, then those of the bytes read. Bytes already there are
  // always read before unfinished input is settled, so that its time counts
  // from the last byte read however long the caller took over the events
  // before; it is settled only after a wait that reached that time found no
  // byte. None when nothing came within the timeout, or a signal cut the wait
  // or the read short.
  [[nodiscard]] Result<std::optional<Event>> poll(InputSource& source, std::chrono::milliseconds timeout);

 private:
  void take_keys(std::string_view bytes);

  KeyParser parser_;
  std::deque<Event> ready_;
  bool in_paste_ = false;
  std::size_t marker_matched_ = 0;  // bytes of the next paste marker seen so far
  std::optional<Clock::time_point> settle_at_;
};

// One terminal: modes, screen switches, output and input. The console back
// end saves the modes of standard input and output when it is opened and
// writes exactly them back in restore_modes() (input first) and when it is
// destroyed; it also leaves the alternate screen and shows the cursor then.
class Terminal {
 public:
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  virtual ~Terminal() = default;

  // Raw input: no echo, no line editing, no signals from Ctrl+C.
  [[nodiscard]] virtual Result<void> enter_raw_mode() = 0;
  [[nodiscard]] virtual Result<void> leave_raw_mode() = 0;
  [[nodiscard]] virtual Result<void> enter_alternate_screen() = 0;
  [[nodiscard]] virtual Result<void> leave_alternate_screen() = 0;
  [[nodiscard]] virtual Result<void> set_cursor_visible(bool visible) = 0;
  // Bracketed paste: a paste arrives as one PasteEvent, never as keys. A
  // terminal that takes no escape sequences has none; this does nothing there.
  [[nodiscard]] virtual Result<void> set_bracketed_paste(bool /*on*/) { return {}; }
  [[nodiscard]] virtual Result<TerminalSize> size() = 0;
  // Writes and flushes the bytes (UTF-8 text and escape sequences).
  [[nodiscard]] virtual Result<void> write(std::string_view bytes) = 0;
  // Shows `next` where `previous` is on screen (none: drawn whole). This one
  // writes the escape sequences of diff_buffers().
  [[nodiscard]] virtual Result<void> draw_frame(const Buffer* previous, const Buffer& next, bool color);
  // Waits at most `timeout` for an event; none when nothing came.
  [[nodiscard]] virtual Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) = 0;
  // Writes the saved modes back (input, then output); failures are ignored.
  virtual void restore_modes() = 0;
};

// A terminal that switches the alternate screen and the cursor with VT
// sequences through write(), remembering what it switched.
class VtTerminal : public Terminal {
 public:
  [[nodiscard]] Result<void> enter_alternate_screen() override;
  [[nodiscard]] Result<void> leave_alternate_screen() override;
  [[nodiscard]] Result<void> set_cursor_visible(bool visible) override;
  [[nodiscard]] Result<void> set_bracketed_paste(bool on) override;

 protected:
  // Turns bracketed paste off, leaves the alternate screen and shows the
  // cursor where they were switched; failures are ignored.
  void give_back_screen();

 private:
  bool alternate_ = false;
  bool cursor_visible_ = true;
  bool bracketed_paste_ = false;
};

// How many UTF-16 units of `text` one console write of at most `limit` units
// takes: a surrogate pair is never split between two writes (limit >= 2).
[[nodiscard]] std::size_t utf16_chunk_length(std::wstring_view text, std::size_t limit);

// The console of this process over standard input and output. Fails, having
// changed nothing, when either is not a terminal (redirected).
[[nodiscard]] Result<std::unique_ptr<Terminal>> open_console_terminal();

// A terminal that exists only in memory: a fixed size, events queued by the
// caller, and a record of what was written and switched.
class OffscreenTerminal final : public Terminal {
 public:
  explicit OffscreenTerminal(TerminalSize size) : size_(size) {}

  void set_size(TerminalSize size) { size_ = size; }
  void push_event(Event event) { events_.push_back(event); }

  Result<void> enter_raw_mode() override;
  Result<void> leave_raw_mode() override;
  Result<void> enter_alternate_screen() override;
  Result<void> leave_alternate_screen() override;
  Result<void> set_cursor_visible(bool visible) override;
  Result<void> set_bracketed_paste(bool on) override;
  Result<TerminalSize> size() override { return size_; }
  Result<void> write(std::string_view bytes) override;
  Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) override;
  void restore_modes() override { modes_restored = true; }

  std::string written;
  bool raw = false;
  bool alternate = false;
  bool cursor_visible = true;
  bool bracketed_paste = false;
  bool modes_restored = false;

 private:
  TerminalSize size_;
  std::deque<Event> events_;
};

// Draws frames on a terminal: each draw sizes a new buffer to the terminal,
// lets the caller fill it, and writes only what differs from the last frame
// (everything after a size change or invalidate()).
class Screen {
 public:
  Screen(Terminal& terminal, bool color) : terminal_(terminal), color_(color) {}

  [[nodiscard]] Result<void> draw(const std::function<void(Buffer&)>& fill);
  // What the terminal shows is no longer the last frame (it was resized,
  // even back to the same size, and reflowed its text, or it was given back
  // and taken again): the next draw is whole.
  void invalidate() { drawn_ = false; }
  // The last frame drawn.
  [[nodiscard]] const Buffer& current() const { return previous_; }

 private:
  Terminal& terminal_;
  bool color_;
  bool drawn_ = false;
  Buffer previous_{};
};

}  // namespace qorvex::term
