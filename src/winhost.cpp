// The Windows host queries through powershell.exe (host sampler, logical CPU
// count, application metadata), the reading and validation of their output,
// the logical CPU count cache, and process CPU between two samples.
#include "winhost.hpp"

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "embedded_scripts.hpp"
#include "json_record.hpp"
#include "numbers.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {

// ===========================================================================
// Scripts

namespace {

// The sampler script is assembled from scripts/: its head, the interop class
// (compiled with Add-Type; it must stay within C# 5, the compiler of Windows
// PowerShell 5.1, and compile without warnings) inside a here-string, its tail
// and the UTF-8 writer. Failing queries give null values; the script stops
// (message on standard error, exit code 1) only where the sample cannot be
// taken at all. Nothing but the final JSON may reach standard output.
constexpr std::string_view kSamplerHead = scripts::winhost_sampler_head_ps1;
// The C# source that the sampler script compiles; windows_sampler_interop_source also hands it out
// on its own.
constexpr std::string_view kInteropSource = scripts::winhost_interop_cs;
constexpr std::string_view kSamplerTail = scripts::winhost_sampler_tail_ps1;

// Every script writes its standard output and standard error as UTF-8 bytes
// through Write-Utf8, whatever the console code page is (Windows PowerShell
// would write the code page, and accented messages would arrive as U+FFFD).
constexpr std::string_view kWriteUtf8 = scripts::winhost_write_utf8_ps1;
// Placed last in every assembled script.
constexpr std::string_view kWriteJsonAsUtf8 = scripts::winhost_write_json_ps1;

// A text joined at compile time, so that the script stays one constant with
// the interop source inside it.
template <std::size_t N>
struct JoinedText {
  // Holds exactly N characters with no terminator, and view covers all N of them.
  char chars[N]{};
  [[nodiscard]] constexpr std::string_view view() const { return {chars, N}; }
};

// N must be the total size of the parts, as every caller computes it. A smaller N would write past
// chars, which constant evaluation rejects at compile time, and a larger N would leave NUL
// characters at the end of the view.
template <std::size_t N>
constexpr JoinedText<N> join_texts(std::initializer_list<std::string_view> parts) {
  JoinedText<N> joined;
  std::size_t at = 0;
  for (std::string_view part : parts) {
    for (char c : part) joined.chars[at++] = c;
  }
  return joined;
}

// Write-Utf8 comes first so that the code after it can call it, and the JSON writer comes last.
constexpr auto kSamplerScript =
    join_texts<kWriteUtf8.size() + kSamplerHead.size() + kInteropSource.size() + kSamplerTail.size() +
               kWriteJsonAsUtf8.size()>({kWriteUtf8, kSamplerHead, kInteropSource, kSamplerTail, kWriteJsonAsUtf8});

// One line; prints one decimal number.
constexpr std::string_view kCountLine = scripts::one_line(scripts::winhost_count_ps1);
constexpr std::string_view kWriteUtf8Line = scripts::one_line(kWriteUtf8);
// The count script is a single line, so its two parts are joined as separate statements with "; ".
constexpr std::string_view kStatementBreak = "; ";
constexpr auto kCountScript = join_texts<kWriteUtf8Line.size() + kStatementBreak.size() + kCountLine.size()>(
    {kWriteUtf8Line, kStatementBreak, kCountLine});

// Any Win32_Process failure stops the script with its message.
constexpr std::string_view kMetadataBody = scripts::winhost_metadata_ps1;

constexpr auto kMetadataScript = join_texts<kWriteUtf8.size() + kMetadataBody.size() + kWriteJsonAsUtf8.size()>(
    {kWriteUtf8, kMetadataBody, kWriteJsonAsUtf8});

}  // namespace

// The assembled script, with kCpuCountPlaceholder still in place.
std::string_view windows_host_sampler_script_template() { return kSamplerScript.view(); }

// Every occurrence of the placeholder is replaced with the count in decimal: with 16 each one
// becomes "16", and a count of 0 gives "0". The reserve allows for about one replacement.
std::string windows_host_sampler_script(std::uint32_t logical_cpu_count) {
  const std::string_view script = kSamplerScript.view();
  const std::string count = std::to_string(logical_cpu_count);
  std::string out;
  out.reserve(script.size() + count.size());
  std::size_t from = 0;
  for (std::size_t at = script.find(kCpuCountPlaceholder); at != std::string_view::npos;
       at = script.find(kCpuCountPlaceholder, from)) {
    out.append(script.substr(from, at - from));
    out.append(count);
    from = at + kCpuCountPlaceholder.size();
  }
  // Appends the text after the last placeholder, or the whole script when there is none.
  out.append(script.substr(from));
  return out;
}

std::string_view windows_sampler_interop_source() { return kInteropSource; }
std::string_view windows_logical_cpu_count_script() { return kCountScript.view(); }
std::string_view windows_app_metadata_script() { return kMetadataScript.view(); }

// The script is passed whole as the single argument after -Command; -NoProfile and -NonInteractive
// keep the run from loading profiles or waiting for input.
std::vector<std::string> powershell_arguments(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
}

// ===========================================================================
// Logical CPU count cache

constinit LogicalCpuCountCache logical_cpu_count_cache;

// Zero marks an empty cache, so a real count of 0 can never be cached. The acquire load pairs with
// the acq_rel exchange in set_if_empty.
std::optional<std::uint32_t> LogicalCpuCountCache::read() const noexcept {
  const std::uint32_t count = count_.load(std::memory_order_acquire);
  if (count == 0) return std::nullopt;
  return count;
}

// The first nonzero count stored wins: the exchange succeeds only while the cache still holds 0,
// so a later, different count is dropped without notice.
void LogicalCpuCountCache::set_if_empty(std::uint32_t count) noexcept {
  if (count == 0) return;
  std::uint32_t expected = 0;
  count_.compare_exchange_strong(expected, count, std::memory_order_acq_rel, std::memory_order_acquire);
}

namespace detail {
// Stores 0, which read treats as empty again.
void reset_logical_cpu_count_cache_for_tests(LogicalCpuCountCache& cache) noexcept {
  cache.count_.store(0, std::memory_order_release);
}
}  // namespace detail

// ===========================================================================
// Reading the JSON output

namespace {

// Moves a read value into `out`, or keeps the error in `error`; for chains of
// reads that stop at the first failure.
template <typename T, typename U>
bool take(Result<T> result, U& out, Error& error) {
  // Callers chain take calls with ||, which stops at the first false, so the error kept is always
  // the first failure.
  if (!result) {
    error = std::move(result).error();
    return false;
  }
  // U may differ from T, such as an optional member that receives a plain value.
  out = std::move(*result);
  return true;
}

// A JSON array read element by element with `read_one`.
template <typename T, typename Read>
Result<std::vector<T>> list_from_json(const JsonValue& value, Read read_one) {
  // A value that is not an array is an error. The first element that fails to read fails the whole
  // list, and no partial list is returned.
  auto elements = json_as_array(value);
  if (!elements) return std::move(elements).error();
  std::vector<T> list;
  list.reserve((*elements)->size());
  for (const JsonValue& element : **elements) {
    auto one = read_one(element);
    if (!one) return std::move(one).error();
    list.push_back(std::move(*one));
  }
  return list;
}

template <typename T, typename Read>
Result<std::vector<T>> required_list(const JsonRecord& record, std::string_view field, Read read_one) {
  // The member must be present; when it is absent, that error is returned.
  auto value = record.required(field);
  if (!value) return std::move(value).error();
  return list_from_json<T>(**value, read_one);
}

// A member that may be absent or null, read with `read_one` when present.
template <typename T, typename Read>
Result<std::optional<T>> optional_record(const JsonRecord& record, std::string_view field, Read read_one) {
  auto value = record.optional(field);
  if (!value) return std::move(value).error();
  // An absent member, seen as a null pointer, and an explicit JSON null both give an empty
  // optional; any other value must read successfully.
  if (*value == nullptr || (*value)->type == JsonValue::Type::Null) return std::optional<T>();
  auto one = read_one(**value);
  if (!one) return std::move(one).error();
  return std::optional<T>(std::move(*one));
}

Result<Counter> counter_from_json(const JsonValue& value) {
  // Reads name, busy and total in that order, and the first one that fails is the error reported.
  auto record = JsonRecord::open(value, "struct Counter", {"name", "busy", "total"});
  if (!record) return std::move(record).error();
  Counter counter;
  Error error;
  if (!take(record->required_string("name"), counter.name, error) ||
      !take(record->required_u64("busy"), counter.busy, error) ||
      !take(record->required_u64("total"), counter.total, error)) {
    return error;
  }
  return counter;
}

}  // namespace

Result<Sample> sample_from_json(const JsonValue& value) {
  auto tagged = JsonRecord::open_tagged(value, "internally tagged enum Sample");
  if (!tagged) return std::move(tagged).error();
  // A native sample carries nothing more, so the default Sample is returned without opening the
  // variant.
  auto kind = tagged->tag("kind", {"native", "hyper_v"});
  if (!kind) return std::move(kind).error();
  Sample sample;
  if (*kind == "native") return sample;
  auto record = JsonRecord::open_variant(value, "struct variant Sample::HyperV", {"physical", "root", "guest"});
  if (!record) return std::move(record).error();
  sample.kind = Sample::Kind::HyperV;
  Error error;
  if (!take(required_list<Counter>(*record, "physical", counter_from_json), sample.physical, error) ||
      !take(required_list<Counter>(*record, "root", counter_from_json), sample.root, error) ||
      !take(required_list<Counter>(*record, "guest", counter_from_json), sample.guest, error)) {
    return error;
  }
  return sample;
}

Result<RawHostCpuSample> raw_host_cpu_sample_from_json(const JsonValue& value) {
  auto tagged = JsonRecord::open_tagged(value, "internally tagged enum RawHostCpuSample");
  if (!tagged) return std::move(tagged).error();
  // Any source that is not system_times is read as perf_total, and the fields of the other variant
  // keep their defaults.
  auto source = tagged->tag("source", {"system_times", "perf_total"});
  if (!source) return std::move(source).error();
  RawHostCpuSample sample;
  Error error;
  if (*source == "system_times") {
    auto record =
        JsonRecord::open_variant(value, "struct variant RawHostCpuSample::SystemTimes", {"idle", "kernel", "user"});
    if (!record) return std::move(record).error();
    sample.source = RawHostCpuSample::Source::SystemTimes;
    if (!take(record->required_u64("idle"), sample.idle, error) ||
        !take(record->required_u64("kernel"), sample.kernel, error) ||
        !take(record->required_u64("user"), sample.user, error)) {
      return error;
    }
    return sample;
  }
  auto record = JsonRecord::open_variant(value, "struct variant RawHostCpuSample::PerfTotal", {"idle", "timestamp"});
  if (!record) return std::move(record).error();
  sample.source = RawHostCpuSample::Source::PerfTotal;
  if (!take(record->required_u64("idle"), sample.idle, error) ||
      !take(record->required_u64("timestamp"), sample.timestamp, error)) {
    return error;
  }
  return sample;
}

Result<HostMemory> host_memory_from_json(const JsonValue& value) {
  auto record = JsonRecord::open(value, "struct HostMemory", {"total_bytes", "available_bytes"});
  if (!record) return std::move(record).error();
  HostMemory memory;
  Error error;
  if (!take(record->required_u64("total_bytes"), memory.total_bytes, error) ||
      !take(record->required_u64("available_bytes"), memory.available_bytes, error)) {
    return error;
  }
  return memory;
}

Result<RawWindowsProcess> raw_windows_process_from_json(const JsonValue& value) {
  auto record =
      JsonRecord::open(value, "struct RawWindowsProcess", {"pid", "name", "start_id", "cpu_time_secs", "memory_bytes"});
  if (!record) return std::move(record).error();
  RawWindowsProcess process;
  Error error;
  // All five members are required and are read in this order.
  if (!take(record->required_u32("pid"), process.pid, error) ||
      !take(record->required_string("name"), process.name, error) ||
      !take(record->required_u64("start_id"), process.start_id, error) ||
      !take(record->required_f64("cpu_time_secs"), process.cpu_time_secs, error) ||
      !take(record->required_u64("memory_bytes"), process.memory_bytes, error)) {
    return error;
  }
  return process;
}

Result<WindowsProcessMetadata> windows_process_metadata_from_json(const JsonValue& value) {
  auto record = JsonRecord::open(value, "struct WindowsProcessMetadata",
                                 {"pid", "parent_pid", "name", "executable_path", "command_line", "start_id"});
  if (!record) return std::move(record).error();
  WindowsProcessMetadata row;
  // A missing start_id means unknown (0); null is a type error.
  std::optional<const JsonValue*> start_id;
  Error error;
  if (!take(record->required_u32("pid"), row.pid, error) ||
      !take(record->required_u32("parent_pid"), row.parent_pid, error) ||
      !take(record->required_string("name"), row.name, error) ||
      !take(record->optional_string("executable_path"), row.executable_path, error) ||
      !take(record->optional_string("command_line"), row.command_line, error) ||
      !take(record->optional("start_id"), start_id, error) ||
      (*start_id != nullptr && !take(json_as_u64(**start_id), row.start_id, error))) {
    return error;
  }
  return row;
}

// Parses the whole sampler output as one JSON document, and a parse error is returned as it is.
Result<RawWindowsSnapshot> parse_raw_windows_snapshot(std::string_view bytes) {
  auto document = json_parse(bytes);
  if (!document) return std::move(document).error();
  auto record = JsonRecord::open(*document, "struct RawWindowsSnapshot",
                                 {"cpu_accounting", "host_cpu", "host_memory", "logical_cpu_count",
                                  "logical_cpu_count_from_cim", "processes", "process_timestamp"});
  if (!record) return std::move(record).error();
  RawWindowsSnapshot raw;
  Error error;
  // The three optional records may be absent or null, and the other members are required. The
  // order of the reads decides which error is reported when several members are bad.
  if (!take(optional_record<Sample>(*record, "cpu_accounting", sample_from_json), raw.cpu_accounting, error) ||
      !take(optional_record<RawHostCpuSample>(*record, "host_cpu", raw_host_cpu_sample_from_json), raw.host_cpu,
            error) ||
      !take(optional_record<HostMemory>(*record, "host_memory", host_memory_from_json), raw.host_memory, error) ||
      !take(record->required_u32("logical_cpu_count"), raw.logical_cpu_count, error) ||
      !take(record->required_bool("logical_cpu_count_from_cim"), raw.logical_cpu_count_from_cim, error) ||
      !take(required_list<RawWindowsProcess>(*record, "processes", raw_windows_process_from_json), raw.processes,
            error) ||
      !take(record->required_u64("process_timestamp"), raw.process_timestamp, error)) {
    return error;
  }
  return raw;
}

Result<RawMetadataSnapshot> parse_raw_metadata_snapshot(std::string_view bytes) {
  auto document = json_parse(bytes);
  if (!document) return std::move(document).error();
  auto record = JsonRecord::open(*document, "struct RawMetadataSnapshot", {"processes"});
  if (!record) return std::move(record).error();
  RawMetadataSnapshot raw;
  Error error;
  // A document whose processes list is empty gives empty metadata.
  if (!take(required_list<WindowsProcessMetadata>(*record, "processes", windows_process_metadata_from_json),
            raw.processes, error)) {
    return error;
  }
  return raw;
}

// ===========================================================================
// Validation of the queries' output

namespace {

// Why a run failed: its trimmed, leniently decoded standard error, or its
// exit status when that is empty.
std::string failure_text(const CommandOutput& output) {
  return exit_failure_text(trim(utf8_decode_lenient(output.stderr_bytes)), output.exit_code);
}

std::optional<HostCpuCounters> host_cpu_counters(const RawHostCpuSample& raw) {
  switch (raw.source) {
    case RawHostCpuSample::Source::SystemTimes: {
      // Kernel time includes idle time, so kernel + user is the whole.
      const std::uint64_t total = raw.kernel + raw.user;
      if (total < raw.kernel) return std::nullopt;
      return HostCpuCounters{raw.idle, total};
    }
    case RawHostCpuSample::Source::PerfTotal:
      // Here the counter's timestamp serves as the total that idle is measured against.
      return HostCpuCounters{raw.idle, raw.timestamp};
  }
  // Reached only for a source value outside the two cases.
  return std::nullopt;
}

}  // namespace

Result<WindowsSample> windows_sample_from_raw(RawWindowsSnapshot raw, LogicalCpuCountCache& cache) {
  // These two checks come before anything else, and either one rejects the whole sample.
  if (raw.logical_cpu_count == 0) return Error::msg("Windows reported zero logical processors");
  if (raw.process_timestamp == 0) return Error::msg("Windows process counter timestamp is unavailable");
  // Before the process checks: a sample that fails below still fills the cache.
  if (raw.logical_cpu_count_from_cim) cache.set_if_empty(raw.logical_cpu_count);

  WindowsSample sample;
  sample.processes.reserve(raw.processes.size());
  for (RawWindowsProcess& process : raw.processes) {
    // The process named "idle", in any ASCII case, is left out; the size test is a cheap check
    // before the comparison.
    if (process.name.size() == 4 && ascii_iequals(process.name, "idle")) continue;
    // Negative zero passes (it is not below zero).
    if (!std::isfinite(process.cpu_time_secs) || process.cpu_time_secs < 0.0) {
      return Error::msg("Windows process counter CPU time is invalid");
    }
    ProcessSample entry;
    entry.name = std::move(process.name);
    entry.source = std::nullopt;
    entry.start_id = process.start_id;
    entry.pid = process.pid;
    entry.environment = Environment::Windows;
    entry.cpu_time_secs = process.cpu_time_secs;
    entry.memory_bytes = process.memory_bytes;
    sample.processes.push_back(std::move(entry));
  }
  // The time is taken when the output is converted, not when the script ran.
  sample.captured_at = std::chrono::steady_clock::now();
  // host_cpu stays empty when host_cpu_counters rejects the raw sample.
  if (raw.host_cpu) sample.host_cpu = host_cpu_counters(*raw.host_cpu);
  // Host memory is kept only when the total is nonzero and available does not exceed it. Otherwise
  // it stays empty, and the sample still succeeds.
  if (raw.host_memory && raw.host_memory->total_bytes != 0 &&
      raw.host_memory->available_bytes <= raw.host_memory->total_bytes) {
    sample.host_memory = raw.host_memory;
  }
  sample.cpu_accounting = std::move(raw.cpu_accounting);
  sample.process_timestamp = raw.process_timestamp;
  sample.logical_cpu_count = raw.logical_cpu_count;
  return sample;
}

Result<WindowsSample> windows_sample_from_output(const CommandOutput& output, LogicalCpuCountCache& cache) {
  // A nonzero exit is reported with the trimmed standard error or the exit status, and the output
  // is not parsed.
  if (output.exit_code != 0) return Error::msg("powershell.exe failed: " + failure_text(output));
  auto raw = parse_raw_windows_snapshot(output.stdout_bytes);
  if (!raw) return std::move(raw).error();
  return windows_sample_from_raw(std::move(*raw), cache);
}

Result<std::uint32_t> logical_cpu_count_from_output(const CommandOutput& output) {
  if (output.exit_code != 0) {
    return Error::msg("Windows host logical CPU count query failed: " + failure_text(output));
  }
  const std::string text = utf8_decode_lenient(output.stdout_bytes);
  // For example, "16\r\n" trims to "16" and gives 16; text that is not a u32 returns parse_u32's
  // error.
  auto count = parse_u32(trim(text));
  if (!count) return count;
  if (*count == 0) return Error::msg("Windows reported zero logical processors");
  return count;
}

Result<WindowsAppMetadata> app_metadata_from_output(const CommandOutput& output) {
  if (output.exit_code != 0) return Error::msg("Windows application metadata failed: " + failure_text(output));
  auto raw = parse_raw_metadata_snapshot(output.stdout_bytes);
  if (!raw) return std::move(raw).error();
  WindowsAppMetadata metadata;
  metadata.reserve(raw->processes.size());
  // A pid listed twice keeps its last entry, because insert_or_assign replaces the earlier one.
  for (WindowsProcessMetadata& row : raw->processes) {
    const std::uint32_t pid = row.pid;
    metadata.insert_or_assign(pid, std::move(row));
  }
  return metadata;
}

// ===========================================================================
// The queries

namespace {

Result<CommandOutput> run_powershell(std::string_view script, std::chrono::nanoseconds limit) {
  return run_command("powershell.exe", powershell_arguments(script), limit);
}

}  // namespace

Result<WindowsSample> sample_windows_host(std::chrono::nanoseconds limit) {
  // When the cache is empty, 0 goes into the script in place of the count.
  const std::uint32_t cached = logical_cpu_count_cache.read().value_or(0);
  auto output = run_powershell(windows_host_sampler_script(cached), limit);
  if (!output) {
    const Error& error = output.error();
    // A failure to start the run is rewrapped with its own message; a run that starts but fails is
    // reported by windows_sample_from_output.
    return error.rewrap("failed to execute powershell.exe: " + error.message);
  }
  // The global cache is passed in so that a CIM-sourced count in this sample fills it.
  return windows_sample_from_output(*output, logical_cpu_count_cache);
}

Result<std::uint32_t> windows_logical_cpu_count(std::chrono::nanoseconds limit) {
  // A cached count skips the powershell.exe run entirely.
  if (auto cached = logical_cpu_count_cache.read()) return *cached;
  auto output = run_powershell(kCountScript.view(), limit);
  if (!output) {
    const Error& error = output.error();
    return error.rewrap("Windows host logical CPU count command failed: " + error.message);
  }
  auto count = logical_cpu_count_from_output(*output);
  if (!count) return count;
  // Another thread may have filled the cache meanwhile; the number read here
  // is returned either way.
  logical_cpu_count_cache.set_if_empty(*count);
  return count;
}

Result<WindowsAppMetadata> collect_windows_app_metadata(std::chrono::nanoseconds limit) {
  auto output = run_powershell(kMetadataScript.view(), limit);
  if (!output) {
    const Error& error = output.error();
    return error.rewrap("Windows application metadata command failed: " + error.message);
  }
  return app_metadata_from_output(*output);
}

// ===========================================================================
// Host CPU between samples and the re-sample for a breakdown

std::optional<double> host_cpu_busy_percent(const WindowsSample& previous, const WindowsSample& current) {
  // Both samples need host CPU counters. Counters that went backwards, an idle change larger than
  // the total change, or a total change of zero give no value. For example, idle 700 and total
  // 1000 before, idle 1500 and total 2000 after, give a total of 1000 and idle of 800, so 20%
  // busy.
  if (!previous.host_cpu || !current.host_cpu) return std::nullopt;
  const HostCpuCounters& before = *previous.host_cpu;
  const HostCpuCounters& after = *current.host_cpu;
  if (after.total < before.total || after.idle < before.idle) return std::nullopt;
  const std::uint64_t total = after.total - before.total;
  const std::uint64_t idle = after.idle - before.idle;
  if (idle > total || total == 0) return std::nullopt;
  return static_cast<double>(total - idle) * 100.0 / static_cast<double>(total);
}

WindowsSample resample_for_breakdown(const WindowsSample& previous, WindowsSample current) {
  // Uses sample_windows_host, called with no argument, as the sampler.
  return resample_for_breakdown(previous, std::move(current), [] { return sample_windows_host(); });
}

WindowsSample resample_for_breakdown(const WindowsSample& previous, WindowsSample current,
                                     const WindowsHostSampler& sampler) {
  // When the previous sample has no CPU accounting, or the logical CPU count has changed, no
  // breakdown can be compared, so current is returned as it is.
  if (!previous.cpu_accounting || previous.logical_cpu_count != current.logical_cpu_count) return current;
  const std::uint32_t count = previous.logical_cpu_count;
  // A sample yields a breakdown when it has CPU accounting and compute_cpu_breakdown returns a
  // value, measured against the previous accounting with the host busy percent between the two
  // samples.
  const auto yields_breakdown = [&](const WindowsSample& sample) {
    return sample.cpu_accounting &&
           compute_cpu_breakdown(*sample.cpu_accounting, *previous.cpu_accounting, count,
                                 host_cpu_busy_percent(previous, sample))
               .has_value();
  };
  // At most one fresh sample is taken. If it fails, changes the CPU count or yields no breakdown
  // either, current is kept.
  if (yields_breakdown(current)) return current;
  auto fresh = sampler();
  if (!fresh) return current;  // dropped without a warning
  if (fresh->logical_cpu_count != count) return current;
  if (yields_breakdown(*fresh)) return std::move(*fresh);
  return current;
}

// ===========================================================================
// Process CPU between samples

namespace {

// Mixes value into seed with a fixed constant and shifts of seed, so the order in which fields are
// combined changes the result.
std::size_t combine_hash(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t key_hash(Environment environment, const std::optional<std::string>& source, std::uint32_t pid,
                     std::uint64_t start_id) {
  std::size_t seed = std::hash<int>{}(static_cast<int>(environment));
  // An absent source hashes a fixed constant. The presence flag combined next keeps it apart from
  // a present source whose hash equals that constant.
  seed = combine_hash(seed, source ? std::hash<std::string_view>{}(*source) : 0x5bd1e995U);
  seed = combine_hash(seed, source.has_value() ? 1U : 0U);
  seed = combine_hash(seed, std::hash<std::uint32_t>{}(pid));
  return combine_hash(seed, std::hash<std::uint64_t>{}(start_id));
}

ResourceKind process_kind(const ProcessSample& sample) {
  switch (sample.environment) {
    case Environment::Wsl:
      // In WSL, only a process named plan9, in any ASCII case, is infrastructure.
      return ascii_iequals(sample.name, "plan9") ? ResourceKind::Infra : ResourceKind::Process;
    case Environment::Windows: {
      const std::string name = ascii_lower(sample.name);
      // Windows processes named vmmem or vmmemwsl, or starting with "vmmemwslc-", in any case,
      // become host rows.
      const bool vm_host =
          name == "vmmem" || name == "vmmemwsl" || std::string_view(name).starts_with("vmmemwslc-");
      return vm_host ? ResourceKind::Host : ResourceKind::Process;
    }
    default:
      return ResourceKind::Process;
  }
}

}  // namespace

// Both overloads hash the same four fields, so index.find(sample) in process_cpu_rows finds an
// entry without building a ProcessSampleKey.
std::size_t ProcessSampleKeyHash::operator()(const ProcessSampleKey& key) const noexcept {
  return key_hash(key.environment, key.source, key.pid, key.start_id);
}

std::size_t ProcessSampleKeyHash::operator()(const ProcessSample& sample) const noexcept {
  return key_hash(sample.environment, sample.source, sample.pid, sample.start_id);
}

// Matches a sample to a key on environment, source, pid and start id, so a reused pid with a new
// start id does not match.
bool ProcessSampleKeyEqual::operator()(const ProcessSample& a, const ProcessSampleKey& b) const noexcept {
  return a.environment == b.environment && a.source == b.source && a.pid == b.pid && a.start_id == b.start_id;
}

// Entries point into previous, which must outlive the index; a repeated key keeps its last sample.
ProcessSampleIndex index_process_samples(std::span<const ProcessSample> previous) {
  ProcessSampleIndex index;
  index.reserve(previous.size());
  for (const ProcessSample& sample : previous) {
    index.insert_or_assign(ProcessSampleKey{sample.environment, sample.source, sample.pid, sample.start_id}, &sample);
  }
  return index;
}

std::vector<ResourceRow> process_cpu_rows(std::span<const ProcessSample> previous,
                                          std::span<const ProcessSample> current, std::uint32_t logical_cpu_count,
                                          double elapsed_seconds) {
  std::vector<ResourceRow> rows;
  // No rows are returned when there are no CPUs, or when the elapsed time is not finite or not
  // above zero. The negated comparison catches NaN as well.
  if (logical_cpu_count == 0 || !std::isfinite(elapsed_seconds) || !(elapsed_seconds > 0.0)) return rows;
  const ProcessSampleIndex index = index_process_samples(previous);
  // Percent of all logical CPUs: 2 s of CPU time over 2 s elapsed on 4 CPUs gives 2 / 8 × 100 =
  // 25%.
  const double denominator = elapsed_seconds * static_cast<double>(logical_cpu_count);
  rows.reserve(current.size());
  for (const ProcessSample& sample : current) {
    const auto found = index.find(sample);
    // A process with no earlier sample under the same key, such as one started between the two
    // samples, gets no row.
    if (found == index.end()) continue;
    const double difference = sample.cpu_time_secs - found->second->cpu_time_secs;
    // A counter that went backwards leaves the process out; negative zero passes.
    if (!std::isfinite(difference) || difference < 0.0) continue;
    const double percent = difference / denominator * 100.0;
    // Skips the infinity that a huge difference over a tiny denominator can give.
    if (!std::isfinite(percent)) continue;
    ResourceRow row;
    row.environment = sample.environment;
    row.source = sample.source;
    row.kind = process_kind(sample);
    row.id = std::to_string(sample.pid);
    row.pid = sample.pid;
    row.ppid = std::nullopt;
    row.name = sample.name;
    row.args = std::nullopt;
    // Turns negative zero into 0; negative differences were already skipped.
    row.cpu_percent = percent > 0.0 ? percent : 0.0;
    // The total CPU time so far, not the difference, with values not above zero shown as 0.
    row.cpu_time_seconds = sample.cpu_time_secs > 0.0 ? sample.cpu_time_secs : 0.0;
    row.memory_bytes = sample.memory_bytes;
    row.start_id = sample.start_id;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qorvex
