// Program entry: the option parser with its usage and version texts, the
// settings records built from the command line, and the one-shot run.
// The interactive UI and the MCP server live in their own modules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "monitor.hpp"
#include "options.hpp"
#include "result.hpp"

namespace qorvex {

// The parsed command line, in the order the options are documented.
struct CliOptions {
  std::optional<std::string> distro;  // trimmed, never empty
  Duration interval{3, 0};
  std::uint64_t limit = 30;
  std::uint64_t container_process_limit = 5;
  SortOrder sort_order = SortOrder::Desc;
  SortKey sort_key = SortKey::Cpu;
  HeaderMode header_mode = HeaderMode::Compact;
  bool json = false;
  bool show_wsl_host = false;
  bool wsl_only = false;
  bool no_wslc = false;
  bool hide_infra = false;
  bool hide_windows = false;
  bool tree = false;
  bool no_docker = false;
  bool interactive = false;
  // While parsing: the last explicit choice; afterwards the effective value
  // (true unless --json when no choice was given).
  bool show_container_processes = true;
  bool container_processes_explicit = false;
  CpuScale cpu_scale = CpuScale::Core;
  bool cpu_scale_explicit = false;
  ColorMode color_mode = ColorMode::Auto;

  friend bool operator==(const CliOptions&, const CliOptions&) = default;
};

// What the command line asks for: a run with the options, or the usage or
// version text (acted on as soon as the parser reached -h/--help or
// -V/--version; the caller prints it and exits with code 0).
enum class CliOutcome { Run, Help, Version };

struct CliParse {
  CliOutcome outcome = CliOutcome::Run;
  CliOptions options;  // meaningful for Run
};

// Parses the arguments after the program name, left to right. The first
// problem is the error: a message error, or the number error of a numeric
// value (its debug form names the record and the kind). Combinations are not
// checked here. Never exits and never prints.
[[nodiscard]] Result<CliParse> cli_parse_args(std::span<const std::string> args);

// "cpu", "memory", "name"; otherwise
// "invalid sort key {:?}; expected cpu, memory or name".
[[nodiscard]] Result<SortKey> parse_sort_key(std::string_view text);
// "auto", "always", "never"; otherwise
// "invalid color {:?}; expected auto, always or never".
[[nodiscard]] Result<ColorMode> parse_color_mode(std::string_view text);

// The usage text (37 lines, each ending in a line feed).
std::string cli_usage_text();
// "qorvex 1.1.1\n".
std::string cli_version_text();
// Writes the usage text to standard output.
void cli_print_usage();

// The two checks made after the whole line: --interactive with --json, and
// --json with an explicit --cpu-scale core.
[[nodiscard]] Result<void> cli_check_combinations(const CliOptions& options);

// The measurement settings of a command line: copies of the collection and
// view options, the effective container-process choice and whether
// application metadata is collected.
CollectorConfig cli_collector_config(const CliOptions& options);

// What a one-shot run writes to standard error before its output: one line
// "warning: {}" per warning, in order, with control characters replaced by
// spaces (warnings carry outside programs' names and messages).
std::string cli_warning_lines(const MonitorSnapshot& snapshot);
// What a one-shot run writes to standard output: the flat table, the tree
// text (both as rendered), or the rows or tree JSON followed by one line feed.
std::string cli_render_once(const CliOptions& options, const MonitorSnapshot& snapshot);

// "Error: {debug form}\n": the report line of a failed run.
std::string cli_error_report(const Error& error);

// The program's main function: returns the process exit code.
int cli_main(int argc, char** argv);

}  // namespace qorvex
