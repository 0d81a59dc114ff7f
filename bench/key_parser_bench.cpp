// The key parser on floods fed whole or in reads of a fixed size, as a paste
// arrives: ESC [ with a long run of digits and A, then q, and an OSC string
// of q ended by BEL, then q (each run checks that every byte was read and
// that the one key was the q after it), and plain letters (each run checks it
// got a key a letter).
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

// Feeds `bytes` (a sequence that gives no key, then q) in reads of the size
// given by the second argument (0: one read of all).
void parse_to_q(benchmark::State& state, const std::string& bytes) {
  const std::size_t read_size = state.range(1) == 0 ? bytes.size() : static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    KeyParser parser;
    std::optional<KeyEvent> last;
    std::size_t keys = 0;
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
      parser.feed(std::string_view(bytes).substr(at, read_size));
      while (std::optional<KeyEvent> key = parser.next()) {
        last = key;
        ++keys;
      }
    }
    if (parser.has_pending() || keys != 1 || last->code != KeyCode::Char || last->ch != U'q') {
      state.SkipWithError("the sequence gave keys, or the q after it was not read");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// Sequences of 200,000 bytes read a byte at a time or in one read, and of
// 8 MiB read 1 KiB at a time or in one read.
void flood_sizes(benchmark::internal::Benchmark* bench) {
  bench->Args({200000, 1})->Args({200000, 0})->Args({8 << 20, 1024})->Args({8 << 20, 0});
}

// Args: digits after ESC [, and the size of a read (0: one read of all).
void BM_KeyParserLongCsi(benchmark::State& state) {
  parse_to_q(state, "\x1b[" + std::string(static_cast<std::size_t>(state.range(0)), '7') + "Aq");
}
BENCHMARK(BM_KeyParserLongCsi)->Apply(flood_sizes)->Unit(benchmark::kMillisecond);

// Args: bytes of the string after ESC ], and the size of a read (0: one read
// of all).
void BM_KeyParserLongString(benchmark::State& state) {
  parse_to_q(state, "\x1b]" + std::string(static_cast<std::size_t>(state.range(0)), 'q') + "\x07q");
}
BENCHMARK(BM_KeyParserLongString)->Apply(flood_sizes)->Unit(benchmark::kMillisecond);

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
