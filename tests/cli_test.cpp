// Program entry: the option table, the usage and version texts, the settings
// built from a command line, and runs of the real qorvex binary.
#include "cli.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec.hpp"
#include "fake_env.hpp"
#include "output.hpp"
#include "query_api.hpp"

namespace qorvex {
namespace {

using Args = std::vector<std::string>;

// `expected` edits a default CliOptions, so each case lists only the fields a command line
// changes.
struct ParseCase {
  const char* label;
  Args args;
  std::function<void(CliOptions&)> expected;  // changes from the defaults
};

Result<CliParse> parse(const Args& args) { return cli_parse_args(args); }

// Every line must parse to Run and equal the defaults with the case's edits. As the cases show,
// --limit accepts a leading '+', leading zeros and the 64-bit maximum. Milliseconds become seconds
// plus nanoseconds (1500 gives {1, 500000000}). --distro is trimmed of ASCII and non-breaking
// spaces. --docker-process-limit sets container_process_limit. For repeated options the last one
// wins.
TEST(CliParseArgs, OptionTable) {
  const std::vector<ParseCase> cases = {
      {"no arguments", {}, [](CliOptions&) {}},
      {"--once does nothing", {"--once"}, [](CliOptions&) {}},
      {"--json hides container processes", {"--json"}, [](CliOptions& o) {
         o.json = true;
         // --json alone turns container processes off because neither show nor hide was given
         // explicitly.
         o.show_container_processes = false;
       }},
      {"--json with the docker alias", {"--json", "--show-docker-processes"}, [](CliOptions& o) {
         o.json = true;
         // With an explicit show, container processes keep their default of on, even under --json.
         o.container_processes_explicit = true;
       }},
      {"show then hide", {"--show-container-processes", "--hide-container-processes"}, [](CliOptions& o) {
         o.show_container_processes = false;
         // Of show and hide, the last one wins, and either marks the choice explicit.
         o.container_processes_explicit = true;
       }},
      {"limit 0", {"--limit", "0"}, [](CliOptions& o) { o.limit = 0; }},
      {"limit +5", {"--limit", "+5"}, [](CliOptions& o) { o.limit = 5; }},
      {"limit with leading zeros", {"--limit", "007"}, [](CliOptions& o) { o.limit = 7; }},
      {"largest limit", {"--limit", "18446744073709551615"}, [](CliOptions& o) { o.limit = 18446744073709551615u; }},
      {"interval 100", {"--interval-ms", "100"}, [](CliOptions& o) { o.interval = Duration{0, 100'000'000}; }},
      {"interval 1500", {"--interval-ms", "1500"}, [](CliOptions& o) { o.interval = Duration{1, 500'000'000}; }},
      {"docker process limit", {"--docker-process-limit", "2"}, [](CliOptions& o) { o.container_process_limit = 2; }},
      {"distro trimmed", {"--distro", " \u00a0Ubuntu\t"}, [](CliOptions& o) { o.distro = "Ubuntu"; }},
      {"last distro wins", {"--distro", "a", "--distro", "b"}, [](CliOptions& o) { o.distro = "b"; }},
      {"last cpu scale wins", {"--cpu-scale", "core", "--cpu-scale", "host"}, [](CliOptions& o) {
         o.cpu_scale = CpuScale::Host;
         // Any --cpu-scale marks the scale explicit. cli_check_combinations uses this flag
         // together with --json.
         o.cpu_scale_explicit = true;
       }},
      {"interactive with json parses", {"--interactive", "--json"}, [](CliOptions& o) {
         o.interactive = true;
         o.json = true;
         // --interactive and --json parse together here; CliCombinations rejects them as a pair
         // later.
         o.show_container_processes = false;
       }},
      {"every flag", {"-i", "--tree", "--show-wsl-host", "--wsl-only", "--no-wslc", "--no-docker", "--hide-infra",
                      "--hide-windows", "--sort", "name", "--sort-order", "asc", "--header", "classic", "--color",
                      "never", "--color", "always"},
       [](CliOptions& o) {
         o.interactive = o.tree = o.show_wsl_host = o.wsl_only = o.no_wslc = o.no_docker = true;
         o.hide_infra = o.hide_windows = true;
         o.sort_key = SortKey::Name;
         o.sort_order = SortOrder::Asc;
         o.header_mode = HeaderMode::Classic;
         // The two --color options resolve to the last one, always.
         o.color_mode = ColorMode::Always;
       }},
      {"flag twice", {"--tree", "--tree", "--sort", "memory"}, [](CliOptions& o) {
         o.tree = true;
         o.sort_key = SortKey::Memory;
       }},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = parse(c.args);
    ASSERT_TRUE(result.ok()) << result.error().debug();
    EXPECT_EQ(result->outcome, CliOutcome::Run);
    CliOptions expected;
    c.expected(expected);
    EXPECT_EQ(result->options, expected);
  }
}

// String errors appear quoted, with escapes, while number errors use the ParseIntError form.
struct ErrorCase {
  const char* label;
  Args args;
  std::string debug;  // the text after "Error: "
};

// Parsing stops at the first error in argument order. There is no "--opt=value" form and no
// grouping of short options. "mcp" is rejected once it follows an option. A value option takes the
// next argument even if it looks like an option. In "99999999999999999999x" the overflow is found
// before the 'x' is reached, so the kind is PosOverflow.
TEST(CliParseArgs, Errors) {
  const std::vector<ErrorCase> cases = {
      {"limit without value", {"--limit"}, R"("--limit requires a value")"},
      {"unknown argument", {"--frobnicate"}, R"("unknown argument: --frobnicate")"},
      {"joined value", {"--limit=5"}, R"("unknown argument: --limit=5")"},
      {"grouped short options", {"-ih"}, R"("unknown argument: -ih")"},
      {"empty argument", {""}, R"("unknown argument: ")"},
      {"mcp after an option", {"--json", "mcp"}, R"("unknown argument: mcp")"},
      {"first error wins", {"--bad", "--limit"}, R"("unknown argument: --bad")"},
      {"unknown before help", {"--nope", "--help"}, R"("unknown argument: --nope")"},
      {"limit ten", {"--limit", "ten"}, "ParseIntError { kind: InvalidDigit }"},
      {"limit -5", {"--limit", "-5"}, "ParseIntError { kind: InvalidDigit }"},
      {"limit +", {"--limit", "+"}, "ParseIntError { kind: InvalidDigit }"},
      {"limit with a space", {"--limit", "1 "}, "ParseIntError { kind: InvalidDigit }"},
      {"limit empty", {"--limit", ""}, "ParseIntError { kind: Empty }"},
      {"limit too large", {"--limit", "18446744073709551616"}, "ParseIntError { kind: PosOverflow }"},
      {"first bad character decides", {"--limit", "99999999999999999999x"}, "ParseIntError { kind: PosOverflow }"},
      {"interval 99", {"--interval-ms", "99"}, R"("--interval-ms must be at least 100")"},
      {"interval without value", {"--interval-ms"}, R"("--interval-ms requires a value")"},
      {"docker process limit 0", {"--docker-process-limit", "0"}, R"("--container-process-limit must be at least 1")"},
      {"container process limit without value", {"--docker-process-limit"},
       R"("--container-process-limit requires a value")"},
      {"sort is case-sensitive", {"--sort", "CPU"}, R"("invalid sort key \"CPU\"; expected cpu, memory or name")"},
      {"sort takes an option as value", {"--sort", "--json"},
       R"("invalid sort key \"--json\"; expected cpu, memory or name")"},
      {"sort without value", {"--sort"}, R"("--sort requires cpu, memory or name")"},
      {"sort order", {"--sort-order", "up"}, R"("invalid sort order \"up\"; expected asc or desc")"},
      {"sort order without value", {"--sort-order"}, R"("--sort-order requires asc or desc")"},
      {"cpu scale", {"--cpu-scale", "all"}, R"("invalid CPU scale \"all\"; expected core or host")"},
      {"cpu scale without value", {"--cpu-scale"}, R"("--cpu-scale requires core or host")"},
      {"distro without value", {"--distro"}, R"("--distro requires a name")"},
      {"distro of spaces", {"--distro", "  "}, R"("--distro requires a non-empty name")"},
      {"header", {"--header", "big"}, R"("invalid header \"big\"; expected classic or compact")"},
      {"header without value", {"--header"}, R"("--header requires classic or compact")"},
      {"color", {"--color", "yes\n"}, R"("invalid color \"yes\\n\"; expected auto, always or never")"},
      {"color without value", {"--color"}, R"("--color requires auto, always or never")"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = parse(c.args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().debug(), c.debug);
  }
}

TEST(CliParseArgs, HelpAndVersionActWhenReached) {
  // --help and -V act as soon as they are reached, so later unknown arguments or missing values go
  // unseen. An unknown argument before them fails first.
  EXPECT_EQ(parse({"--help", "--nope"})->outcome, CliOutcome::Help);
  EXPECT_EQ(parse({"-i", "--json", "-h"})->outcome, CliOutcome::Help);
  EXPECT_EQ(parse({"-V", "--limit"})->outcome, CliOutcome::Version);
  EXPECT_EQ(parse({"--version"})->outcome, CliOutcome::Version);
  // A value option takes "--help" as its value.
  EXPECT_EQ(parse({"--distro", "--help"})->options.distro, "--help");
  EXPECT_EQ(cli_version_text(), "qorvex 1.1.1\n");
}

// The error keeps the number parser's own message, while the report prints the kind in debug form
// after "Error: " and ends with a line feed.
TEST(CliParseArgs, NumberErrorKeepsTheParserMessage) {
  const auto result = parse({"--limit", "x"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "invalid digit found in string");
  EXPECT_EQ(cli_error_report(result.error()), "Error: ParseIntError { kind: InvalidDigit }\n");
}

// These parsers are case-sensitive and do not trim, so " cpu" and "Auto" fail with the value
// quoted.
TEST(CliParseArgs, SharedValueParsers) {
  EXPECT_EQ(*parse_sort_key("memory"), SortKey::Memory);
  EXPECT_EQ(parse_sort_key(" cpu").error().message, "invalid sort key \" cpu\"; expected cpu, memory or name");
  EXPECT_EQ(*parse_color_mode("never"), ColorMode::Never);
  EXPECT_EQ(parse_color_mode("Auto").error().message, "invalid color \"Auto\"; expected auto, always or never");
}

// The whole usage text is compared byte for byte, so any change to an option or its help line must
// also be made here.
TEST(CliUsage, WholeText) {
  EXPECT_EQ(cli_usage_text(),
            "qorvex 1.1.1\n"
            "\n"
            "Unified Windows, WSL, WSL Containers, and Docker resource monitor\n"
            "\n"
            "USAGE:\n"
            "    qorvex [OPTIONS]\n"
            "    qorvex mcp [COLLECTOR OPTIONS] (read-only stdio; see qorvex mcp --help)\n"
            "\n"
            "OPTIONS:\n"
            "    --once                 Take one sampled measurement (default behavior)\n"
            "    -i, --interactive      Run the continuously updating terminal UI\n"
            "    --json                 Emit JSON instead of a table (not valid with --interactive)\n"
            "    --tree                 Show the CPU attribution tree (initial TUI view when interactive)\n"
            "    --limit N              Show at most N flat resources [default: 30]\n"
            "    --interval-ms N        Sampling/refresh interval in milliseconds [default: 3000]\n"
            "    --sort KEY            Sort resources by cpu, memory or name [default: cpu]\n"
            "    --sort-order ORDER    Sort direction: asc or desc [default: desc]\n"
            "    --cpu-scale SCALE      CPU display scale: core or host [default: core]\n"
            "    --show-wsl-host        Include raw vmmem/vmmemWSL/vmmemwslc-* rows in flat views\n"
            "    --distro NAME          Select the primary WSL distro (Windows-native only)\n"
            "    --wsl-only             Skip Windows, additional distro, and WSLC collectors\n"
            "    --no-wslc              Disable automatic WSLC container collection\n"
            "    --no-docker            Disable automatic Docker container collection\n"
            "    --show-container-processes Include Docker/WSLC processes (default for text/TUI)\n"
            "    --hide-container-processes Hide Docker/WSLC processes from flat output\n"
            "    --container-process-limit N Show at most N processes per container [default: 5]\n"
            "    --hide-infra           Hide infrastructure resource rows\n"
            "    --hide-windows         Hide Windows processes/applications (summary totals kept)\n"
            "    -h, --help             Show this help\n"
            "    -V, --version          Show version\n"
            "\n"
            "TUI DISPLAY:\n"
            "    --header MODE          compact (two lines, default) or classic (one line)\n"
            "    --color MODE           auto (default), always or never; auto honors NO_COLOR\n"
            "\n"
            "Press ? in the TUI for summary metrics and controls. Environment observations\n"
            "may overlap (WSL can include Docker); they are not an additive host breakdown.\n");
}

// Combinations are checked on the final parsed options, so argument order does not matter. --json
// with an explicit core scale is rejected, but a later --cpu-scale host replaces it and the check
// passes.
TEST(CliCombinations, CheckedAfterTheWholeLine) {
  struct Case {
    Args args;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {{"-i", "--json"}, "--interactive cannot be combined with --json"},
      {{"--json", "-i"}, "--interactive cannot be combined with --json"},
      {{"--json", "--cpu-scale", "core"}, "--json uses host-wide CPU values; --cpu-scale core is display-only"},
      {{"--json", "--cpu-scale", "host"}, ""},
      {{"--json"}, ""},
      {{"--cpu-scale", "core", "--json", "--cpu-scale", "host"}, ""},
      {{"--tree", "-i"}, ""},
  };
  for (const Case& c : cases) {
    // Only the first argument is traced, which is enough to tell these cases apart.
    SCOPED_TRACE(c.args.front());
    const auto parsed = parse(c.args);
    ASSERT_TRUE(parsed.ok());
    const auto checked = cli_check_combinations(parsed->options);
    // An empty string stands for a check that passed, so one comparison covers both outcomes.
    EXPECT_EQ(checked.ok() ? std::string() : checked.error().message, c.error);
  }
}

// Container processes follow --json unless shown or hidden explicitly. Across these cases, app
// metadata is off for flat --json output and for --hide-windows without -i, and on otherwise.
TEST(CliCollectorConfig, DerivedOptions) {
  struct Case {
    Args args;
    bool show_container_processes;
    bool collect_app_metadata;
  };
  const std::vector<Case> cases = {
      {{}, true, true},
      {{"--json"}, false, false},
      {{"--json", "--show-container-processes"}, true, false},
      {{"--json", "--tree"}, false, true},
      {{"--hide-windows", "--tree"}, true, false},
      {{"--hide-windows", "-i"}, true, true},
      {{"--hide-container-processes", "-i"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CollectorConfig config = cli_collector_config(parse(c.args)->options);
    EXPECT_EQ(config.options.show_container_processes, c.show_container_processes);
    EXPECT_EQ(config.options.collect_app_metadata, c.collect_app_metadata);
  }

  // The remaining options pass straight through; 250 ms becomes {0, 250000000}. The full name
  // --container-process-limit is accepted as well as the docker alias.
  const CollectorConfig config = cli_collector_config(
      parse({"--distro", "dev", "--interval-ms", "250", "--limit", "3", "--container-process-limit", "9", "--sort",
             "name", "--sort-order", "asc", "--show-wsl-host", "--wsl-only", "--no-wslc", "--no-docker",
             "--hide-infra"})
          ->options);
  EXPECT_EQ(config.distro, "dev");
  EXPECT_EQ(config.options.interval, (Duration{0, 250'000'000}));
  EXPECT_EQ(config.options.limit, 3u);
  EXPECT_EQ(config.options.container_process_limit, 9u);
  EXPECT_EQ(config.options.sort_key, SortKey::Name);
  EXPECT_FALSE(config.options.descending());
  EXPECT_TRUE(config.options.show_wsl_host && config.options.wsl_only && config.options.no_wslc &&
              config.options.no_docker && config.options.hide_infra);
  // --hide-windows was not given, so it keeps its default of false.
  EXPECT_FALSE(config.options.hide_windows);
}

// ---- The real binary --------------------------------------------------------

CommandOutput run_qorvex(const Args& args) {
  // Runs the built binary with a 60-second limit. On failure it records the error and returns
  // empty output, so the caller's checks fail instead of reading a missing value.
  auto result = run_command("qorvex", args, std::chrono::seconds(60));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().debug());
  return result.ok() ? std::move(result).value() : CommandOutput{};
}

// Help and version go to standard output with exit code 0. Errors go to standard error as one
// "Error: " line with exit code 1. Non-ASCII UTF-8 arguments pass through into messages unchanged.
// "mcp" is matched case-sensitively, so "MCP" is unknown.
TEST(CliProcess, VersionHelpAndErrors) {
  struct Case {
    Args args;
    std::string out;
    std::string err;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "qorvex 1.1.1\n", "", 0},
      {{"--help", "--frobnicate"}, cli_usage_text(), "", 0},
      {{"-i", "--json", "--help"}, cli_usage_text(), "", 0},
      {{"--frobnicate", "--help"}, "", "Error: \"unknown argument: --frobnicate\"\n", 1},
      {{"--limit"}, "", "Error: \"--limit requires a value\"\n", 1},
      {{"--limit", "ten"}, "", "Error: ParseIntError { kind: InvalidDigit }\n", 1},
      {{"--sort", "fast"}, "", "Error: \"invalid sort key \\\"fast\\\"; expected cpu, memory or name\"\n", 1},
      {{"-i", "--json"}, "", "Error: \"--interactive cannot be combined with --json\"\n", 1},
      {{"MCP"}, "", "Error: \"unknown argument: MCP\"\n", 1},
      {{"--distro", "\xc3\xa9t\xc3\xa9", "--limit", "x\xc3\xa9"}, "", "Error: ParseIntError { kind: InvalidDigit }\n", 1},
      {{"--color", "\xc3\xa9t\xc3\xa9"}, "", "Error: \"invalid color \\\"\xc3\xa9t\xc3\xa9\\\"; expected auto, always or never\"\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandOutput output = run_qorvex(c.args);
    EXPECT_EQ(output.stdout_bytes, c.out);
    EXPECT_EQ(output.stderr_bytes, c.err);
    EXPECT_EQ(output.exit_code, c.code);
  }
}

TEST(CliProcess, InteractiveNeedsAConsole) {
  // Standard input and output are pipes here: the console error, nothing else.
  const CommandOutput interactive = run_qorvex({"-i"});
  // rfind at position 0 checks that the text starts with the prefix; the exact console error text
  // is not fixed here.
  EXPECT_EQ(interactive.stderr_bytes.rfind("Error: \"", 0), 0u) << interactive.stderr_bytes;
  EXPECT_EQ(interactive.stdout_bytes, "");
  EXPECT_EQ(interactive.exit_code, 1u);
}

TEST(CliProcess, McpGoesToItsEntry) {
  const CommandOutput mcp = run_qorvex({"mcp", "--help"});
  // The 44 characters are exactly the expected first line including its line feed.
  EXPECT_EQ(mcp.stdout_bytes.substr(0, 44), "qorvex mcp: read-only MCP over stdin/stdout\n");
  EXPECT_EQ(mcp.stderr_bytes, "");
  EXPECT_EQ(mcp.exit_code, 0u);
}

// ---- One-shot runs ----------------------------------------------------------

MonitorSnapshot small_snapshot(const CliOptions& options) {
  // One WSL process at 1.5 percent host-wide on a 4-CPU host, plus warnings containing an escape
  // and a newline. The options go through cli_collector_config as in the real program.
  ResourceRow bash;
  bash.environment = Environment::Wsl;
  bash.kind = ResourceKind::Process;
  bash.id = "7";
  bash.pid = 7;
  bash.name = "bash";
  bash.cpu_percent = 1.5;
  AttributionTree tree;
  tree.host_logical_cpu_count = 4;
  return query_build_views({bash}, tree, {"first \x1b[2J", "second\nline"}, cli_collector_config(options).options);
}

TEST(CliRenderOnce, EachOutputForm) {
  CliOptions options;
  // Core scale multiplies host-wide CPU by the CPU count: 1.5 × 4 shows as 6.00%. Unknown memory
  // prints as 0B and time as "-".
  EXPECT_EQ(cli_render_once(options, small_snapshot(options)),
            "Host logical CPUs: 4 | CPU scale: 1 core = 100%\n"
            "ENV     TYPE              ID/PID    CPU%       MEM      TIME+ COMMAND\n" +
                std::string(97, '-') +
                "\n"
                "WSL     process                7   6.00%        0B          -  bash\n");
  options.tree = true;
  options.cpu_scale = CpuScale::Host;
  EXPECT_EQ(cli_render_once(options, small_snapshot(options)),
            "Host logical CPUs: 4 | CPU scale: whole host = 100%\n\n");
  options.json = true;
  // JSON tree output lists every group array even when empty.
  EXPECT_EQ(cli_render_once(options, small_snapshot(options)),
            "{\n"
            "  \"host_logical_cpu_count\": 4,\n"
            "  \"groups\": [],\n"
            "  \"unmapped_children\": [],\n"
            "  \"docker_groups\": [],\n"
            "  \"wslc_groups\": [],\n"
            "  \"windows_applications\": []\n"
            "}\n");
  options.tree = false;
  // Flat JSON keeps the raw host-wide 1.5 and lists only the fields the row sets.
  EXPECT_EQ(cli_render_once(options, small_snapshot(options)),
            "[\n"
            "  {\n"
            "    \"environment\": \"wsl\",\n"
            "    \"kind\": \"process\",\n"
            "    \"id\": \"7\",\n"
            "    \"pid\": 7,\n"
            "    \"name\": \"bash\",\n"
            "    \"cpu_percent\": 1.5,\n"
            "    \"memory_bytes\": 0\n"
            "  }\n"
            "]\n");
  options.limit = 0;
  // A limit of 0 leaves an empty array.
  EXPECT_EQ(cli_render_once(options, small_snapshot(options)), "[]\n");
}

TEST(CliRenderOnce, WarningLinesAreSanitised) {
  // Each warning gets the "warning: " prefix. The escape byte and the embedded newline each turn
  // into a space ("first " plus ESC becomes "first  [2J"). No warnings give an empty string.
  EXPECT_EQ(cli_warning_lines(small_snapshot(CliOptions{})), "warning: first  [2J\nwarning: second line\n");
  EXPECT_EQ(cli_warning_lines(MonitorSnapshot{}), "");
}

// compare(0, n, prefix) only compares the first n characters, so a text shorter than the prefix
// gives a mismatch, not an exception.
bool starts_with(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Every line of standard error is a warning line, with no control character
// but the line feeds.
void expect_only_warnings(const std::string& err) {
  // Each line must end in a line feed, so a missing final line feed fails the ASSERT.
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << err;
    EXPECT_TRUE(starts_with(err.substr(start, end - start), "warning: ")) << err;
    start = end + 1;
  }
  // The char is cast to unsigned so UTF-8 bytes of 0x80 and above pass, while signed chars would
  // look negative.
  for (const char c : err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << err;
}

// Each command line runs under the "cli_replay" scope with the smallest interval the parser
// allows. Output must start with the expected text, end in one line feed without CRLF translation,
// and leave only warnings on standard error. The scope must record at least one powershell call.
TEST(CliProcess, OneShotRunsAgainstTheStandIns) {
  struct Case {
    Args args;
    std::string stdout_prefix;
    std::string stdout_part;  // somewhere in standard output
  };
  const std::vector<Case> cases = {
      {{}, "Host logical CPUs: 8 | CPU scale: 1 core = 100%\nENV     TYPE ", "\n        process                7"},
      {{"--tree", "--cpu-scale", "host"}, "Host logical CPUs: 8 | CPU scale: whole host = 100%\n\nWindows applications\n",
       "\nWSL VM "},
      {{"--json"}, "[\n  {\n    \"environment\": ", "\"memory_bytes\": "},
      {{"--json", "--tree"}, "{\n  \"host_logical_cpu_count\": 8,\n  \"groups\": [", "\"windows_applications\": ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::FakeScope scope("cli_replay");
    Args args = c.args;
    args.insert(args.end(), {"--interval-ms", "100"});
    const CommandOutput output = run_qorvex(args);
    EXPECT_EQ(output.exit_code, 0u) << output.stderr_bytes;
    EXPECT_TRUE(starts_with(output.stdout_bytes, c.stdout_prefix)) << output.stdout_bytes;
    EXPECT_NE(output.stdout_bytes.find(c.stdout_part), std::string::npos) << output.stdout_bytes;
    ASSERT_FALSE(output.stdout_bytes.empty());
    EXPECT_EQ(output.stdout_bytes.back(), '\n');
    EXPECT_EQ(output.stdout_bytes.find("\r\n"), std::string::npos);  // no text-mode translation
    if (c.stdout_prefix[0] == '[' || c.stdout_prefix[0] == '{') {
      // The byte before the last line feed is not another line feed, so JSON output ends with
      // exactly one.
      EXPECT_NE(output.stdout_bytes[output.stdout_bytes.size() - 2], '\n');  // exactly one line feed
    }
    expect_only_warnings(output.stderr_bytes);
    EXPECT_FALSE(scope.calls("powershell").empty());
  }
}

// A failing docker top is only a warning. Its error text keeps the escape sequences with each
// escape byte turned into a space, the run exits 0 and the table is still printed.
TEST(CliProcess, FailingOptionalSourceIsAWarning) {
  test::FakeScope scope("cli_listing_fails");
  const CommandOutput output = run_qorvex({"--interval-ms", "100", "--cpu-scale", "host"});
  EXPECT_EQ(output.exit_code, 0u);
  EXPECT_NE(output.stderr_bytes.find("warning: Docker container web process attribution unavailable: docker top "
                                     "failed: Error:  [31mNo such container: abc [0m\n"),
            std::string::npos)
      << output.stderr_bytes;
  expect_only_warnings(output.stderr_bytes);
  EXPECT_TRUE(starts_with(output.stdout_bytes, "Host logical CPUs: 8 | CPU scale: whole host = 100%\n"));
}

// A powershell failure is fatal: exit code 1, nothing on standard output, and one Error line with
// the command's text.
TEST(CliProcess, FatalFailureWritesNothingToStandardOutput) {
  test::FakeScope scope("cli_windows_down");
  const CommandOutput output = run_qorvex({"--interval-ms", "100", "--json"});
  EXPECT_EQ(output.exit_code, 1u);
  EXPECT_EQ(output.stdout_bytes, "");
  EXPECT_EQ(output.stderr_bytes, "Error: \"powershell.exe failed: Get-CimInstance : Access denied\"\n");
}

}  // namespace
}  // namespace qorvex
