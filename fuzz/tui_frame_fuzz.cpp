// Fuzz target for the terminal UI's frames fed with outside names: a snapshot
// taken in as the stream delivers it, then a few keys (views, sorting,
// filters, selection, the termination dialog, help), a frame drawn after
// each at a size from the input. No cell may hold a control character (the
// text's line feeds end the buffer's rows). Input: see fuzz_snapshot.hpp,
// then the size, the action scope's distro, the keys and a failure text.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_snapshot.hpp"
#include "screen.hpp"
#include "terminal.hpp"
#include "tui.hpp"
#include "tui_loop.hpp"

using qorvex::fuzz::require;

namespace {

const qorvex::MonoTime kNow = qorvex::MonoTime{} + std::chrono::seconds(1000);

// The keys that change what a frame shows.
qorvex::term::KeyEvent fuzz_key(FuzzedDataProvider& in) {
  static constexpr char32_t kChars[] = {U't', U's', U'k', U'y', U'n', U'?', U'c', U'm',
                                        U'r', U'i', U'w', U'h', U'0', U'x'};
  static constexpr qorvex::term::KeyCode kCodes[] = {
      qorvex::term::KeyCode::Up,     qorvex::term::KeyCode::Down,     qorvex::term::KeyCode::PageUp,
      qorvex::term::KeyCode::PageDown, qorvex::term::KeyCode::Home,   qorvex::term::KeyCode::End,
      qorvex::term::KeyCode::Esc,    qorvex::term::KeyCode::Enter};
  qorvex::term::KeyEvent key;
  if (in.ConsumeBool()) {
    key.code = qorvex::term::KeyCode::Char;
    key.ch = in.PickValueInArray(kChars);
  } else {
    key.code = in.PickValueInArray(kCodes);
  }
  return key;
}

void draw_and_check(qorvex::TuiState& state, std::uint16_t width, std::uint16_t height,
                    qorvex::HeaderMode header, const qorvex::CollectorOptions& options) {
  qorvex::term::Buffer buffer(width, height);
  qorvex::tui_draw_frame(buffer, buffer.area(), state, header, options.wsl_only, options.interval, kNow);
  require(!qorvex::fuzz::has_control(qorvex::term::buffer_text(buffer)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  qorvex::fuzz::FuzzMeasurement measurement = qorvex::fuzz::fuzz_measurement(in);
  const std::uint16_t width = in.ConsumeIntegralInRange<std::uint16_t>(1, 160);
  const std::uint16_t height = in.ConsumeIntegralInRange<std::uint16_t>(1, 48);
  const qorvex::HeaderMode header = in.ConsumeBool() ? qorvex::HeaderMode::Compact : qorvex::HeaderMode::Classic;
  if (in.ConsumeBool()) {
    qorvex::ActionScope scope;
    scope.distro = qorvex::fuzz::fuzz_text(in, 24);
    scope.boot = "01234567-89ab-cdef-0123-456789abcdef";
    scope.pid_namespace = "4026531836";
    scope.mount_namespace = "4026531841";
    scope.uid = "1000";
    measurement.snapshot.action_scope = scope;
  }
  measurement.snapshot.cpu_history = qorvex::cpu_history_new(kNow - std::chrono::seconds(30), std::chrono::seconds(3));
  measurement.snapshot.memory_history = measurement.snapshot.cpu_history;

  qorvex::TuiState state =
      qorvex::tui_state_new(measurement.options, in.ConsumeBool(), qorvex::CpuScale::Core, in.ConsumeBool());
  qorvex::tui_take_snapshot(state, std::move(measurement.snapshot));
  draw_and_check(state, width, height, header, measurement.options);
  for (int keys = in.ConsumeIntegralInRange<int>(0, 8); keys > 0; --keys) {
    (void)qorvex::tui_handle_key(state, fuzz_key(in));
    draw_and_check(state, width, height, header, measurement.options);
  }
  if (in.ConsumeBool()) {
    qorvex::tui_take_stream_failure(state, qorvex::fuzz::fuzz_text(in, 64), kNow);
    draw_and_check(state, width, height, header, measurement.options);
  }
  return 0;
}
