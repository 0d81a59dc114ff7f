// The shared helpers on inputs the size of large ps, /proc and sampler
// outputs: JSON reading and writing, line and word splitting, UTF-8 checks,
// number parsing and the quoted form.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json_record.hpp"
#include "json_write.hpp"
#include "numbers.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace {

// Builds one sampler JSON document holding `processes` entries. Pids run from 1000 upward, and cpu
// and memory grow with the index, so no two entries are alike. The comma goes only before the
// second entry and later ones, so 0 processes still gives a well-formed empty array.
std::string sampler_document(int processes) {
  std::string doc = R"({"logical_cpu_count":16,"processes":[)";
  for (int i = 0; i < processes; ++i) {
    if (i > 0) doc += ',';
    doc += R"({"pid":)" + std::to_string(1000 + i) + R"(,"parent_pid":4,"name":"process-)" + std::to_string(i) +
           R"(.exe","cpu":)" + std::to_string(123456789 + i) + R"(,"memory":)" + std::to_string(5000000 + i) +
           R"(,"start_id":133456789012345678,"share":12.5})";
  }
  doc += R"(],"process_timestamp":133456789012345678})";
  return doc;
}

// Gives one header line and then `lines` rows, each ending in a line feed. Every row names its
// command twice, the second time with extra words and the row index.
std::string ps_output(int lines) {
  std::string out = "    PID    PPID %CPU   RSS     TIME COMMAND         COMMAND\n";
  for (int i = 0; i < lines; ++i) {
    out += "  " + std::to_string(1000 + i) + "       1  0.3 12345 00:00:01 python3         python3 -m http.server " +
           std::to_string(i) + "\n";
  }
  return out;
}

void BM_JsonParse(benchmark::State& state) {
  // The document is built once, outside the timed loop, so only json_parse is measured; the Arg of
  // 2000 gives 2000 process objects.
  const std::string doc = sampler_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = qorvex::json_parse(doc);
    benchmark::DoNotOptimize(value.ok());
  }
  // Throughput is the whole document's length per iteration, so figures compare across document
  // sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_JsonParse)->Arg(2000);

void BM_JsonRecords(benchmark::State& state) {
  const std::string doc = sampler_document(static_cast<int>(state.range(0)));
  // Parsed once before the loop, so the loop times only the JsonRecord reads. Those results are
  // dereferenced unchecked, so every field named below must be present.
  const auto value = qorvex::json_parse(doc);
  for (auto _ : state) {
    auto root = qorvex::JsonRecord::open(*value, "struct S", {"logical_cpu_count", "processes", "process_timestamp"});
    auto list = root->required("processes");
    std::uint64_t sum = 0;
    for (const auto& p : (*list)->elements) {
      auto r = qorvex::JsonRecord::open(p, "struct P", {"pid", "parent_pid", "name", "cpu", "memory", "start_id"});
      // The sum feeds DoNotOptimize, so none of the reads can be dropped as unused.
      sum += *r->required_u32("pid") + *r->required_u64("cpu") + r->required_string("name")->size();
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_JsonRecords)->Arg(2000);

void BM_JsonWritePretty(benchmark::State& state) {
  for (auto _ : state) {
    qorvex::JsonWriter w(true);
    w.begin_array();
    for (int i = 0; i < state.range(0); ++i) {
      w.begin_object();
      w.member("environment", "wsl");
      w.member("name", "python3");
      // cpu_percent steps by 0.1 per object (0, 0.1, 0.2, ...), so the number writer meets
      // fractions of varying length.
      w.member_number("cpu_percent", 0.1 * i);
      w.member_unsigned("memory_bytes", 123456789);
      w.end_object();
    }
    w.end_array();
    benchmark::DoNotOptimize(w.text().size());
  }
}
BENCHMARK(BM_JsonWritePretty)->Arg(2000);

void BM_SplitPsOutput(benchmark::State& state) {
  const std::string out = ps_output(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t words = 0;
    // The header adds its seven words; each row adds ten.
    for (std::string_view line : qorvex::split_lines(out)) words += qorvex::split_whitespace(line).size();
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_SplitPsOutput)->Arg(5000);

void BM_Utf8(benchmark::State& state) {
  // A multibyte UTF-8 tail follows the long ASCII text, so both passes meet non-ASCII sequences at
  // the end.
  const std::string out = ps_output(5000) + "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(qorvex::utf8_validate(out).ok());
    benchmark::DoNotOptimize(qorvex::utf8_decode_lenient(out).size());
  }
  // Doubled because each iteration reads the text twice, once to validate and once to decode.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()) * 2);
}
BENCHMARK(BM_Utf8);

void BM_ParseNumbers(benchmark::State& state) {
  const std::vector<std::string> texts = {"0.3", "12.5", "100", "1e-5", "123456789", "99.99"};
  for (auto _ : state) {
    double sum = 0;
    // Values are dereferenced unchecked, so every text must parse; the parse_u64 call runs once
    // per element, six times per iteration.
    for (const auto& t : texts) sum += *qorvex::parse_f64(t) + static_cast<double>(*qorvex::parse_u64("123456"));
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ParseNumbers);

void BM_QuoteText(benchmark::State& state) {
  // Mixes plain words with a double quote, a tab and non-ASCII bytes.
  const std::string text = "python3 -m http.server --bind 0.0.0.0 \"caf\xC3\xA9\"\t\xE6\x97\xA5\xE6\x9C\xAC";
  for (auto _ : state) benchmark::DoNotOptimize(qorvex::quote_text(text).size());
}
BENCHMARK(BM_QuoteText);

}  // namespace
