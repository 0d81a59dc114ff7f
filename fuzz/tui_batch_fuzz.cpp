// Fuzz target comparing the terminal UI loop's batches with one frame per
// event: the input chooses a script (rows and their updates, options, the
// terminal's size, keys, resizes, pastes, pauses and clock steps, stream
// updates and failures between keys; see tests/tui_replay.hpp), which runs
// through tui_event_loop and again one frame per event. The states after q,
// the last frames and the workers started must be the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "../tests/tui_replay.hpp"
#include "fuzz_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto pick = [&in](std::size_t n) { return in.ConsumeIntegralInRange<std::size_t>(0, n - 1); };
  // Scripts of up to 30 items: an input stays within a few tens of
  // milliseconds under the sanitizers (the unit test plays longer ones).
  const qorvex::replay::Script script = qorvex::replay::random_script(pick, 30);
  const qorvex::replay::Outcome batched = qorvex::replay::run_batched(script);
  const qorvex::replay::Outcome reference = qorvex::replay::run_per_event(script);
  qorvex::fuzz::require(batched.state == reference.state);
  qorvex::fuzz::require(batched.frame == reference.frame);
  qorvex::fuzz::require(batched.started == reference.started);
  return 0;
}
