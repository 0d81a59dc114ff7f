// The platform-independent part of terminal control: the key sequence parser,
// the off-screen terminal and the Screen. Console back ends are in
// terminal_posix.cpp and terminal_windows.cpp.
#include "terminal.hpp"

#include <vector>

#include "utf8.hpp"

namespace qorvex::term {

namespace {

KeyEvent key(KeyCode code, char32_t ch = 0) { return KeyEvent{code, ch, false, false, false, KeyKind::Press}; }

// Expected length of the UTF-8 sequence that starts with this byte (1 for a
// byte that cannot start one: it decodes as invalid on its own).
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The byte after ESC that opens a control string: OSC, DCS, APC, PM or SOS.
bool opens_string(unsigned char byte) { return byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X'; }

// Applies the xterm modifier parameter (1 + shift 1, alt 2, ctrl 4).
void apply_modifiers(KeyEvent& event, unsigned parameter) {
  if (parameter < 2) return;
  unsigned bits = parameter - 1;
  event.shift = (bits & 1) != 0;
  event.alt = (bits & 2) != 0;
  event.ctrl = (bits & 4) != 0;
}

std::optional<KeyEvent> csi_key(std::string_view params, char final_byte) {
  if (!params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>' || params[0] == '=')) {
    return std::nullopt;  // mouse reports and private answers
  }
  std::vector<unsigned> numbers{0};
  for (char c : params) {
    if (c == ';') {
      numbers.push_back(0);
    } else if (c >= '0' && c <= '9') {
      unsigned& n = numbers.back();
      if (n < 100000) n = n * 10 + static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
  }
  std::optional<KeyEvent> event;
  switch (final_byte) {
    case 'A': event = key(KeyCode::Up); break;
    case 'B': event = key(KeyCode::Down); break;
    case 'C': event = key(KeyCode::Right); break;
    case 'D': event = key(KeyCode::Left); break;
    case 'H': event = key(KeyCode::Home); break;
    case 'F': event = key(KeyCode::End); break;
    case 'Z': event = key(KeyCode::BackTab); break;
    case 'P': case 'Q': case 'R': case 'S':
      event = key(KeyCode::Function, static_cast<char32_t>(final_byte - 'P' + 1));
      break;
    case '~':
      switch (numbers[0]) {
        case 1: case 7: event = key(KeyCode::Home); break;
        case 2: event = key(KeyCode::Insert); break;
        case 3: event = key(KeyCode::Delete); break;
        case 4: case 8: event = key(KeyCode::End); break;
        case 5: event = key(KeyCode::PageUp); break;
        case 6: event = key(KeyCode::PageDown); break;
        case 11: case 12: case 13: case 14: case 15:
          event = key(KeyCode::Function, numbers[0] - 10);
          break;
        case 17: case 18: case 19: case 20: case 21:
          event = key(KeyCode::Function, numbers[0] - 11);
          break;
        case 23: case 24:
          event = key(KeyCode::Function, numbers[0] - 12);
          break;
        default: break;
      }
      break;
    default: break;
  }
  if (event && numbers.size() >= 2) apply_modifiers(*event, numbers[1]);
  return event;
}

std::optional<KeyEvent> ss3_key(char final_byte) {
  switch (final_byte) {
    case 'A': return key(KeyCode::Up);
    case 'B': return key(KeyCode::Down);
    case 'C': return key(KeyCode::Right);
    case 'D': return key(KeyCode::Left);
    case 'H': return key(KeyCode::Home);
    case 'F': return key(KeyCode::End);
    case 'M': return key(KeyCode::Enter);
    case 'P': case 'Q': case 'R': case 'S':
      return key(KeyCode::Function, static_cast<char32_t>(final_byte - 'P' + 1));
    default: return std::nullopt;
  }
}

// A key from a byte below 0x20 or DEL.
KeyEvent control_key(unsigned char byte) {
  switch (byte) {
    case 0x0D: case 0x0A: return key(KeyCode::Enter);
    case 0x09: return key(KeyCode::Tab);
    case 0x08: case 0x7F: return key(KeyCode::Backspace);
    case 0x1B: return key(KeyCode::Esc);
    default: break;
  }
  KeyEvent event = key(KeyCode::Char);
  event.ctrl = true;
  if (byte == 0) {
    event.ch = U' ';
  } else if (byte <= 0x1A) {
    event.ch = static_cast<char32_t>(U'a' + (byte - 1));
  } else {
    event.ch = static_cast<char32_t>(U'4' + (byte - 0x1C));  // Ctrl+\ ] ^ _
  }
  return event;
}

}  // namespace

void KeyParser::feed(std::string_view bytes) {
  input_.erase(0, read_);
  read_ = 0;
  input_ += bytes;
}

// An ESC before a byte that starts no sequence gives the next key Alt. Bytes
// that give no key between the two are passed over, and a further such ESC
// changes nothing. The prefix waits for its key across reads, as a sequence
// does, until the wait for more bytes has passed.
std::optional<KeyEvent> KeyParser::next() {
  while (read_ < input_.size()) {
    Step step = read_byte(static_cast<unsigned char>(input_[read_]));
    if (step.used) ++read_;
    if (step.key) {
      if (alt_) step.key->alt = true;
      alt_ = false;
      return step.key;
    }
  }
  input_.clear();
  read_ = 0;
  return std::nullopt;
}

KeyParser::Step KeyParser::read_byte(unsigned char byte) {
  switch (state_) {
    case State::Ground:
      return read_ground(byte);
    case State::Escape:
      if (byte == '[') {
        state_ = State::Csi;
        held_.clear();
        csi_length_ = 0;
        csi_intermediate_ = false;
        return {};
      }
      if (byte == 'O') {
        state_ = State::Ss3;
        return {};
      }
      if (opens_string(byte)) {
        state_ = State::String;
        string_ends_at_bel_ = byte == ']';
        return {};
      }
      if (byte == 0x1B) return {true, key(KeyCode::Esc)};  // the second ESC starts what comes next
      alt_ = true;
      state_ = State::Ground;
      return {false, {}};
    case State::Ss3:
      // One final byte; any other byte ends the sequence and is read again.
      state_ = State::Ground;
      if (byte < 0x20 || byte > 0x7E) return {false, {}};
      return {true, ss3_key(static_cast<char>(byte))};
    case State::Csi:
      return read_csi(byte);
    case State::String:
    case State::StringEscape:
      return read_string(byte);
    case State::Utf8:
      return read_utf8(byte);
  }
  return {};
}

KeyParser::Step KeyParser::read_ground(unsigned char byte) {
  if (byte == 0x1B) {
    state_ = State::Escape;  // Esc, the start of a sequence, or an Alt prefix
    return {};
  }
  if (byte < 0x20 || byte == 0x7F) return {true, control_key(byte)};
  if (byte < 0x80) return {true, key(KeyCode::Char, byte)};
  utf8_length_ = utf8_sequence_length(byte);
  if (utf8_length_ == 1) return {};  // no character starts with it
  state_ = State::Utf8;
  held_.assign(1, static_cast<char>(byte));
  return {};
}

// Parameter bytes, then intermediate bytes, then the final byte. A byte out
// of place drops what was read of the sequence and is read again.
KeyParser::Step KeyParser::read_csi(unsigned char byte) {
  const bool parameter = byte >= 0x30 && byte <= 0x3F && !csi_intermediate_;
  const bool intermediate = byte >= 0x20 && byte <= 0x2F;
  if (parameter || intermediate) {
    if (parameter && csi_length_ < kCsiLimit) held_ += static_cast<char>(byte);
    csi_intermediate_ = csi_intermediate_ || intermediate;
    if (csi_length_ <= kCsiLimit) ++csi_length_;
    return {};
  }
  state_ = State::Ground;
  if (byte < 0x40 || byte > 0x7E) return {false, {}};
  if (csi_intermediate_ || csi_length_ > kCsiLimit) return {};
  return {true, csi_key(held_, static_cast<char>(byte))};
}

// A control string's bytes are dropped as they are read, whatever its
// length, up to ST (ESC \) or, in an OSC, BEL. An ESC before another byte
// ends the string; that byte is read again after the ESC.
KeyParser::Step KeyParser::read_string(unsigned char byte) {
  if (state_ == State::StringEscape) {
    if (byte == '\\') {
      state_ = State::Ground;
      return {};
    }
    state_ = State::Escape;
    return {false, {}};
  }
  if (byte == 0x1B) {
    state_ = State::StringEscape;
  } else if (byte == 0x07 && string_ends_at_bel_) {
    state_ = State::Ground;
  }
  return {};
}

// A character whose bytes end early or do not decode gives no key: what was
// held after its first byte are continuation bytes, keyless on their own.
KeyParser::Step KeyParser::read_utf8(unsigned char byte) {
  if (!is_continuation(byte)) {
    state_ = State::Ground;
    return {false, {}};
  }
  held_ += static_cast<char>(byte);
  if (held_.size() < utf8_length_) return {};
  state_ = State::Ground;
  const Utf8Char decoded = utf8_decode_at(held_, 0);
  if (!decoded.valid) return {};
  return {true, key(KeyCode::Char, decoded.code_point)};
}

std::optional<KeyEvent> KeyParser::flush() {
  const bool lone_escape = state_ == State::Escape && !alt_ && read_ == input_.size();
  input_.clear();
  read_ = 0;
  state_ = State::Ground;
  alt_ = false;
  held_.clear();
  if (lone_escape) return key(KeyCode::Esc);
  return std::nullopt;
}

std::size_t utf16_chunk_length(std::wstring_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  const auto last = static_cast<std::uint32_t>(text[limit - 1]);
  return last >= 0xD800 && last <= 0xDBFF && limit > 1 ? limit - 1 : limit;
}

Result<void> OffscreenTerminal::enter_raw_mode() {
  raw = true;
  return {};
}

Result<void> OffscreenTerminal::leave_raw_mode() {
  raw = false;
  return {};
}

Result<void> VtTerminal::enter_alternate_screen() {
  Result<void> done = write("\x1b[?1049h");
  if (done) alternate_ = true;
  return done;
}

Result<void> VtTerminal::leave_alternate_screen() {
  Result<void> done = write("\x1b[?1049l");
  if (done) alternate_ = false;
  return done;
}

Result<void> VtTerminal::set_cursor_visible(bool visible) {
  Result<void> done = write(visible ? "\x1b[?25h" : "\x1b[?25l");
  if (done) cursor_visible_ = visible;
  return done;
}

Result<void> VtTerminal::set_bracketed_paste(bool on) {
  Result<void> done = write(on ? "\x1b[?2004h" : "\x1b[?2004l");
  if (done) bracketed_paste_ = on;
  return done;
}

void VtTerminal::give_back_screen() {
  if (bracketed_paste_) (void)set_bracketed_paste(false);
  if (alternate_) (void)leave_alternate_screen();
  if (!cursor_visible_) (void)set_cursor_visible(true);
}

Result<void> OffscreenTerminal::enter_alternate_screen() {
  alternate = true;
  return {};
}

Result<void> OffscreenTerminal::leave_alternate_screen() {
  alternate = false;
  return {};
}

Result<void> OffscreenTerminal::set_cursor_visible(bool visible) {
  cursor_visible = visible;
  return {};
}

Result<void> OffscreenTerminal::set_bracketed_paste(bool on) {
  bracketed_paste = on;
  return {};
}

Result<void> OffscreenTerminal::write(std::string_view bytes) {
  written += bytes;
  return {};
}

Result<std::optional<Event>> OffscreenTerminal::poll_event(std::chrono::milliseconds /*timeout*/) {
  if (events_.empty()) return std::optional<Event>();
  Event event = events_.front();
  events_.pop_front();
  return std::optional<Event>(event);
}

Result<void> Screen::draw(const std::function<void(Buffer&)>& fill) {
  Result<TerminalSize> size = terminal_.size();
  if (!size) return size.error();
  Buffer next(size->width, size->height);
  fill(next);
  Result<void> shown = terminal_.draw_frame(drawn_ ? &previous_ : nullptr, next, color_);
  previous_ = std::move(next);
  drawn_ = false;  // until the frame has gone through, the next one is drawn whole
  if (!shown) return shown;
  drawn_ = true;
  return {};
}

Result<void> Terminal::draw_frame(const Buffer* previous, const Buffer& next, bool color) {
  std::string bytes = diff_buffers(previous, next, color);
  if (bytes.empty()) return {};
  return write(bytes);
}

}  // namespace qorvex::term
