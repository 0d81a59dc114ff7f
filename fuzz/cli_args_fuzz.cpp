// Fuzz target for the command-line parsers: the program's options
// (cli_parse_args and the checks after it) and the start-up options of
// `qorvex mcp` (mcp_parse_startup). Input: the arguments after the program
// name, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "mcp.hpp"
#include "result.hpp"
#include "text.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The report of a refused command line quotes what it was given: one line,
// no control character of the argument reaches the terminal.
void check_report(const qorvex::Error& error) {
  require(!error.message.empty());
  const std::string report = qorvex::cli_error_report(error);
  require(report.starts_with("Error: ") && report.ends_with('\n'));
  for (std::size_t i = 0; i + 1 < report.size(); ++i) {
    const auto byte = static_cast<unsigned char>(report[i]);
    require(byte >= 0x20 && byte != 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 64) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  const auto parsed = qorvex::cli_parse_args(args);
  if (!parsed.ok()) {
    check_report(parsed.error());
  } else if (parsed->outcome == qorvex::CliOutcome::Run) {
    const qorvex::CliOptions& options = parsed->options;
    if (options.distro) require(!options.distro->empty() && qorvex::trim(*options.distro) == *options.distro);
    require(options.interval.nanoseconds < 1'000'000'000u);
    if (const auto checked = qorvex::cli_check_combinations(options); !checked.ok()) {
      check_report(checked.error());
    } else {
      const qorvex::CollectorConfig config = qorvex::cli_collector_config(options);
      require(config.distro == options.distro);
    }
  }

  const auto startup = qorvex::mcp_parse_startup(args);
  if (!startup.ok()) {
    check_report(startup.error());
  } else {
    const qorvex::Duration interval = startup->config.options.interval;
    require(interval.seconds < 60 || (interval.seconds == 60 && interval.nanoseconds == 0));
    require(parsed.ok() && parsed->outcome == qorvex::CliOutcome::Run);
  }
  return 0;
}
