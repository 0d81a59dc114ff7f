// WSL Containers through wslc.exe: statistics, probes and process listings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guest_cpu.hpp"
#include "json_read.hpp"
#include "records.hpp"
#include "result.hpp"

namespace qorvex {

// One container with the process rows listed inside it.
struct ContainerEntry {
  ResourceRow container;
  std::vector<ResourceRow> processes;
  friend bool operator==(const ContainerEntry&, const ContainerEntry&) = default;
};

// The result of one WSLC statistics sample.
struct ContainerCollection {
  std::vector<ResourceRow> rows;
  std::vector<ContainerEntry> entries;
  std::vector<std::string> warnings;
  std::vector<ContainerProbe> probes;
  bool available = false;
};

// ---- Statistics ----

// One statistics sample of every running WSLC container (wslc.exe stats, 5 s
// limit), then one cgroup probe per container. A CPU count of 0 or an absent
// wslc.exe gives an empty collection that is not available.
[[nodiscard]] Result<ContainerCollection> wslc_collect_stats(std::uint32_t logical_cpu_count);
// The same with another program in place of wslc.exe, also as the probes'
// runtime (tests use it to meet a runtime that is not installed).
[[nodiscard]] Result<ContainerCollection> wslc_collect_stats_with_program(std::string_view program,
                                                                          std::uint32_t logical_cpu_count);

// The rows and warnings of wslc.exe stats output (one JSON array of records,
// or records one after another); no probes. A JSON error fails it all.
[[nodiscard]] Result<ContainerCollection> wslc_stats_from_output(std::string_view output,
                                                                 std::uint32_t logical_cpu_count);

// "12.50%" -> 12.5. Errors: "percentage does not end in %", the number's own
// message, "percentage is not a finite non-negative number".
[[nodiscard]] Result<double> wslc_parse_percentage(std::string_view text);

// The used part of "51.2MiB / 7.6GiB" in bytes. Errors: the number's own
// message, "size is not a finite non-negative number", "unsupported size unit
// {}", "size exceeds u64".
[[nodiscard]] Result<std::uint64_t> wslc_parse_size(std::string_view text);

// Copies of the entries whose container id equals the id of a current row, in
// the entries' order.
std::vector<ContainerEntry> wslc_keep_current_entries(std::span<const ContainerEntry> entries,
                                                      std::span<const ResourceRow> current_rows);

// ---- Shared with the Docker collector ----

// The four fields of one statistics record, read from an object or from an
// array of the four texts in this order. `record_name` is what the JSON
// errors say was expected.
struct RawContainerStat {
  std::string cpu_perc;   // CPUPerc
  std::string id;         // ID
  std::string mem_usage;  // MemUsage
  std::string name;       // Name
};
[[nodiscard]] Result<RawContainerStat> container_read_raw_stat(const JsonValue& value, std::string_view record_name);

// The container row of one statistics record, its CPU percentage made
// host-wide by the logical CPU count.
ResourceRow container_stats_row(Environment environment, RawContainerStat&& stat, double cpu_percent,
                                std::uint32_t logical_cpu_count, std::uint64_t memory_bytes);

// A percentage text ending in "%", with the caller's two messages (no "%" at
// the end; a value that is not finite or is negative). A number that does not
// read gives the number's own message.
[[nodiscard]] Result<double> container_parse_percentage(std::string_view text, std::string_view missing_percent,
                                                        std::string_view not_finite);

// The used part of a memory text: the text before the first "/" (all of it
// without one), trimmed.
std::string_view container_used_memory(std::string_view text);

// A non-negative byte count rounded to the nearest integer, halves away from
// zero; 2^64 and above give the largest unsigned 64-bit value.
std::uint64_t container_round_bytes(double bytes);

}  // namespace qorvex
