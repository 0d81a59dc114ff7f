// WSL Containers through wslc.exe: the statistics sample, its number texts,
// the carrying over of process lists between samples, and the process listing
// engine of both container runtimes.
#include "wslc.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "exec.hpp"
#include "json_record.hpp"
#include "numbers.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "worker_thread.hpp"

namespace qorvex {

namespace {

// 2^64 as a double, the first value that no longer fits in a std::uint64_t; sizes are checked
// against it before they are converted.
constexpr double kTwoTo64 = 18446744073709551616.0;

struct SizeUnit {
  std::string_view name;
  double factor;
};

// Unit names are matched exactly and case-sensitively, so "kb" or "mib" is refused. Decimal units
// are powers of 1000 and the "i" units powers of 1024. For example "1.5GiB" is 1.5 × 1073741824 =
// 1610612736 bytes.
constexpr std::array<SizeUnit, 10> kSizeUnits = {{
    {"B", 1.0},
    {"kB", 1e3},
    {"KB", 1e3},
    {"MB", 1e6},
    {"GB", 1e9},
    {"TB", 1e12},
    {"KiB", 1024.0},
    {"MiB", 1048576.0},
    {"GiB", 1073741824.0},
    {"TiB", 1099511627776.0},
}};

// Only ASCII letters count, so the unit suffix found by wslc_parse_size is always plain ASCII.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The output is either one JSON array of records or records one after another,
// with ASCII white space, form feeds included (which JSON does not skip),
// before, between and after them. Only the fields read are kept of each
// record, and each is read as it ends; the first record that does not read
// fails the output, unless the JSON that follows it does not read either (that
// error comes first, as for any JSON).
Result<std::vector<RawContainerStat>> read_raw_stats(std::string_view output) {
  // Skips leading record space so that the array test below looks at the first meaningful
  // character.
  std::size_t first = 0;
  while (first < output.size() && json_is_record_space(output[first])) ++first;

  std::vector<RawContainerStat> stats;
  std::optional<Error> record_error;
  // Keeps only the first record error; later records are dropped unread. Parsing still goes on, so
  // a JSON error further along can take precedence.
  const JsonRecordSink take = [&](JsonValue&& record) {
    if (record_error) return;
    auto stat = container_read_raw_stat(record, "struct RawWslcStat");
    if (stat.ok()) {
      stats.push_back(std::move(*stat));
    } else {
      record_error = std::move(stat).error();
    }
  };
  // A leading '[' selects the array form; anything else, empty output included, goes to the
  // sequence reader.
  const bool array = first < output.size() && output[first] == '[';
  auto read = array ? json_parse_record_array(output, kRawStatFields, take, first)
                    : json_parse_record_sequence(output, kRawStatFields, take, first);
  // The JSON error is checked before the record error, which gives that error its precedence.
  if (!read.ok()) return std::move(read).error();
  if (record_error) return std::move(*record_error);
  return stats;
}

}  // namespace

// Reads the four fields in a fixed order, and the first one that is missing or not a string
// decides the error. `record_name` only labels the error texts.
Result<RawContainerStat> container_read_raw_stat(const JsonValue& value, std::string_view record_name) {
  auto record = JsonRecord::open(value, record_name, kRawStatFields);
  if (!record.ok()) return std::move(record).error();
  auto cpu = record->required_string("CPUPerc");
  if (!cpu.ok()) return std::move(cpu).error();
  auto id = record->required_string("ID");
  if (!id.ok()) return std::move(id).error();
  auto mem = record->required_string("MemUsage");
  if (!mem.ok()) return std::move(mem).error();
  auto name = record->required_string("Name");
  if (!name.ok()) return std::move(name).error();
  return RawContainerStat{std::move(*cpu), std::move(*id), std::move(*mem), std::move(*name)};
}

// The part before the first '/', trimmed: "12.5MiB / 1.9GiB" gives "12.5MiB". Without a slash the
// whole text is trimmed and returned.
std::string_view container_used_memory(std::string_view text) {
  const auto slash = text.find('/');
  return trim(slash == std::string_view::npos ? text : text.substr(0, slash));
}

Result<double> container_parse_percentage(std::string_view text, std::string_view missing_percent,
                                          std::string_view not_finite) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.back() != '%') return Error::msg(std::string(missing_percent));
  auto value = parse_f64(trim(trimmed.substr(0, trimmed.size() - 1)));
  if (!value.ok()) return value;
  if (!std::isfinite(*value) || *value < 0.0) return Error::msg(std::string(not_finite));
  return value;
}

// The runtime reports CPU relative to one CPU, so it is divided by the logical CPU count: 200% on
// 4 CPUs becomes 50% of the host. Callers must pass a non-zero count;
// wslc_collect_stats_with_program returns before reaching here when the count is 0. The id and
// name are moved out of `stat`.
ResourceRow container_stats_row(Environment environment, RawContainerStat&& stat, double cpu_percent,
                                std::uint32_t logical_cpu_count, std::uint64_t memory_bytes) {
  ResourceRow row;
  row.environment = environment;
  row.kind = ResourceKind::Container;
  row.id = std::move(stat.id);
  row.name = std::move(stat.name);
  row.cpu_percent = cpu_percent / static_cast<double>(logical_cpu_count);
  row.memory_bytes = memory_bytes;
  return row;
}

// NaN and values that round to zero or below give 0, and anything from 2^64 up gives UINT64_MAX.
// For example 1023.5 rounds to 1024.
std::uint64_t container_round_bytes(double bytes) {
  const double rounded = std::round(bytes);  // halves away from zero
  if (rounded >= kTwoTo64) return UINT64_MAX;
  return rounded > 0.0 ? static_cast<std::uint64_t>(rounded) : 0;
}

// The shared percentage reader with the WSLC wording of its errors.
Result<double> wslc_parse_percentage(std::string_view text) {
  return container_parse_percentage(text, "percentage does not end in %",
                                    "percentage is not a finite non-negative number");
}

// The trailing run of letters is the unit and the trimmed text before it is the number. "512 kB"
// gives 512 × 1000 = 512000, and "42" has no unit and means 42 bytes.
Result<std::uint64_t> wslc_parse_size(std::string_view text) {
  const std::string_view used = container_used_memory(text);
  std::size_t unit_start = used.size();
  while (unit_start > 0 && is_ascii_letter(used[unit_start - 1])) --unit_start;
  std::string_view unit = used.substr(unit_start);
  const std::string_view number_text = trim(used.substr(0, unit_start));

  auto number = parse_f64(number_text);
  if (!number.ok()) return std::move(number).error();
  if (!std::isfinite(*number) || *number < 0.0) return Error::msg("size is not a finite non-negative number");

  // A bare number is taken as bytes.
  if (unit.empty()) unit = "B";
  const SizeUnit* found = nullptr;
  for (const auto& candidate : kSizeUnits) {
    if (candidate.name == unit) found = &candidate;
  }
  if (found == nullptr) return Error::msg("unsupported size unit " + quote_text(unit));

  const double bytes = *number * found->factor;
  // Values above 2^64 are refused here, while exactly 2^64 passes and is clamped to UINT64_MAX by
  // container_round_bytes.
  if (bytes > kTwoTo64) return Error::msg("size exceeds u64");
  return container_round_bytes(bytes);
}

// A malformed record fails the whole output. A bad CPU text skips only its container, with a
// warning. A bad memory text keeps the row with 0 bytes and adds a warning.
Result<ContainerCollection> wslc_stats_from_output(std::string_view output, std::uint32_t logical_cpu_count) {
  ContainerCollection collection;
  auto stats = read_raw_stats(output);
  if (!stats.ok()) return std::move(stats).error();

  for (auto& stat : *stats) {
    auto percent = wslc_parse_percentage(stat.cpu_perc);
    if (!percent.ok()) {
      collection.warnings.push_back("skipping WSLC container " + stat.name + ": invalid CPU percentage " +
                                    quote_text(stat.cpu_perc) + ": " + percent.error().message);
      continue;
    }
    std::uint64_t memory_bytes = 0;
    auto size = wslc_parse_size(stat.mem_usage);
    if (size.ok()) {
      memory_bytes = *size;
    } else {
      collection.warnings.push_back("WSLC container " + stat.name + " has invalid memory usage " +
                                    quote_text(stat.mem_usage) + ": " + size.error().message);
    }

    collection.rows.push_back(
        container_stats_row(Environment::Wslc, std::move(stat), *percent, logical_cpu_count, memory_bytes));
  }
  return collection;
}

// Uses the program found on the PATH under its usual name.
Result<ContainerCollection> wslc_collect_stats(std::uint32_t logical_cpu_count) {
  return wslc_collect_stats_with_program("wslc.exe", logical_cpu_count);
}

Result<ContainerCollection> wslc_collect_stats_with_program(std::string_view program,
                                                            std::uint32_t logical_cpu_count,
                                                            const ContainerStatsLimits& limits) {
  ContainerCollection collection;
  // With no CPU count nothing is run: the collection comes back empty and `available` is left as
  // default-constructed.
  if (logical_cpu_count == 0) return collection;

  // "--no-trunc" asks for full container IDs rather than shortened ones.
  auto run = run_command(program, {"stats", "--format", "json", "--no-trunc"}, limits.stats);
  if (!run.ok()) {
    // A missing wslc.exe counts as no containers rather than as an error. Other failures to run
    // are passed up.
    if (run.error().is_not_found()) return collection;
    return std::move(run).error();
  }
  // A non-zero exit fails the whole collection; stderr is decoded leniently so that invalid UTF-8
  // still yields a message.
  if (run->exit_code != 0) {
    const std::string stderr_text = utf8_decode_lenient(run->stderr_bytes);
    return Error::msg("wslc.exe stats failed: " + exit_failure_text(trim(stderr_text), run->exit_code));
  }

  auto read = wslc_stats_from_output(run->stdout_bytes, logical_cpu_count);
  if (!read.ok()) return std::move(read).error();
  collection = std::move(*read);

  // The ids are gathered in row order for the guest CPU probes, which run under the probe limit.
  std::vector<std::string> ids;
  ids.reserve(collection.rows.size());
  for (const auto& row : collection.rows) ids.push_back(row.id);
  collection.probes = guest_cpu_probe_containers(program, ids, limits.probe);
  // Set only once the stats have been read and the probes run; every early return above leaves it
  // unset.
  collection.available = true;
  return collection;
}

// Keeps, in their original order, the entries whose container id appears among the current rows;
// duplicate entries stay duplicated. The set holds views into `current_rows`, which outlives it
// here.
std::vector<ContainerEntry> wslc_keep_current_entries(std::span<const ContainerEntry> entries,
                                                      std::span<const ResourceRow> current_rows) {
  std::unordered_set<std::string_view> current_ids;
  for (const auto& row : current_rows) current_ids.insert(row.id);
  std::vector<ContainerEntry> kept;
  for (const auto& entry : entries) {
    if (current_ids.contains(entry.container.id)) kept.push_back(entry);
  }
  return kept;
}

}  // namespace qorvex

// ---- Process listings ----

namespace qorvex {

namespace {

// 2^54 KiB times 1024 is 2^64, so from this value up the product would overflow.
constexpr std::uint64_t kRssLimitKib = std::uint64_t{1} << 54;  // * 1024 no longer fits

// Together these build "wslc.exe exec <id> ps -eo <columns>".
constexpr std::array<std::string_view, 1> kWslcArgsBeforeId = {"exec"};
constexpr std::array<std::string_view, 2> kWslcArgsAfterId = {"ps", "-eo"};

// A saturating KiB-to-bytes conversion: for example 2048 KiB gives 2097152 bytes, and any huge
// value gives UINT64_MAX.
std::uint64_t rss_bytes(std::uint64_t rss_kib) {
  if (rss_kib >= kRssLimitKib) return UINT64_MAX;
  return rss_kib * 1024;
}

// One attempt with one column list: the run's own failure is returned as the
// outer error, a completed run's failure as the inner one.
struct AttemptOutcome {
  // False when the program could not be run at all; container_list_processes then stops instead of
  // trying the other column list.
  bool ran = false;
  // A placeholder error; run_attempt always replaces it.
  Result<std::vector<ResourceRow>> rows = Error::msg("");
};

// The column list is the last argument. A run that fails to start or finish yields ran false. A
// non-zero exit yields ran true with the runtime's exit_failed prefix. Otherwise the output is
// parsed.
AttemptOutcome run_attempt(const ContainerListingRuntime& runtime, std::string_view container_id,
                           std::string_view columns, std::uint32_t logical_cpu_count,
                           std::chrono::nanoseconds limit) {
  std::vector<std::string> args;
  for (auto arg : runtime.args_before_id) args.emplace_back(arg);
  args.emplace_back(container_id);
  for (auto arg : runtime.args_after_id) args.emplace_back(arg);
  args.emplace_back(columns);

  auto run = run_command(runtime.program, args, limit);
  if (!run.ok()) return AttemptOutcome{false, std::move(run).error()};
  if (run->exit_code != 0) {
    const std::string stderr_text = utf8_decode_lenient(run->stderr_bytes);
    return AttemptOutcome{true, Error::msg(std::string(runtime.exit_failed) +
                                           exit_failure_text(trim(stderr_text), run->exit_code))};
  }
  return AttemptOutcome{true, container_ps_from_output(runtime, run->stdout_bytes, container_id, logical_cpu_count)};
}

}  // namespace

// The WSLC instance of the shared listing engine: its program, its arguments around the id, its
// error and warning texts, and its header and row options.
const ContainerListingRuntime kWslcListing = {
    Environment::Wslc,
    "wslc.exe",
    kWslcArgsBeforeId,
    kWslcArgsAfterId,
    "wslc.exe exec ps failed: ",
    "WSLC ps output is empty",
    "unsupported WSLC ps columns",
    "malformed WSLC process row: ",
    "invalid WSLC process CPU percentage",
    "WSLC container",
    "WSLC detail worker panicked",
    false,
    true,
    false,
};

// At least six words are needed. The first two must be pid and ppid and the fourth rss, all
// without regard to case. The CPU column must be exactly "%CPU" unless the runtime also accepts
// "PCPU" in any case. The layout's time flag is set when the fifth word is "time", as in "PID PPID
// %CPU RSS TIME COMMAND ARGS".
Result<PsColumnLayout> container_ps_header(const ContainerListingRuntime& runtime, std::string_view line) {
  const auto words = split_whitespace(line);
  const Error refused = Error::msg(std::string(runtime.bad_header));
  if (words.size() < 6) return refused;
  if (!ascii_iequals(words[0], "pid") || !ascii_iequals(words[1], "ppid")) return refused;
  const bool cpu_named = runtime.pcpu_header
                             ? (ascii_upper(words[2]) == "%CPU" || ascii_upper(words[2]) == "PCPU")
                             : words[2] == "%CPU";
  if (!cpu_named || !ascii_iequals(words[3], "rss")) return refused;
  return PsColumnLayout{ascii_iequals(words[4], "time")};
}

Result<std::optional<ResourceRow>> container_ps_row(const ContainerListingRuntime& runtime, std::string_view line,
                                                    PsColumnLayout layout, std::string_view container_id,
                                                    std::uint32_t logical_cpu_count) {
  // The words up to the first of the args; the rest of the line is read
  // word by word into the args, never split into a list of its own.
  std::string_view rest = line;
  std::vector<std::string_view> words;
  // Collects words up to and including the first args word. A line that ends sooner is malformed
  // and is quoted whole in the error.
  while (words.size() <= layout.args_index()) {
    const std::string_view word = next_word(rest);
    if (word.empty()) return Error::msg(std::string(runtime.malformed_row) + quote_text(line));
    words.push_back(word);
  }
  auto pid = parse_u32(words[0]);
  if (!pid.ok()) return std::move(pid).error();
  auto ppid = parse_u32(words[1]);
  if (!ppid.ok()) return std::move(ppid).error();
  const std::string_view command = words[layout.command_index()];
  // For runtimes that ask for it, a row whose parent pid is 0 and whose command is "ps" is dropped
  // without error.
  if (runtime.skips_own_ps && *ppid == 0 && command == "ps") return std::optional<ResourceRow>{};

  const Error bad_cpu = Error::msg(std::string(runtime.bad_cpu));
  auto cpu = parse_f64(words[2]);
  // The order of these checks sets which error comes first. Normally a bad CPU value gives the
  // runtime's bad_cpu text before rss is read. With cpu_checked_after_rss, a CPU parse error is
  // returned as it is, and an out-of-range CPU value only counts after rss has parsed.
  if (!cpu.ok() && !runtime.cpu_checked_after_rss) return bad_cpu;
  if (!cpu.ok()) return std::move(cpu).error();
  // Written with !(x < 0.0) next to isfinite, so NaN and the infinities are refused by isfinite
  // and only negative values by the comparison.
  const bool cpu_in_range = std::isfinite(*cpu) && !(*cpu < 0.0);
  if (!cpu_in_range && !runtime.cpu_checked_after_rss) return bad_cpu;
  auto rss = parse_u64(words[3]);
  if (!rss.ok()) return std::move(rss).error();
  if (!cpu_in_range) return bad_cpu;

  std::optional<double> cpu_time;
  // The time column is read only when the header has one.
  if (layout.has_time) {
    auto seconds = container_parse_cpu_time(words[4]);
    if (!seconds.ok()) return std::move(seconds).error();
    cpu_time = *seconds;
  }

  ResourceRow row;
  row.environment = runtime.environment;
  row.source = std::string(container_id);
  row.kind = ResourceKind::Process;
  // The id joins the container and the pid, for example "abc123:42".
  row.id = std::string(container_id) + ":" + std::to_string(*pid);
  row.pid = *pid;
  row.ppid = *ppid;
  row.name = std::string(command);
  // The args are the first args word plus each following word joined by single spaces, so runs of
  // white space inside the command line collapse to one space.
  std::string args(words[layout.args_index()]);
  for (std::string_view word = next_word(rest); !word.empty(); word = next_word(rest)) {
    args += ' ';
    args += word;
  }
  row.args = std::move(args);
  // Divided by the count to make it host-wide; container_ps_from_output has already refused a zero
  // count.
  row.cpu_percent = *cpu / static_cast<double>(logical_cpu_count);
  row.cpu_time_seconds = cpu_time;
  row.memory_bytes = rss_bytes(*rss);
  return std::optional<ResourceRow>{std::move(row)};
}

// The CPU count is checked first, then the whole output must be valid UTF-8 and its first line a
// valid header. Blank lines are skipped and any bad row fails the whole listing.
Result<std::vector<ResourceRow>> container_ps_from_output(const ContainerListingRuntime& runtime,
                                                          std::string_view stdout_bytes,
                                                          std::string_view container_id,
                                                          std::uint32_t logical_cpu_count) {
  if (logical_cpu_count == 0) return Error::msg("host logical CPU count is zero");
  auto text = utf8_validate(stdout_bytes);
  if (!text.ok()) return std::move(text).error();
  const auto lines = split_lines(*text);
  if (lines.empty()) return Error::msg(std::string(runtime.empty_output));
  auto layout = container_ps_header(runtime, lines.front());
  if (!layout.ok()) return std::move(layout).error();

  std::vector<ResourceRow> rows;
  // The header is always present here, so size() - 1 cannot wrap.
  rows.reserve(lines.size() - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    auto row = container_ps_row(runtime, lines[i], *layout, container_id, logical_cpu_count);
    if (!row.ok()) return std::move(row).error();
    if (*row) rows.push_back(std::move(**row));
  }
  return rows;
}

// Reads "[D-][HH:]MM:SS[.frac]": "1-02:03:04.5" gives 86400 + 7200 + 180 + 4.5 = 93784.5 seconds,
// and "05:30" gives 330. Only the first '-' separates the days, and the fields are not
// range-checked.
Result<double> container_parse_cpu_time(std::string_view text) {
  const Error invalid = Error::msg("invalid process CPU time");
  std::uint64_t days = 0;
  std::string_view rest = text;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto parsed = parse_u64(text.substr(0, dash));
    if (!parsed.ok()) return std::move(parsed).error();
    days = *parsed;
    rest = text.substr(dash + 1);
  }

  std::vector<std::string_view> parts;
  // Splits on every colon, keeping empty pieces, so "1::2" has three parts.
  for (std::size_t start = 0;;) {
    const auto colon = rest.find(':', start);
    parts.push_back(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return invalid;

  std::uint64_t hours = 0;
  std::size_t next = 0;
  if (parts.size() == 3) {
    auto parsed = parse_u64(parts[next++]);
    if (!parsed.ok()) return std::move(parsed).error();
    hours = *parsed;
  }
  auto minutes = parse_u64(parts[next++]);
  if (!minutes.ok()) return std::move(minutes).error();
  auto seconds = parse_f64(parts[next]);
  // Only the seconds may carry a fraction.
  if (!seconds.ok()) return seconds;

  const double total = static_cast<double>(days) * 86400.0 + static_cast<double>(hours) * 3600.0 +
                       static_cast<double>(*minutes) * 60.0 + *seconds;
  // Catches a total that overflowed to infinity or came out negative from the seconds field.
  if (!std::isfinite(total) || total < 0.0) return invalid;
  return total;
}

// An id starting with '-' would be read as an option of exec, so it is refused. Control and
// Unicode white-space characters are refused too, since the id becomes one word of the command
// line. Bytes that do not decode are stepped over without refusing the id.
bool container_listing_id_allowed(std::string_view id) {
  if (id.starts_with('-')) return false;
  for (std::size_t pos = 0; pos < id.size();) {
    const Utf8Char next = utf8_decode_at(id, pos);
    if (next.valid && (is_control_character(next.code_point) || is_unicode_white_space(next.code_point))) {
      return false;
    }
    pos += next.length;
  }
  return true;
}

Result<std::vector<ResourceRow>> container_list_processes(const ContainerListingRuntime& runtime,
                                                          std::string_view container_id,
                                                          std::uint32_t logical_cpu_count,
                                                          std::chrono::nanoseconds limit) {
  // Checked before any process is started.
  if (!container_listing_id_allowed(container_id)) return Error::msg(std::string(kUnusableContainerId));
  // A placeholder; the loop always replaces it, because the list holds two column sets.
  Result<std::vector<ResourceRow>> last = Error::msg("");
  for (std::string_view columns : {kPsColumnsWithTime, kPsColumnsWithoutTime}) {
    AttemptOutcome attempt = run_attempt(runtime, container_id, columns, logical_cpu_count, limit);
    // Tries the column list with the time column first. It stops on success or when the program
    // could not be run. Otherwise the second list is tried, and its failure is the one returned.
    if (!attempt.ran || attempt.rows.ok()) return std::move(attempt.rows);
    last = std::move(attempt.rows);
  }
  return last;
}

std::vector<Result<std::vector<ResourceRow>>> container_detail_fanout(const ContainerListingRuntime& runtime,
                                                                      std::span<const std::string> container_ids,
                                                                      std::uint32_t logical_cpu_count,
                                                                      const ContainerLister& lister) {
  const Error panicked = Error::msg(std::string(runtime.worker_panicked));
  // Every slot starts as the panic error, so a thread that never starts or never finishes its
  // listing leaves that text behind.
  std::vector<Result<std::vector<ResourceRow>>> results(container_ids.size(), panicked);

  // Each thread writes only its own slot; the slot keeps the panic text
  // unless the listing returns.
  std::vector<WorkerThread> threads;
  threads.reserve(container_ids.size());
  for (std::size_t i = 0; i < container_ids.size(); ++i) {
    try {
      // The body must not throw, since an escaping exception would end the program; everything the
      // lister throws becomes the panic error.
      threads.emplace_back([&, i]() noexcept {
        try {
          results[i] = lister(container_ids[i], logical_cpu_count);
        } catch (...) {
          results[i] = panicked;
        }
      });
    } catch (...) {
      // When no thread can be started, an empty placeholder is stored and the slot keeps its panic
      // error.
      threads.emplace_back();
    }
  }
  // Every thread must be joined before returning, because the bodies refer to `results`,
  // `container_ids` and `lister` by reference.
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  return results;
}

std::vector<Result<std::vector<ResourceRow>>> container_list_all(const ContainerListingRuntime& runtime,
                                                                 std::span<const std::string> container_ids,
                                                                 std::uint32_t logical_cpu_count,
                                                                 const ContainerLister& lister) {
  std::vector<Result<std::vector<ResourceRow>>> results;
  results.reserve(container_ids.size());
  // Lists the ids in chunks of kListingChunkSize, so no more threads than that run at once. The
  // results come back in id order, one per id.
  for (std::size_t start = 0; start < container_ids.size(); start += kListingChunkSize) {
    const std::size_t count = std::min(kListingChunkSize, container_ids.size() - start);
    for (auto& result : container_detail_fanout(runtime, container_ids.subspan(start, count), logical_cpu_count,
                                                lister)) {
      results.push_back(std::move(result));
    }
  }
  return results;
}

// For example "WSLC container web process attribution unavailable: <error>".
std::string container_listing_warning(const ContainerListingRuntime& runtime, std::string_view name,
                                      std::string_view error) {
  std::string text(runtime.warning_label);
  text += ' ';
  text += name;
  text += " process attribution unavailable: ";
  text += error;
  return text;
}

Result<std::optional<ResourceRow>> wslc_parse_ps_row(std::string_view line, PsColumnLayout layout,
                                                     std::string_view container_id,
                                                     std::uint32_t logical_cpu_count) {
  return container_ps_row(kWslcListing, line, layout, container_id, logical_cpu_count);
}

Result<double> wslc_parse_cpu_time(std::string_view text) { return container_parse_cpu_time(text); }

// Runs the WSLC listing with both column lists under one time limit per attempt.
Result<std::vector<ResourceRow>> wslc_list_container_processes(std::string_view container_id,
                                                               std::uint32_t logical_cpu_count,
                                                               std::chrono::nanoseconds limit) {
  return container_list_processes(kWslcListing, container_id, logical_cpu_count, limit);
}

// Lists each id on its own worker with the default time limit.
std::vector<Result<std::vector<ResourceRow>>> wslc_detail_fanout(std::span<const std::string> container_ids,
                                                                 std::uint32_t logical_cpu_count) {
  return container_detail_fanout(kWslcListing, container_ids, logical_cpu_count,
                                 [](const std::string& id, std::uint32_t count) {
                                   return wslc_list_container_processes(id, count);
                                 });
}

// Uses the real wslc.exe listing for each container.
void wslc_collect_container_processes(ContainerCollection& collection, std::uint32_t logical_cpu_count) {
  wslc_collect_container_processes(collection, logical_cpu_count,
                                   [](const std::string& id, std::uint32_t count) {
                                     return wslc_list_container_processes(id, count);
                                   });
}

void wslc_collect_container_processes(ContainerCollection& collection, std::uint32_t logical_cpu_count,
                                      const ContainerLister& lister) {
  // The previous entries are moved out first, because `entries` is rebuilt below in the order of
  // the current rows.
  const std::vector<ContainerEntry> previous = std::exchange(collection.entries, {});
  // The first held entry of each id is its fallback.
  std::unordered_map<std::string_view, const ContainerEntry*> fallbacks;
  // emplace keeps an existing key, so the first held entry wins. The keys are views into
  // `previous`, which lives to the end of the function.
  for (const auto& old : previous) fallbacks.emplace(old.container.id, &old);
  std::vector<std::string> ids;
  ids.reserve(collection.rows.size());
  for (const auto& row : collection.rows) ids.push_back(row.id);

  // One result per row, in row order, so results[i] belongs to rows[i].
  auto results = container_list_all(kWslcListing, ids, logical_cpu_count, lister);
  collection.entries.reserve(collection.rows.size());
  for (std::size_t i = 0; i < collection.rows.size(); ++i) {
    const ResourceRow& row = collection.rows[i];
    ContainerEntry entry{row, {}};
    if (results[i].ok()) {
      entry.processes = std::move(*results[i]);
    } else {
      collection.warnings.push_back(container_listing_warning(kWslcListing, row.name, results[i].error().message));
      // When the listing fails, the container keeps the processes it had in the previous
      // collection. A container that is new since then gets an empty list.
      if (const auto kept = fallbacks.find(row.id); kept != fallbacks.end()) entry.processes = kept->second->processes;
    }
    collection.entries.push_back(std::move(entry));
  }
}

}  // namespace qorvex
