// Fuzz target for the docker stats reader: whole outputs, single lines and the
// CPU and memory texts. A line is read keeping only the fields read; what it
// gives must be what the whole tree of the same line gives. Input: one byte
// giving the logical CPU count less one, then the standard output of docker
// stats.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/json_twin.hpp"
#include "docker.hpp"
#include "json_record.hpp"

namespace {

void check_row(const qorvex::ResourceRow& row) {
  if (row.environment != qorvex::Environment::Docker || row.kind != qorvex::ResourceKind::Container) std::abort();
  if (!std::isfinite(row.cpu_percent) || row.cpu_percent < 0.0) std::abort();
}

// The line's fields as read from its kept fields and from its whole tree
// (values json_parse refuses though they are JSON read as a read by rules
// stores them, tests/json_twin.hpp):
// the same texts or the same error. Nesting deeper than the whole tree
// allows is read only by the filter.
void check_against_whole_tree(std::string_view line) {
  const auto read = [](const qorvex::Result<qorvex::JsonValue>& document) -> qorvex::Result<qorvex::RawContainerStat> {
    if (!document.ok()) return document.error();
    return qorvex::container_read_raw_stat(*document, "struct RawDockerStat");
  };
  const auto whole_document = qorvex::test::json_whole_tree(line);
  if (!whole_document.ok() && whole_document.error().message.starts_with("recursion limit exceeded")) return;
  const auto whole = read(whole_document);
  const auto kept = read(qorvex::json_parse_record(line, qorvex::kRawStatFields));
  if (whole.ok() != kept.ok()) std::abort();
  if (!whole.ok()) {
    if (whole.error().message != kept.error().message) std::abort();
    return;
  }
  if (whole->cpu_perc != kept->cpu_perc || whole->id != kept->id || whole->mem_usage != kept->mem_usage ||
      whole->name != kept->name) {
    std::abort();
  }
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
  check_against_whole_tree(output);
  if (const auto percent = qorvex::docker_parse_cpu_percent(output);
      percent.ok() && (!std::isfinite(*percent) || *percent < 0.0)) {
    std::abort();
  }
  static_cast<void>(qorvex::docker_parse_memory(output));
  return 0;
}
