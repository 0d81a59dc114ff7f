// Fuzz target for the one-shot outputs fed with outside names: the flat
// table, the attribution tree, the rows and tree JSON and the warning lines.
// No control character of a name may reach the text (line feeds are the
// outputs' own), and the JSON documents must read back. Input: see
// fuzz_snapshot.hpp.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli.hpp"
#include "fuzz_snapshot.hpp"
#include "json_read.hpp"
#include "output.hpp"

using qorvex::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const qorvex::fuzz::FuzzMeasurement measurement = qorvex::fuzz::fuzz_measurement(in);
  const qorvex::MonitorSnapshot& snapshot = measurement.snapshot;

  for (const qorvex::CpuScale scale : {qorvex::CpuScale::Core, qorvex::CpuScale::Host}) {
    const qorvex::FlatTable flat = qorvex::output_flat_table(snapshot, scale);
    require(!qorvex::fuzz::has_control(flat.text));
    for (const auto& selectable : flat.selectable) {
      require(selectable.line_offset < flat.text.size());
      require(selectable.line_offset == 0 || flat.text[selectable.line_offset - 1] == '\n');
    }
    require(!qorvex::fuzz::has_control(qorvex::output_render_tree(snapshot, scale)));
  }

  const std::string rows_json = qorvex::output_json_rows_text(snapshot.rows);
  require(!qorvex::fuzz::has_c0_control(rows_json));
  require(qorvex::json_parse(rows_json).ok());
  const std::string tree_json = qorvex::output_json_tree_text(snapshot.tree);
  require(!qorvex::fuzz::has_c0_control(tree_json));
  require(qorvex::json_parse(tree_json).ok());

  require(!qorvex::fuzz::has_control(qorvex::cli_warning_lines(snapshot)));
  return 0;
}
