// The terminal's input bytes as events: bracketed pastes cut out whole, the
// rest through the key parser, the settling of unfinished input, and the
// wait for bytes from an input source. The parser itself is in terminal.cpp.
#include <string_view>

#include "terminal.hpp"

namespace qorvex::term {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// How much of `marker` is matched after `byte`, given `matched` bytes before
// it. Only the marker's first byte is ESC, so a failed match starts again at
// that byte or not at all.
std::size_t match_marker(std::string_view marker, std::size_t matched, char byte) {
  if (marker[matched] == byte) return matched + 1;
  return byte == marker[0] ? 1 : 0;
}

}  // namespace

void InputDecoder::take_keys(std::string_view bytes) {
  if (bytes.empty()) return;
  parser_.feed(bytes);
  while (std::optional<KeyEvent> key = parser_.next()) ready_.emplace_back(*key);
}

// Outside a paste every byte goes to the parser, the start marker too (an
// unknown sequence to it, which gives no key); inside one, bytes are dropped
// up to the end marker. A marker may be split across reads.
void InputDecoder::feed(std::string_view bytes, Clock::time_point now) {
  std::size_t keys_from = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!in_paste_) {
      marker_matched_ = match_marker(kPasteStart, marker_matched_, bytes[i]);
      if (marker_matched_ < kPasteStart.size()) continue;
      take_keys(bytes.substr(keys_from, i + 1 - keys_from));
      in_paste_ = true;
    } else {
      marker_matched_ = match_marker(kPasteEnd, marker_matched_, bytes[i]);
      if (marker_matched_ < kPasteEnd.size()) continue;
      ready_.emplace_back(PasteEvent{});
      in_paste_ = false;
    }
    marker_matched_ = 0;
    keys_from = i + 1;
  }
  if (!in_paste_) take_keys(bytes.substr(keys_from));
  if (in_paste_ || parser_.in_string()) {
    settle_at_ = now + kPasteWait;
  } else if (parser_.has_pending()) {
    settle_at_ = now + kEscapeWait;
  } else {
    settle_at_.reset();
  }
}

std::optional<Event> InputDecoder::next() {
  if (ready_.empty()) return std::nullopt;
  Event event = ready_.front();
  ready_.pop_front();
  return event;
}

std::optional<Event> InputDecoder::settle(Clock::time_point now) {
  if (!settle_at_ || now < *settle_at_) return std::nullopt;
  settle_at_.reset();
  marker_matched_ = 0;
  if (in_paste_) {
    in_paste_ = false;
    return Event(PasteEvent{});
  }
  if (std::optional<KeyEvent> key = parser_.flush()) return Event(*key);
  return std::nullopt;
}

Result<std::optional<Event>> InputDecoder::poll(InputSource& source, std::chrono::milliseconds timeout) {
  using Wait = InputSource::Wait;
  if (std::optional<Event> ready = next()) return ready;
  const Clock::time_point give_up = source.now() + timeout;
  while (true) {
    // The wait ends at the settle time, if that comes first; once it has
    // passed, the wait is one of no time, which reads what has come since.
    const Clock::time_point now = source.now();
    Clock::time_point until = give_up;
    if (settle_at_ && *settle_at_ < until) until = *settle_at_;
    Result<Wait> waited = source.wait_readable(until > now ? until - now : Clock::duration::zero());
    if (!waited) return waited.error();
    if (*waited == Wait::Interrupted) return std::optional<Event>();
    if (*waited == Wait::TimedOut) {
      const Clock::time_point after = source.now();
      if (std::optional<Event> settled = settle(after)) return settled;
      if (after >= give_up) return std::optional<Event>();
      continue;
    }
    char chunk[4096];
    Result<std::size_t> count = source.read(chunk, sizeof chunk);
    if (!count) return count.error();
    if (*count == 0) return std::optional<Event>();
    feed(std::string_view(chunk, *count), source.now());
    if (std::optional<Event> event = next()) return event;
    // Nothing whole yet: the rest of a sequence follows at once, if at all,
    // and a paste or a string goes on until its end.
    if (!settle_at_ || source.now() >= give_up) return std::optional<Event>();
  }
}

}  // namespace qorvex::term
