// Docker through the docker command line: container statistics and probes,
// process listings and BuildKit attribution.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "guest_cpu.hpp"
#include "records.hpp"
#include "result.hpp"
#include "wslc.hpp"

namespace qorvex {

// ---- Statistics ----

// The result of one Docker statistics sample. The containers are the
// `container` rows of the entries.
struct DockerCollection {
  std::vector<ContainerEntry> entries;
  std::vector<std::string> warnings;
  std::vector<ContainerProbe> probes;
  bool available = false;
};

// One statistics sample of every running Docker container (docker stats, 5 s
// limit), then one cgroup probe per container. A CPU count of 0, an absent
// docker or an unreachable daemon gives an empty collection that is not
// available; any bad line fails the whole collection.
[[nodiscard]] Result<DockerCollection> docker_collect_stats(std::uint32_t logical_cpu_count);
// The same with another program in place of docker, also as the probes'
// runtime (tests use it to meet a runtime that is not installed).
[[nodiscard]] Result<DockerCollection> docker_collect_stats_with_program(std::string_view program,
                                                                        std::uint32_t logical_cpu_count);

// The container entries of docker stats output: valid UTF-8, one JSON object
// per non-blank line; the first bad line fails it all. No probes.
[[nodiscard]] Result<std::vector<ContainerEntry>> docker_stats_from_output(std::string_view stdout_bytes,
                                                                          std::uint32_t logical_cpu_count);

// Whether docker's standard error says that the daemon cannot be reached
// (one of its known texts, in any ASCII letter case).
bool docker_daemon_unreachable(std::string_view stderr_text);

// One line of docker stats output (a JSON object) as a container row.
[[nodiscard]] Result<ResourceRow> docker_parse_stats_line(std::string_view line, std::uint32_t logical_cpu_count);

// "12.50%" -> 12.5. Errors: "missing %", the number's own message,
// "invalid CPU percentage".
[[nodiscard]] Result<double> docker_parse_cpu_percent(std::string_view text);

// The used part of "1.5GiB / 8GiB" in bytes, saturating. Errors: the number's
// own message, "unsupported memory unit {}", "invalid memory value".
[[nodiscard]] Result<std::uint64_t> docker_parse_memory(std::string_view text);

}  // namespace qorvex
