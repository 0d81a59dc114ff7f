// Fuzz target for the wslc.exe stats reader: whole outputs (an array or
// records one after another) and the percentage and size texts. The reader
// keeps only the fields it reads of each record; what it reads must be what
// the whole tree of the same output gives, record by record. Input: one byte
// giving the logical CPU count less one, then the standard output of
// wslc.exe stats.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/json_twin.hpp"
#include "json_record.hpp"
#include "wslc.hpp"

namespace {

// The records of the output read from its whole tree (values json_parse
// refuses though they are JSON read as a read by rules stores them,
// tests/json_twin.hpp): the error text, or nothing and the records.
std::string whole_tree_stats(std::string_view text, std::vector<qorvex::RawContainerStat>& stats) {
  // Form feeds (not JSON's white space) around the records are gone past:
  // read as spaces, so that positions stay where they are. Those inside a
  // value stay: up to the first fault of the text, a form feed outside
  // every array, object and string stands between documents.
  std::string output(text);
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '\f' && depth == 0) {
      output[i] = ' ';
    }
  }
  std::size_t first = 0;
  while (first < output.size() && std::string_view(" \t\n\r").find(output[first]) != std::string_view::npos) ++first;
  std::vector<qorvex::JsonValue> records;
  if (first < output.size() && output[first] == '[') {
    auto document = qorvex::test::json_whole_tree(output);
    if (!document.ok()) return document.error().message;
    auto elements = qorvex::json_as_array(*document);
    if (!elements.ok()) return elements.error().message;
    records = **elements;
  } else {
    auto sequence = qorvex::test::json_whole_trees(output);
    if (!sequence.ok()) return sequence.error().message;
    records = std::move(*sequence);
  }
  for (const auto& record : records) {
    auto stat = qorvex::container_read_raw_stat(record, "struct RawWslcStat");
    if (!stat.ok()) return stat.error().message;
    stats.push_back(std::move(*stat));
  }
  return "";
}

// The rows (or the error) of the output must be those of its whole tree.
// Nesting deeper than the whole tree allows is read only by the filter.
void check_against_whole_tree(std::string_view output,
                              const qorvex::Result<qorvex::ContainerCollection>& collection) {
  std::vector<qorvex::RawContainerStat> stats;
  const std::string whole_error = whole_tree_stats(output, stats);
  if (whole_error.starts_with("recursion limit exceeded")) return;
  if (!whole_error.empty()) {
    if (collection.ok() || collection.error().message != whole_error) std::abort();
    return;
  }
  if (!collection.ok()) std::abort();
  // Every record gives a row but those whose CPU text does not read.
  std::size_t row = 0;
  for (const auto& stat : stats) {
    if (!qorvex::wslc_parse_percentage(stat.cpu_perc).ok()) continue;
    if (row >= collection->rows.size()) std::abort();
    const auto& got = collection->rows[row++];
    if (got.id != stat.id || got.name != stat.name) std::abort();
  }
  if (row != collection->rows.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The collectors read statistics only with a known, non-zero count.
  const std::uint32_t cpus = data[0] + 1U;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto collection = qorvex::wslc_stats_from_output(output, cpus);
  if (collection.ok()) {
    for (const auto& row : collection->rows) {
      if (row.environment != qorvex::Environment::Wslc) std::abort();
      if (!std::isfinite(row.cpu_percent) || row.cpu_percent < 0.0) std::abort();
    }
  }
  check_against_whole_tree(output, collection);
  if (const auto percent = qorvex::wslc_parse_percentage(output);
      percent.ok() && (!std::isfinite(*percent) || *percent < 0.0)) {
    std::abort();
  }
  static_cast<void>(qorvex::wslc_parse_size(output));
  return 0;
}
