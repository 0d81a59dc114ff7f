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

// What the bytes at one position hold: a key, bytes that give no key (an
// invalid byte, an unknown or malformed sequence), the start of a sequence
// whose end has not come yet, or an ESC that puts Alt on the key after it.
struct KeyItem {
  enum class Kind : std::uint8_t { Key, Skip, More, AltPrefix };
  Kind kind = Kind::Skip;
  KeyEvent key{};
  std::size_t end = 0;  // one past the item's last byte
};

KeyItem item_key(KeyEvent event, std::size_t end) { return {KeyItem::Kind::Key, event, end}; }
KeyItem item_skip(std::size_t end) { return {KeyItem::Kind::Skip, {}, end}; }
KeyItem item_more() { return {KeyItem::Kind::More, {}, 0}; }
KeyItem item_key_or_skip(std::optional<KeyEvent> event, std::size_t end) {
  return event ? item_key(*event, end) : item_skip(end);
}

// Reads the one item that starts at bytes[pos] (pos < bytes.size()); it looks
// no further than its own end, so a whole buffer is read in linear time.
KeyItem read_key_item(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead == 0x1B) {
    if (pos + 1 == bytes.size()) return item_more();  // Esc, or the start of a sequence
    const char second = bytes[pos + 1];
    if (second == '[') {
      std::size_t i = pos + 2;
      while (i < bytes.size() && bytes[i] >= 0x30 && bytes[i] <= 0x3F) ++i;
      const std::size_t params_end = i;
      while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F) ++i;
      if (i == bytes.size()) return item_more();
      const char final_byte = bytes[i];
      if (final_byte < 0x40 || final_byte > 0x7E) return item_skip(i);  // malformed: drop what was read of it
      if (params_end != i) return item_skip(i + 1);
      return item_key_or_skip(csi_key(bytes.substr(pos + 2, params_end - pos - 2), final_byte), i + 1);
    }
    if (second == 'O') {
      if (pos + 2 == bytes.size()) return item_more();
      return item_key_or_skip(ss3_key(bytes[pos + 2]), pos + 3);
    }
    if (static_cast<unsigned char>(second) == 0x1B) return item_key(key(KeyCode::Esc), pos + 1);
    return {KeyItem::Kind::AltPrefix, {}, pos + 1};
  }
  if (lead < 0x20 || lead == 0x7F) return item_key(control_key(lead), pos + 1);
  const std::size_t length = utf8_sequence_length(lead);
  if (bytes.size() - pos < length) {
    bool prefix = true;
    for (std::size_t i = pos + 1; i < bytes.size(); ++i) {
      prefix = prefix && is_continuation(static_cast<unsigned char>(bytes[i]));
    }
    if (prefix) return item_more();  // the rest of the character is coming
  }
  const Utf8Char decoded = utf8_decode_at(bytes, pos);
  if (!decoded.valid) return item_skip(pos + decoded.length);
  return item_key(key(KeyCode::Char, decoded.code_point), pos + decoded.length);
}

}  // namespace

void KeyParser::feed(std::string_view bytes) {
  pending_.erase(0, start_);
  start_ = 0;
  pending_ += bytes;
}

void KeyParser::consume(std::size_t count) {
  start_ += count;
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  }
}

// An ESC before a byte that starts no sequence gives the next key with Alt.
// Bytes that give no key between the two are skipped, and a further such ESC
// changes nothing. When no key follows before the end, nothing after the ESC
// can give one either: what the ESC's byte skipped are continuation bytes,
// which give no key on their own.
std::optional<KeyEvent> KeyParser::next() {
  const std::string_view bytes = std::string_view(pending_).substr(start_);
  std::optional<std::size_t> alt_from;  // where the ESC that gives Alt stands
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    KeyItem item = read_key_item(bytes, pos);
    switch (item.kind) {
      case KeyItem::Kind::Key:
        consume(item.end);
        if (alt_from) item.key.alt = true;
        return item.key;
      case KeyItem::Kind::More:
        consume(alt_from.value_or(pos));
        return std::nullopt;
      case KeyItem::Kind::AltPrefix:
        if (!alt_from) alt_from = pos;
        break;
      case KeyItem::Kind::Skip:
        break;
    }
    pos = item.end;
  }
  consume(bytes.size());
  return std::nullopt;
}

std::optional<KeyEvent> KeyParser::flush() {
  const bool lone_escape = std::string_view(pending_).substr(start_) == "\x1b";
  pending_.clear();
  start_ = 0;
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
