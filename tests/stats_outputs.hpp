// Container statistics outputs of the shapes the runtimes write, made up for
// the tests and the benchmarks: records with the nine keys docker stats
// writes, optionally with labels (an object) and environment (an array), as
// lines or as one JSON array. No test framework here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorvex::test {

struct StatsShape {
  std::size_t records = 0;
  std::size_t labels = 0;       // members of the record's "Labels" object; 0: no such key
  std::size_t environment = 0;  // texts of the record's "Env" array; 0: no such key
  bool array = false;           // one JSON array of the records; otherwise one record a line
};

// The id of record `i`: "c1000000", "c1000001", ...
inline std::string stats_id(std::size_t i) { return "c" + std::to_string(1000000 + i); }

// Record `i`, named "web-<i>", at 1.25% CPU and 12.5 MiB; no line break.
inline std::string stats_record(std::size_t i, std::size_t labels, std::size_t environment) {
  const std::string id = stats_id(i);
  std::string record = "{\"BlockIO\":\"0B / 0B\",\"CPUPerc\":\"1.25%\",\"Container\":\"" + id + "\",\"ID\":\"" + id +
                       "\",\"MemPerc\":\"0.10%\",\"MemUsage\":\"12.5MiB / 7.6GiB\",\"Name\":\"web-" +
                       std::to_string(i) + "\",\"NetIO\":\"1kB / 0B\",\"PIDs\":\"4\"";
  // `count` items of `item(k)` as the value of `key` between `open` and `close`.
  const auto list = [&record](std::string_view key, std::size_t count, char open, char close, auto item) {
    if (count == 0) return;
    record += ",\"" + std::string(key) + "\":" + open;
    for (std::size_t k = 0; k < count; ++k) record += (k > 0 ? "," : "") + item(std::to_string(k));
    record += close;
  };
  list("Labels", labels, '{', '}', [](const std::string& k) { return "\"label." + k + "\":\"value-" + k + "\""; });
  list("Env", environment, '[', ']', [](const std::string& k) { return "\"VAR_" + k + "=" + k + "\""; });
  return record + "}";
}

// The shapes whose outputs were once refused for the count of their values:
// many records of the usual keys, records with labels and environment, records
// with very many labels, and one record with more values than one line held.
struct NamedStatsShape {
  const char* name;
  StatsShape shape;
};
inline const NamedStatsShape kManyValueShapes[] = {
    {"13,000 records of the usual keys", {13000, 0, 0, false}},
    {"2,000 records with 16 labels and 14 environment texts", {2000, 16, 14, false}},
    {"40 records with 2,000 labels", {40, 2000, 0, false}},
    {"1 record with 70,000 labels", {1, 70000, 0, false}},
};

inline std::string stats_output(const StatsShape& shape) {
  std::string output = shape.array ? "[" : "";
  for (std::size_t i = 0; i < shape.records; ++i) {
    if (shape.array && i > 0) output += ",\n";
    output += stats_record(i, shape.labels, shape.environment);
    if (!shape.array) output += '\n';
  }
  return shape.array ? output + "]\n" : output;
}

}  // namespace qorvex::test
