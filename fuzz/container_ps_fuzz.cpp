// Fuzz target for the container process listing reader: the header and rows
// of a ps listing of either runtime, and the CPU-time texts.
// Input: one byte picking the runtime (low bit) and the CPU count (the rest),
// then the listing's standard output.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docker.hpp"
#include "wslc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& runtime = (data[0] & 1) != 0 ? qorvex::kDockerListing : qorvex::kWslcListing;
  const std::uint32_t cpus = data[0] >> 1;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto rows = qorvex::container_ps_from_output(runtime, output, "c1", cpus);
  if (rows.ok()) {
    for (const auto& row : *rows) {
      // Every row belongs to the container and carries sound numbers.
      if (row.source != "c1" || !row.id.starts_with("c1:") || !row.pid || !row.ppid) std::abort();
      if (!std::isfinite(row.cpu_percent) || row.cpu_percent < 0.0) std::abort();
      if (row.cpu_time_seconds && (!std::isfinite(*row.cpu_time_seconds) || *row.cpu_time_seconds < 0.0)) {
        std::abort();
      }
      if (row.environment != runtime.environment || !row.args || row.args->empty()) std::abort();
    }
  }

  const auto seconds = qorvex::container_parse_cpu_time(output);
  if (seconds.ok() && (!std::isfinite(*seconds) || *seconds < 0.0)) std::abort();
  return 0;
}
