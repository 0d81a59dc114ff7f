// The Windows host's inputs and the shared text helpers at a base size, four
// and eight times it: the sampler and metadata outputs (process count, one
// long name), JSON shapes (many small numbers, many keys, duplicate keys,
// escapes, long numbers, deep nesting), lenient UTF-8 decoding, and the
// application grouping over parent chains and cycles. Each case checks what
// it read and reports its input size and its peak heap.
#include <array>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "attribution.hpp"
#include "heap_count.hpp"
#include "json_record.hpp"
#include "numbers.hpp"
#include "utf8.hpp"
#include "windows_app.hpp"
#include "winhost.hpp"

namespace {

using namespace qorvex;

constexpr double kMiB = 1024.0 * 1024.0;

// Runs `step` once untimed for its peak heap (and to warm the heap up), then
// once per iteration. `step` returns false (and names the fault) when it read
// something else.
template <typename Step>
void measure(benchmark::State& state, std::size_t input_bytes, Step step) {
  std::string fault;
  bench::heap_peak_reset();
  if (!step(fault)) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const std::int64_t peak = bench::heap_peak_bytes();
  for (auto _ : state) {
    if (!step(fault)) {
      state.SkipWithError(fault.c_str());
      return;
    }
  }
  state.counters["input_MB"] = static_cast<double>(input_bytes) / kMiB;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / kMiB;
  state.counters["peak_per_input"] =
      input_bytes == 0 ? 0.0 : static_cast<double>(peak) / static_cast<double>(input_bytes);
}

std::string sampler_head() {
  return R"({"cpu_accounting":null,"host_cpu":null,"host_memory":null,"logical_cpu_count":16,)"
         R"("logical_cpu_count_from_cim":true,"process_timestamp":133600000000000000,"processes":)";
}

std::string sampler_process(std::size_t i, std::string_view name) {
  std::string text = R"({"pid":)" + std::to_string(100 + i * 4) + R"(,"name":")";
  text += name;
  text += R"(","start_id":)" + std::to_string(133500000000000000ULL + i) + R"(,"cpu_time_secs":)" +
          std::to_string(i % 977) + R"(.25,"memory_bytes":)" + std::to_string(1048576 + i * 4096) + "}";
  return text;
}

CommandOutput output_of(std::string stdout_bytes) {
  CommandOutput output;
  output.stdout_bytes = std::move(stdout_bytes);
  return output;
}

// ---------------------------------------------------------------------------
// Sampler output: many processes with short names.
void BM_WinhostSampleProcesses(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string text = sampler_head() + "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += sampler_process(i, "process" + std::to_string(i % 300) + ".exe");
  }
  text += "]}";
  const CommandOutput output = output_of(text);
  measure(state, text.size(), [&](std::string& fault) {
    LogicalCpuCountCache cache;
    auto sample = windows_sample_from_output(output, cache);
    if (!sample) return fault = sample.error().message, false;
    if (sample->processes.size() != count) return fault = "wrong process count", false;
    return true;
  });
  state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_WinhostSampleProcesses)->Arg(2000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond);

// Sampler output: one process with a very long name.
void BM_WinhostSampleLongName(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::string text = sampler_head() + "[" + sampler_process(1, std::string(length, 'n')) + "]}";
  const CommandOutput output = output_of(text);
  measure(state, text.size(), [&](std::string& fault) {
    LogicalCpuCountCache cache;
    auto sample = windows_sample_from_output(output, cache);
    if (!sample) return fault = sample.error().message, false;
    if (sample->processes.size() != 1 || sample->processes[0].name.size() != length) return fault = "wrong name", false;
    return true;
  });
}
BENCHMARK(BM_WinhostSampleLongName)->Arg(1 << 20)->Arg(4 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// Sampler output: the process list as many small numbers (refused as records).
void BM_WinhostSampleSmallValues(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string text = sampler_head() + "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  text += "]}";
  const CommandOutput output = output_of(text);
  measure(state, text.size(), [&](std::string& fault) {
    LogicalCpuCountCache cache;
    auto sample = windows_sample_from_output(output, cache);
    if (sample) return fault = "a list of numbers was taken as processes", false;
    return true;
  });
  state.counters["values"] = static_cast<double>(count);
}
BENCHMARK(BM_WinhostSampleSmallValues)->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 21)->Unit(benchmark::kMillisecond);

// Metadata output: many processes with command lines.
void BM_WinhostMetadata(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string text = R"({"processes":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += R"({"pid":)" + std::to_string(100 + i * 4) + R"(,"parent_pid":)" + std::to_string(96 + i * 4) +
            R"(,"name":"app.exe","executable_path":"C:\\Program Files\\App\\app.exe",)"
            R"("command_line":"\"C:\\Program Files\\App\\app.exe\" --type=renderer --id=)" +
            std::to_string(i) + R"(","start_id":)" + std::to_string(133500000000000000ULL + i) + "}";
  }
  text += "]}";
  const CommandOutput output = output_of(text);
  measure(state, text.size(), [&](std::string& fault) {
    auto metadata = app_metadata_from_output(output);
    if (!metadata) return fault = metadata.error().message, false;
    if (metadata->size() != count) return fault = "wrong row count", false;
    return true;
  });
  state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_WinhostMetadata)->Arg(2000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// JSON shapes read by json_parse (and two by json_parse_record_sequence).

enum class Shape {
  ManyKeys,
  DuplicateKeys,
  Escapes,
  SurrogatePairs,
  LongInteger,
  LongFraction,
  Deep,
  HugeInteger,
  SequenceLongIntegers,
  RecordsWithRefusedValues
};

constexpr std::array<std::string_view, 2> kRecordFields = {"ID", "Name"};

std::string json_of(Shape shape, std::size_t n) {
  std::string text;
  switch (shape) {
    case Shape::ManyKeys:
      text = "{";
      for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
      return text + "}";
    case Shape::DuplicateKeys:
      // The sampler record with one field given n times: refused as a duplicate.
      text = sampler_head() + "[]";
      for (std::size_t i = 0; i < n; ++i) text += R"(,"logical_cpu_count":16)";
      return text + "}";
    case Shape::Escapes:
      text = "\"";
      for (std::size_t i = 0; i < n; ++i) text += "\\u00e9\\n";
      return text + "\"";
    case Shape::SurrogatePairs:
      text = "\"";
      for (std::size_t i = 0; i < n; ++i) text += "\\ud83d\\ude00";
      return text + "\"";
    case Shape::LongInteger:
      // Beyond 64 bits, so read as a double: 300 significant digits, then zeros
      // after the point.
      return "[" + std::string(300, '7') + "." + std::string(n, '0') + "]";
    case Shape::LongFraction:
      return "[0." + std::string(n, '0') + "1]";
    case Shape::Deep:
      // n documents' worth of arrays 128 deep, side by side.
      text = "[";
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) text += ',';
        text += std::string(127, '[') + std::string(127, ']');
      }
      return text + "]";
    case Shape::HugeInteger:
      // Beyond the range of double: refused.
      return "[" + std::string(n, '7') + "]";
    case Shape::SequenceLongIntegers:
      // LongInteger's number, 64 small documents, and the number again: each
      // document of a sequence costs what it costs alone.
      text = "[" + std::string(300, '7') + "." + std::string(n / 2, '0') + "]\n";
      for (std::size_t i = 0; i < 64; ++i) text += "{\"a\":1}\n";
      return text + "[" + std::string(300, '7') + "." + std::string(n / 2, '0') + "]";
    case Shape::RecordsWithRefusedValues:
      // n records, each with a number and a string the parser refuses in
      // keys nobody reads: each record is read twice, and costs no more than
      // that whatever comes before it.
      for (std::size_t i = 0; i < n; ++i) {
        text += R"({"ID":"c)" + std::to_string(i) + R"(","X":1e400,"L":"\ud800","Name":"n"})" "\n";
      }
      return text;
  }
  return text;
}

void BM_JsonShape(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const std::string text = json_of(shape, n);
  measure(state, text.size(), [&](std::string& fault) {
    if (shape == Shape::DuplicateKeys) {
      LogicalCpuCountCache cache;
      auto sample = windows_sample_from_output(output_of(text), cache);
      if (sample || sample.error().message.find("duplicate field") == std::string::npos) {
        return fault = "duplicate not found", false;
      }
      return true;
    }
    if (shape == Shape::SequenceLongIntegers) {
      JsonValue last;
      auto documents = json_parse_record_sequence(text, kRecordFields, [&](JsonValue&& record) { last = std::move(record); });
      if (!documents) return fault = documents.error().message, false;
      if (*documents != 66) return fault = "wrong document count", false;
      return (last.elements.size() == 1 && last.elements[0].type == JsonValue::Type::Float) ||
             (fault = "wrong number", false);
    }
    if (shape == Shape::RecordsWithRefusedValues) {
      std::size_t records = 0;
      auto read = json_parse_record_sequence(text, kRecordFields, [&](JsonValue&& record) {
        records += record.members.size() == 2 ? 1 : 0;
      });
      if (!read) return fault = read.error().message, false;
      return (*read == n && records == n) || (fault = "wrong record count", false);
    }
    auto value = json_parse(text);
    if (shape == Shape::HugeInteger) {
      if (value || value.error().message.find("number out of range") == std::string::npos) {
        return fault = "a number beyond double was read", false;
      }
      return true;
    }
    if (!value) return fault = value.error().message, false;
    switch (shape) {
      case Shape::ManyKeys: return value->members.size() == n || (fault = "wrong key count", false);
      case Shape::Escapes: return value->string.size() == 3 * n || (fault = "wrong string", false);
      case Shape::SurrogatePairs: return value->string.size() == 4 * n || (fault = "wrong string", false);
      case Shape::LongInteger:
      case Shape::LongFraction:
        return (value->elements.size() == 1 && value->elements[0].type == JsonValue::Type::Float) ||
               (fault = "wrong number", false);
      case Shape::Deep: return value->elements.size() == n || (fault = "wrong element count", false);
      default: return true;
    }
  });
}
BENCHMARK(BM_JsonShape)
    ->ArgsProduct({{static_cast<int>(Shape::ManyKeys)}, {1 << 16, 1 << 18, 1 << 19}})
    ->ArgsProduct({{static_cast<int>(Shape::DuplicateKeys)}, {1 << 16, 1 << 18, 1 << 19}})
    ->ArgsProduct({{static_cast<int>(Shape::Escapes)}, {1 << 17, 1 << 19, 1 << 20}})
    ->ArgsProduct({{static_cast<int>(Shape::SurrogatePairs)}, {1 << 16, 1 << 18, 1 << 19}})
    ->ArgsProduct({{static_cast<int>(Shape::LongInteger)}, {1 << 17, 1 << 19, 1 << 20}})
    ->ArgsProduct({{static_cast<int>(Shape::LongFraction)}, {1 << 17, 1 << 19, 1 << 20}})
    ->ArgsProduct({{static_cast<int>(Shape::Deep)}, {1 << 10, 1 << 12, 1 << 13}})
    ->ArgsProduct({{static_cast<int>(Shape::HugeInteger)}, {1 << 17, 1 << 19, 1 << 20}})
    ->ArgsProduct({{static_cast<int>(Shape::SequenceLongIntegers)}, {1 << 17, 1 << 19, 1 << 20}})
    ->ArgsProduct({{static_cast<int>(Shape::RecordsWithRefusedValues)}, {1 << 13, 1 << 15, 1 << 16}})
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Lenient UTF-8: invalid bytes each become U+FFFD (three bytes).
void BM_Utf8LenientInvalid(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text(n, '\xff');
  measure(state, text.size(), [&](std::string& fault) {
    const std::string out = utf8_decode_lenient(text);
    return out.size() == 3 * n || (fault = "wrong length", false);
  });
}
BENCHMARK(BM_Utf8LenientInvalid)->Arg(1 << 20)->Arg(4 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// The number parser on one number with very many digits.
void BM_ParseF64Digits(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text = "1." + std::string(n, '3') + "e-5";
  measure(state, text.size(), [&](std::string& fault) {
    auto value = parse_f64(text);
    return (value && *value > 1.3e-5 && *value < 1.4e-5) || (fault = "wrong number", false);
  });
}
BENCHMARK(BM_ParseF64Digits)->Arg(1 << 17)->Arg(1 << 19)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Application grouping of one process with a very long name.
void BM_WindowsAppLongName(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<ResourceRow> rows(1);
  rows[0].environment = Environment::Windows;
  rows[0].kind = ResourceKind::Process;
  rows[0].pid = 8;
  rows[0].start_id = 1000;
  rows[0].name = std::string(length, 'N') + ".exe";
  WindowsAppMetadata metadata;
  measure(state, length, [&](std::string& fault) {
    const auto groups = windows_app_groups(rows, metadata);
    return (groups.size() == 1 && groups[0].resource.name.size() == length) || (fault = "wrong group", false);
  });
}
BENCHMARK(BM_WindowsAppLongName)->Arg(1 << 20)->Arg(4 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Application grouping: n WebView2 processes in one parent chain under a host
// (range 1 = 0), or in one cycle of parents (range 1 = 1).
void BM_WindowsAppParentChain(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const bool cycle = state.range(1) != 0;
  std::vector<ResourceRow> rows;
  WindowsAppMetadata metadata;
  const auto add = [&](std::uint32_t pid, std::uint32_t parent, std::string name, std::uint64_t start) {
    ResourceRow row;
    row.environment = Environment::Windows;
    row.kind = ResourceKind::Process;
    row.id = std::to_string(pid);
    row.pid = pid;
    row.start_id = start;
    row.name = name;
    row.cpu_percent = 0.5;
    rows.push_back(row);
    metadata[pid] = WindowsProcessMetadata{pid, parent, name, std::nullopt, std::nullopt, start};
  };
  if (!cycle) add(1, 0, "Host.exe", 1000);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t pid = 2 + i;
    const std::uint32_t parent = cycle ? 2 + (i + 1) % n : 1 + i;
    add(pid, parent, "msedgewebview2.exe", cycle ? 1000 : 1000 + i);
  }
  measure(state, 0, [&](std::string& fault) {
    const auto groups = windows_app_groups(rows, metadata);
    std::size_t processes = 0;
    for (const AppGroup& group : groups) processes += group.processes.size();
    return processes == rows.size() || (fault = "rows lost", false);
  });
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_WindowsAppParentChain)
    ->ArgsProduct({{2000, 8000, 16000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Host attribution: n WSL rows under one WSL VM host (resolved), or under two
// hosts (range 1 = 1: left unmapped).
void BM_AttributeHostProcesses(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const bool two_hosts = state.range(1) != 0;
  std::vector<ResourceRow> hosts(two_hosts ? 2 : 1);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    hosts[i].environment = Environment::Windows;
    hosts[i].kind = ResourceKind::Host;
    hosts[i].name = i == 0 ? "vmmemWSL" : "vmmem";
    hosts[i].cpu_percent = 50.0;
  }
  std::vector<ResourceRow> wsl(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    wsl[i].environment = Environment::Wsl;
    wsl[i].kind = ResourceKind::Process;
    wsl[i].pid = 2 + i;
    wsl[i].ppid = 1 + i;  // one chain
    wsl[i].name = "p" + std::to_string(i % 50);
    wsl[i].cpu_percent = static_cast<double>(i % 97) / 100.0;
  }
  measure(state, 0, [&](std::string& fault) {
    const AttributionTree tree = attribute_host_processes(16, hosts, wsl, {}, {});
    const std::size_t placed = two_hosts ? tree.unmapped_children.size() : tree.groups.at(0).children.size();
    return placed == n || (fault = "rows lost", false);
  });
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_AttributeHostProcesses)->ArgsProduct({{2000, 8000, 16000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
