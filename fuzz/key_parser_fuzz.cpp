// Fuzz target for the terminal's input decoding: the key sequence parser and
// the decoder around it (bracketed pastes, control strings, settling).
// Input: the first byte chooses where the rest is split into reads; the rest
// is what the terminal sent. The keys, and the events, must be the same
// however it is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "terminal.hpp"

namespace {

using qorvex::term::Event;
using qorvex::term::InputDecoder;
using qorvex::term::KeyCode;
using qorvex::term::KeyEvent;
using qorvex::term::KeyParser;
using ReadSize = std::function<std::size_t(std::size_t)>;

void check(const KeyEvent& key) {
  if (key.code > KeyCode::Function) std::abort();
  if (key.code == KeyCode::Char && (key.ch > 0x10FFFF || (key.ch >= 0xD800 && key.ch <= 0xDFFF))) std::abort();
}

// Keys read from the bytes fed in reads whose sizes `read_size` gives for the
// position a read starts at; the wait for more bytes passes at the end only.
std::vector<KeyEvent> read_keys(std::string_view bytes, const ReadSize& read_size) {
  KeyParser parser;
  std::vector<KeyEvent> keys;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t size = read_size(at);
    parser.feed(bytes.substr(at, size));
    at += size;
    while (std::optional<KeyEvent> key = parser.next()) keys.push_back(*key);
  }
  if (parser.has_pending()) {
    if (std::optional<KeyEvent> key = parser.flush()) keys.push_back(*key);
  }
  if (parser.has_pending()) std::abort();
  return keys;
}

// Events decoded from the same reads, all at one instant; what is unfinished
// at the end is settled at its time, and then nothing waits.
std::vector<Event> read_events(std::string_view bytes, const ReadSize& read_size) {
  InputDecoder input;
  const InputDecoder::Clock::time_point start{};
  std::vector<Event> events;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t size = read_size(at);
    input.feed(bytes.substr(at, size), start);
    at += size;
    while (std::optional<Event> event = input.next()) events.push_back(*event);
  }
  if (std::optional<InputDecoder::Clock::time_point> settle_at = input.settle_at()) {
    if (std::optional<Event> event = input.settle(*settle_at)) events.push_back(*event);
  }
  if (input.settle_at() || input.next()) std::abort();
  return events;
}

// Reads of a few bytes each (a zero choice: one byte each), and reads whose
// sizes the bytes themselves choose.
std::vector<ReadSize> splits(std::string_view bytes, std::uint8_t choice) {
  return {
      [choice](std::size_t) { return std::size_t{1} + choice % 16; },
      [bytes, choice](std::size_t at) {
        return std::size_t{1} + (static_cast<unsigned char>(bytes[at]) ^ choice) % 32;
      },
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ReadSize one_read = [&](std::size_t) { return bytes.size(); };

  const std::vector<KeyEvent> whole = read_keys(bytes, one_read);
  if (whole.size() > bytes.size()) std::abort();
  for (const KeyEvent& key : whole) check(key);
  for (const ReadSize& split : splits(bytes, choice)) {
    if (read_keys(bytes, split) != whole) std::abort();
  }

  const std::vector<Event> events = read_events(bytes, one_read);
  if (events.size() > bytes.size()) std::abort();
  for (const ReadSize& split : splits(bytes, choice)) {
    if (read_events(bytes, split) != events) std::abort();
  }
  // Without a paste start every byte reaches the parser: the events are its keys.
  if (bytes.find("\x1b[200~") == std::string_view::npos) {
    if (events.size() != whole.size()) std::abort();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const KeyEvent* key = std::get_if<KeyEvent>(&events[i]);
      if (key == nullptr || *key != whole[i]) std::abort();
    }
  }
  return 0;
}
