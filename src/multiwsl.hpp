// WSL distributions through wsl.exe: default and running distributions, the
// per-distro /proc script and its parser, and the WSL kernel CPU percentage.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_accounting.hpp"
#include "embedded_scripts.hpp"
#include "exec.hpp"
#include "records.hpp"
#include "result.hpp"

namespace qorvex {

// The primary distro's running instance, checked before a termination.
struct ActionScope {
  std::string distro;
  std::string boot;
  std::string pid_namespace;
  std::string mount_namespace;
  std::string uid;
  friend bool operator==(const ActionScope&, const ActionScope&) = default;
};

// The WSL kernel's counters, read from the primary distro only.
struct SystemCounters {
  std::string boot_id;
  std::optional<ActionScope> action_scope;
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  double uptime_seconds = 0.0;
  double clock_ticks = 0.0;
  std::uint64_t cpu_count = 0;
};

// One run of the per-distro script.
struct DistroSample {
  std::vector<ProcessSample> processes;
  std::optional<SystemCounters> system;
  MonoTime captured_at{};
};

// Every wsl.exe run of the WSL collectors ends after this long at the latest,
// so that a wedged WSL cannot hold a caller for ever.
inline constexpr std::chrono::seconds kWslRunLimit{60};

// --- wsl.exe runs -----------------------------------------------------------

// Runs wsl.exe ["-d", distro] "--" "sh" with `script` on standard input,
// without a console window or job object. A non-zero exit code is no error here.
[[nodiscard]] Result<CommandOutput> multiwsl_run_shell(const std::optional<std::string>& distro,
                                                       std::string_view script);

// wsl.exe's own output: UTF-16LE when any byte at an odd index is 0, else
// lenient UTF-8 with every NUL removed.
std::string multiwsl_decode_output(std::string_view bytes);

// The default distribution's name: absent when it printed nothing, or a text
// with a control character in it, which no distribution name holds.
[[nodiscard]] Result<std::optional<std::string>> multiwsl_default_distro();
// The names of the running distributions, in wsl.exe's order.
[[nodiscard]] Result<std::vector<std::string>> multiwsl_running_distros();
// One run of the per-distro script: the primary distro when `source` is
// absent (process and system sections), else an additional distro whose
// samples carry `source`.
[[nodiscard]] Result<DistroSample> multiwsl_collect_distro(std::string_view distro,
                                                           const std::optional<std::string>& source);

// The script that prints the texts of the default-distro run.
inline constexpr std::string_view kDefaultDistroScript = scripts::one_line(scripts::multiwsl_default_distro_sh);

// The results of the runs above, from their captured output.
[[nodiscard]] Result<std::optional<std::string>> multiwsl_default_distro_from_output(const CommandOutput& output);
[[nodiscard]] Result<std::vector<std::string>> multiwsl_running_distros_from_output(const CommandOutput& output);
[[nodiscard]] Result<DistroSample> multiwsl_distro_sample_from_output(std::string_view distro,
                                                                      const std::optional<std::string>& source,
                                                                      const CommandOutput& output);

// --- the per-distro script and its parser ----------------------------------

// The POSIX sh script for one distro; `primary` adds the system section.
std::string multiwsl_distro_script(bool primary);

// Parses the script's decoded standard output. Errors: "missing header",
// "missing clock ticks", "missing page size" and the number parsers' messages.
[[nodiscard]] Result<DistroSample> multiwsl_parse_distro_output(std::string_view distro,
                                                                const std::optional<std::string>& source,
                                                                std::string_view text);

// The kernel counters from the texts before "UPTIME ", between "UPTIME " and
// "BOOT ", and after "BOOT "; `action_scope` stays absent.
std::optional<SystemCounters> multiwsl_parse_system_counters(std::string_view cpu_text,
                                                             std::string_view uptime_text,
                                                             std::string_view boot_text, double clock_ticks);

// Each word at the given index as an unsigned decimal, absent when missing
// or not a number.
std::array<std::optional<std::uint64_t>, 5> multiwsl_pick_fields(const std::vector<std::string_view>& words,
                                                                 const std::array<std::size_t, 5>& indices);

// The action scope from the text after the "QORVEX_ACTION_SCOPE " marker.
std::optional<ActionScope> multiwsl_parse_action_scope(std::string_view distro, std::string_view boot_id,
                                                       std::string_view text);

// --- BuildKit marks ----------------------------------------------------------

// Every BuildKit source text begins with this.
inline constexpr std::string_view kBuildKitSourcePrefix = "buildkit:";

// "buildkit:<label>:<id>" from the first cgroup line below /docker/buildkit/
// with a valid id; absent when no line qualifies.
std::optional<std::string> buildkit_parse_cgroup(std::string_view cgroup_text,
                                                 const std::optional<std::string>& label);
// 1 to 128 bytes, each an ASCII letter or digit, "-" or "_".
bool buildkit_valid_id(std::string_view id);
// "buildkit:" + label (empty when absent) + ":" + id.
std::string buildkit_source_name(const std::optional<std::string>& label, std::string_view id);

// --- WSL kernel CPU -----------------------------------------------------------

// Busy time of every WSL CPU between two primary samples, in percent of the
// whole host; absent when it cannot be computed soundly.
std::optional<double> system_counters_cpu_percent(const DistroSample& previous, const DistroSample& current,
                                                  std::uint32_t logical_cpu_count);

}  // namespace qorvex
