// Guest CPU: the container cgroup probe (script, output parser and the chunked
// fan-out over a collection's containers), the counter histories and the
// overlap of WSL kernel CPU with container CPU.
#include "guest_cpu.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>

#include "embedded_scripts.hpp"
#include "exec.hpp"
#include "numbers.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "worker_thread.hpp"

namespace qorvex {

namespace {

// Every read goes into a variable and is checked on its own: `set -e` does not
// fire for a failing command inside `[ ... ]` or inside a command substitution
// used as an argument, and a half-read counter must give no output at all.
// The printing happens only after every value has been read, so a refusal
// never leaves records behind that look sound.
constexpr std::string_view kProbeScript = scripts::guest_cpu_probe_sh;

constexpr std::size_t kBootIdLength = 36;
constexpr double kMaxUptimeBracketSeconds = 0.1;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Only the length and the character set are checked, not where the dashes fall.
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
  // Splits at the first colon; the text on each side must parse as an unsigned 64-bit number, so a
  // missing colon or an empty side is refused.
  return parse_u64(text.substr(0, colon)).ok() && parse_u64(text.substr(colon + 1)).ok();
}

// The number must parse and be neither NaN, infinite nor negative; any of these gives nullopt.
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
  // An empty name, or one longer than kProbeNameMaxLength, is refused before any character is
  // looked at.
  if (name.empty() || name.size() > kProbeNameMaxLength) return false;
  if (!is_ascii_alnum(name.front())) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<CpuCounterSample> guest_cpu_parse_probe(std::string_view output) {
  // Only the four records are kept; the lines become their keys (not a tree
  // of nodes many times their size) for the check that none repeats.
  std::vector<std::string_view> keys = split_lines(output);
  std::optional<std::string_view> boot;
  std::optional<std::string_view> group;
  std::optional<std::string_view> usage;
  std::optional<std::string_view> time;
  // Each line splits at its first space into key and trimmed value. A line with no space rejects
  // the whole output, and keys other than the four are accepted but still count in the repeat
  // check.
  for (std::string_view& line : keys) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = trim(line.substr(space + 1));
    for (auto [name, slot] : {std::pair{"BOOT", &boot}, {"GROUP", &group}, {"USAGE", &usage}, {"TIME", &time}}) {
      if (key == name) *slot = value;
    }
    // Overwrites the line with its key, so after the loop the vector holds only keys, ready to be
    // sorted.
    line = key;
  }
  std::sort(keys.begin(), keys.end());
  // After sorting, equal keys are adjacent, so any key that appears twice, known or unknown,
  // rejects the output.
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::nullopt;

  if (!boot || !is_boot_id(*boot)) return std::nullopt;
  if (!group || !is_group_identity(*group)) return std::nullopt;

  if (!usage) return std::nullopt;
  const auto usage_usec = parse_u64(*usage);
  if (!usage_usec.ok()) return std::nullopt;

  if (!time) return std::nullopt;
  const auto pieces = split_whitespace(*time);
  if (pieces.size() != 2) return std::nullopt;
  const auto begin = finite_non_negative(pieces[0]);
  const auto end = finite_non_negative(pieces[1]);
  if (!begin || !end) return std::nullopt;
  // The two uptime readings bracket the counter read; a reversed or wider-than-0.1 s bracket is
  // refused. Example: "100.00 100.04" gives uptime 100.02.
  if (*begin > *end || *end - *begin > kMaxUptimeBracketSeconds) return std::nullopt;

  CpuCounterSample sample;
  sample.key = std::string(*group);
  sample.boot_id = std::string(*boot);
  sample.captured_at = std::chrono::steady_clock::now();
  sample.uptime_seconds = (*begin + *end) * 0.5;
  // USAGE is in microseconds: 2500000 becomes 2.5 CPU seconds.
  sample.cpu_seconds = static_cast<double>(*usage_usec) / 1'000'000.0;
  return sample;
}

ContainerProbe guest_cpu_probe_container(std::string_view runtime, std::string_view name,
                                         std::chrono::nanoseconds limit) {
  ContainerProbe probe;
  probe.name = std::string(name);
  // A refused name returns the named probe without a sample, and the runtime is never run.
  if (!guest_cpu_probe_name_allowed(name)) return probe;

  // The whole script goes as one argument after "-c", so the container's shell receives it
  // unchanged.
  const std::vector<std::string> args = {"exec", std::string(name), "sh", "-c", std::string(kProbeScript)};
  const auto run = run_command(runtime, args, limit);
  // A failed run and a non-zero exit, which is how the script refuses, both leave the probe
  // without a sample.
  if (!run.ok() || run->exit_code != 0) return probe;
  const auto text = utf8_validate(run->stdout_bytes);
  if (!text.ok()) return probe;
  probe.sample = guest_cpu_parse_probe(*text);
  return probe;
}

std::vector<ContainerProbe> guest_cpu_probe_fanout(std::string_view runtime, std::span<const std::string> names,
                                                   std::chrono::nanoseconds limit) {
  // The results are sized and named up front, so their order follows `names` whatever order the
  // threads finish in.
  std::vector<ContainerProbe> results(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) results[i].name = names[i];

  // Each thread writes only its own slot; a thread that throws leaves the
  // slot without a sample. A thread that cannot be started probes nothing.
  std::vector<WorkerThread> threads;
  threads.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      // The lambda holds `names` and `results` by reference; this holds only because every thread
      // is joined below before the function returns.
      threads.emplace_back([runtime, &names, &results, i, limit]() noexcept {
        try {
          ContainerProbe probe = guest_cpu_probe_container(runtime, names[i], limit);
          // Only the sample is copied in; the slot's name was set before any thread started.
          results[i].sample = std::move(probe.sample);
        } catch (...) {
          results[i].sample.reset();
        }
      });
    } catch (...) {
      // When a thread cannot be started, a default WorkerThread takes its place; the joinable
      // check below skips it, and that slot keeps no sample.
      threads.emplace_back();
    }
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  return results;
}

std::vector<ContainerProbe> guest_cpu_probe_containers(std::string_view runtime, std::span<const std::string> names,
                                                       std::chrono::nanoseconds limit) {
  std::vector<ContainerProbe> results;
  results.reserve(names.size());
  // More than kProbeMaxContainers names runs no command at all; each name still gets a result
  // without a sample.
  if (names.size() > kProbeMaxContainers) {
    for (const auto& name : names) results.push_back(ContainerProbe{name, std::nullopt});
    return results;
  }
  // Chunks of kProbeChunkSize run one after another, each joined before the next starts. Example:
  // 10 names run as 4, 4 and 2.
  for (std::size_t start = 0; start < names.size(); start += kProbeChunkSize) {
    const std::size_t count = std::min(kProbeChunkSize, names.size() - start);
    for (auto& probe : guest_cpu_probe_fanout(runtime, names.subspan(start, count), limit)) {
      results.push_back(std::move(probe));
    }
  }
  return results;
}

}  // namespace qorvex

// ---- Counter histories and the overlap ----

namespace qorvex {

namespace {

// The shortest common window, kept both in seconds and as a duration for the age limit.
constexpr double kMinWindowSeconds = 2.0;
constexpr std::chrono::nanoseconds kMinWindow = std::chrono::seconds(2);

// The shortest decimal text that reads back to the same number.
std::string shortest_text(double value) {
  char buffer[64];
  // Without a precision argument, std::to_chars writes the shortest text that reads back to the
  // same double.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

std::optional<EnvironmentUsage>& slot_of(EnvironmentTotals& totals, Environment environment) {
  switch (environment) {
    case Environment::Windows: return totals.windows;
    case Environment::Wsl: return totals.wsl;
    case Environment::Wslc: return totals.wslc;
    case Environment::Docker: return totals.docker;
  }
  // Reached only for a value outside the four enumerators; it falls back to the Windows slot.
  return totals.windows;
}

bool has_cpu(const std::optional<EnvironmentUsage>& slot) { return slot && slot->cpu_percent; }

// Elapsed time from `captured_at` to `now`; an instant after `now` counts as
// no time at all.
bool older_than(MonoTime captured_at, MonoTime now, std::chrono::nanoseconds max_age) {
  // The `now > captured_at` test keeps the subtraction from going negative for a sample stamped
  // after `now`.
  return now > captured_at && now - captured_at > max_age;
}

// 1 + 2 x window, to the nanosecond, capped at the largest duration.
std::chrono::nanoseconds max_age_of(std::chrono::nanoseconds window) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  constexpr auto kOne = std::chrono::nanoseconds(std::chrono::seconds(1));
  // Guards against overflow before doubling. Example: a 2 s window gives a maximum age of 5 s.
  if (window > (kMax - kOne) / 2) return kMax;
  return kOne + 2 * window;
}

struct Interpolated {
  double start = 0.0;
  double end = 0.0;
};

// The history's values at both ends of the window, or the reason it fails.
std::optional<std::string_view> window_values(const CounterHistory& history, double start, double end,
                                              double max_gap, Interpolated& out) {
  const auto at_start = counter_history_value_at(history, start, max_gap);
  const auto at_end = counter_history_value_at(history, end, max_gap);
  // Either end falling outside every usable sample pair counts as warming up; a start value above
  // the end value means the counter went backwards.
  if (!at_start || !at_end) return "common CPU window warming up or incomplete";
  if (*at_start > *at_end) return "CPU counter reset";
  out = Interpolated{*at_start, *at_end};
  return std::nullopt;
}

// The first failing check's reason, or nothing when the totals were set.
std::optional<std::string_view> resolve(OverlapSubject& subject, const GuestCpuHistories& histories,
                                        std::span<const OverlapContainer> containers, bool complete,
                                        Duration interval, MonoTime now) {
  EnvironmentTotals& totals = subject.environment_totals;
  // Needs a WSL CPU total, every container source complete, and a CPU value in the slot of each
  // listed container's environment.
  bool slots_ready = has_cpu(totals.wsl) && complete;
  for (const auto& container : containers) slots_ready = slots_ready && has_cpu(slot_of(totals, container.environment));
  if (!slots_ready) return "container collection unavailable or warming up";

  if (histories.wsl.empty()) return "WSL kernel counters unavailable";
  const CpuCounterSample& newest_wsl = histories.wsl.back();

  const std::chrono::nanoseconds interval_length = interval.to_chrono();
  // The window is the interval, but never less than 2 s. Example: a 1 s interval gives a 2 s
  // window, a 4 s maximum gap and a 5 s maximum age.
  const std::chrono::nanoseconds window_length = interval_length > kMinWindow ? interval_length : kMinWindow;
  const double interval_seconds =
      static_cast<double>(interval.seconds) + static_cast<double>(interval.nanoseconds) / 1'000'000'000.0;
  const double window = interval_seconds > kMinWindowSeconds ? interval_seconds : kMinWindowSeconds;
  const double max_gap = 2.0 * window;
  const std::chrono::nanoseconds max_age = max_age_of(window_length);

  std::vector<OverlapContainer> ordered(containers.begin(), containers.end());
  // Sorted by environment (higher enumerator first), then by name, so the container kept when two
  // share a cgroup identity (see the duplicate check) does not depend on input order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const OverlapContainer& a, const OverlapContainer& b) {
    if (a.environment != b.environment) return a.environment > b.environment;
    return a.name < b.name;
  });

  struct Selected {
    Environment environment;
    const CounterHistory* history;
  };
  std::vector<Selected> selected;
  std::set<std::string_view> selected_keys;
  for (const auto& container : ordered) {
    const auto found = histories.containers.find({container.environment, container.name});
    if (found == histories.containers.end()) return "container cgroup counters unavailable";
    const CounterHistory& history = found->second;
    if (history.empty()) return "container counters warming up";
    const CpuCounterSample& newest = history.back();
    if (newest.boot_id != newest_wsl.boot_id) return "container belongs to another kernel";
    if (older_than(newest.captured_at, now, max_age)) return "container counters stale";
    // A cgroup identity already selected is counted once, so two names for one cgroup do not add
    // its CPU twice.
    if (!selected_keys.insert(newest.key).second) continue;
    selected.push_back(Selected{container.environment, &history});
  }

  // A zero CPU count would divide by zero in the percentages below.
  if (subject.host_logical_cpu_count == 0 || older_than(newest_wsl.captured_at, now, max_age)) {
    return "WSL counters stale or unnormalized";
  }

  // The window ends at the earliest of the newest uptimes, so that every selected history has
  // reached its end; it starts `window` seconds earlier.
  double end = newest_wsl.uptime_seconds;
  for (const auto& pick : selected) end = std::fmin(end, pick.history->back().uptime_seconds);
  const double start = end - window;
  const double cpu_count = static_cast<double>(subject.host_logical_cpu_count);

  Interpolated wsl;
  if (auto reason = window_values(histories.wsl, start, end, max_gap, wsl)) return reason;

  double docker_sum = 0.0;
  double wslc_sum = 0.0;
  for (const auto& pick : selected) {
    Interpolated container;
    if (auto reason = window_values(*pick.history, start, end, max_gap, container)) return reason;
    // CPU seconds per second of window, spread over all logical CPUs. Example: 10 to 13 s over a 2
    // s window on 4 CPUs gives 37.5%.
    const double percent = ((container.end - container.start) / window) / cpu_count * 100.0;
    if (pick.environment == Environment::Docker) {
      docker_sum += percent;
    } else if (pick.environment == Environment::Wslc) {
      wslc_sum += percent;
    } else {
      // Only Docker and WSLC containers can be subtracted; any other environment stops the
      // resolution.
      return "unknown container environment";
    }
  }

  const double wsl_percent = ((wsl.end - wsl.start) / window) / cpu_count * 100.0;
  const double wsl_only = wsl_percent - (docker_sum + wslc_sum);
  // A negative or non-finite remainder means the containers used more CPU than the kernel
  // reported.
  if (!std::isfinite(wsl_only) || wsl_only < 0.0) return "container CPU exceeds WSL CPU in common window";

  // The totals are written only after every check has passed, so each failure path above leaves
  // them as they were.
  totals.wsl->cpu_percent = wsl_only;
  if (totals.wslc) totals.wslc->cpu_percent = wslc_sum;
  if (totals.docker) totals.docker->cpu_percent = docker_sum;
  return std::nullopt;
}

}  // namespace

void counter_history_push(CounterHistory& history, CpuCounterSample sample) {
  if (!history.empty()) {
    const CpuCounterSample& newest = history.back();
    // Another key or boot, an uptime not above the newest, or fewer CPU seconds means the sample
    // does not continue the history, so the history restarts from this sample.
    if (newest.boot_id != sample.boot_id || newest.key != sample.key ||
        newest.uptime_seconds >= sample.uptime_seconds || newest.cpu_seconds > sample.cpu_seconds) {
      history.clear();
    }
  }
  // Once the new sample is in, samples beyond kCounterHistoryCapacity are dropped from the oldest
  // end.
  history.push_back(std::move(sample));
  while (history.size() > kCounterHistoryCapacity) history.pop_front();
}

std::optional<double> counter_history_value_at(const CounterHistory& history, double uptime, double max_gap) {
  for (std::size_t i = 1; i < history.size(); ++i) {
    const CpuCounterSample& a = history[i - 1];
    const CpuCounterSample& b = history[i];
    // Scans the pairs oldest first and uses the first pair that brackets the uptime and is no more
    // than max_gap apart. Pushes keep uptimes strictly increasing, so the divisor is positive.
    if (a.uptime_seconds <= uptime && uptime <= b.uptime_seconds && b.uptime_seconds - a.uptime_seconds <= max_gap) {
      // Linear interpolation. Example: samples (100 s, 10 s) and (102 s, 11 s) give 10.5 CPU
      // seconds at uptime 101.
      return (uptime - a.uptime_seconds) * (b.cpu_seconds - a.cpu_seconds) / (b.uptime_seconds - a.uptime_seconds) +
             a.cpu_seconds;
    }
  }
  return std::nullopt;
}

void guest_cpu_update_wsl_history(GuestCpuHistories& histories, const std::optional<SystemCounters>& counters,
                                  MonoTime now) {
  if (!counters) {
    histories.wsl.clear();
    return;
  }
  CpuCounterSample sample;
  // The key joins the CPU count and the tick rate, so a change in either restarts the history when
  // the sample is pushed.
  sample.key = std::to_string(counters->cpu_count) + ":" + shortest_text(counters->clock_ticks);
  sample.boot_id = counters->boot_id;
  sample.captured_at = now;
  sample.uptime_seconds = counters->uptime_seconds;
  // Busy time is the sum of the user, nice, system, irq and softirq ticks; no other counter enters
  // it.
  const double busy = (((static_cast<double>(counters->user) + static_cast<double>(counters->nice)) +
                        static_cast<double>(counters->system)) +
                       static_cast<double>(counters->irq)) +
                      static_cast<double>(counters->softirq);
  // Ticks to seconds. Example: 250 ticks at 100 per second is 2.5 s.
  sample.cpu_seconds = busy / counters->clock_ticks;
  counter_history_push(histories.wsl, std::move(sample));
}

void guest_cpu_prune_histories(GuestCpuHistories& histories, Environment environment,
                               const std::set<std::string>& probed) {
  std::erase_if(histories.containers, [&](const auto& item) {
    // Only entries of the given environment are removed; histories of other environments stay
    // whatever their names.
    return item.first.first == environment && !probed.contains(item.first.second);
  });
}

void guest_cpu_update_container_history(GuestCpuHistories& histories, Environment environment,
                                        std::span<const ContainerProbe> probes) {
  std::set<std::string> names;
  for (const auto& probe : probes) names.insert(probe.name);
  guest_cpu_prune_histories(histories, environment, names);
  for (const auto& probe : probes) {
    if (!probe.sample) {
      // A failed probe erases the history, so a later success starts a new one instead of bridging
      // the gap.
      histories.containers.erase({environment, probe.name});
      continue;
    }
    // operator[] creates an empty history the first time a container is seen.
    counter_history_push(histories.containers[{environment, probe.name}], *probe.sample);
  }
}

void guest_cpu_resolve_overlap(OverlapSubject subject, const GuestCpuHistories& histories,
                               std::span<const OverlapContainer> containers, bool complete, Duration interval,
                               MonoTime now) {
  // With no containers and every source complete there is nothing to subtract: the totals stay and
  // no warning is added.
  if (containers.empty() && complete) return;
  const auto reason = resolve(subject, histories, containers, complete, interval, now);
  if (!reason) return;
  // The subject is a copy, but the flag and the warnings are references, so these writes reach the
  // caller's snapshot.
  subject.cpu_overlap_unresolved = true;
  subject.warnings.push_back("WSL* CPU overlap unresolved: " + std::string(*reason) +
                             "; showing inclusive observations");
}

}  // namespace qorvex
