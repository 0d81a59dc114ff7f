// Program entry: the option parser, the usage and version texts, the settings
// built from the command line, and the road of one run.
#include "cli.hpp"

#include <array>
#include <exception>
#include <utility>

#include "exec.hpp"
#include "mcp.hpp"
#include "numbers.hpp"
#include "output.hpp"
#include "process_io.hpp"
#include "text.hpp"
#include "tui_loop.hpp"

namespace qorvex {

namespace {

// Printed in the usage text in place of its placeholder; CliOptions sets its own default interval
// separately, so the two are not tied together in code.
constexpr std::uint64_t kDefaultIntervalMs = 3000;
// Lowest value --interval-ms accepts: "99" is refused with an error, while "100" is stored as 100
// milliseconds.
constexpr std::uint64_t kMinIntervalMs = 100;

// The number error of a numeric option value: the parser's message as its
// text, and a debug form that names the record and its kind.
Error number_error(const Error& parse_error) {
  // The kind is picked from the exact text of the parser's message. The two messages matched below
  // give Empty or PosOverflow, and every other message keeps InvalidDigit, so any change of
  // wording in parse_u64 moves those errors into this fallback.
  std::string_view kind = "InvalidDigit";
  if (parse_error.message == "cannot parse integer from empty string") kind = "Empty";
  if (parse_error.message == "number too large to fit in target type") kind = "PosOverflow";
  return Error::with_debug(parse_error.message, "ParseIntError { kind: " + std::string(kind) + " }");
}

// Used by every numeric option. A value that parse_u64 rejects comes back as the number error, and
// its debug form is what the final error report prints.
[[nodiscard]] Result<std::uint64_t> parse_number(std::string_view text) {
  auto value = parse_u64(text);
  if (!value) return number_error(value.error());
  return *value;
}

// Looks a value up in a table of (text, value) pairs; exact, case-sensitive.
template <typename T, std::size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view text) {
  // Scans the table in order and returns the first equal name. "CPU" or " cpu" finds nothing,
  // since there is no case folding or trimming.
  for (const auto& [name, value] : table) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// These are the choice tables behind --sort, --sort-order, --cpu-scale, --header and --color. The
// expected-choices texts in apply_value and the parse functions are written out by hand, so a new
// entry needs those texts changed too.
constexpr std::array<std::pair<std::string_view, SortKey>, 3> kSortKeys{
    {{"cpu", SortKey::Cpu}, {"memory", SortKey::Memory}, {"name", SortKey::Name}}};
constexpr std::array<std::pair<std::string_view, SortOrder>, 2> kSortOrders{
    {{"asc", SortOrder::Asc}, {"desc", SortOrder::Desc}}};
constexpr std::array<std::pair<std::string_view, CpuScale>, 2> kCpuScales{
    {{"core", CpuScale::Core}, {"host", CpuScale::Host}}};
constexpr std::array<std::pair<std::string_view, HeaderMode>, 2> kHeaderModes{
    {{"classic", HeaderMode::Classic}, {"compact", HeaderMode::Compact}}};
constexpr std::array<std::pair<std::string_view, ColorMode>, 3> kColorModes{
    {{"auto", ColorMode::Auto}, {"always", ColorMode::Always}, {"never", ColorMode::Never}}};

// "invalid {what} {:?}; expected {choices}".
Error invalid_choice(std::string_view what, std::string_view value, std::string_view choices) {
  // The value goes through quote_text before it is placed between the option's description and the
  // list of expected choices.
  return Error::msg("invalid " + std::string(what) + " " + quote_text(value) + "; expected " + std::string(choices));
}

// The options that take the next argument as their value.
enum class ValueOption { Limit, IntervalMs, Sort, SortOrder, CpuScale, Distro, ContainerProcessLimit, Header, Color };

// One row per spelling of a value option: the spelling, matched exactly; the option it sets; and
// the error text used when it is the last argument.
struct ValueOptionName {
  std::string_view name;
  ValueOption option;
  std::string_view requires_message;
};

// Both spellings of the container process limit set the same option and share one missing-value
// message, which names --container-process-limit.
constexpr std::array<ValueOptionName, 10> kValueOptions{{
    {"--limit", ValueOption::Limit, "--limit requires a value"},
    {"--interval-ms", ValueOption::IntervalMs, "--interval-ms requires a value"},
    {"--sort", ValueOption::Sort, "--sort requires cpu, memory or name"},
    {"--sort-order", ValueOption::SortOrder, "--sort-order requires asc or desc"},
    {"--cpu-scale", ValueOption::CpuScale, "--cpu-scale requires core or host"},
    {"--distro", ValueOption::Distro, "--distro requires a name"},
    {"--container-process-limit", ValueOption::ContainerProcessLimit, "--container-process-limit requires a value"},
    {"--docker-process-limit", ValueOption::ContainerProcessLimit, "--container-process-limit requires a value"},
    {"--header", ValueOption::Header, "--header requires classic or compact"},
    {"--color", ValueOption::Color, "--color requires auto, always or never"},
}};

// Overwrites any earlier value of the same option, so --limit 5 --limit 8 ends with a limit of 8.
// On error, options may already hold values from earlier arguments, but the caller drops the whole
// parse.
[[nodiscard]] Result<void> apply_value(CliOptions& options, ValueOption option, std::string_view value) {
  switch (option) {
    case ValueOption::Limit: {
      auto n = parse_number(value);
      if (!n) return std::move(n).error();
      // Zero is accepted here, unlike for the container process limit.
      options.limit = *n;
      return {};
    }
    case ValueOption::IntervalMs: {
      auto n = parse_number(value);
      if (!n) return std::move(n).error();
      // The bound is checked after parsing, so "abc" gives the number error and "50" gives this
      // message.
      if (*n < kMinIntervalMs) return Error::msg("--interval-ms must be at least 100");
      options.interval = Duration::from_milliseconds(*n);
      return {};
    }
    case ValueOption::ContainerProcessLimit: {
      auto n = parse_number(value);
      if (!n) return std::move(n).error();
      // Zero is the only parsed value refused here.
      if (*n == 0) return Error::msg("--container-process-limit must be at least 1");
      options.container_process_limit = *n;
      return {};
    }
    case ValueOption::Sort: {
      // Goes through parse_sort_key, so the error text is the one that function builds.
      auto key = parse_sort_key(value);
      if (!key) return std::move(key).error();
      options.sort_key = *key;
      return {};
    }
    case ValueOption::SortOrder: {
      const auto order = lookup(kSortOrders, value);
      if (!order) return invalid_choice("sort order", value, "asc or desc");
      options.sort_order = *order;
      return {};
    }
    case ValueOption::CpuScale: {
      const auto scale = lookup(kCpuScales, value);
      if (!scale) return invalid_choice("CPU scale", value, "core or host");
      options.cpu_scale = *scale;
      // Records that a scale was given at all; cli_check_combinations needs this to tell an
      // explicit --cpu-scale core from the default.
      options.cpu_scale_explicit = true;
      return {};
    }
    case ValueOption::Distro: {
      // The trimmed name is what gets stored, so " dev " becomes "dev", and a value made only of
      // spaces is refused.
      const std::string_view name = trim(value);
      if (name.empty()) return Error::msg("--distro requires a non-empty name");
      options.distro = std::string(name);
      return {};
    }
    case ValueOption::Header: {
      const auto mode = lookup(kHeaderModes, value);
      if (!mode) return invalid_choice("header", value, "classic or compact");
      options.header_mode = *mode;
      return {};
    }
    case ValueOption::Color: {
      auto mode = parse_color_mode(value);
      if (!mode) return std::move(mode).error();
      options.color_mode = *mode;
      return {};
    }
  }
  // Reached only for a ValueOption outside the listed cases, which then changes nothing.
  return {};
}

// The flags; false when `arg` is none of them.
bool apply_flag(CliOptions& options, std::string_view arg) {
  // Counts as a known argument, so it never reaches the value-option search.
  if (arg == "--once") return true;  // one measurement is already the default
  if (arg == "-i" || arg == "--interactive") {
    options.interactive = true;
  } else if (arg == "--json") {
    options.json = true;
  } else if (arg == "--tree") {
    options.tree = true;
  } else if (arg == "--show-wsl-host") {
    options.show_wsl_host = true;
  } else if (arg == "--wsl-only") {
    options.wsl_only = true;
  } else if (arg == "--no-wslc") {
    options.no_wslc = true;
  } else if (arg == "--no-docker") {
    options.no_docker = true;
  } else if (arg == "--show-container-processes" || arg == "--show-docker-processes") {
    // The show and hide flags overwrite each other, so the last one on the line wins. The explicit
    // mark stops cli_parse_args from deriving the value from --json.
    options.show_container_processes = true;
    options.container_processes_explicit = true;
  } else if (arg == "--hide-container-processes") {
    options.show_container_processes = false;
    options.container_processes_explicit = true;
  } else if (arg == "--hide-infra") {
    options.hide_infra = true;
  } else if (arg == "--hide-windows") {
    options.hide_windows = true;
  } else {
    // Not a flag; cli_parse_args then looks the argument up among the value options.
    return false;
  }
  return true;
}

// The usage lines; line 15 holds the default interval.
constexpr std::array<std::string_view, 37> kUsageLines{{
    "qorvex " QORVEX_VERSION,
    "",
    "Unified Windows, WSL, WSL Containers, and Docker resource monitor",
    "",
    "USAGE:",
    "    qorvex [OPTIONS]",
    "    qorvex mcp [COLLECTOR OPTIONS] (read-only stdio; see qorvex mcp --help)",
    "",
    "OPTIONS:",
    "    --once                 Take one sampled measurement (default behavior)",
    "    -i, --interactive      Run the continuously updating terminal UI",
    "    --json                 Emit JSON instead of a table (not valid with --interactive)",
    "    --tree                 Show the CPU attribution tree (initial TUI view when interactive)",
    "    --limit N              Show at most N flat resources [default: 30]",
    "    --interval-ms N        Sampling/refresh interval in milliseconds [default: {}]",
    "    --sort KEY            Sort resources by cpu, memory or name [default: cpu]",
    "    --sort-order ORDER    Sort direction: asc or desc [default: desc]",
    "    --cpu-scale SCALE      CPU display scale: core or host [default: core]",
    "    --show-wsl-host        Include raw vmmem/vmmemWSL/vmmemwslc-* rows in flat views",
    "    --distro NAME          Select the primary WSL distro (Windows-native only)",
    "    --wsl-only             Skip Windows, additional distro, and WSLC collectors",
    "    --no-wslc              Disable automatic WSLC container collection",
    "    --no-docker            Disable automatic Docker container collection",
    "    --show-container-processes Include Docker/WSLC processes (default for text/TUI)",
    "    --hide-container-processes Hide Docker/WSLC processes from flat output",
    "    --container-process-limit N Show at most N processes per container [default: 5]",
    "    --hide-infra           Hide infrastructure resource rows",
    "    --hide-windows         Hide Windows processes/applications (summary totals kept)",
    "    -h, --help             Show this help",
    "    -V, --version          Show version",
    "",
    "TUI DISPLAY:",
    "    --header MODE          compact (two lines, default) or classic (one line)",
    "    --color MODE           auto (default), always or never; auto honors NO_COLOR",
    "",
    "Press ? in the TUI for summary metrics and controls. Environment observations",
    "may overlap (WSL can include Docker); they are not an additive host breakdown.",
}};

}  // namespace

Result<SortKey> parse_sort_key(std::string_view text) {
  const auto key = lookup(kSortKeys, text);
  if (!key) return invalid_choice("sort key", text, "cpu, memory or name");
  return *key;
}

Result<ColorMode> parse_color_mode(std::string_view text) {
  const auto mode = lookup(kColorModes, text);
  if (!mode) return invalid_choice("color", text, "auto, always or never");
  return *mode;
}

Result<CliParse> cli_parse_args(std::span<const std::string> args) {
  CliParse parse;
  CliOptions& options = parse.options;
  // Arguments are read left to right, and the first failure ends parsing, so later arguments are
  // never checked.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help and version only win from where they stand: --help --limit x gives Help, but --limit x
    // --help fails on x first. The options returned with them are those parsed so far, without the
    // container-process default applied.
    if (arg == "-h" || arg == "--help") return CliParse{CliOutcome::Help, options};
    if (arg == "-V" || arg == "--version") return CliParse{CliOutcome::Version, options};
    if (apply_flag(options, arg)) continue;
    const ValueOptionName* value_option = nullptr;
    // The loop runs through the whole table without stopping, so the last matching row would win.
    // The spellings are distinct, so at most one row matches.
    for (const ValueOptionName& candidate : kValueOptions) {
      if (candidate.name == arg) value_option = &candidate;
    }
    if (value_option == nullptr) return Error::msg("unknown argument: " + std::string(arg));
    // A value option given as the last argument is an error naming that option.
    if (i + 1 >= args.size()) return Error::msg(std::string(value_option->requires_message));
    // So --distro --json sets the distro to "--json" instead of turning on JSON output.
    ++i;  // the value, whatever it looks like
    if (auto applied = apply_value(options, value_option->option, args[i]); !applied) {
      return std::move(applied).error();
    }
  }
  // Applied once, after all arguments. Without a show or hide flag, container processes are shown
  // for text and TUI output and hidden for --json.
  if (!options.container_processes_explicit) options.show_container_processes = !options.json;
  return parse;
}

std::string cli_usage_text() {
  std::string out;
  for (std::string_view line : kUsageLines) {
    // Only the first {} of a line is replaced: the line is split around it, and the default
    // interval's digits, such as 3000, go between the two halves.
    if (const std::size_t at = line.find("{}"); at != std::string_view::npos) {
      out.append(line.substr(0, at)).append(std::to_string(kDefaultIntervalMs)).append(line.substr(at + 2));
    } else {
      out.append(line);
    }
    // Every line ends in a line feed, the empty ones included.
    out += '\n';
  }
  return out;
}

std::string cli_version_text() { return "qorvex " QORVEX_VERSION "\n"; }

// A failed write is ignored, and the run still reports success.
void cli_print_usage() { (void)process_write_stdout(cli_usage_text()); }

Result<void> cli_check_combinations(const CliOptions& options) {
  // Checked on the complete parse result, so the order of the options on the line does not matter.
  if (options.interactive && options.json) return Error::msg("--interactive cannot be combined with --json");
  // Only an explicit core is refused; --json alone, or --json with --cpu-scale host, passes.
  if (options.json && options.cpu_scale_explicit && options.cpu_scale == CpuScale::Core) {
    return Error::msg("--json uses host-wide CPU values; --cpu-scale core is display-only");
  }
  return {};
}

// Copies only the collection settings. json, tree, cpu_scale, header_mode and color_mode stay in
// CliOptions for rendering and for the UI.
CollectorConfig cli_collector_config(const CliOptions& options) {
  CollectorConfig config;
  config.distro = options.distro;
  CollectorOptions& o = config.options;
  o.interval = options.interval;
  o.limit = options.limit;
  o.container_process_limit = options.container_process_limit;
  o.sort_order = options.sort_order;
  o.sort_key = options.sort_key;
  o.show_wsl_host = options.show_wsl_host;
  o.wsl_only = options.wsl_only;
  o.no_wslc = options.no_wslc;
  o.no_docker = options.no_docker;
  o.hide_infra = options.hide_infra;
  o.hide_windows = options.hide_windows;
  o.show_container_processes = options.show_container_processes;
  // Traced case by case: interactive always collects. Otherwise --hide-windows turns collection
  // off. Otherwise text output collects, --json collects only together with --tree, and --json
  // alone does not.
  o.collect_app_metadata = options.interactive || (!options.hide_windows && (!options.json || options.tree));
  return config;
}

std::string cli_warning_lines(const MonitorSnapshot& snapshot) {
  std::string out;
  // Each warning goes through sanitize_text before getting its prefix. With no warnings the result
  // is empty, and run_once then skips the write.
  for (const std::string& warning : snapshot.warnings) out += "warning: " + sanitize_text(warning) + "\n";
  return out;
}

std::string cli_render_once(const CliOptions& options, const MonitorSnapshot& snapshot) {
  if (options.json) {
    // JSON output gets a trailing line feed added here; the flat and tree text renderings are
    // returned as they come.
    return (options.tree ? output_json_tree_text(snapshot.tree) : output_json_rows_text(snapshot.rows)) + "\n";
  }
  return options.tree ? output_render_tree(snapshot, options.cpu_scale) : output_render_flat(snapshot, options.cpu_scale);
}

// Uses the debug form rather than the message, so a number error prints its ParseIntError record
// with its kind.
std::string cli_error_report(const Error& error) { return "Error: " + error.debug() + "\n"; }

namespace {

// The `mcp` command: everything after the word "mcp".
[[nodiscard]] Result<void> run_mcp(std::span<const std::string> args) { return mcp_main(args); }

// The interactive terminal UI.
[[nodiscard]] Result<void> run_interactive(const CliOptions& options, const CollectorConfig& config) {
  // From config, only the collector options and the distro go to the UI; the view choices come
  // straight from options.
  return tui_run(config.options, config.distro, options.tree, options.cpu_scale, options.header_mode,
                 options.color_mode);
}

// One measurement, printed once: the warnings first, then the output.
[[nodiscard]] Result<void> run_once(const CliOptions& options, const CollectorConfig& config) {
  // A failed collection returns before anything is written, so neither warnings nor output appear.
  auto snapshot = monitor_collect(config);
  if (!snapshot) return std::move(snapshot).error();
  // A warning that cannot be written does not stop the output.
  if (const std::string warnings = cli_warning_lines(*snapshot); !warnings.empty()) {
    (void)process_write_stderr(warnings);
  }
  // Unlike a failed warning write, a failed write of the output makes the run fail.
  if (!process_write_stdout(cli_render_once(options, *snapshot))) {
    return Error::msg("failed to write to standard output");
  }
  return {};
}

[[nodiscard]] Result<void> run(std::span<const std::string> args) {
  // Only an exact first argument "mcp" selects the server; "mcp" anywhere later is an unknown
  // argument. An empty argument list runs one measurement with the defaults.
  if (!args.empty() && args.front() == "mcp") return run_mcp(args.subspan(1));
  auto parse = cli_parse_args(args);
  if (!parse) return std::move(parse).error();
  switch (parse->outcome) {
    case CliOutcome::Help:
      cli_print_usage();
      return {};
    // A failed write of the version text is ignored, as with the usage text.
    case CliOutcome::Version:
      (void)process_write_stdout(cli_version_text());
      return {};
    case CliOutcome::Run:
      break;
  }
  const CliOptions& options = parse->options;
  // Combinations are checked before any collector configuration is built or anything is measured.
  if (auto checked = cli_check_combinations(options); !checked) return std::move(checked).error();
  const CollectorConfig config = cli_collector_config(options);
  if (options.interactive) return run_interactive(options, config);
  return run_once(options, config);
}

}  // namespace

// exec_end_runs_with_process is called before the arguments are even converted, so it covers every
// run, the mcp command included. The exit code is 0 on success and 1 for every error or exception.
int cli_main(int argc, char** argv) {
  // An exception is reported like any other failure, never as a crash with
  // an exit code of its own.
  // Outside programs still running when this process ends, or is ended, end with it.
  exec_end_runs_with_process();
  Result<void> result;
  try {
    // Argument conversion sits inside the try, so an exception thrown there is reported the same
    // way as one thrown during the run.
    const std::vector<std::string> args = process_arguments(argc, argv);
    result = run(args);
  } catch (const std::exception& e) {
    // The exception becomes a plain message error holding the text of what().
    result = Error::msg(e.what());
  } catch (...) {
    result = Error::msg("unknown error");
  }
  if (result) return 0;
  // A failed write of the report changes nothing: the exit code stays 1.
  (void)process_write_stderr(cli_error_report(result.error()));
  return 1;
}

}  // namespace qorvex
