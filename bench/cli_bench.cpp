// The command line's parser against many arguments (a flag and a valued
// option repeated) and against one very long value; each case checks the
// options it parsed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli.hpp"

namespace {

// arg 0: pairs of "--tree --limit N" repeated.
void BM_CliManyArguments(benchmark::State& state) {
  const auto pairs = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> args;
  for (std::size_t i = 0; i < pairs; ++i) {
    args.emplace_back("--tree");
    args.emplace_back("--limit");
    args.push_back(std::to_string(i));
  }
  std::uint64_t limit = 0;
  for (auto _ : state) {
    auto parsed = qorvex::cli_parse_args(args);
    if (!parsed) state.SkipWithError("refused");
    else limit = parsed->options.limit;
  }
  if (limit != pairs - 1) state.SkipWithError("the last --limit did not win");
  state.counters["args"] = static_cast<double>(args.size());
}
BENCHMARK(BM_CliManyArguments)->Arg(10000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMicrosecond);

// arg 0: bytes of a --distro name (wide characters), or of an unknown
// argument when arg 1 is 1 (the error echoes it).
void BM_CliLongArgument(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::string value;
  while (value.size() + 3 <= bytes) value += "\u4e16";
  const bool unknown = state.range(1) == 1;
  std::vector<std::string> args = unknown ? std::vector<std::string>{value}
                                          : std::vector<std::string>{"--distro", value};
  std::size_t seen = 0;
  for (auto _ : state) {
    auto parsed = qorvex::cli_parse_args(args);
    if (unknown) {
      if (parsed) state.SkipWithError("accepted");
      else seen = qorvex::cli_error_report(parsed.error()).size();
    } else {
      if (!parsed || !parsed->options.distro) state.SkipWithError("refused");
      else seen = parsed->options.distro->size();
    }
  }
  if (seen < value.size()) state.SkipWithError("the value was cut");
  state.counters["bytes"] = static_cast<double>(value.size());
}
BENCHMARK(BM_CliLongArgument)
    ->Args({32768, 0})
    ->Args({131072, 0})
    ->Args({262144, 0})
    ->Args({32768, 1})
    ->Args({131072, 1})
    ->Args({262144, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
