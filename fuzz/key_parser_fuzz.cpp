// Fuzz target for the terminal's key sequence parser.
// Input: the first byte chooses where the rest is split into reads; the rest
// is what the terminal sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// Keys read from the bytes fed in pieces of `piece` bytes (0: all at once).
std::vector<KeyEvent> read_keys(std::string_view bytes, std::size_t piece) {
  KeyParser parser;
  std::vector<KeyEvent> keys;
  if (piece == 0) piece = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    parser.feed(bytes.substr(at, piece));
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
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // All at once, and in reads of a few bytes (where a read ends may change
  // the keys: an Alt prefix does not outlast a read that ends in garbage).
  for (std::size_t piece : {std::size_t{0}, std::size_t{1} + data[0] % 16}) {
    const std::vector<KeyEvent> keys = read_keys(bytes, piece);
    if (keys.size() > bytes.size()) std::abort();
    for (const KeyEvent& key : keys) check(key);
  }
  return 0;
}
