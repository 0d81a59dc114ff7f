// Fuzz target for the docker stats reader: whole outputs, single lines and the
// CPU and memory texts. Input: one byte giving the logical CPU count less one,
// then the standard output of docker stats.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docker.hpp"

namespace {

void check_row(const qorvex::ResourceRow& row) {
  if (row.environment != qorvex::Environment::Docker || row.kind != qorvex::ResourceKind::Container) std::abort();
  if (!std::isfinite(row.cpu_percent) || row.cpu_percent < 0.0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The collectors read statistics only with a known, non-zero count.
  const std::uint32_t cpus = data[0] + 1U;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto entries = qorvex::docker_stats_from_output(output, cpus); entries.ok()) {
    for (const auto& entry : *entries) check_row(entry.container);
  }
  if (const auto row = qorvex::docker_parse_stats_line(output, cpus); row.ok()) check_row(*row);
  if (const auto percent = qorvex::docker_parse_cpu_percent(output);
      percent.ok() && (!std::isfinite(*percent) || *percent < 0.0)) {
    std::abort();
  }
  static_cast<void>(qorvex::docker_parse_memory(output));
  return 0;
}
