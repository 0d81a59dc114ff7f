// Fuzz target for the lookups by outside text: snapshot IDs in the snapshot
// store and resource IDs in a snapshot's resource graph (find, inspect, list
// children). An ID is found exactly when it is byte for byte the ID of that
// snapshot or resource. Input: see fuzz_snapshot.hpp, then the IDs to look up:
// texts of their own, and real IDs with one edit (cut, changed or added byte).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_snapshot.hpp"
#include "identity.hpp"
#include "query_api.hpp"
#include "snapshot_store.hpp"

using qorvex::fuzz::require;

namespace {

const qorvex::MonoTime kFinished = qorvex::MonoTime{} + std::chrono::seconds(1000);

// A real ID with one edit: cut at a place, one byte changed, or one added.
std::string edit(FuzzedDataProvider& in, std::string id) {
  const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, id.size());
  const char byte = in.ConsumeIntegral<char>();
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: id.resize(at); break;
    case 1:
      if (at < id.size()) id[at] = byte;
      break;
    default: id.insert(at, 1, byte); break;
  }
  return id;
}

// The texts to look up: some of their own, some edits of `real`.
std::vector<std::string> candidates(FuzzedDataProvider& in, const std::vector<std::string>& real) {
  std::vector<std::string> texts;
  for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
    if (!real.empty() && in.ConsumeBool()) {
      texts.push_back(edit(in, real[in.ConsumeIntegralInRange<std::size_t>(0, real.size() - 1)]));
    } else {
      texts.push_back(in.ConsumeRandomLengthString(200));
    }
  }
  return texts;
}

// Every resource is found by its own ID and by nothing else.
bool check_graph(const qorvex::ResourceGraph& graph, FuzzedDataProvider& in) {
  const qorvex::RetainedSnapshot& retained = graph.snapshot();
  std::vector<std::string> ids;
  for (std::size_t p = 0; p < graph.entries().size(); ++p) {
    const qorvex::ResourceRow& row = *graph.entries()[p].row;
    ids.push_back(qorvex::identity_resource_id_of_row(retained.identity_scope, retained.observation, row));
  }
  for (std::size_t p = 0; p < ids.size(); ++p) {
    require(graph.find(ids[p]) == p && graph.resource_id(p) == ids[p]);
    const auto detail = qorvex::query_inspect(graph, ids[p]);
    require(detail.ok() && detail->view.row == graph.entries()[p].row);
    require(qorvex::query_list_children(graph, ids[p], qorvex::ListQuery{}).ok());
  }
  for (const std::string& text : candidates(in, ids)) {
    std::optional<std::size_t> expected;
    for (std::size_t p = 0; p < ids.size() && !expected; ++p) {
      if (ids[p] == text) expected = p;
    }
    require(graph.find(text) == expected);
    const auto detail = qorvex::query_inspect(graph, text);
    require(detail.ok() == expected.has_value());
    if (!detail.ok()) {
      const auto error = qorvex::query_error_of(detail.error());
      require(error && *error == qorvex::QueryError::of(qorvex::IdentityError::UnknownResource));
    }
    require(qorvex::query_list_children(graph, text, qorvex::ListQuery{}).ok() == expected.has_value());
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const qorvex::fuzz::FuzzMeasurement measurement = qorvex::fuzz::fuzz_measurement(in);

  qorvex::SnapshotStore store = qorvex::snapshot_store_new(std::string(32, 'a') + std::string(32, '0'));
  const auto clock = [] { return kFinished; };
  qorvex::CaptureTiming timing;
  timing.started = kFinished - std::chrono::seconds(3);
  timing.finished = kFinished;
  std::vector<std::string> snapshot_ids;
  for (int n = 0; n < 2; ++n) {
    const auto inserted = qorvex::snapshot_store_insert(store, measurement.snapshot, timing, in.ConsumeBool(), clock);
    if (!inserted.ok()) {
      // Only the resource graph's checks can refuse these snapshots.
      require(qorvex::query_error_of(inserted.error()).has_value());
      return 0;
    }
    snapshot_ids.push_back(*inserted);
  }

  for (const std::string& id : snapshot_ids) {
    const auto found = qorvex::snapshot_store_lookup(store, qorvex::SnapshotById{id}, clock);
    require(found.ok() && found->get().snapshot_id == id);
  }
  for (const std::string& text : candidates(in, snapshot_ids)) {
    const auto found = qorvex::snapshot_store_lookup(store, qorvex::SnapshotById{text}, clock);
    const bool known = text == snapshot_ids[0] || text == snapshot_ids[1];
    require(found.ok() == known);
    if (found.ok()) require(found->get().snapshot_id == text);
  }

  const auto checked = qorvex::query_open_snapshot(
      store, qorvex::SnapshotById{snapshot_ids[in.ConsumeBool() ? 1 : 0]},
      [&](const qorvex::ResourceGraph& graph) { return check_graph(graph, in); }, clock);
  require(checked.ok());
  return 0;
}
