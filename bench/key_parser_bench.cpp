// The key parser on floods fed whole or in reads of a fixed size, as a paste
// arrives: ESC [ with a long run of digits and A, then q (each run checks that
// every byte was read and the q after it came), and plain letters (each run
// checks it got a key a letter).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "terminal.hpp"

namespace {

using qorvex::term::KeyCode;
using qorvex::term::KeyEvent;
using qorvex::term::KeyParser;

// Args: digits after ESC [, and the size of a read (0: one read of all).
void BM_KeyParserLongCsi(benchmark::State& state) {
  const auto digits = static_cast<std::size_t>(state.range(0));
  const std::string bytes = "\x1b[" + std::string(digits, '7') + "Aq";
  const std::size_t read_size = state.range(1) == 0 ? bytes.size() : static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    KeyParser parser;
    std::optional<KeyEvent> last;
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
      parser.feed(std::string_view(bytes).substr(at, read_size));
      while (std::optional<KeyEvent> key = parser.next()) last = key;
    }
    if (parser.has_pending() || !last || last->code != KeyCode::Char || last->ch != U'q') {
      state.SkipWithError("the q after the sequence was not read");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_KeyParserLongCsi)
    ->Args({200000, 1})
    ->Args({200000, 0})
    ->Args({8 << 20, 1024})
    ->Args({8 << 20, 0})
    ->Unit(benchmark::kMillisecond);

// Args: letters, and the size of a read (0: one read of all).
void BM_KeyParserLetters(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const std::size_t read_size = state.range(1) == 0 ? bytes.size() : static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    KeyParser parser;
    std::size_t keys = 0;
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
      parser.feed(std::string_view(bytes).substr(at, read_size));
      while (std::optional<KeyEvent> key = parser.next()) keys += key->ch == U'x' ? 1 : 0;
    }
    if (keys != bytes.size()) {
      state.SkipWithError("not every letter gave its key");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_KeyParserLetters)->Args({100000, 1024})->Unit(benchmark::kMicrosecond);

}  // namespace
