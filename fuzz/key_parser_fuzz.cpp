// Fuzz target for the terminal's key sequence parser.
// Input: the first byte chooses where the rest is split into reads; the rest
// is what the terminal sent. The keys must be the same however it is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "terminal.hpp"

namespace {

using qorvex::term::KeyCode;
using qorvex::term::KeyEvent;
using qorvex::term::KeyParser;

void check(const KeyEvent& key) {
  if (key.code > KeyCode::Function) std::abort();
  if (key.code == KeyCode::Char && (key.ch > 0x10FFFF || (key.ch >= 0xD800 && key.ch <= 0xDFFF))) std::abort();
}

// Keys read from the bytes fed in reads whose sizes `read_size` gives for the
// position a read starts at; the wait for more bytes passes at the end only.
std::vector<KeyEvent> read_keys(std::string_view bytes, const std::function<std::size_t(std::size_t)>& read_size) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<KeyEvent> whole = read_keys(bytes, [&](std::size_t) { return bytes.size(); });
  if (whole.size() > bytes.size()) std::abort();
  for (const KeyEvent& key : whole) check(key);
  // Reads of a few bytes each (a zero choice: one byte each), and reads
  // whose sizes the bytes themselves choose.
  const std::vector<KeyEvent> even = read_keys(bytes, [&](std::size_t) { return std::size_t{1} + choice % 16; });
  if (even != whole) std::abort();
  const std::vector<KeyEvent> uneven = read_keys(bytes, [&](std::size_t at) {
    return std::size_t{1} + (static_cast<unsigned char>(bytes[at]) ^ choice) % 32;
  });
  if (uneven != whole) std::abort();
  return 0;
}
