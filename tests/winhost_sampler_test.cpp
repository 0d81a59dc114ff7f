// Windows host: reading and validating the sampler, count and metadata output,
// and the scripts themselves (placeholder, command-line length); scripts/test
// compiles the interop class with mcs.
#include "winhost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "utf8.hpp"

namespace qorvex {
namespace {

// True when `part` occurs in `text`; EXPECT_PRED2 shows both on failure.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Non-finite CPU times that windows_sample_from_raw must reject.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A sampler document with `replacement` spliced in place of the default
// members named in it; members are written in the script's order.
struct DocumentParts {
  // Each member ends with a comma, so setting one to "" still leaves valid JSON.
  std::string cpu_accounting = R"("cpu_accounting":{"kind":"native"},)";
  // A system_times source with idle 10, kernel 30 and user 20.
  std::string host_cpu = R"("host_cpu":{"source":"system_times","idle":10,"kernel":30,"user":20},)";
  std::string host_memory = R"("host_memory":{"total_bytes":1000,"available_bytes":400},)";
  std::string count = R"("logical_cpu_count":8,)";
  std::string from_cim = R"("logical_cpu_count_from_cim":true,)";
  std::string processes =
      R"("processes":[{"pid":4,"name":"System","start_id":1230,"cpu_time_secs":1.5,"memory_bytes":4096}],)";
  // The last member has no trailing comma. A replacement for it must be a member without one, as
  // "unused":0 is.
  std::string timestamp = R"("process_timestamp":99)";
  // Spliced in between processes and timestamp, so a member added here repeats or follows every
  // other member.
  std::string extra;

  [[nodiscard]] std::string text() const {
    // Members are joined in the order the sampler script writes them, with extra placed just
    // before the timestamp.
    return "{" + cpu_accounting + host_cpu + host_memory + count + from_cim + processes + extra + timestamp + "}";
  }
};

// ---------------------------------------------------------------------------
// parse_raw_windows_snapshot: accepted documents

TEST(ParseRawWindowsSnapshot, FullDocument) {
  // The default document has every optional block present and must parse.
  const auto raw = parse_raw_windows_snapshot(DocumentParts{}.text());
  ASSERT_TRUE(raw.ok()) << raw.error().message;
  ASSERT_TRUE(raw->cpu_accounting.has_value());
  EXPECT_EQ(raw->cpu_accounting->kind, Sample::Kind::Native);
  ASSERT_TRUE(raw->host_cpu.has_value());
  // RawHostCpuSample fields are source, idle, kernel, user and timestamp; the system_times source
  // leaves the timestamp at 0.
  EXPECT_EQ(*raw->host_cpu, (RawHostCpuSample{RawHostCpuSample::Source::SystemTimes, 10, 30, 20, 0}));
  EXPECT_EQ(raw->host_memory, (HostMemory{1000, 400}));
  EXPECT_EQ(raw->logical_cpu_count, 8u);
  EXPECT_TRUE(raw->logical_cpu_count_from_cim);
  ASSERT_EQ(raw->processes.size(), 1u);
  EXPECT_EQ(raw->processes[0].pid, 4u);
  EXPECT_EQ(raw->processes[0].name, "System");
  EXPECT_EQ(raw->processes[0].start_id, 1230u);
  EXPECT_EQ(raw->processes[0].cpu_time_secs, 1.5);
  EXPECT_EQ(raw->processes[0].memory_bytes, 4096u);
  EXPECT_EQ(raw->process_timestamp, 99u);
}

TEST(ParseRawWindowsSnapshot, AcceptedVariants) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const RawWindowsSnapshot&)> check;
  };
  std::vector<Case> cases;
  // parts is taken by copy and rendered once, so each block below can reuse its own DocumentParts.
  auto add = [&](std::string name, DocumentParts parts, std::function<void(const RawWindowsSnapshot&)> check) {
    cases.push_back({std::move(name), parts.text(), std::move(check)});
  };
  {
    DocumentParts p;
    // Emptied strings remove the three optional members from the document.
    p.cpu_accounting = "";
    p.host_cpu = "";
    p.host_memory = "";
    add("optional members missing", p, [](const RawWindowsSnapshot& r) {
      EXPECT_FALSE(r.cpu_accounting);
      EXPECT_FALSE(r.host_cpu);
      EXPECT_FALSE(r.host_memory);
    });
  }
  {
    DocumentParts p;
    // An explicit null reads the same as an absent member.
    p.cpu_accounting = R"("cpu_accounting":null,)";
    p.host_cpu = R"("host_cpu":null,)";
    p.host_memory = R"("host_memory":null,)";
    add("optional members null", p, [](const RawWindowsSnapshot& r) {
      EXPECT_FALSE(r.cpu_accounting);
      EXPECT_FALSE(r.host_cpu);
      EXPECT_FALSE(r.host_memory);
    });
  }
  {
    DocumentParts p;
    // Counter objects take their members in any order and skip unknown ones such as "extra". The
    // list names physical, root and guest map onto Counter{name, busy, total}.
    p.cpu_accounting =
        R"("cpu_accounting":{"kind":"hyper_v","physical":[{"name":"HV LP 0","busy":5,"total":10}],)"
        R"("root":[{"total":20,"busy":7,"name":"Root VP 0","extra":[1,2]}],"guest":[]},)";
    add("hyper-v accounting", p, [](const RawWindowsSnapshot& r) {
      ASSERT_TRUE(r.cpu_accounting);
      EXPECT_EQ(r.cpu_accounting->kind, Sample::Kind::HyperV);
      EXPECT_EQ(r.cpu_accounting->physical, (std::vector<Counter>{{"HV LP 0", 5, 10}}));
      EXPECT_EQ(r.cpu_accounting->root, (std::vector<Counter>{{"Root VP 0", 7, 20}}));
      EXPECT_TRUE(r.cpu_accounting->guest.empty());
    });
  }
  {
    DocumentParts p;
    // The kind tag may come after the lists it selects.
    p.cpu_accounting = R"("cpu_accounting":{"guest":[],"root":[],"physical":[],"kind":"hyper_v"},)";
    add("tag after the lists", p, [](const RawWindowsSnapshot& r) {
      ASSERT_TRUE(r.cpu_accounting);
      EXPECT_EQ(r.cpu_accounting->kind, Sample::Kind::HyperV);
    });
  }
  {
    DocumentParts p;
    // For native, any other member is ignored, even one whose type no variant would accept.
    p.cpu_accounting = R"("cpu_accounting":{"kind":"native","physical":"ignored"},)";
    add("native with other members", p, [](const RawWindowsSnapshot& r) {
      ASSERT_TRUE(r.cpu_accounting);
      EXPECT_EQ(r.cpu_accounting->kind, Sample::Kind::Native);
    });
  }
  {
    DocumentParts p;
    // Array form: the tag first, then physical, root and guest in that order, each counter as
    // [name, busy, total].
    p.cpu_accounting = R"("cpu_accounting":["hyper_v",[["HV LP 0",5,10]],[["Root VP 0",1,10]],[]],)";
    add("array form of the accounting block", p, [](const RawWindowsSnapshot& r) {
      ASSERT_TRUE(r.cpu_accounting);
      EXPECT_EQ(r.cpu_accounting->kind, Sample::Kind::HyperV);
      EXPECT_EQ(r.cpu_accounting->physical, (std::vector<Counter>{{"HV LP 0", 5, 10}}));
      EXPECT_EQ(r.cpu_accounting->root, (std::vector<Counter>{{"Root VP 0", 1, 10}}));
    });
  }
  {
    DocumentParts p;
    p.cpu_accounting = R"("cpu_accounting":["native"],)";
    add("array form of native", p, [](const RawWindowsSnapshot& r) {
      ASSERT_TRUE(r.cpu_accounting);
      EXPECT_EQ(r.cpu_accounting->kind, Sample::Kind::Native);
    });
  }
  {
    DocumentParts p;
    // perf_total reads idle and timestamp only; kernel and user stay 0, and the unknown key is
    // skipped.
    p.host_cpu = R"("host_cpu":{"source":"perf_total","idle":5,"timestamp":50,"third":true},)";
    add("perf_total with a third key", p, [](const RawWindowsSnapshot& r) {
      ASSERT_TRUE(r.host_cpu);
      EXPECT_EQ(*r.host_cpu, (RawHostCpuSample{RawHostCpuSample::Source::PerfTotal, 5, 0, 0, 50}));
    });
  }
  {
    DocumentParts p;
    // The source tag may also come last in host_cpu.
    p.host_cpu = R"("host_cpu":{"idle":1,"kernel":2,"user":3,"source":"system_times"},)";
    add("tag last in host cpu", p, [](const RawWindowsSnapshot& r) {
      ASSERT_TRUE(r.host_cpu);
      EXPECT_EQ(r.host_cpu->source, RawHostCpuSample::Source::SystemTimes);
      EXPECT_EQ(r.host_cpu->user, 3u);
    });
  }
  {
    DocumentParts p;
    p.extra = R"("unknown":{"nested":[1,2,3]},)";
    p.processes =
        R"("processes":[{"pid":4,"name":"a","start_id":0,"cpu_time_secs":0,"memory_bytes":0,"ppid":9},)"
        R"({"pid":4294967295,"name":"\u00e9\u4e2d\ud83d\ude00","start_id":18446744073709551615,)"
        R"("cpu_time_secs":-0.0,"memory_bytes":18446744073709551615}],)";
    add("unknown keys, integer CPU time and limits", p, [](const RawWindowsSnapshot& r) {
      ASSERT_EQ(r.processes.size(), 2u);
      EXPECT_EQ(r.processes[0].cpu_time_secs, 0.0);
      EXPECT_EQ(r.processes[1].pid, 4294967295u);
      EXPECT_EQ(r.processes[1].name, "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
      EXPECT_EQ(r.processes[1].start_id, 18446744073709551615u);
      // -0.0 is read with its sign bit kept.
      EXPECT_TRUE(std::signbit(r.processes[1].cpu_time_secs));
    });
  }
  {
    DocumentParts p;
    p.processes = R"("processes":[],)";
    add("no processes", p, [](const RawWindowsSnapshot& r) { EXPECT_TRUE(r.processes.empty()); });
  }
  // Trailing white space is accepted, unlike the trailing text in the rejected cases.
  cases.push_back({"trailing white space", DocumentParts{}.text() + " \t\r\n\r\n",
                   [](const RawWindowsSnapshot& r) { EXPECT_EQ(r.logical_cpu_count, 8u); }});
  // A minimal document without optional blocks; raw multi-byte UTF-8 in a name is kept byte for
  // byte.
  cases.push_back({"raw UTF-8 in a name",
                   R"({"logical_cpu_count":1,"logical_cpu_count_from_cim":false,"processes":[)"
                   R"({"pid":1,"name":"caf)" "\xc3\xa9" R"(.exe","start_id":0,"cpu_time_secs":0.25,"memory_bytes":1}],)"
                   R"("process_timestamp":1})",
                   [](const RawWindowsSnapshot& r) {
                     ASSERT_EQ(r.processes.size(), 1u);
                     EXPECT_EQ(r.processes[0].name, "caf\xc3\xa9.exe");
                     EXPECT_FALSE(r.logical_cpu_count_from_cim);
                   }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = parse_raw_windows_snapshot(c.text);
    ASSERT_TRUE(raw.ok()) << raw.error().message;
    c.check(*raw);
  }
}

// ---------------------------------------------------------------------------
// parse_raw_windows_snapshot: rejected documents

// One member of the document replaced; the parts must be in the message.
struct RejectCase {
  std::string name;
  std::string text;
  // Fragments that must each appear in the error message; an empty list checks only for the
  // position.
  std::vector<std::string> parts;
};

std::vector<RejectCase> reject_cases() {
  struct Replacement {
    std::string name;
    // A pointer to the DocumentParts member that gets replaced.
    std::string DocumentParts::*member;
    std::string text;
    std::vector<std::string> parts;
  };
  // Missing, null, duplicated (even a duplicate null), out-of-range and wrongly typed members all
  // fail instead of falling back to a default. In array forms the reported length leaves out the
  // tag: ["system_times",1,2] has two values against three fields, and ["hyper_v",[],[]] has two
  // lists against three. An empty array has no tag at all, which reads as a missing kind.
  const std::vector<Replacement> replacements = {
      {"logical_cpu_count missing", &DocumentParts::count, "",
       {"missing field `logical_cpu_count`"}},
      {"from_cim missing", &DocumentParts::from_cim, "",
       {"missing field `logical_cpu_count_from_cim`"}},
      {"processes missing", &DocumentParts::processes, "",
       {"missing field `processes`"}},
      {"process_timestamp missing", &DocumentParts::timestamp, R"("unused":0)",
       {"missing field `process_timestamp`"}},
      {"logical_cpu_count null", &DocumentParts::count, R"("logical_cpu_count":null,)",
       {"invalid type", "u32"}},
      {"from_cim null", &DocumentParts::from_cim, R"("logical_cpu_count_from_cim":null,)",
       {"invalid type"}},
      {"processes null", &DocumentParts::processes, R"("processes":null,)",
       {"invalid type"}},
      {"process_timestamp null", &DocumentParts::timestamp, R"("process_timestamp":null)",
       {"invalid type"}},
      {"count above 32 bits", &DocumentParts::count, R"("logical_cpu_count":4294967296,)",
       {"u32"}},
      {"negative count", &DocumentParts::count, R"("logical_cpu_count":-1,)",
       {"u32"}},
      {"processes twice", &DocumentParts::extra, R"("processes":[],)",
       {"duplicate field `processes`"}},
      {"host_cpu twice", &DocumentParts::extra, R"("host_cpu":null,)",
       {"duplicate field `host_cpu`"}},
      {"pid twice", &DocumentParts::processes,
       R"("processes":[{"pid":4,"pid":5,"name":"a","start_id":0,"cpu_time_secs":0,"memory_bytes":0}],)",
       {"duplicate field `pid`"}},
      {"process name null", &DocumentParts::processes,
       R"("processes":[{"pid":4,"name":null,"start_id":0,"cpu_time_secs":0,"memory_bytes":0}],)",
       {"invalid type"}},
      {"process memory missing", &DocumentParts::processes,
       R"("processes":[{"pid":4,"name":"a","start_id":0,"cpu_time_secs":0}],)",
       {"missing field `memory_bytes`"}},
      {"process start_id null", &DocumentParts::processes,
       R"("processes":[{"pid":4,"name":"a","start_id":null,"cpu_time_secs":0,"memory_bytes":0}],)",
       {"invalid type"}},
      {"process CPU time null", &DocumentParts::processes,
       R"("processes":[{"pid":4,"name":"a","start_id":0,"cpu_time_secs":null,"memory_bytes":0}],)",
       {"invalid type", "f64"}},
      {"fractional start_id", &DocumentParts::processes,
       R"("processes":[{"pid":4,"name":"a","start_id":1.5,"cpu_time_secs":0,"memory_bytes":0}],)",
       {"u64"}},
      {"process not an object", &DocumentParts::processes, R"("processes":[7],)",
       {"invalid type", "struct RawWindowsProcess"}},
      {"processes not an array", &DocumentParts::processes, R"("processes":{"pid":4},)",
       {"invalid type"}},
      {"host_cpu without source", &DocumentParts::host_cpu, R"("host_cpu":{"idle":1,"kernel":2,"user":3},)",
       {"missing field `source`"}},
      {"host_cpu with an unknown source", &DocumentParts::host_cpu, R"("host_cpu":{"source":"query_perf","idle":1},)",
       {"unknown variant", "`system_times`", "`perf_total`"}},
      {"system_times without user", &DocumentParts::host_cpu,
       R"("host_cpu":{"source":"system_times","idle":1,"kernel":2},)",
       {"missing field `user`"}},
      {"perf_total without timestamp", &DocumentParts::host_cpu, R"("host_cpu":{"source":"perf_total","idle":1},)",
       {"missing field `timestamp`"}},
      {"negative idle", &DocumentParts::host_cpu,
       R"("host_cpu":{"source":"system_times","idle":-1,"kernel":2,"user":3},)",
       {"u64"}},
      {"host_cpu a string", &DocumentParts::host_cpu, R"("host_cpu":"system_times",)",
       {"invalid type", "internally tagged enum RawHostCpuSample"}},
      {"system_times array form too short", &DocumentParts::host_cpu, R"("host_cpu":["system_times",1,2],)",
       {"invalid length 2", "struct variant RawHostCpuSample::SystemTimes with 3 elements"}},
      {"perf_total array form too long", &DocumentParts::host_cpu, R"("host_cpu":["perf_total",1,2,3],)",
       {"invalid length 3", "struct variant RawHostCpuSample::PerfTotal with 2 elements"}},
      {"memory without available", &DocumentParts::host_memory, R"("host_memory":{"total_bytes":1000},)",
       {"missing field `available_bytes`"}},
      {"memory a number", &DocumentParts::host_memory, R"("host_memory":12,)",
       {"invalid type", "struct HostMemory"}},
      {"accounting without kind", &DocumentParts::cpu_accounting, R"("cpu_accounting":{"physical":[]},)",
       {"missing field `kind`"}},
      {"accounting with an unknown kind", &DocumentParts::cpu_accounting, R"("cpu_accounting":{"kind":"vmware"},)",
       {"unknown variant", "`native`", "`hyper_v`"}},
      {"kind twice", &DocumentParts::cpu_accounting, R"("cpu_accounting":{"kind":"native","kind":"native"},)",
       {"duplicate field `kind`"}},
      {"hyper-v without guest", &DocumentParts::cpu_accounting,
       R"("cpu_accounting":{"kind":"hyper_v","physical":[],"root":[]},)",
       {"missing field `guest`"}},
      {"hyper-v root twice", &DocumentParts::cpu_accounting,
       R"("cpu_accounting":{"kind":"hyper_v","physical":[],"root":[],"guest":[],"root":[]},)",
       {"duplicate field `root`"}},
      {"counter without total", &DocumentParts::cpu_accounting,
       R"("cpu_accounting":{"kind":"hyper_v","physical":[{"name":"a","busy":1}],"root":[],"guest":[]},)",
       {"missing field `total`"}},
      {"negative busy", &DocumentParts::cpu_accounting,
       R"("cpu_accounting":{"kind":"hyper_v","physical":[{"name":"a","busy":-1,"total":2}],"root":[],"guest":[]},)",
       {"u64"}},
      {"fractional busy", &DocumentParts::cpu_accounting,
       R"("cpu_accounting":{"kind":"hyper_v","physical":[{"name":"a","busy":1.5,"total":2}],"root":[],"guest":[]},)",
       {"u64"}},
      {"counter a number", &DocumentParts::cpu_accounting,
       R"("cpu_accounting":{"kind":"hyper_v","physical":[3],"root":[],"guest":[]},)",
       {"invalid type", "struct Counter"}},
      {"counter array form too short", &DocumentParts::cpu_accounting,
       R"("cpu_accounting":{"kind":"hyper_v","physical":[["a",1]],"root":[],"guest":[]},)",
       {"invalid length 2", "struct Counter with 3 elements"}},
      {"hyper-v array form too short", &DocumentParts::cpu_accounting, R"("cpu_accounting":["hyper_v",[],[]],)",
       {"invalid length 2", "struct variant Sample::HyperV with 3 elements"}},
      {"hyper-v array form too long", &DocumentParts::cpu_accounting, R"("cpu_accounting":["hyper_v",[],[],[],[]],)",
       {"invalid length 4", "struct variant Sample::HyperV with 3 elements"}},
      {"empty array form", &DocumentParts::cpu_accounting, R"("cpu_accounting":[],)",
       {"missing field `kind`"}},
      {"accounting a string", &DocumentParts::cpu_accounting, R"("cpu_accounting":"native",)",
       {"invalid type", "internally tagged enum Sample"}},
      {"counter list an object", &DocumentParts::cpu_accounting,
       R"("cpu_accounting":{"kind":"hyper_v","physical":{},"root":[],"guest":[]},)",
       {"invalid type"}},
  };
  std::vector<RejectCase> cases;
  for (const Replacement& r : replacements) {
    DocumentParts doc;
    // The pointer to member selects which default part to overwrite, so one loop builds every
    // variant from the same defaults.
    doc.*r.member = r.text;
    cases.push_back({r.name, doc.text(), r.parts});
  }
  // Only white space may follow the object; a second object or a line of text after it fails.
  cases.push_back({"a second object after the first", DocumentParts{}.text() + "\n{}", {}});
  cases.push_back({"a line of text after the object", DocumentParts{}.text() + "\r\nWARNING: done\r\n", {}});
  cases.push_back({"empty output", "", {}});
  cases.push_back({"not an object", "[]", {"struct RawWindowsSnapshot"}});
  cases.push_back({"a number", "42", {"invalid type", "struct RawWindowsSnapshot"}});
  // The first 60 bytes end partway through the document.
  cases.push_back({"cut short", DocumentParts{}.text().substr(0, 60), {}});
  // A lone byte that is not valid UTF-8 inside a string is rejected, while valid raw UTF-8 is
  // accepted above.
  cases.push_back({"invalid UTF-8 in a string",
                   R"({"logical_cpu_count":1,"logical_cpu_count_from_cim":false,"processes":[)"
                   R"({"pid":1,"name":"caf)" "\xe9" R"(","start_id":0,"cpu_time_secs":0,"memory_bytes":1}],)"
                   R"("process_timestamp":1})",
                   {}});
  return cases;
}

TEST(ParseRawWindowsSnapshot, Rejected) {
  for (const RejectCase& c : reject_cases()) {
    SCOPED_TRACE(c.name);
    const auto raw = parse_raw_windows_snapshot(c.text);
    ASSERT_FALSE(raw.ok());
    // EXPECT_PRED2 prints both the message and the fragment when one is missing.
    for (const std::string& part : c.parts) EXPECT_PRED2(contains, raw.error().message, part);
    // Every JSON error names where it happened.
    EXPECT_PRED2(contains, raw.error().message, " at line ");
  }
}

TEST(ParseRawWindowsSnapshot, ErrorsDoNotRepeatTheTextRead) {
  // The marker sits in a different spot in each document: an accounting kind, a host CPU source, a
  // string where a count belongs, a flag, a process element, text after the object, and a key
  // without its colon. No error message may echo it.
  const std::vector<std::string> documents = {
      R"({"cpu_accounting":{"kind":"s3cr3t-kind"},"logical_cpu_count":1})",
      R"({"host_cpu":{"source":"s3cr3t-source"},"logical_cpu_count":1})",
      R"({"logical_cpu_count":"s3cr3t-count"})",
      R"({"logical_cpu_count":1,"logical_cpu_count_from_cim":"s3cr3t-flag"})",
      R"({"logical_cpu_count":1,"logical_cpu_count_from_cim":true,"processes":["s3cr3t-process"]})",
      R"({"logical_cpu_count":1,"logical_cpu_count_from_cim":true,"processes":[],"process_timestamp":1} s3cr3t-tail)",
      R"({"s3cr3t-key" 1})",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    const auto raw = parse_raw_windows_snapshot(document);
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().message.find("s3cr3t"), std::string::npos) << raw.error().message;
  }
}

// ---------------------------------------------------------------------------
// windows_sample_from_raw

RawWindowsSnapshot raw_snapshot() {
  // Count 8 from CIM, timestamp 1234 and two valid processes, with no optional blocks; each table
  // case changes one thing.
  RawWindowsSnapshot raw;
  raw.logical_cpu_count = 8;
  raw.logical_cpu_count_from_cim = true;
  raw.process_timestamp = 1234;
  // RawWindowsProcess fields are pid, name, start_id, CPU time and memory.
  raw.processes.push_back(RawWindowsProcess{4, "System", 10, 2.5, 100});
  raw.processes.push_back(RawWindowsProcess{8, "explorer", 20, 0.5, 200});
  return raw;
}

TEST(WindowsSampleFromRaw, ValidSample) {
  LogicalCpuCountCache cache;
  RawWindowsSnapshot raw = raw_snapshot();
  raw.cpu_accounting = Sample{};
  raw.host_cpu = RawHostCpuSample{RawHostCpuSample::Source::SystemTimes, 10, 30, 20, 0};
  raw.host_memory = HostMemory{1000, 400};
  // Taken just before the call, so the sample's steady-clock capture time cannot be earlier.
  const auto before = std::chrono::steady_clock::now();
  const auto sample = windows_sample_from_raw(raw, cache);
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  EXPECT_GE(sample->captured_at, before);
  ASSERT_EQ(sample->processes.size(), 2u);
  // ProcessSample fields are name, source, start_id, pid, environment, CPU time and memory. The
  // environment is set to Windows and the source stays absent.
  const ProcessSample expected_first{"System", std::nullopt, 10, 4, Environment::Windows, 2.5, 100};
  const ProcessSample expected_second{"explorer", std::nullopt, 20, 8, Environment::Windows, 0.5, 200};
  EXPECT_EQ(sample->processes[0], expected_first);
  EXPECT_EQ(sample->processes[1], expected_second);
  // HostCpuCounters hold idle and a total. From system_times the total is kernel + user = 30 + 20
  // = 50, and idle 10 passes through.
  EXPECT_EQ(sample->host_cpu, (HostCpuCounters{10, 50}));
  EXPECT_EQ(sample->host_memory, (HostMemory{1000, 400}));
  EXPECT_EQ(sample->cpu_accounting, Sample{});
  EXPECT_EQ(sample->process_timestamp, 1234u);
  EXPECT_EQ(sample->logical_cpu_count, 8u);
  // A count reported through CIM goes into the cache passed in, not the process-wide one.
  EXPECT_EQ(cache.read(), 8u);
}

TEST(WindowsSampleFromRaw, Table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::function<void(RawWindowsSnapshot&)> change;
    std::optional<std::string> error;                          // expected message
    std::optional<std::uint32_t> cached;                       // cache afterwards
    std::function<void(const WindowsSample&)> check = nullptr;  // on success
  };
  // Adds pid 9 with the given name and CPU time, start 30 and memory 1.
  auto process_named = [](std::string name, double cpu) {
    return [name, cpu](RawWindowsSnapshot& raw) { raw.processes.push_back(RawWindowsProcess{9, name, 30, cpu, 1}); };
  };
  auto names_are = [](std::vector<std::string> names) {
    return [names](const WindowsSample& s) {
      std::vector<std::string> got;
      for (const auto& p : s.processes) got.push_back(p.name);
      EXPECT_EQ(got, names);
    };
  };
  // A zero count or timestamp fails before anything is cached. A count not from CIM succeeds but
  // is not cached. Only a name equal to "idle" in any case is dropped. CPU time must be finite and
  // not below zero, though -0.0 passes. A bad CPU time fails after the count was cached, so the
  // cache still reads 8. A dropped idle row's NaN is never checked.
  const std::vector<Case> cases = {
      {"count zero", [](RawWindowsSnapshot& r) { r.logical_cpu_count = 0; },
       "Windows reported zero logical processors", std::nullopt},
      {"timestamp zero", [](RawWindowsSnapshot& r) { r.process_timestamp = 0; },
       "Windows process counter timestamp is unavailable", std::nullopt},
      {"count not from CIM is not cached", [](RawWindowsSnapshot& r) { r.logical_cpu_count_from_cim = false; },
       std::nullopt, std::nullopt},
      {"Idle dropped", process_named("Idle", 5.0), std::nullopt, 8u, names_are({"System", "explorer"})},
      {"IDLE dropped", process_named("IDLE", 5.0), std::nullopt, 8u, names_are({"System", "explorer"})},
      {"iDlE dropped", process_named("iDlE", 5.0), std::nullopt, 8u, names_are({"System", "explorer"})},
      {"idle2 kept", process_named("idle2", 5.0), std::nullopt, 8u, names_are({"System", "explorer", "idle2"})},
      {"idl kept", process_named("idl", 5.0), std::nullopt, 8u, names_are({"System", "explorer", "idl"})},
      {"System Idle Process kept", process_named("System Idle Process", 5.0), std::nullopt, 8u,
       names_are({"System", "explorer", "System Idle Process"})},
      {"negative zero CPU time passes", process_named("zero", -0.0), std::nullopt, 8u,
       [](const WindowsSample& s) {
         ASSERT_EQ(s.processes.size(), 3u);
         EXPECT_TRUE(std::signbit(s.processes[2].cpu_time_secs));
       }},
      {"negative CPU time fails and the cache is filled", process_named("bad", -1e-300),
       "Windows process counter CPU time is invalid", 8u},
      {"infinite CPU time fails", process_named("bad", kInf), "Windows process counter CPU time is invalid", 8u},
      {"minus infinity fails", process_named("bad", -kInf), "Windows process counter CPU time is invalid", 8u},
      {"NaN CPU time fails", process_named("bad", kNaN), "Windows process counter CPU time is invalid", 8u},
      {"NaN CPU time of an idle process is not checked", process_named("idle", kNaN), std::nullopt, 8u,
       names_are({"System", "explorer"})},
      {"memory total zero", [](RawWindowsSnapshot& r) { r.host_memory = HostMemory{0, 0}; }, std::nullopt, 8u,
       [](const WindowsSample& s) { EXPECT_FALSE(s.host_memory); }},
      {"memory available above total", [](RawWindowsSnapshot& r) { r.host_memory = HostMemory{100, 101}; },
       std::nullopt, 8u, [](const WindowsSample& s) { EXPECT_FALSE(s.host_memory); }},
      {"memory available equal to total", [](RawWindowsSnapshot& r) { r.host_memory = HostMemory{100, 100}; },
       std::nullopt, 8u, [](const WindowsSample& s) { EXPECT_EQ(s.host_memory, (HostMemory{100, 100})); }},
      {"no memory", [](RawWindowsSnapshot& r) { r.host_memory.reset(); }, std::nullopt, 8u,
       [](const WindowsSample& s) { EXPECT_FALSE(s.host_memory); }},
      {"kernel plus user overflows",
       [](RawWindowsSnapshot& r) {
         // Host memory is dropped when its total is 0 or available exceeds total. Host CPU is
         // dropped when kernel + user would overflow 64 bits: kMax + 1 wraps, while (kMax − 1) + 1
         // = kMax fits. The sample still succeeds in both cases, and perf_total maps idle 7 and
         // timestamp 70 to {7, 70}.
         r.host_cpu = RawHostCpuSample{RawHostCpuSample::Source::SystemTimes, 1, kMax, 1, 0};
       },
       std::nullopt, 8u, [](const WindowsSample& s) { EXPECT_FALSE(s.host_cpu); }},
      {"kernel plus user at the limit",
       [](RawWindowsSnapshot& r) {
         r.host_cpu = RawHostCpuSample{RawHostCpuSample::Source::SystemTimes, 1, kMax - 1, 1, 0};
       },
       std::nullopt, 8u, [](const WindowsSample& s) { EXPECT_EQ(s.host_cpu, (HostCpuCounters{1, kMax})); }},
      {"perf_total",
       [](RawWindowsSnapshot& r) { r.host_cpu = RawHostCpuSample{RawHostCpuSample::Source::PerfTotal, 7, 0, 0, 70}; },
       std::nullopt, 8u, [](const WindowsSample& s) { EXPECT_EQ(s.host_cpu, (HostCpuCounters{7, 70})); }},
      {"no host cpu", [](RawWindowsSnapshot& r) { r.host_cpu.reset(); }, std::nullopt, 8u,
       [](const WindowsSample& s) { EXPECT_FALSE(s.host_cpu); }},
      {"hyper-v accounting taken over",
       [](RawWindowsSnapshot& r) {
         // A Hyper-V block is copied into the sample as it is.
         Sample sample;
         sample.kind = Sample::Kind::HyperV;
         sample.guest.push_back(Counter{"VM 0", 1, 2});
         r.cpu_accounting = sample;
       },
       std::nullopt, 8u,
       [](const WindowsSample& s) {
         ASSERT_TRUE(s.cpu_accounting);
         EXPECT_EQ(s.cpu_accounting->guest.size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case, so the cached value checked below comes from this case alone.
    LogicalCpuCountCache cache;
    RawWindowsSnapshot raw = raw_snapshot();
    c.change(raw);
    const auto sample = windows_sample_from_raw(raw, cache);
    if (c.error) {
      ASSERT_FALSE(sample.ok());
      EXPECT_EQ(sample.error().message, *c.error);
      // Every validation error here has kind Other.
      EXPECT_EQ(sample.error().kind, ErrorKind::Other);
    } else {
      ASSERT_TRUE(sample.ok()) << sample.error().message;
      if (c.check) c.check(*sample);
    }
    // Checked on failures too, since some errors come after the count was cached.
    EXPECT_EQ(cache.read(), c.cached);
  }
}

TEST(WindowsSampleFromRaw, KeepsAnEarlierCachedCount) {
  LogicalCpuCountCache cache;
  // set_if_empty keeps the first value. 12 stays after a sample reports 16 through CIM, while the
  // sample itself still carries 16.
  cache.set_if_empty(12);
  RawWindowsSnapshot raw = raw_snapshot();
  raw.logical_cpu_count = 16;
  const auto sample = windows_sample_from_raw(raw, cache);
  ASSERT_TRUE(sample.ok());
  EXPECT_EQ(sample->logical_cpu_count, 16u);
  EXPECT_EQ(cache.read(), 12u);
}

// ---------------------------------------------------------------------------
// Output of a run

CommandOutput output_of(std::string out, std::uint32_t exit_code = 0, std::string err = "") {
  // CommandOutput fields are stdout, stderr and exit code.
  return CommandOutput{std::move(out), std::move(err), exit_code};
}

TEST(WindowsSampleFromOutput, Table) {
  struct Case {
    std::string name;
    CommandOutput output;
    std::optional<std::string> error;
  };
  // On a non-zero exit stdout is not read, even when it holds a valid document. The trimmed stderr
  // becomes the message, or "exit code: N" when stderr is empty or blank. 137 prints in decimal
  // and 0xC000013A in lowercase hex. A byte that is not valid UTF-8 in stderr becomes the
  // replacement character's UTF-8 bytes.
  const std::vector<Case> cases = {
      {"valid", output_of(DocumentParts{}.text() + "\r\n"), std::nullopt},
      {"non-zero exit with stderr", output_of("not read", 1, "  Windows process counter timestamp unavailable\r\n"),
       "powershell.exe failed: Windows process counter timestamp unavailable"},
      {"non-zero exit without stderr", output_of(DocumentParts{}.text(), 3, ""), "powershell.exe failed: exit code: 3"},
      {"ended by a signal, white space on stderr", output_of("", 137, " \r\n"), "powershell.exe failed: exit code: 137"},
      {"a Windows status", output_of("", 0xC000013A, ""), "powershell.exe failed: exit code: 0xc000013a"},
      {"stderr decoded leniently", output_of("", 1, "bad \xff byte\n"), "powershell.exe failed: bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogicalCpuCountCache cache;
    const auto sample = windows_sample_from_output(c.output, cache);
    if (c.error) {
      ASSERT_FALSE(sample.ok());
      EXPECT_EQ(sample.error().message, *c.error);
    } else {
      ASSERT_TRUE(sample.ok()) << sample.error().message;
    }
  }
}

TEST(WindowsSampleFromOutput, GarbageIsAJsonError) {
  LogicalCpuCountCache cache;
  // An exit code of 0 with non-JSON stdout gives a JSON error with its position, and nothing is
  // cached.
  const auto sample = windows_sample_from_output(output_of("garbage\r\n"), cache);
  ASSERT_FALSE(sample.ok());
  EXPECT_PRED2(contains, sample.error().message, " at line 1 column ");
  EXPECT_EQ(cache.read(), std::nullopt);
}

TEST(LogicalCpuCountFromOutput, Table) {
  struct Case {
    std::string name;
    CommandOutput output;
    Result<std::uint32_t> expected;
  };
  // White space, including Unicode white space, is trimmed at both ends, and a plus sign is
  // accepted. Inner white space ("8\r\n8"), a minus sign, bytes that are not valid UTF-8, values
  // above 4294967295 and zero all fail. A non-zero exit wraps the trimmed stderr, or the exit code
  // when stderr is empty, in the query's prefix.
  const std::vector<Case> cases = {
      {"sixteen", output_of("16\n"), 16u},
      {"sixteen with CRLF", output_of("16\r\n"), 16u},
      {"plus sign", output_of("+8"), 8u},
      {"white space around", output_of(" 8 \r\n"), 8u},
      {"Unicode white space around", output_of("\xc2\xa0" "8\xe2\x80\x83\n"), 8u},
      {"the largest count", output_of("4294967295\n"), 4294967295u},
      {"a word after the number", output_of("8 x"), Error::msg("invalid digit found in string")},
      {"minus sign", output_of("-8"), Error::msg("invalid digit found in string")},
      {"empty", output_of(""), Error::msg("cannot parse integer from empty string")},
      {"white space only", output_of(" \r\n"), Error::msg("cannot parse integer from empty string")},
      {"two lines", output_of("8\r\n8\r\n"), Error::msg("invalid digit found in string")},
      {"too large", output_of("4294967296"), Error::msg("number too large to fit in target type")},
      {"invalid UTF-8", output_of("8\xff"), Error::msg("invalid digit found in string")},
      {"zero", output_of("0\r\n"), Error::msg("Windows reported zero logical processors")},
      {"non-zero exit",
       output_of("", 1, "failed to determine the Windows host logical CPU count\r\n"),
       Error::msg("Windows host logical CPU count query failed: "
                  "failed to determine the Windows host logical CPU count")},
      {"non-zero exit without stderr", output_of("", 2, ""),
       Error::msg("Windows host logical CPU count query failed: exit code: 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto count = logical_cpu_count_from_output(c.output);
    ASSERT_EQ(count.ok(), c.expected.ok()) << (count.ok() ? "" : count.error().message);
    if (count.ok()) {
      EXPECT_EQ(*count, *c.expected);
    } else {
      EXPECT_EQ(count.error().message, c.expected.error().message);
    }
  }
}

TEST(AppMetadataFromOutput, Rows) {
  // pid 4 appears twice, and the later row wins, so three entries remain. A missing start_id reads
  // as 0. A missing or null path and command line read as absent, the unknown top-level "extra" is
  // skipped, and a trailing CRLF is accepted.
  const std::string text =
      R"({"processes":[)"
      R"({"pid":4,"parent_pid":0,"name":"System","executable_path":null,"command_line":null,"start_id":100},)"
      R"({"pid":8,"parent_pid":4,"name":"a.exe","executable_path":"C:\\a.exe","command_line":"a.exe -x"},)"
      R"({"pid":9,"parent_pid":8,"name":"b.exe","start_id":0},)"
      R"({"pid":4,"parent_pid":1,"name":"System again","start_id":200}],"extra":1})"
      "\r\n";
  const auto metadata = app_metadata_from_output(output_of(text));
  ASSERT_TRUE(metadata.ok()) << metadata.error().message;
  ASSERT_EQ(metadata->size(), 3u);
  EXPECT_EQ(metadata->at(4), (WindowsProcessMetadata{4, 1, "System again", std::nullopt, std::nullopt, 200}));
  EXPECT_EQ(metadata->at(8), (WindowsProcessMetadata{8, 4, "a.exe", "C:\\a.exe", "a.exe -x", 0}));
  EXPECT_EQ(metadata->at(9), (WindowsProcessMetadata{9, 8, "b.exe", std::nullopt, std::nullopt, 0}));
}

TEST(AppMetadataFromOutput, Table) {
  struct Case {
    std::string name;
    CommandOutput output;
    std::optional<std::size_t> rows;  // success: number of rows
    std::vector<std::string> parts;   // failure: parts of the message
  };
  // An empty list succeeds. A duplicate member, a missing required member, a wrong type, trailing
  // content and a non-zero exit fail. start_id may be left out but not be null, while the path may
  // be null but not a number.
  const std::vector<Case> cases = {
      {"empty processes", output_of(R"({"processes":[]})"), 0u, {}},
      {"missing processes", output_of(R"({"rows":[]})"), std::nullopt, {"missing field `processes`"}},
      {"processes twice", output_of(R"({"processes":[],"processes":[]})"), std::nullopt,
       {"duplicate field `processes`"}},
      {"not an object", output_of("5"), std::nullopt, {"struct RawMetadataSnapshot"}},
      {"row not an object", output_of(R"({"processes":[true]})"), std::nullopt, {"struct WindowsProcessMetadata"}},
      {"name null", output_of(R"({"processes":[{"pid":1,"parent_pid":0,"name":null}]})"), std::nullopt,
       {"invalid type"}},
      {"name missing", output_of(R"({"processes":[{"pid":1,"parent_pid":0}]})"), std::nullopt,
       {"missing field `name`"}},
      {"pid null", output_of(R"({"processes":[{"pid":null,"parent_pid":0,"name":"a"}]})"), std::nullopt,
       {"invalid type"}},
      {"parent missing", output_of(R"({"processes":[{"pid":1,"name":"a"}]})"), std::nullopt,
       {"missing field `parent_pid`"}},
      {"start_id null", output_of(R"({"processes":[{"pid":1,"parent_pid":0,"name":"a","start_id":null}]})"),
       std::nullopt, {"invalid type"}},
      {"start_id twice",
       output_of(R"({"processes":[{"pid":1,"parent_pid":0,"name":"a","start_id":1,"start_id":2}]})"), std::nullopt,
       {"duplicate field `start_id`"}},
      {"executable path a number",
       output_of(R"({"processes":[{"pid":1,"parent_pid":0,"name":"a","executable_path":5}]})"), std::nullopt,
       {"invalid type"}},
      {"trailing object", output_of(R"({"processes":[]} {})"), std::nullopt, {}},
      {"trailing text", output_of("{\"processes\":[]}\r\nok\r\n"), std::nullopt, {}},
      {"non-zero exit", output_of("", 1, "\r\nAccess denied \r\n"), std::nullopt,
       {"Windows application metadata failed: Access denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metadata = app_metadata_from_output(c.output);
    if (c.rows) {
      ASSERT_TRUE(metadata.ok()) << metadata.error().message;
      EXPECT_EQ(metadata->size(), *c.rows);
    } else {
      ASSERT_FALSE(metadata.ok());
      for (const std::string& part : c.parts) EXPECT_PRED2(contains, metadata.error().message, part);
    }
  }
}

// ---------------------------------------------------------------------------
// The scripts

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Each search restarts one byte past the last hit, so overlapping hits count: count_of("aaa",
  // "aa") is 2.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(WindowsScripts, PlaceholderOnceAndReplaced) {
  const std::string_view script = windows_host_sampler_script_template();
  // Exactly one placeholder, so a single replacement fills it.
  EXPECT_EQ(count_of(script, "__QORVEX_CPU_COUNT__"), 1u);
  const std::string zero = windows_host_sampler_script(0);
  EXPECT_EQ(count_of(zero, "__QORVEX_CPU_COUNT__"), 0u);
  EXPECT_PRED2(contains, zero, "$cpuCount = [int64]0\n");
  const std::string sixteen = windows_host_sampler_script(16);
  EXPECT_PRED2(contains, sixteen, "$cpuCount = [int64]16\n");
  // "16" is two characters, so the script's length drops by the placeholder's length and grows by
  // 2.
  EXPECT_EQ(sixteen.size(), script.size() - kCpuCountPlaceholder.size() + 2);
}

TEST(WindowsScripts, InteropSourceIsInsideTheSampler) {
  const std::string_view source = windows_sampler_interop_source();
  // The interop source sits once between "@'" and "'@" lines, a PowerShell single-quoted
  // here-string, so PowerShell expands neither $ nor backticks inside it.
  EXPECT_EQ(count_of(windows_host_sampler_script_template(), std::string("@'\n") + std::string(source) + "'@\n"),
            1u);
  // The types, Win32 and PDH calls and helper methods the sampler relies on must all appear in the
  // source.
  for (const char* name :
       {"class QorvexSystemTimes", "struct MemoryStatus", "struct RawCounter", "struct RawItem", "class CpuCounter",
        "class Partitions", "GlobalMemoryStatusEx", "GetActiveProcessorGroupCount", "GetSystemTimes",
        "PdhOpenQueryW", "PdhAddEnglishCounterW", "PdhCollectQueryData", "PdhGetRawCounterArrayW", "PdhCloseQuery",
        "void Check(", "CpuCounter[] ReadArray(", "Partitions ReadPartitions("}) {
    EXPECT_PRED2(contains, std::string(source), name);
  }
}

TEST(WindowsScripts, CountScriptIsOneLine) {
  // No newline anywhere in the count script.
  EXPECT_EQ(windows_logical_cpu_count_script().find('\n'), std::string_view::npos);
}

TEST(WindowsScripts, OutputIsWrittenAsUtf8Bytes) {
  for (std::string_view script : {windows_host_sampler_script_template(), windows_app_metadata_script()}) {
    // Each JSON script converts its document exactly once, compressed at depth 3, and writes it
    // once as UTF-8 bytes to standard output.
    EXPECT_EQ(count_of(script, "Write-Utf8 ([Console]::OpenStandardOutput()) $json\n"), 1u);
    EXPECT_EQ(count_of(script, "ConvertTo-Json -InputObject"), 1u);
    EXPECT_EQ(count_of(script, "-Compress -Depth 3"), 1u);
  }
}

// Standard error (and the count's output) go out as UTF-8 bytes too, never
// through the console code page: every script defines Write-Utf8 first and
// writes through nothing else.
TEST(WindowsScripts, EveryScriptWritesUtf8Bytes) {
  const std::string_view writer =
      "function Write-Utf8([System.IO.Stream]$stream, [string]$text) { $bytes = "
      "[System.Text.Encoding]::UTF8.GetBytes($text); $stream.Write($bytes, 0, $bytes.Length); $stream.Flush() }";
  for (std::string_view script :
       {windows_host_sampler_script_template(), windows_app_metadata_script(), windows_logical_cpu_count_script()}) {
    // The writer must be the very first thing in the script, defined before any call to it.
    EXPECT_TRUE(script.starts_with(writer));
    // No other way of writing to the console may appear, so every byte goes through Write-Utf8.
    EXPECT_EQ(count_of(script, "[Console]::Error"), 0u);
    EXPECT_EQ(count_of(script, "Write-Output"), 0u);
    EXPECT_EQ(count_of(script, "Write-Host"), 0u);
    EXPECT_GE(count_of(script, "Write-Utf8 ([Console]::OpenStandardError())"), 1u);
  }
  // In a double-quoted PowerShell string `r`n is CR LF, so the count is printed followed by a
  // Windows line end.
  EXPECT_PRED2(contains, windows_logical_cpu_count_script(),
               "Write-Utf8 ([Console]::OpenStandardOutput()) \"$count`r`n\"");
}

TEST(WindowsScripts, StartIdStaysInUnsignedIntegers) {
  // Rounds the creation time down to a multiple of 10 in uint64 arithmetic: 133500000123456789 − 9
  // = 133500000123456780.
  EXPECT_PRED2(contains, windows_host_sampler_script_template(),
               "start_id = $created - ($created % [uint64]10)");
  // The metadata script converts CreationDate with ToFileTimeUtc and casts the result to uint64.
  EXPECT_PRED2(contains, windows_app_metadata_script(),
               "$startId = [uint64]([datetime]$process.CreationDate).ToFileTimeUtc()");
}

// The number of UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  // utf8_next must move pos forward, or the loop would not end. Code points from 0x10000 up need a
  // surrogate pair, so they count as 2 units.
  for (std::size_t pos = 0; pos < text.size();) units += utf8_next(text, pos) >= 0x10000 ? 2 : 1;
  return units;
}

TEST(WindowsScripts, CommandLinesStayUnderTheWindowsLimit) {
  // 4294967295 is the widest count at ten digits, which gives the longest sampler script.
  const std::string sampler = windows_host_sampler_script(4294967295u);
  for (std::string_view script :
       {std::string_view(sampler), windows_logical_cpu_count_script(), windows_app_metadata_script()}) {
    std::string command_line = quote_windows_arg("powershell.exe");
    // Each argument is quoted with quote_windows_arg, and the parts are joined by single spaces.
    for (const std::string& arg : powershell_arguments(script)) command_line += " " + quote_windows_arg(arg);
    // Plus the terminating NUL.
    EXPECT_LT(utf16_length(command_line) + 1, 32767u);
  }
}

TEST(WindowsScripts, ArgumentsOfPowershell) {
  // The script is the last argument, after the three fixed switches.
  EXPECT_EQ(powershell_arguments("Write-Output 1"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Write-Output 1"}));
}

}  // namespace
}  // namespace qorvex
