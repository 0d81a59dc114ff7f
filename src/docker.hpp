// Docker through the docker command line: container statistics and probes,
// process listings and BuildKit attribution.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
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
// runtime (tests use it to meet a runtime that is not installed), and with
// the given limits (tests give their own).
[[nodiscard]] Result<DockerCollection> docker_collect_stats_with_program(std::string_view program,
                                                                        std::uint32_t logical_cpu_count,
                                                                        const ContainerStatsLimits& limits = {});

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

// ---- Process listings ----

// The Docker form of the shared listing engine (wslc.hpp).
extern const ContainerListingRuntime kDockerListing;

// Lists the processes of every entry's container, four at a time, and
// replaces each entry's processes with them. A container whose listing fails
// gets the warning "Docker container {} process attribution unavailable: {}"
// and keeps its processes as they were.
void docker_collect_container_processes(DockerCollection& collection, std::uint32_t logical_cpu_count);
// The same with another lister.
void docker_collect_container_processes(DockerCollection& collection, std::uint32_t logical_cpu_count,
                                        const ContainerLister& lister);

// The processes of one container (docker top C -eo COLUMNS, 5 s, with the
// TIME column first and without it second; tests give their own limit).
[[nodiscard]] Result<std::vector<ResourceRow>> docker_top(std::string_view container_id,
                                                          std::uint32_t logical_cpu_count,
                                                          std::chrono::nanoseconds limit = kContainerListingLimit);

// The listings of one chunk of Docker containers, one thread each, in id order.
std::vector<Result<std::vector<ResourceRow>>> docker_detail_fanout(
    std::span<const std::string> container_ids, std::uint32_t logical_cpu_count,
    std::chrono::nanoseconds limit = kContainerListingLimit);

// The Docker forms of the row and CPU-time readers.
[[nodiscard]] Result<std::optional<ResourceRow>> docker_parse_top_row(std::string_view line, PsColumnLayout layout,
                                                                      std::string_view container_id,
                                                                      std::uint32_t logical_cpu_count);
[[nodiscard]] Result<double> docker_parse_cpu_time(std::string_view text);

// ---- BuildKit attribution ----
// WSL processes of BuildKit build containers, marked by the WSL sampler with
// the source text "buildkit:<label>:<id>", grouped into synthetic Docker
// containers or returned to their distro.

// The two parts of a BuildKit source text "buildkit:<label>:<id>", split at
// the last ":"; views into the text.
struct BuildKitSource {
  std::string_view label;  // may be empty (the primary distro)
  std::string_view id;
};

// Absent unless `source` is a valid BuildKit source text.
std::optional<BuildKitSource> buildkit_split_source(std::string_view source);

// Synthetic BuildKit containers keyed by their whole source text (byte order).
using BuildKitContainers = std::map<std::string, ContainerEntry>;

// Returns every BuildKit sample to its distro: environment wsl, source the
// label (absent when empty).
void buildkit_unmark_samples(std::vector<ProcessSample>& samples);

// Returns false when the row moved into its BuildKit container (grouping on);
// a BuildKit row is returned to its distro when grouping is off.
bool buildkit_claim_row(bool group, BuildKitContainers& containers, ResourceRow& row);

// buildkit_claim_row over every row, dropping the claimed ones, order kept.
void docker_group_buildkit_rows(std::vector<ResourceRow>& rows, bool group, BuildKitContainers& containers);

// The label of the distro a row was sampled from.
std::optional<std::string> row_distro_label(const ResourceRow& row);

// Copies of the rows whose distro label equals `name` byte for byte.
std::vector<ResourceRow> docker_container_rows_for(std::span<const ResourceRow> rows, std::string_view name);

}  // namespace qorvex
