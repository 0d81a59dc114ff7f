// Fuzz target for the per-distro /proc script's output parser and the BuildKit
// cgroup reader. Input: one byte choosing the primary (low bit clear) or an
// additional distro, then the script's standard output bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "exec.hpp"
#include "multiwsl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::optional<std::string> source =
      (data[0] & 1) != 0 ? std::optional<std::string>("Debian") : std::nullopt;
  qorvex::CommandOutput output;
  output.stdout_bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto sample = qorvex::multiwsl_distro_sample_from_output("Ubuntu", source, output);
  if (sample.ok()) {
    if (source && sample->system) std::abort();  // the system section is the primary's alone
    std::set<std::uint32_t> pids;
    for (const auto& process : sample->processes) {
      // One record per process: no text inside a record can make a second one.
      if (!pids.insert(process.pid).second) std::abort();
      if (process.environment == qorvex::Environment::Docker) {
        if (!process.source || !process.source->starts_with(qorvex::kBuildKitSourcePrefix)) std::abort();
      } else if (process.environment != qorvex::Environment::Wsl || process.source != source) {
        std::abort();
      }
    }
    if (const auto& system = sample->system) {
      if (system->boot_id.empty() || system->cpu_count == 0) std::abort();
      if (!std::isfinite(system->uptime_seconds) || system->uptime_seconds < 0.0) std::abort();
      if (system->action_scope && system->action_scope->boot != system->boot_id) std::abort();
    }
  }

  const std::string_view text(output.stdout_bytes);
  if (const auto mark = qorvex::buildkit_parse_cgroup(text, source)) {
    if (!mark->starts_with(qorvex::kBuildKitSourcePrefix)) std::abort();
  }
  return 0;
}
