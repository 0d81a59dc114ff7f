// WSL distributions through wsl.exe: the runs, the per-distro /proc script,
// its parser and the WSL kernel CPU percentage. Distro selection is in collector.
#include "multiwsl.hpp"

#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "embedded_scripts.hpp"
#include "numbers.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {

namespace {

constexpr std::string_view kWslProgram = "wsl.exe";
constexpr std::string_view kSystemMarker = "\nQORVEX_SYSTEM_COUNTERS_BEGIN\n";
constexpr std::string_view kActionScopeMarker = "\nQORVEX_ACTION_SCOPE ";
constexpr std::string_view kBuildKitPath = "/docker/buildkit/";

// Process section: the header, then the lines of every /proc/<pid>/stat file,
// every BuildKit line of the cgroup files and the stat files of those
// processes once more, each line prefixed by its file's path. A missing
// header value ends the script at once; a vanished process is simply left out.
constexpr std::string_view kProcessSection = scripts::multiwsl_process_sh;

// System section (primary distro only): kernel CPU lines, uptime, boot id and
// the action scope. Failures here only leave values out.
constexpr std::string_view kSystemSection = scripts::multiwsl_system_sh;

// A failed read in the last step must not turn a sound run into a failure.
constexpr std::string_view kScriptEnd = scripts::multiwsl_end_sh;

Error wsl_error(std::string text) { return Error::msg(std::move(text)); }

std::string decoded_stderr(const CommandOutput& output) {
  return std::string(trim(multiwsl_decode_output(output.stderr_bytes)));
}

// Why a wsl.exe listing that exited non-zero failed.
std::string failure_text(const CommandOutput& output) {
  return exit_failure_text(decoded_stderr(output), output.exit_code);
}

// One parsed /proc/<pid>/stat line.
struct StatLine {
  std::uint32_t pid = 0;
  std::string_view name;
  std::uint64_t ticks = 0;  // utime + stime
  std::uint64_t start_time = 0;
  std::int64_t rss_pages = 0;
};

// Absent when the line breaks any rule; the caller skips it.
std::optional<StatLine> parse_stat_line(std::string_view line) {
  const std::size_t open = line.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  auto pid = parse_u32(trim(line.substr(0, open)));
  if (!pid) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  const auto words = split_whitespace(line.substr(close + 1));
  if (words.size() < 22) return std::nullopt;
  auto utime = parse_u64(words[11]);
  auto stime = parse_u64(words[12]);
  auto start_time = parse_u64(words[19]);
  auto rss = parse_i64(words[21]);
  if (!utime || !stime || !start_time || !rss) return std::nullopt;
  // Counters that wrap would give a meaningless CPU time: such a line is skipped.
  const std::uint64_t ticks = *utime + *stime;
  if (ticks < *utime) return std::nullopt;
  return StatLine{*pid, line.substr(open + 1, close - open - 1), ticks, *start_time, *rss};
}

// The file a record line came from: "<anything>/<pid>/stat" or
// "<anything>/<pid>/cgroup"; absent for any other path.
struct ProcFile {
  std::uint32_t pid = 0;
  bool stat = false;
};

std::optional<ProcFile> proc_file_of(std::string_view path) {
  bool stat = false;
  if (path.ends_with("/stat")) {
    stat = true;
    path.remove_suffix(5);
  } else if (path.ends_with("/cgroup")) {
    path.remove_suffix(7);
  } else {
    return std::nullopt;
  }
  const std::string_view digits = path.substr(path.rfind('/') + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto pid = parse_u32(digits);
  if (!pid) return std::nullopt;
  return ProcFile{*pid, stat};
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

// ---------------------------------------------------------------------------
// wsl.exe runs

Result<CommandOutput> multiwsl_run_shell(const std::optional<std::string>& distro, std::string_view script) {
  std::vector<std::string> args;
  if (distro) {
    args.emplace_back("-d");
    args.push_back(*distro);
  }
  args.emplace_back("--");
  args.emplace_back("sh");
  return run_with_input(kWslProgram, args, script, kWslRunLimit);
}

std::string multiwsl_decode_output(std::string_view bytes) {
  for (std::size_t i = 1; i < bytes.size(); i += 2) {
    if (bytes[i] == '\0') return utf16le_decode_lenient(bytes);
  }
  std::string text = utf8_decode_lenient(bytes);
  std::erase(text, '\0');
  return text;
}

Result<std::optional<std::string>> multiwsl_default_distro_from_output(const CommandOutput& output) {
  if (output.exit_code != 0) {
    return wsl_error("wsl.exe default distro discovery failed: " + failure_text(output));
  }
  const std::string text = multiwsl_decode_output(output.stdout_bytes);
  const std::string_view name = trim(text);
  // No distribution has a control character in its name: such output (a NUL
  // of a broken encoding, several lines, garbage) names no default.
  if (name.empty() || has_control_character(name)) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(name)};
}

Result<std::vector<std::string>> multiwsl_running_distros_from_output(const CommandOutput& output) {
  if (output.exit_code != 0) {
    return wsl_error("wsl.exe distro discovery failed: " + failure_text(output));
  }
  const std::string text = multiwsl_decode_output(output.stdout_bytes);
  std::vector<std::string> names;
  for (std::string_view line : split_lines(text)) {
    const std::string_view name = trim(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

Result<DistroSample> multiwsl_distro_sample_from_output(std::string_view distro,
                                                        const std::optional<std::string>& source,
                                                        const CommandOutput& output) {
  if (output.exit_code != 0) {
    return wsl_error("remote /proc collection for " + std::string(distro) + " failed with " +
                     exit_status_text(output.exit_code) + ": " + decoded_stderr(output));
  }
  // Output that is valid UTF-8, as it normally is, is read where it lies.
  if (utf8_validate(output.stdout_bytes).ok()) return multiwsl_parse_distro_output(distro, source, output.stdout_bytes);
  return multiwsl_parse_distro_output(distro, source, utf8_decode_lenient(output.stdout_bytes));
}

Result<std::optional<std::string>> multiwsl_default_distro() {
  auto run = multiwsl_run_shell(std::nullopt, kDefaultDistroScript);
  if (!run) return std::move(run).error();
  return multiwsl_default_distro_from_output(*run);
}

Result<std::vector<std::string>> multiwsl_running_distros() {
  auto run = run_with_input(kWslProgram, {"--list", "--running", "--quiet"}, "", kWslRunLimit);
  if (!run) return std::move(run).error();
  return multiwsl_running_distros_from_output(*run);
}

Result<DistroSample> multiwsl_collect_distro(std::string_view distro, const std::optional<std::string>& source) {
  auto run = multiwsl_run_shell(std::string(distro), multiwsl_distro_script(!source.has_value()));
  if (!run) return std::move(run).error();
  return multiwsl_distro_sample_from_output(distro, source, *run);
}

// ---------------------------------------------------------------------------
// The per-distro script and its parser

std::string multiwsl_distro_script(bool primary) {
  std::string script(kProcessSection);
  if (primary) script += kSystemSection;
  script += kScriptEnd;
  return script;
}

Result<DistroSample> multiwsl_parse_distro_output(std::string_view distro, const std::optional<std::string>& source,
                                                  std::string_view text) {
  std::string_view process_part = text;
  std::string_view system_part;
  if (const std::size_t marker = text.find(kSystemMarker); marker != std::string_view::npos) {
    process_part = text.substr(0, marker);
    system_part = text.substr(marker + kSystemMarker.size());
  }

  if (process_part.empty()) return wsl_error("missing header");
  std::string_view header_line = process_part.substr(0, process_part.find('\n'));
  if (header_line.ends_with('\r') && header_line.size() < process_part.size()) header_line.remove_suffix(1);
  const auto header = split_whitespace(header_line);
  if (header.empty()) return wsl_error("missing clock ticks");
  auto clock_ticks = parse_f64(header[0]);
  if (!clock_ticks) return std::move(clock_ticks).error();
  if (header.size() < 2) return wsl_error("missing page size");
  auto page_size = parse_u64(header[1]);
  if (!page_size) return std::move(page_size).error();

  DistroSample sample;
  std::map<std::uint32_t, std::string> buildkit_marks;
  std::map<std::uint32_t, std::uint64_t> buildkit_starts;
  std::set<std::uint32_t> seen;
  const auto add_process = [&](std::uint32_t path_pid, std::string_view stat) {
    const auto parsed = parse_stat_line(stat);
    // The pid inside the text must be the one of the file it came from.
    if (!parsed || parsed->pid != path_pid || !seen.insert(path_pid).second) return;
    ProcessSample process;
    process.name = std::string(parsed->name);
    process.source = source;
    process.start_id = parsed->start_time;
    process.pid = parsed->pid;
    process.environment = Environment::Wsl;
    process.cpu_time_secs = static_cast<double>(parsed->ticks) / *clock_ticks;
    process.memory_bytes =
        parsed->rss_pages > 0 ? saturating_mul(static_cast<std::uint64_t>(parsed->rss_pages), *page_size) : 0;
    sample.processes.push_back(std::move(process));
  };

  // A stat file read again after the cgroup lines adds no sample; it only
  // gives the start time that a BuildKit mark must match.
  const auto add_buildkit_start = [&](std::uint32_t path_pid, std::string_view stat) {
    const auto parsed = parse_stat_line(stat);
    if (parsed && parsed->pid == path_pid) buildkit_starts.emplace(path_pid, parsed->start_time);
  };

  // Every record line is "<path>:<text>", the path written by grep. Lines of
  // one stat file follow one another under one path: a line feed in a name
  // splits its text over several lines, which are joined back, so a name can
  // neither end a record nor start one. The stat files come first, then the
  // BuildKit cgroup lines, then those processes' stat files once more.
  const std::size_t header_end = process_part.find('\n');
  std::string_view rest = header_end == std::string_view::npos ? std::string_view() : process_part.substr(header_end + 1);
  std::string_view stat_path;
  std::uint32_t stat_pid = 0;
  std::string stat_text;
  bool after_cgroup = false;
  const auto flush = [&] {
    if (!stat_path.empty()) {
      if (after_cgroup) {
        add_buildkit_start(stat_pid, stat_text);
      } else {
        add_process(stat_pid, stat_text);
      }
    }
    stat_path = {};
    stat_text.clear();
  };
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t colon = line.find(':');
    const auto file = colon == std::string_view::npos ? std::nullopt : proc_file_of(line.substr(0, colon));
    if (!file) {
      flush();
      continue;
    }
    const std::string_view path = line.substr(0, colon);
    const std::string_view text = line.substr(colon + 1);
    if (file->stat) {
      if (path == stat_path) {
        stat_text += '\n';
        stat_text += text;
        continue;
      }
      flush();
      stat_path = path;
      stat_pid = file->pid;
      stat_text = text;
      continue;
    }
    flush();
    after_cgroup = true;
    // A later BuildKit line of the same process replaces an earlier one.
    if (auto mark = buildkit_parse_cgroup(text, source)) buildkit_marks[file->pid] = std::move(*mark);
  }
  flush();

  // A mark belongs to the sample only when the pid still named the same
  // process after the cgroup read: same pid, same start time.
  for (ProcessSample& process : sample.processes) {
    if (buildkit_marks.empty()) break;
    const auto mark = buildkit_marks.find(process.pid);
    if (mark == buildkit_marks.end()) continue;
    const auto start = buildkit_starts.find(process.pid);
    if (start == buildkit_starts.end() || start->second != process.start_id) continue;
    process.environment = Environment::Docker;
    process.source = std::move(mark->second);
    buildkit_marks.erase(mark);
  }

  // The system section belongs to the primary distro only.
  if (!source) {
    const std::size_t uptime = system_part.find("UPTIME ");
    const std::size_t boot = uptime == std::string_view::npos ? uptime : system_part.find("BOOT ", uptime + 7);
    if (boot != std::string_view::npos) {
      const std::string_view after_boot = system_part.substr(boot + 5);
      sample.system = multiwsl_parse_system_counters(system_part.substr(0, uptime),
                                                     system_part.substr(uptime + 7, boot - uptime - 7),
                                                     after_boot.substr(0, after_boot.find(kActionScopeMarker)),
                                                     *clock_ticks);
    }
  }

  sample.captured_at = std::chrono::steady_clock::now();

  if (sample.system) {
    if (const std::size_t marker = text.rfind(kActionScopeMarker); marker != std::string_view::npos) {
      sample.system->action_scope = multiwsl_parse_action_scope(distro, sample.system->boot_id,
                                                                text.substr(marker + kActionScopeMarker.size()));
    }
  }
  return sample;
}

std::optional<SystemCounters> multiwsl_parse_system_counters(std::string_view cpu_text, std::string_view uptime_text,
                                                             std::string_view boot_text, double clock_ticks) {
  const auto lines = split_lines(cpu_text);
  std::optional<std::string_view> aggregate;
  std::uint64_t cpu_count = 0;
  for (std::string_view line : lines) {
    if (!aggregate && line.size() >= 4 && line.starts_with("cpu ")) aggregate = line;
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++cpu_count;
  }
  if (!aggregate) return std::nullopt;

  const auto fields = multiwsl_pick_fields(split_whitespace(aggregate->substr(4)), {0, 1, 2, 5, 6});
  for (const auto& field : fields) {
    if (!field) return std::nullopt;
  }

  const auto uptime_words = split_whitespace(uptime_text);
  if (uptime_words.empty()) return std::nullopt;
  auto uptime = parse_f64(uptime_words[0]);
  if (!uptime) return std::nullopt;

  SystemCounters counters;
  counters.boot_id = std::string(trim(boot_text));
  counters.user = *fields[0];
  counters.nice = *fields[1];
  counters.system = *fields[2];
  counters.irq = *fields[3];
  counters.softirq = *fields[4];
  counters.uptime_seconds = *uptime;
  counters.clock_ticks = clock_ticks;
  counters.cpu_count = cpu_count;

  const bool uptime_ok = std::isfinite(counters.uptime_seconds) && counters.uptime_seconds >= 0.0;
  const bool ticks_ok = std::isfinite(clock_ticks) && clock_ticks > 0.0;
  if (!uptime_ok || !ticks_ok || cpu_count < 1 || counters.boot_id.empty()) return std::nullopt;
  return counters;
}

std::array<std::optional<std::uint64_t>, 5> multiwsl_pick_fields(const std::vector<std::string_view>& words,
                                                                 const std::array<std::size_t, 5>& indices) {
  std::array<std::optional<std::uint64_t>, 5> picked;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] >= words.size()) continue;
    if (auto value = parse_u64(words[indices[i]])) picked[i] = *value;
  }
  return picked;
}

std::optional<ActionScope> multiwsl_parse_action_scope(std::string_view distro, std::string_view boot_id,
                                                       std::string_view text) {
  const auto words = split_whitespace(text);
  if (distro.empty() || boot_id.empty() || words.size() != 3) return std::nullopt;
  if (words[0].size() < 5 || !words[0].starts_with("pid:[")) return std::nullopt;
  if (words[1].size() < 5 || !words[1].starts_with("mnt:[")) return std::nullopt;
  if (!parse_u32(words[2])) return std::nullopt;
  return ActionScope{std::string(distro), std::string(boot_id), std::string(words[0]), std::string(words[1]),
                     std::string(words[2])};
}

// ---------------------------------------------------------------------------
// BuildKit marks

std::optional<std::string> buildkit_parse_cgroup(std::string_view cgroup_text,
                                                 const std::optional<std::string>& label) {
  for (std::string_view line : split_lines(cgroup_text)) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos || !parse_u32(line.substr(0, first))) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view path = line.substr(second + 1);
    if (path.size() < kBuildKitPath.size() || !path.starts_with(kBuildKitPath)) continue;
    const std::string_view rest = path.substr(kBuildKitPath.size());
    const std::string_view id = rest.substr(0, rest.find('/'));
    if (!buildkit_valid_id(id)) continue;
    return buildkit_source_name(label, id);
  }
  return std::nullopt;
}

bool buildkit_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_') return false;
  }
  return true;
}

std::string buildkit_source_name(const std::optional<std::string>& label, std::string_view id) {
  std::string name(kBuildKitSourcePrefix);
  if (label) name += *label;
  name += ':';
  name += id;
  return name;
}

// ---------------------------------------------------------------------------
// WSL kernel CPU

std::optional<double> system_counters_cpu_percent(const DistroSample& previous, const DistroSample& current,
                                                  std::uint32_t logical_cpu_count) {
  if (!previous.system || !current.system) return std::nullopt;
  const SystemCounters& before = *previous.system;
  const SystemCounters& after = *current.system;
  if (before.boot_id != after.boot_id || before.cpu_count != after.cpu_count) return std::nullopt;
  if (logical_cpu_count == 0 || before.clock_ticks != after.clock_ticks) return std::nullopt;
  const double uptime_delta = after.uptime_seconds - before.uptime_seconds;
  if (!(uptime_delta > 0.0)) return std::nullopt;

  const std::array<std::pair<std::uint64_t, std::uint64_t>, 5> busy = {{{before.user, after.user},
                                                                        {before.nice, after.nice},
                                                                        {before.system, after.system},
                                                                        {before.irq, after.irq},
                                                                        {before.softirq, after.softirq}}};
  std::uint64_t total = 0;
  for (const auto& [then, now] : busy) {
    if (now < then) return std::nullopt;
    const std::uint64_t delta = now - then;
    if (total + delta < total) return std::nullopt;
    total += delta;
  }
  return static_cast<double>(total) / after.clock_ticks / uptime_delta / static_cast<double>(logical_cpu_count) *
         100.0;
}

}  // namespace qorvex
