// WSL Containers through wslc.exe: the statistics sample, its number texts and
// the carrying over of process lists between samples.
#include "wslc.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "exec.hpp"
#include "json_read.hpp"
#include "numbers.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {

namespace {

constexpr auto kStatsLimit = std::chrono::seconds(5);
constexpr double kTwoTo64 = 18446744073709551616.0;

struct SizeUnit {
  std::string_view name;
  double factor;
};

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

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The output is either one JSON array of records or records one after another.
Result<std::vector<RawContainerStat>> read_raw_stats(std::string_view output) {
  std::size_t first = 0;
  while (first < output.size() && is_json_space(output[first])) ++first;

  JsonValue array;
  std::vector<JsonValue> sequence;
  std::span<const JsonValue> records;
  if (first < output.size() && output[first] == '[') {
    auto document = json_parse(output);
    if (!document.ok()) return std::move(document).error();
    array = std::move(*document);
    auto elements = json_as_array(array);
    if (!elements.ok()) return std::move(elements).error();
    records = **elements;
  } else {
    auto parsed = json_parse_sequence(output);
    if (!parsed.ok()) return std::move(parsed).error();
    sequence = std::move(*parsed);
    records = sequence;
  }

  std::vector<RawContainerStat> stats;
  stats.reserve(records.size());
  for (const auto& value : records) {
    auto stat = container_read_raw_stat(value, "struct RawWslcStat");
    if (!stat.ok()) return std::move(stat).error();
    stats.push_back(std::move(*stat));
  }
  return stats;
}

}  // namespace

Result<RawContainerStat> container_read_raw_stat(const JsonValue& value, std::string_view record_name) {
  auto record = JsonRecord::open(value, record_name, {"CPUPerc", "ID", "MemUsage", "Name"});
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

std::uint64_t container_round_bytes(double bytes) {
  const double rounded = std::round(bytes);  // halves away from zero
  if (rounded >= kTwoTo64) return UINT64_MAX;
  return rounded > 0.0 ? static_cast<std::uint64_t>(rounded) : 0;
}

Result<double> wslc_parse_percentage(std::string_view text) {
  return container_parse_percentage(text, "percentage does not end in %",
                                    "percentage is not a finite non-negative number");
}

Result<std::uint64_t> wslc_parse_size(std::string_view text) {
  const std::string_view used = container_used_memory(text);
  std::size_t unit_start = used.size();
  while (unit_start > 0 && is_ascii_letter(used[unit_start - 1])) --unit_start;
  std::string_view unit = used.substr(unit_start);
  const std::string_view number_text = trim(used.substr(0, unit_start));

  auto number = parse_f64(number_text);
  if (!number.ok()) return std::move(number).error();
  if (!std::isfinite(*number) || *number < 0.0) return Error::msg("size is not a finite non-negative number");

  if (unit.empty()) unit = "B";
  const SizeUnit* found = nullptr;
  for (const auto& candidate : kSizeUnits) {
    if (candidate.name == unit) found = &candidate;
  }
  if (found == nullptr) return Error::msg("unsupported size unit " + quote_text(unit));

  const double bytes = *number * found->factor;
  if (bytes > kTwoTo64) return Error::msg("size exceeds u64");
  return container_round_bytes(bytes);
}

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

Result<ContainerCollection> wslc_collect_stats(std::uint32_t logical_cpu_count) {
  return wslc_collect_stats_with_program("wslc.exe", logical_cpu_count);
}

Result<ContainerCollection> wslc_collect_stats_with_program(std::string_view program,
                                                            std::uint32_t logical_cpu_count) {
  ContainerCollection collection;
  if (logical_cpu_count == 0) return collection;

  auto run = run_command(program, {"stats", "--format", "json", "--no-trunc"}, kStatsLimit);
  if (!run.ok()) {
    if (run.error().is_not_found()) return collection;
    return std::move(run).error();
  }
  if (run->exit_code != 0) {
    const std::string stderr_text = utf8_decode_lenient(run->stderr_bytes);
    return Error::msg("wslc.exe stats failed: " + std::string(trim(stderr_text)));
  }

  auto read = wslc_stats_from_output(run->stdout_bytes, logical_cpu_count);
  if (!read.ok()) return std::move(read).error();
  collection = std::move(*read);

  std::vector<std::string> ids;
  ids.reserve(collection.rows.size());
  for (const auto& row : collection.rows) ids.push_back(row.id);
  collection.probes = guest_cpu_probe_containers(program, ids);
  collection.available = true;
  return collection;
}

std::vector<ContainerEntry> wslc_keep_current_entries(std::span<const ContainerEntry> entries,
                                                      std::span<const ResourceRow> current_rows) {
  std::vector<ContainerEntry> kept;
  for (const auto& entry : entries) {
    for (const auto& row : current_rows) {
      if (row.id == entry.container.id) {
        kept.push_back(entry);
        break;
      }
    }
  }
  return kept;
}

}  // namespace qorvex
