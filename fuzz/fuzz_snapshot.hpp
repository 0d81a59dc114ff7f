// Shared by the fuzz targets that render or query a snapshot: builds a
// snapshot the way a measurement does (attribution tree, application groups,
// collected rows, display views) from rows whose texts (names, commands, ids,
// sources, executable paths, warnings) are fuzz input. Not a target itself.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor.hpp"
#include "options.hpp"
#include "query_api.hpp"
#include "records.hpp"
#include "utf8.hpp"
#include "windows_app.hpp"
#include "winhost.hpp"
#include "wslc.hpp"

namespace qorvex::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

// One byte of the text is a C0 control other than a line feed, DEL, or the
// start of a C1 control in UTF-8 (U+0080 to U+009F).
inline bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// A C0 control other than a line feed (what JSON text must escape).
inline bool has_c0_control(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\n') return true;
  }
  return false;
}

// A CPU figure: mostly ordinary, sometimes zero, negative zero or huge.
inline double fuzz_cpu(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return 1e12;
    default: return in.ConsumeFloatingPointInRange<double>(0.0, 800.0);
  }
}

// Every collector hands out valid UTF-8 (lenient decoding or a check), so the
// texts are decoded the same way here.
inline std::string fuzz_text(FuzzedDataProvider& in, std::size_t max_length) {
  return utf8_decode_lenient(in.ConsumeRandomLengthString(max_length));
}

inline ResourceRow fuzz_row(FuzzedDataProvider& in, Environment environment, ResourceKind kind) {
  ResourceRow row;
  row.environment = environment;
  row.kind = kind;
  row.name = fuzz_text(in, 48);
  row.id = fuzz_text(in, 24);
  if (in.ConsumeBool()) row.args = fuzz_text(in, 64);
  if (in.ConsumeBool()) row.source = fuzz_text(in, 24);
  if (kind == ResourceKind::Process || kind == ResourceKind::Infra || in.ConsumeBool()) {
    row.pid = in.ConsumeIntegral<std::uint32_t>();
    row.ppid = in.ConsumeIntegral<std::uint32_t>();
    row.start_id = in.ConsumeIntegral<std::uint64_t>();
  }
  row.cpu_percent = fuzz_cpu(in);
  if (in.ConsumeBool()) row.cpu_time_seconds = in.ConsumeFloatingPointInRange<double>(-1.0, 1e7);
  row.memory_bytes = in.ConsumeIntegral<std::uint64_t>();
  return row;
}

struct FuzzMeasurement {
  MonitorSnapshot snapshot;
  CollectorOptions options;
};

// A snapshot of a few rows per environment, built through the measurement's
// own steps, with options and warnings from the input.
inline FuzzMeasurement fuzz_measurement(FuzzedDataProvider& in) {
  FuzzMeasurement out;
  CollectorOptions& options = out.options;
  options.limit = in.ConsumeIntegralInRange<std::uint64_t>(0, 12);
  options.container_process_limit = in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
  options.sort_order = in.ConsumeBool() ? SortOrder::Desc : SortOrder::Asc;
  options.sort_key = static_cast<SortKey>(in.ConsumeIntegralInRange<int>(0, 2));
  options.show_wsl_host = in.ConsumeBool();
  options.hide_infra = in.ConsumeBool();
  options.hide_windows = in.ConsumeBool();
  options.show_container_processes = in.ConsumeBool();

  const auto count = [&] { return in.ConsumeIntegralInRange<int>(0, 3); };
  std::vector<ResourceRow> windows_rows;
  WindowsMetadataMap metadata;
  for (int i = count(); i > 0; --i) {
    const bool infra = in.ConsumeBool();
    windows_rows.push_back(fuzz_row(in, Environment::Windows, infra ? ResourceKind::Infra : ResourceKind::Process));
    if (!infra && in.ConsumeBool()) {
      WindowsProcessMetadata process;
      process.pid = windows_rows.back().pid.value_or(0);
      process.name = windows_rows.back().name;
      process.executable_path = fuzz_text(in, 48);
      metadata[process.pid] = process;
    }
  }
  std::vector<ResourceRow> wsl_rows;
  for (int i = count(); i > 0; --i) wsl_rows.push_back(fuzz_row(in, Environment::Wsl, ResourceKind::Process));
  // A container with a few processes of its own.
  const auto entry_of = [&](Environment environment) {
    ContainerEntry entry{fuzz_row(in, environment, ResourceKind::Container), {}};
    for (int j = count(); j > 0; --j) {
      entry.processes.push_back(fuzz_row(in, environment, ResourceKind::Process));
      entry.processes.back().source = entry.container.id;
    }
    return entry;
  };
  std::vector<ResourceRow> wslc_rows;
  std::vector<ContainerEntry> wslc_entries;
  for (int i = count(); i > 0; --i) {
    wslc_entries.push_back(entry_of(Environment::Wslc));
    wslc_rows.push_back(wslc_entries.back().container);
  }
  std::vector<ContainerEntry> docker_entries;
  for (int i = count(); i > 0; --i) docker_entries.push_back(entry_of(Environment::Docker));
  std::vector<std::string> warnings;
  for (int i = count(); i > 0; --i) monitor_push_warning(warnings, fuzz_text(in, 64));

  const std::uint32_t cpus = in.ConsumeIntegralInRange<std::uint32_t>(1, 64);
  AttributionTree tree =
      monitor_attribution_tree(cpus, windows_rows, wsl_rows, wslc_rows, wslc_entries, docker_entries);
  tree.windows_applications = windows_app_groups(windows_rows, metadata);
  std::vector<ResourceRow> rows = monitor_collected_rows(wsl_rows, windows_rows, wslc_rows, wslc_entries,
                                                         docker_entries, options.show_container_processes);
  out.snapshot = query_build_views(std::move(rows), std::move(tree), std::move(warnings), options);
  out.snapshot.host_logical_cpu_count = cpus;
  return out;
}

}  // namespace qorvex::fuzz
