// Fuzz target for the container cgroup probe's output reader.
// Input: the probe's standard output.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "guest_cpu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto sample = qorvex::guest_cpu_parse_probe(output);
  if (sample) {
    // A sample is only ever made of sound values.
    if (!std::isfinite(sample->cpu_seconds) || sample->cpu_seconds < 0.0) std::abort();
    if (!std::isfinite(sample->uptime_seconds) || sample->uptime_seconds < 0.0) std::abort();
    if (sample->boot_id.size() != 36 || sample->key.find(':') == std::string::npos) std::abort();
  }
  return 0;
}
