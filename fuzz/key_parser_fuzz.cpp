// Fuzz target for the terminal's input decoding: the key sequence parser and
// the decoder around it (bracketed pastes, control strings, settling).
// Input: the first byte chooses where the rest is split into reads; the rest
// is what the terminal sent. The events must be the same however it is split,
// and without a paste they must be the keys the parser gives in one read.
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
// position a read starts at, each handed to `take`; the wait for more bytes
// passes at the end only.
void read_keys(std::string_view bytes, const ReadSize& read_size, const std::function<void(const KeyEvent&)>& take) {
  KeyParser parser;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t size = read_size(at);
    parser.feed(bytes.substr(at, size));
    at += size;
    while (std::optional<KeyEvent> key = parser.next()) take(*key);
  }
  if (parser.has_pending()) {
    if (std::optional<KeyEvent> key = parser.flush()) take(*key);
  }
  if (parser.has_pending()) std::abort();
}

// Events decoded from the same reads, all at one instant; what is unfinished
// at the end is settled at its time, and then nothing waits.
void read_events(std::string_view bytes, const ReadSize& read_size, const std::function<void(const Event&)>& take) {
  InputDecoder input;
  const InputDecoder::Clock::time_point start{};
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t size = read_size(at);
    input.feed(bytes.substr(at, size), start);
    at += size;
    while (std::optional<Event> event = input.next()) take(*event);
  }
  if (std::optional<InputDecoder::Clock::time_point> settle_at = input.settle_at()) {
    if (std::optional<Event> event = input.settle(*settle_at)) take(*event);
  }
  if (input.settle_at() || input.next()) std::abort();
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

bool same(const Event& item, const Event& expected) { return item == expected; }
bool same(const Event& item, const KeyEvent& expected) {
  const KeyEvent* key = std::get_if<KeyEvent>(&item);
  return key != nullptr && *key == expected;
}

// What the bytes give in one read.
template <typename Item, typename Read>
std::vector<Item> read_whole(std::string_view bytes, Read read) {
  std::vector<Item> items;
  items.reserve(bytes.size() + 1);
  read(bytes, [&](std::size_t) { return bytes.size(); }, [&](const Item& item) { items.push_back(item); });
  return items;
}

// That the reads give `expected`, item by item, keeping none (a long input
// gives many).
template <typename Item, typename Expected, typename Read>
void expect_items(std::string_view bytes, const ReadSize& read_size, Read read, const std::vector<Expected>& expected) {
  std::size_t matched = 0;
  read(bytes, read_size, [&](const Item& item) {
    if (matched == expected.size() || !same(item, expected[matched])) std::abort();
    ++matched;
  });
  if (matched != expected.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::vector<KeyEvent> keys = read_whole<KeyEvent>(bytes, read_keys);
  if (keys.size() > bytes.size()) std::abort();
  for (const KeyEvent& key : keys) check(key);
  if (bytes.find("\x1b[200~") == std::string_view::npos) {
    // Without a paste start the decoder hands the parser its reads as they
    // are: its events, in one read and in every split, are the parser's keys
    // of one read (which checks the parser's splits too).
    expect_items<Event>(bytes, [&](std::size_t) { return bytes.size(); }, read_events, keys);
    for (const ReadSize& split : splits(bytes, choice)) expect_items<Event>(bytes, split, read_events, keys);
    return 0;
  }
  // With pastes, the decoder's events in one read are what every split must
  // give (the parser's splits are checked through the decoder's).
  const std::vector<Event> events = read_whole<Event>(bytes, read_events);
  if (events.size() > bytes.size()) std::abort();
  for (const ReadSize& split : splits(bytes, choice)) expect_items<Event>(bytes, split, read_events, events);
  return 0;
}
