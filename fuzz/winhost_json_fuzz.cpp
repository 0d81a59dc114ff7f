// Fuzz target for the strict JSON reader (whole, by rules and as records one
// after another) and the Windows records read with it: the host sample, the
// application metadata and the logical CPU count output.
// Input: the standard output bytes of the powershell.exe run.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exec.hpp"
#include "json_record.hpp"
#include "utf8.hpp"
#include "winhost.hpp"

namespace {

// Every text the reader hands out is valid UTF-8, at every depth.
void check_strings(const qorvex::JsonValue& value) {
  if (value.type == qorvex::JsonValue::Type::String && !qorvex::utf8_validate(value.string).ok()) std::abort();
  for (const auto& element : value.elements) check_strings(element);
  for (const auto& [key, member] : value.members) {
    if (!qorvex::utf8_validate(key).ok()) std::abort();
    check_strings(member);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto document = qorvex::json_parse(bytes); document.ok()) check_strings(*document);
  // Read by rules, strings are stored wherever they stand, those with an
  // unpaired surrogate escape included (marked, with U+FFFD in its place).
  if (const auto kept = qorvex::json_parse_kept(bytes, qorvex::json_keep_all(), 1 << 20); kept.ok()) {
    check_strings(kept->value);
  }
  constexpr std::array<std::string_view, 2> kFields = {"name", "processes"};
  static_cast<void>(qorvex::json_parse_record_sequence(bytes, kFields, check_strings));

  qorvex::CommandOutput output;
  output.stdout_bytes = std::string(bytes);
  qorvex::LogicalCpuCountCache cache;
  if (const auto sample = qorvex::windows_sample_from_output(output, cache); sample.ok()) {
    if (sample->logical_cpu_count == 0 || sample->process_timestamp == 0) std::abort();
    for (const auto& process : sample->processes) {
      if (!std::isfinite(process.cpu_time_secs) || process.cpu_time_secs < 0.0) std::abort();
    }
    if (sample->host_memory && sample->host_memory->available_bytes > sample->host_memory->total_bytes) std::abort();
  }
  if (const auto metadata = qorvex::app_metadata_from_output(output); metadata.ok()) {
    for (const auto& [pid, row] : *metadata) {
      if (row.pid != pid) std::abort();
    }
  }
  if (const auto count = qorvex::logical_cpu_count_from_output(output); count.ok() && *count == 0) std::abort();
  return 0;
}
