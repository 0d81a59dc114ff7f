// WSL Containers through wslc.exe: statistics, probes and process listings,
// with the listing engine both container runtimes share.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// The time limits of one statistics sample of either runtime: the statistics
// run's and each container's probe.
struct ContainerStatsLimits {
  std::chrono::nanoseconds stats = std::chrono::seconds(5);
  std::chrono::nanoseconds probe = kProbeLimit;
};

// One statistics sample of every running WSLC container (wslc.exe stats, 5 s
// limit), then one cgroup probe per container. A CPU count of 0 or an absent
// wslc.exe gives an empty collection that is not available.
[[nodiscard]] Result<ContainerCollection> wslc_collect_stats(std::uint32_t logical_cpu_count);
// The same with another program in place of wslc.exe, also as the probes'
// runtime (tests use it to meet a runtime that is not installed), and with
// the given limits (tests give their own).
[[nodiscard]] Result<ContainerCollection> wslc_collect_stats_with_program(std::string_view program,
                                                                          std::uint32_t logical_cpu_count,
                                                                          const ContainerStatsLimits& limits = {});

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

// ---- Process listings ----

// Lists the processes of every container row, four containers at a time,
// and rebuilds `entries` from `rows` in row order. A container whose listing
// fails gets the warning "WSLC container {} process attribution unavailable:
// {}" and keeps the processes of the entry with its id that the collection
// held before the call (none when there was none).
void wslc_collect_container_processes(ContainerCollection& collection, std::uint32_t logical_cpu_count);

// The time limit of one listing attempt.
inline constexpr std::chrono::nanoseconds kContainerListingLimit = std::chrono::seconds(5);

// The processes of one container (wslc.exe exec C ps -eo COLUMNS, 5 s, with
// the TIME column first and without it second; tests give their own limit).
[[nodiscard]] Result<std::vector<ResourceRow>> wslc_list_container_processes(
    std::string_view container_id, std::uint32_t logical_cpu_count,
    std::chrono::nanoseconds limit = kContainerListingLimit);

// ---- Shared with the Docker collector ----

// The keys of a statistics record that are read, in the order of the array
// form. A record carries many more (labels, environment, counters), which are
// read past without being kept (json_parse_record and the like): a record
// costs what these hold, whatever else it carries.
inline constexpr std::array<std::string_view, 4> kRawStatFields = {"CPUPerc", "ID", "MemUsage", "Name"};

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

// ---- Process listings, shared with the Docker collector ----

// Where the columns of a listing sit (words counted from 0): PID, PPID, %CPU,
// RSS, then TIME when the listing has it, COMMAND and the args.
struct PsColumnLayout {
  bool has_time = true;
  [[nodiscard]] std::size_t command_index() const { return has_time ? 5 : 4; }
  [[nodiscard]] std::size_t args_index() const { return has_time ? 6 : 5; }
  friend bool operator==(const PsColumnLayout&, const PsColumnLayout&) = default;
};

// Everything the two runtimes' listings do differently.
struct ContainerListingRuntime {
  Environment environment = Environment::Wslc;
  std::string_view program;
  std::span<const std::string_view> args_before_id;  // then the id
  std::span<const std::string_view> args_after_id;   // then the column list
  std::string_view exit_failed;     // followed by the trimmed standard error
  std::string_view empty_output;
  std::string_view bad_header;
  std::string_view malformed_row;   // followed by the quoted line
  std::string_view bad_cpu;
  std::string_view warning_label;   // "{label} {name} process attribution unavailable: {error}"
  std::string_view worker_panicked;
  bool pcpu_header = false;            // "PCPU" names the %CPU column too, ASCII case ignored
  bool skips_own_ps = false;           // the row with PPID 0 and COMMAND "ps" is the listing's own
  bool cpu_checked_after_rss = false;  // %CPU read errors keep the number's message; range checked after RSS
};

extern const ContainerListingRuntime kWslcListing;

// The column lists, tried in this order.
inline constexpr std::string_view kPsColumnsWithTime = "pid,ppid,pcpu,rss,time,comm,args";
inline constexpr std::string_view kPsColumnsWithoutTime = "pid,ppid,pcpu,rss,comm,args";
inline constexpr std::size_t kListingChunkSize = 4;

// Refusal of an id that could change the listing's command line.
inline constexpr std::string_view kUnusableContainerId = "container id not usable on a command line";

// Whether an id may stand as one argument of a listing: it must not start
// with "-" (an option) nor hold a control character (NUL included) or white
// space. Anything else a runtime calls a container id is listed.
bool container_listing_id_allowed(std::string_view id);

// The layout of a header line, or the runtime's header error.
[[nodiscard]] Result<PsColumnLayout> container_ps_header(const ContainerListingRuntime& runtime,
                                                         std::string_view line);

// One row of a listing: a process row, nothing (the listing's own ps, which
// is skipped), or an error.
[[nodiscard]] Result<std::optional<ResourceRow>> container_ps_row(const ContainerListingRuntime& runtime,
                                                                  std::string_view line, PsColumnLayout layout,
                                                                  std::string_view container_id,
                                                                  std::uint32_t logical_cpu_count);

// The rows of one completed listing's standard output: header, then rows;
// blank lines are skipped and the first bad row fails it all.
[[nodiscard]] Result<std::vector<ResourceRow>> container_ps_from_output(const ContainerListingRuntime& runtime,
                                                                        std::string_view stdout_bytes,
                                                                        std::string_view container_id,
                                                                        std::uint32_t logical_cpu_count);

// "[DD-][HH:]MM:SS" in seconds. Errors: "invalid process CPU time" and the
// messages of the parts' number readers.
[[nodiscard]] Result<double> container_parse_cpu_time(std::string_view text);

// Runs the runtime's listing of one container, each attempt within `limit`:
// a failure to run ends it at once; a non-zero exit or an unreadable output
// moves on to the column list without TIME, and after two failed attempts the
// second error is returned.
[[nodiscard]] Result<std::vector<ResourceRow>> container_list_processes(
    const ContainerListingRuntime& runtime, std::string_view container_id, std::uint32_t logical_cpu_count,
    std::chrono::nanoseconds limit = kContainerListingLimit);

// Lists one container's processes; the runtime's listing in the program, a
// scripted one in the tests.
using ContainerLister =
    std::function<Result<std::vector<ResourceRow>>(const std::string& container_id, std::uint32_t logical_cpu_count)>;

// One thread per id, joined in id order; a thread that throws, or that cannot
// be started, gives the runtime's "detail worker panicked" for its id.
std::vector<Result<std::vector<ResourceRow>>> container_detail_fanout(const ContainerListingRuntime& runtime,
                                                                      std::span<const std::string> container_ids,
                                                                      std::uint32_t logical_cpu_count,
                                                                      const ContainerLister& lister);

// Every id in chunks of four, results in id order.
std::vector<Result<std::vector<ResourceRow>>> container_list_all(const ContainerListingRuntime& runtime,
                                                                 std::span<const std::string> container_ids,
                                                                 std::uint32_t logical_cpu_count,
                                                                 const ContainerLister& lister);

// "{label} {name} process attribution unavailable: {error}".
std::string container_listing_warning(const ContainerListingRuntime& runtime, std::string_view name,
                                      std::string_view error);

// The listings of one chunk of WSLC containers, one thread each, in id order.
std::vector<Result<std::vector<ResourceRow>>> wslc_detail_fanout(std::span<const std::string> container_ids,
                                                                 std::uint32_t logical_cpu_count);

// wslc_collect_container_processes with another lister.
void wslc_collect_container_processes(ContainerCollection& collection, std::uint32_t logical_cpu_count,
                                      const ContainerLister& lister);

// wslc_parse_ps_row and wslc_parse_cpu_time: the WSLC forms of the above.
[[nodiscard]] Result<std::optional<ResourceRow>> wslc_parse_ps_row(std::string_view line, PsColumnLayout layout,
                                                                   std::string_view container_id,
                                                                   std::uint32_t logical_cpu_count);
[[nodiscard]] Result<double> wslc_parse_cpu_time(std::string_view text);

}  // namespace qorvex
