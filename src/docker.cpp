// Docker: the statistics sample with its line, CPU and memory readers, the
// runtime's form of the process listings, and BuildKit attribution of marked
// WSL processes.
#include "docker.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "exec.hpp"
#include "json_record.hpp"
#include "multiwsl.hpp"
#include "numbers.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {

// ---- Statistics ----

namespace {

// Standard error texts (ASCII lower case) that mean the daemon is not running.
constexpr std::array<std::string_view, 4> kDaemonUnreachableTexts = {
    "failed to connect to the docker api",
    "cannot connect to the docker daemon",
    "error during connect",
    "is the docker daemon running",
};

// One unit suffix that docker prints after a memory amount, with its bytes per unit; names are
// compared byte for byte, so "kB" and "KB" need separate entries with the same factor.
struct MemoryUnit {
  std::string_view name;
  double factor;
};

// Decimal units scale by powers of 1000 and binary ones by powers of 1024, so "1.5GiB" gives 1.5 ×
// 1073741824 = 1610612736 bytes; any suffix not listed here, such as "TiB", fails the parse.
constexpr std::array<MemoryUnit, 8> kMemoryUnits = {{
    {"B", 1.0},
    {"kB", 1e3},
    {"KB", 1e3},
    {"MB", 1e6},
    {"GB", 1e9},
    {"KiB", 1024.0},
    {"MiB", 1048576.0},
    {"GiB", 1073741824.0},
}};

}  // namespace

// The text is lowered once and each stored phrase is already lower case, so a phrase found
// anywhere in standard error matches whatever its ASCII letter case; "Cannot connect to the Docker
// daemon at ..." matches the second phrase.
bool docker_daemon_unreachable(std::string_view stderr_text) {
  const std::string lowered = ascii_lower(stderr_text);
  for (auto text : kDaemonUnreachableTexts) {
    if (lowered.find(text) != std::string::npos) return true;
  }
  return false;
}

// Passes Docker's own error texts to the shared percentage reader, so its failures carry these
// messages.
Result<double> docker_parse_cpu_percent(std::string_view text) {
  return container_parse_percentage(text, "missing %", "invalid CPU percentage");
}

// Reads the used part as a leading run of digits and dots followed by a unit; for example "1.5GiB"
// splits into "1.5" and "GiB".
Result<std::uint64_t> docker_parse_memory(std::string_view text) {
  const std::string_view used = container_used_memory(text);
  std::size_t number_end = 0;
  while (number_end < used.size() && ((used[number_end] >= '0' && used[number_end] <= '9') || used[number_end] == '.')) {
    ++number_end;
  }
  const std::string_view number_text = used.substr(0, number_end);
  // A used part made only of digits and dots counts as bytes; otherwise the remainder is trimmed,
  // so "512 MiB" with a space also finds its unit.
  const std::string_view unit = number_end == used.size() ? std::string_view("B") : trim(used.substr(number_end));

  // The number is parsed before the unit is looked up, so text with both a bad number and a bad
  // unit reports the number's own message.
  auto number = parse_f64(number_text);
  if (!number.ok()) return std::move(number).error();

  const MemoryUnit* found = nullptr;
  for (const auto& candidate : kMemoryUnits) {
    if (candidate.name == unit) found = &candidate;
  }
  if (found == nullptr) return Error::msg("unsupported memory unit " + quote_text(unit));

  // Checked after the unit lookup, so an unknown unit is reported first; only a finite,
  // non-negative number is scaled and handed to container_round_bytes.
  if (!std::isfinite(*number) || *number < 0.0) return Error::msg("invalid memory value");
  return container_round_bytes(*number * found->factor);
}

// Each step returns its error unchanged at the first failure: record parse limited to
// kRawStatFields, raw stat read, CPU text, then memory text; the stat is moved into the row only
// when all four succeed.
Result<ResourceRow> docker_parse_stats_line(std::string_view line, std::uint32_t logical_cpu_count) {
  auto document = json_parse_record(line, kRawStatFields);
  if (!document.ok()) return std::move(document).error();
  auto stat = container_read_raw_stat(*document, "struct RawDockerStat");
  if (!stat.ok()) return std::move(stat).error();

  auto percent = docker_parse_cpu_percent(stat->cpu_perc);
  if (!percent.ok()) return std::move(percent).error();
  auto bytes = docker_parse_memory(stat->mem_usage);
  if (!bytes.ok()) return std::move(bytes).error();

  return container_stats_row(Environment::Docker, std::move(*stat), *percent, logical_cpu_count, *bytes);
}

Result<std::vector<ContainerEntry>> docker_stats_from_output(std::string_view stdout_bytes,
                                                            std::uint32_t logical_cpu_count) {
  // The whole output must be valid UTF-8 before any line is read, so one bad byte anywhere fails
  // the sample with no entries.
  auto output = utf8_validate(stdout_bytes);
  if (!output.ok()) return std::move(output).error();

  std::vector<ContainerEntry> entries;
  for (std::string_view line : split_lines(*output)) {
    if (is_blank(line)) continue;
    auto row = docker_parse_stats_line(line, logical_cpu_count);
    if (!row.ok()) return std::move(row).error();
    // Each entry starts with an empty process list; listings are filled in later by
    // docker_collect_container_processes.
    entries.push_back(ContainerEntry{std::move(*row), {}});
  }
  return entries;
}

Result<DockerCollection> docker_collect_stats(std::uint32_t logical_cpu_count) {
  return docker_collect_stats_with_program("docker", logical_cpu_count);
}

Result<DockerCollection> docker_collect_stats_with_program(std::string_view program,
                                                           std::uint32_t logical_cpu_count,
                                                           const ContainerStatsLimits& limits) {
  // The collection starts out not available, and every early return below leaves it that way.
  DockerCollection collection;
  // With no CPUs nothing is run at all and an empty, unavailable collection comes back.
  if (logical_cpu_count == 0) return collection;

  auto run = run_command(program, {"stats", "--no-stream", "--no-trunc", "--format", "{{json .}}"},
                         limits.stats);
  if (!run.ok()) {
    // A docker program that cannot be found is not an error; any other failure to run is returned
    // as is.
    if (run.error().is_not_found()) return collection;
    return std::move(run).error();
  }
  if (run->exit_code != 0) {
    // Standard error is decoded leniently, so invalid UTF-8 there cannot hide the daemon check or
    // the failure text.
    const std::string stderr_text = utf8_decode_lenient(run->stderr_bytes);
    if (docker_daemon_unreachable(stderr_text)) return collection;
    return Error::msg("docker stats failed: " + exit_failure_text(trim(stderr_text), run->exit_code));
  }

  auto entries = docker_stats_from_output(run->stdout_bytes, logical_cpu_count);
  if (!entries.ok()) return std::move(entries).error();
  collection.entries = std::move(*entries);

  // Probe ids follow entry order and use the same program, so a replacement program is also the
  // probes' runtime.
  std::vector<std::string> ids;
  ids.reserve(collection.entries.size());
  for (const auto& entry : collection.entries) ids.push_back(entry.container.id);
  collection.probes = guest_cpu_probe_containers(program, ids, limits.probe);
  // Set only after the output has parsed and the probes have run.
  collection.available = true;
  return collection;
}

// ---- Process listings ----

namespace {

// These pieces build "docker top <id> -eo ..." around the container id.
constexpr std::array<std::string_view, 1> kDockerArgsBeforeId = {"top"};
constexpr std::array<std::string_view, 1> kDockerArgsAfterId = {"-eo"};

}  // namespace

// Docker's descriptor for the shared listing engine: its program, argument pieces, message texts
// and label; the three closing flags are read by that engine.
const ContainerListingRuntime kDockerListing = {
    Environment::Docker,
    "docker",
    kDockerArgsBeforeId,
    kDockerArgsAfterId,
    "docker top failed: ",
    "docker top output is empty",
    "unsupported docker top columns",
    "malformed docker top process row: ",
    "invalid docker top CPU percentage",
    "Docker container",
    "Docker detail worker panicked",
    true,
    false,
    true,
};

Result<std::optional<ResourceRow>> docker_parse_top_row(std::string_view line, PsColumnLayout layout,
                                                        std::string_view container_id,
                                                        std::uint32_t logical_cpu_count) {
  return container_ps_row(kDockerListing, line, layout, container_id, logical_cpu_count);
}

Result<double> docker_parse_cpu_time(std::string_view text) { return container_parse_cpu_time(text); }

Result<std::vector<ResourceRow>> docker_top(std::string_view container_id, std::uint32_t logical_cpu_count,
                                            std::chrono::nanoseconds limit) {
  return container_list_processes(kDockerListing, container_id, logical_cpu_count, limit);
}

std::vector<Result<std::vector<ResourceRow>>> docker_detail_fanout(std::span<const std::string> container_ids,
                                                                   std::uint32_t logical_cpu_count,
                                                                   std::chrono::nanoseconds limit) {
  // The limit is captured by value, so every thread lists its container under the same limit.
  return container_detail_fanout(
      kDockerListing, container_ids, logical_cpu_count,
      [limit](const std::string& id, std::uint32_t count) { return docker_top(id, count, limit); });
}

void docker_collect_container_processes(DockerCollection& collection, std::uint32_t logical_cpu_count) {
  // This default lister calls docker_top with its default limit.
  docker_collect_container_processes(collection, logical_cpu_count,
                                     [](const std::string& id, std::uint32_t count) { return docker_top(id, count); });
}

void docker_collect_container_processes(DockerCollection& collection, std::uint32_t logical_cpu_count,
                                        const ContainerLister& lister) {
  std::vector<std::string> ids;
  ids.reserve(collection.entries.size());
  for (const auto& entry : collection.entries) ids.push_back(entry.container.id);

  // Results come back in the same order as ids, which were built from the entries, so index i
  // pairs a result with its entry.
  auto results = container_list_all(kDockerListing, ids, logical_cpu_count, lister);
  for (std::size_t i = 0; i < collection.entries.size(); ++i) {
    ContainerEntry& entry = collection.entries[i];
    if (results[i].ok()) {
      entry.processes = std::move(*results[i]);
    } else {
      // A failed listing leaves the entry's processes untouched and adds one warning naming the
      // container.
      collection.warnings.push_back(
          container_listing_warning(kDockerListing, entry.container.name, results[i].error().message));
    }
  }
}

// ---- BuildKit attribution ----

namespace {

// Only Docker-marked rows that carry a source can be BuildKit rows; everything else gives absent
// without looking at the text.
std::optional<BuildKitSource> buildkit_source_of(Environment environment, const std::optional<std::string>& source) {
  if (environment != Environment::Docker || !source) return std::nullopt;
  return buildkit_split_source(*source);
}

// An empty label stands for the primary distro, so it becomes an absent source rather than an
// empty string.
std::optional<std::string> label_or_absent(std::string_view label) {
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

// The synthetic container is keyed by the whole source text and named "BuildKit <id>"; CPU and
// memory start at zero so that claimed rows can add onto them.
ContainerEntry buildkit_container(const std::string& source, const BuildKitSource& parts) {
  ContainerEntry entry;
  entry.container.environment = Environment::Docker;
  entry.container.kind = ResourceKind::Container;
  entry.container.id = source;
  entry.container.name = "BuildKit " + std::string(parts.id);
  entry.container.source = label_or_absent(parts.label);
  entry.container.cpu_percent = 0.0;
  entry.container.memory_bytes = 0;
  return entry;
}

}  // namespace

// Splits at the last colon, so "buildkit:a:b:c" gives label "a:b" and id "c", and "buildkit::c"
// gives an empty label; the parts are views into `source`, which must outlive them.
std::optional<BuildKitSource> buildkit_split_source(std::string_view source) {
  if (source.size() < kBuildKitSourcePrefix.size() || !source.starts_with(kBuildKitSourcePrefix)) return std::nullopt;
  const std::string_view rest = source.substr(kBuildKitSourcePrefix.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  BuildKitSource parts{rest.substr(0, colon), rest.substr(colon + 1)};
  if (!buildkit_valid_id(parts.id)) return std::nullopt;
  return parts;
}

void buildkit_unmark_samples(std::vector<ProcessSample>& samples) {
  for (ProcessSample& sample : samples) {
    const auto parts = buildkit_source_of(sample.environment, sample.source);
    if (!parts) continue;
    // The sample becomes an ordinary WSL sample of its distro again.
    sample.environment = Environment::Wsl;
    sample.source = label_or_absent(parts->label);
  }
}

// Returns true when the caller should keep the row: any non-BuildKit row, or a BuildKit row handed
// back to its distro because grouping is off.
bool buildkit_claim_row(bool group, BuildKitContainers& containers, ResourceRow& row) {
  const auto parts = buildkit_source_of(row.environment, row.source);
  if (!parts) return true;
  if (!group) {
    row.environment = Environment::Wsl;
    row.source = label_or_absent(parts->label);
    return true;
  }
  // row.source holds a value here because buildkit_source_of returned parts.
  const std::string& source = *row.source;
  auto entry = containers.find(source);
  // The first row of a source creates its container, and later rows with the same source add onto
  // it.
  if (entry == containers.end()) entry = containers.emplace(source, buildkit_container(source, *parts)).first;
  ResourceRow& container = entry->second.container;
  container.cpu_percent += row.cpu_percent;
  // CPU percentages are summed as they are, while memory saturates instead of wrapping.
  container.memory_bytes = saturating_add(container.memory_bytes, row.memory_bytes);
  // A copy is stored, still marked as BuildKit, and the caller drops the original row.
  entry->second.processes.push_back(row);
  return false;
}

void docker_group_buildkit_rows(std::vector<ResourceRow>& rows, bool group, BuildKitContainers& containers) {
  // Kept rows are moved into a fresh vector in their original order; claimed rows were copied into
  // their containers and are simply left behind.
  std::vector<ResourceRow> kept;
  kept.reserve(rows.size());
  for (ResourceRow& row : rows) {
    if (buildkit_claim_row(group, containers, row)) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
}

std::optional<std::string> row_distro_label(const ResourceRow& row) {
  // A non-Docker row's source is its distro label, a BuildKit row's label is taken from its source
  // text, and any other Docker row has none, so it never matches a name.
  if (row.environment != Environment::Docker) return row.source;
  if (const auto parts = buildkit_source_of(row.environment, row.source)) return label_or_absent(parts->label);
  return std::nullopt;
}

std::vector<ResourceRow> docker_container_rows_for(std::span<const ResourceRow> rows, std::string_view name) {
  std::vector<ResourceRow> picked;
  for (const ResourceRow& row : rows) {
    const auto label = row_distro_label(row);
    if (label && *label == name) picked.push_back(row);
  }
  return picked;
}

}  // namespace qorvex
