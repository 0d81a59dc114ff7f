// Guest CPU: the container cgroup probe (script, output parser and the chunked
// fan-out over a collection's containers).
#include "guest_cpu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <thread>

#include "exec.hpp"
#include "numbers.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {

namespace {

// Every read goes into a variable and is checked on its own: `set -e` does not
// fire for a failing command inside `[ ... ]` or inside a command substitution
// used as an argument, and a half-read counter must give no output at all.
// The printing happens only after every value has been read, so a refusal
// never leaves records behind that look sound.
constexpr std::string_view kProbeScript =
    "set -eu\n"
    "cgroup=$(cat /proc/self/cgroup) || exit 1\n"
    "[ \"$cgroup\" = \"0::/\" ] || exit 1\n"
    "fstype=$(stat -f -c %T /sys/fs/cgroup) || exit 1\n"
    "[ \"$fstype\" = \"cgroup2fs\" ] || exit 1\n"
    "[ -r /sys/fs/cgroup/cpu.max ] || exit 1\n"
    "cgstat=$(cat /sys/fs/cgroup/cgroup.stat) || exit 1\n"
    "printf '%s\\n' \"$cgstat\" | awk '$1 == \"nr_descendants\" { seen = 1; if ($2 != \"0\") bad = 1 }"
    " END { if (!seen || bad) exit 1 }' || exit 1\n"
    "uptime=$(cat /proc/uptime) || exit 1\n"
    "begin=$(printf '%s\\n' \"$uptime\" | awk 'NR == 1 { print $1 }') || exit 1\n"
    "boot=$(cat /proc/sys/kernel/random/boot_id) || exit 1\n"
    "group=$(stat -Lc '%d:%i' /sys/fs/cgroup) || exit 1\n"
    "cpustat=$(cat /sys/fs/cgroup/cpu.stat) || exit 1\n"
    "uptime=$(cat /proc/uptime) || exit 1\n"
    "end=$(printf '%s\\n' \"$uptime\" | awk 'NR == 1 { print $1 }') || exit 1\n"
    "usage=$(printf '%s\\n' \"$cpustat\" | awk '$1 == \"usage_usec\" { print \"USAGE \" $2 }') || exit 1\n"
    "[ -n \"$begin\" ] || exit 1\n"
    "[ -n \"$end\" ] || exit 1\n"
    "[ -n \"$boot\" ] || exit 1\n"
    "[ -n \"$group\" ] || exit 1\n"
    "printf 'BOOT %s\\n' \"$boot\"\n"
    "printf 'GROUP %s\\n' \"$group\"\n"
    "if [ -n \"$usage\" ]; then printf '%s\\n' \"$usage\"; fi\n"
    "printf 'TIME %s %s\\n' \"$begin\" \"$end\"\n"
    "exit 0\n";

constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr std::size_t kBootIdLength = 36;
constexpr double kMaxUptimeBracketSeconds = 0.1;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

bool is_boot_id(std::string_view text) {
  if (text.size() != kBootIdLength) return false;
  for (char c : text) {
    if (!is_ascii_hex_or_dash(c)) return false;
  }
  return true;
}

// "DEV:INODE", both unsigned 64-bit decimals.
bool is_group_identity(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_u64(text.substr(0, colon)).ok() && parse_u64(text.substr(colon + 1)).ok();
}

std::optional<double> finite_non_negative(std::string_view text) {
  auto value = parse_f64(text);
  if (!value.ok()) return std::nullopt;
  const double v = *value;
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  return v;
}

}  // namespace

std::string_view guest_cpu_probe_script() { return kProbeScript; }

bool guest_cpu_probe_name_allowed(std::string_view name) {
  if (name.empty() || name.size() > kProbeNameMaxLength) return false;
  if (!is_ascii_alnum(name.front())) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<CpuCounterSample> guest_cpu_parse_probe(std::string_view output) {
  std::map<std::string_view, std::string_view> records;
  for (std::string_view line : split_lines(output)) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = trim(line.substr(space + 1));
    if (!records.emplace(key, value).second) return std::nullopt;
  }

  const auto boot = records.find("BOOT");
  if (boot == records.end() || !is_boot_id(boot->second)) return std::nullopt;

  const auto group = records.find("GROUP");
  if (group == records.end() || !is_group_identity(group->second)) return std::nullopt;

  const auto usage_record = records.find("USAGE");
  if (usage_record == records.end()) return std::nullopt;
  const auto usage_usec = parse_u64(usage_record->second);
  if (!usage_usec.ok()) return std::nullopt;

  const auto time = records.find("TIME");
  if (time == records.end()) return std::nullopt;
  const auto pieces = split_whitespace(time->second);
  if (pieces.size() != 2) return std::nullopt;
  const auto begin = finite_non_negative(pieces[0]);
  const auto end = finite_non_negative(pieces[1]);
  if (!begin || !end) return std::nullopt;
  if (*begin > *end || *end - *begin > kMaxUptimeBracketSeconds) return std::nullopt;

  CpuCounterSample sample;
  sample.key = std::string(group->second);
  sample.boot_id = std::string(boot->second);
  sample.captured_at = std::chrono::steady_clock::now();
  sample.uptime_seconds = (*begin + *end) * 0.5;
  sample.cpu_seconds = static_cast<double>(*usage_usec) / 1'000'000.0;
  return sample;
}

ContainerProbe guest_cpu_probe_container(std::string_view runtime, std::string_view name) {
  ContainerProbe probe;
  probe.name = std::string(name);
  if (!guest_cpu_probe_name_allowed(name)) return probe;

  const std::vector<std::string> args = {"exec", std::string(name), "sh", "-c", std::string(kProbeScript)};
  const auto run = run_command(runtime, args, kProbeLimit);
  if (!run.ok() || run->exit_code != 0) return probe;
  const auto text = utf8_validate(run->stdout_bytes);
  if (!text.ok()) return probe;
  probe.sample = guest_cpu_parse_probe(*text);
  return probe;
}

std::vector<ContainerProbe> guest_cpu_probe_fanout(std::string_view runtime, std::span<const std::string> names) {
  std::vector<ContainerProbe> results(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) results[i].name = names[i];

  // Each thread writes only its own slot; a thread that throws leaves the
  // slot without a sample. A thread that cannot be started probes nothing.
  std::vector<std::thread> threads;
  threads.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      threads.emplace_back([runtime, &names, &results, i]() noexcept {
        try {
          ContainerProbe probe = guest_cpu_probe_container(runtime, names[i]);
          results[i].sample = std::move(probe.sample);
        } catch (...) {
          results[i].sample.reset();
        }
      });
    } catch (...) {
      threads.emplace_back();
    }
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  return results;
}

std::vector<ContainerProbe> guest_cpu_probe_containers(std::string_view runtime,
                                                       std::span<const std::string> names) {
  std::vector<ContainerProbe> results;
  results.reserve(names.size());
  if (names.size() > kProbeMaxContainers) {
    for (const auto& name : names) results.push_back(ContainerProbe{name, std::nullopt});
    return results;
  }
  for (std::size_t start = 0; start < names.size(); start += kProbeChunkSize) {
    const std::size_t count = std::min(kProbeChunkSize, names.size() - start);
    for (auto& probe : guest_cpu_probe_fanout(runtime, names.subspan(start, count))) {
      results.push_back(std::move(probe));
    }
  }
  return results;
}

}  // namespace qorvex
