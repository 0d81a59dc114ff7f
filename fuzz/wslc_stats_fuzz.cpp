// Fuzz target for the wslc.exe stats reader: whole outputs (an array or
// records one after another) and the percentage and size texts. Input: one
// byte giving the logical CPU count less one, then the standard output of
// wslc.exe stats.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wslc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The collectors read statistics only with a known, non-zero count.
  const std::uint32_t cpus = data[0] + 1U;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto collection = qorvex::wslc_stats_from_output(output, cpus); collection.ok()) {
    for (const auto& row : collection->rows) {
      if (row.environment != qorvex::Environment::Wslc) std::abort();
      if (!std::isfinite(row.cpu_percent) || row.cpu_percent < 0.0) std::abort();
    }
  }
  if (const auto percent = qorvex::wslc_parse_percentage(output);
      percent.ok() && (!std::isfinite(*percent) || *percent < 0.0)) {
    std::abort();
  }
  static_cast<void>(qorvex::wslc_parse_size(output));
  return 0;
}
