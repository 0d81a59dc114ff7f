// The resource model over a snapshot: the display views (filtered, sorted and
// limited copies of a measurement), the one ordering of resource rows
// (query_compare_rows) with the sorts built on it, and the per-request
// resource graph of a retained snapshot with its list, children and inspect
// queries.
#pragma once

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "identity.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "records.hpp"
#include "result.hpp"
#include "snapshot_store.hpp"

namespace qorvex {

// ---- Display views ----------------------------------------------------------

// Each field from the option of the same name.
ViewOptions query_view_options(const CollectorOptions& options);

// A snapshot with its views, its query source, the warnings and the copies of
// the tree's CPU count and the view's key and direction; every other field is
// left empty for the caller to fill.
MonitorSnapshot query_build_views(std::vector<ResourceRow> rows, AttributionTree tree,
                                  std::vector<std::string> warnings, const CollectorOptions& options);

// Rebuilds the three views from the snapshot's query source under `view` and
// records `view`, its key and direction; a snapshot without a query source, or
// whose views were built under `view` already, is left unchanged.
void query_resort_views(MonitorSnapshot& snapshot, const ViewOptions& view);

// Filtered, sorted, limited copies of the rows; each container row followed by
// its first process rows when container processes are shown.
std::vector<ResourceRow> query_flat_view(const ViewOptions& view, std::span<const ResourceRow> rows);

// A filtered and sorted copy of the whole tree (no limits).
AttributionTree query_tree_view(const ViewOptions& view, const AttributionTree& tree);

// The kept rows, split in input order.
struct PartitionedRows {
  std::vector<ResourceRow> container_processes;  // wslc/docker process rows with a source
  std::vector<ResourceRow> top_level;            // every other kept row
};
PartitionedRows query_partition_rows(std::span<const ResourceRow> rows, const ViewOptions& view);

// Copies of the first `count` rows of the (sorted) container process part that
// belong to the container `id` of `environment`.
std::vector<ResourceRow> query_container_process_rows(std::span<const ResourceRow> container_processes,
                                                      Environment environment, std::string_view id,
                                                      std::uint64_t count);

// In-place filters; the order of the kept rows stays.
void query_hide_windows_rows(std::vector<ResourceRow>& rows);      // keeps non-Windows and host rows
void query_hide_infra_rows(std::vector<ResourceRow>& rows);        // keeps rows not of kind infra
void query_drop_windows_processes(std::vector<ResourceRow>& rows);  // drops Windows process rows

// ---- Resource ordering ------------------------------------------------------

// The one ordering of resource rows. Returns std::strong_ordering::less when
// `a` sorts before `b`.
//
// 1. The key: cpu compares cpu_percent (non-finite values count as +0.0; IEEE
//    total order, so -0.0 < +0.0), ties broken by memory_bytes; memory compares
//    memory_bytes, ties broken by cpu_percent as above; name compares the name
//    bytes as unsigned values (a proper prefix first).
// 2. `descending` reverses step 1 only.
// 3. Ties, always ascending: name bytes, environment (declaration order), kind
//    text bytes, source (absent first, then bytes), id bytes, start_id (absent
//    first, then as unsigned numbers).
// pid, ppid, args and cpu_time_seconds never take part.
std::strong_ordering query_compare_rows(bool descending, SortKey key, const ResourceRow& a,
                                        const ResourceRow& b);

// The first steps of query_compare_rows for one row as numbers, made once per
// row so that sorts compare rows themselves only where these tie: `first` and
// `second` stand for step 1 (compared in order, in the sort's direction), then
// `name` for the name step of the ties (always ascending). Names count by their
// first 8 bytes only, so rows with equal keys may still differ in name.
struct QueryPrimaryKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t name = 0;
};
QueryPrimaryKey query_primary_key(SortKey key, const ResourceRow& row);

// query_compare_rows(descending, key, a, b), given the rows' keys.
inline std::strong_ordering query_compare_keyed(bool descending, SortKey key, const QueryPrimaryKey& key_a,
                                                const QueryPrimaryKey& key_b, const ResourceRow& a,
                                                const ResourceRow& b) {
  if (key_a.first != key_b.first || key_a.second != key_b.second) {
    const std::strong_ordering c =
        key_a.first != key_b.first ? key_a.first <=> key_b.first : key_a.second <=> key_b.second;
    return descending ? 0 <=> c : c;
  }
  if (key_a.name != key_b.name) return key_a.name <=> key_b.name;
  return query_compare_rows(descending, key, a, b);
}

// Stable sort of rows with query_compare_rows: rows that compare equal keep
// their input order.
void query_sort_rows(std::vector<ResourceRow>& rows, bool descending, SortKey key);

// Stable sort of groups by their own row: `row_of` maps an item to the row it
// is ordered by (a host group's host row, a container group's container row,
// an application group's application row).
template <typename T, typename RowOf>
void query_sort_by_row(std::vector<T>& items, bool descending, SortKey key, RowOf row_of) {
  // The items are large records: sort their positions, then move each once.
  std::vector<QueryPrimaryKey> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys[i] = query_primary_key(key, row_of(items[i]));
  // Items often come in order already (a view sorted again by the key it was
  // built with); a stable sort would leave them as they are.
  bool in_order = true;
  for (std::size_t i = 1; i < items.size() && in_order; ++i) {
    in_order = query_compare_keyed(descending, key, keys[i - 1], keys[i], row_of(items[i - 1]), row_of(items[i])) <= 0;
  }
  if (in_order) return;
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return query_compare_keyed(descending, key, keys[a], keys[b], row_of(items[a]), row_of(items[b])) < 0;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// ---- Resource graph and queries --------------------------------------------

enum class QueryErrorKind { Snapshot, Identity, InvalidHierarchy };

struct QueryError {
  QueryErrorKind kind = QueryErrorKind::InvalidHierarchy;
  SnapshotError snapshot = SnapshotError::InvalidRetention;  // meaningful for Snapshot only
  IdentityError identity = IdentityError::EmptyEpoch;        // meaningful for Identity only

  static QueryError of(SnapshotError e) { return {QueryErrorKind::Snapshot, e, IdentityError::EmptyEpoch}; }
  static QueryError of(IdentityError e) { return {QueryErrorKind::Identity, SnapshotError::InvalidRetention, e}; }
  static QueryError invalid_hierarchy() { return {}; }
  friend bool operator==(const QueryError&, const QueryError&) = default;
};

// "Snapshot(TooOld)", "Identity(UnknownResource)" or "InvalidHierarchy".
std::string query_error_debug(const QueryError& error);
// The error value carrying it; its debug form is query_error_debug's.
Error query_error(const QueryError& error);
// The QueryError an error value carries, if it is one.
std::optional<QueryError> query_error_of(const Error& error);

// One resource of a graph.
struct ResourceEntry {
  // Held by the graph, and written there the first time the entry is
  // answered with (ResourceGraph::resource_id): empty until then.
  mutable std::string_view resource_id;
  std::vector<std::size_t> parents;  // entry positions, in link order, each once
  const ResourceRow* row = nullptr;  // the first registered row with this ID
};

// Entry positions by hash, with open addressing: the caller supplies the
// hash and the equality test against a position. Insert-only.
class PositionIndex {
 public:
  // Room for `count` positions at most half full (it grows beyond that).
  void reset(std::size_t count);
  template <typename Equal>
  [[nodiscard]] std::optional<std::size_t> find(std::uint64_t hash, Equal equal) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.position_plus_one == 0) return std::nullopt;
      if (slot.tag == tag && equal(slot.position_plus_one - 1)) return slot.position_plus_one - 1;
    }
  }
  // The caller has checked that no equal position is present. Positions
  // stay below 2^32 - 1.
  void insert(std::uint64_t hash, std::size_t position);

 private:
  // Eight bytes a slot: a 32-bit tag of the hash (which also picks the first
  // slot probed) and the position + 1.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position_plus_one = 0;  // 0: empty
  };
  static std::uint32_t tag_of(std::uint64_t hash) {
    return static_cast<std::uint32_t>((hash * 0x9e3779b97f4a7c15ull) >> 32);
  }
  void place(Slot slot);

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// The resources of one retained snapshot, in registration order, keyed by
// resource ID. It refers into the snapshot, which lives in a store behind a
// lock, so a graph exists only inside query_build_graph / query_open_snapshot:
// it is handed to a callback by const reference and cannot be copied, moved
// or returned.
class ResourceGraph {
 public:
  ResourceGraph(const ResourceGraph&) = delete;
  ResourceGraph& operator=(const ResourceGraph&) = delete;
  ~ResourceGraph() = default;

  [[nodiscard]] const RetainedSnapshot& snapshot() const { return *snapshot_; }
  [[nodiscard]] const std::vector<ResourceEntry>& entries() const { return entries_; }
  // The entry position of an ID, matched as the whole text.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view resource_id) const;
  // The resource ID of an entry, written into the entry on first use: an
  // answer needs the IDs of a few entries, not of all of them. A graph is
  // used by one thread (the one its callback runs on).
  std::string_view resource_id(std::size_t position) const;

 private:
  friend struct ResourceGraphBuilder;
  explicit ResourceGraph(const RetainedSnapshot& snapshot);

  const RetainedSnapshot* snapshot_;
  std::vector<ResourceEntry> entries_;
  mutable ResourceIdEncoder encoder_;
  // The ID texts, packed into large blocks that never move.
  mutable std::vector<std::unique_ptr<char[]>> id_blocks_;
  mutable std::size_t id_block_left_ = 0;
  mutable char* id_block_next_ = nullptr;
};

// One resource as a query returns it. Borrows from the graph; the resource
// IDs of the entry and its parents are written.
struct ResourceView {
  std::optional<double> cores_used;  // cpu_percent x logical CPUs / 100, when finite and not negative
  std::vector<const ResourceEntry*> parents;
  const ResourceEntry* entry = nullptr;
  const ResourceRow* row = nullptr;
};

// The snapshot facts every answer carries. Borrows from the snapshot.
struct SnapshotFacts {
  const std::vector<std::string>* warnings = nullptr;
  WallTime captured_at{};
  std::string_view snapshot_id;
  std::chrono::nanoseconds sample_window{};  // finished - started, zero when negative
};

// A listing: the views in result order; no total count.
struct ResourceListing {
  std::vector<ResourceView> views;
  SnapshotFacts snapshot;
};

struct ResourceDetail {
  ResourceView view;
  SnapshotFacts snapshot;
};

// The facts of the graph's retained snapshot.
SnapshotFacts query_snapshot_facts(const ResourceGraph& graph);

// Whether an entry passes the listing's filters (parent, environment, kind,
// case-sensitive name substring).
bool query_matches(const ResourceGraph& graph, std::size_t position, std::optional<std::size_t> parent,
                   const ListQuery& query);

// The entries that match, stably sorted by query_compare_rows, cut to the
// limit. Cannot fail.
ResourceListing query_list(const ResourceGraph& graph, std::optional<std::size_t> parent, const ListQuery& query);

// The immediate children of a resource; Identity(UnknownResource) when the
// ID is not in the graph.
[[nodiscard]] Result<ResourceListing> query_list_children(const ResourceGraph& graph, std::string_view resource_id,
                                                          const ListQuery& query);

// One resource; Identity(UnknownResource) when the ID is not in the graph.
[[nodiscard]] Result<ResourceDetail> query_inspect(const ResourceGraph& graph, std::string_view resource_id);

// The view of one entry.
ResourceView query_resource_view(const ResourceGraph& graph, std::size_t position);

// Types that borrow from a graph or its snapshot: a graph callback may not
// return them (nor references, pointers, or results, optionals and vectors of
// them), so nothing borrowed outlives the store lock.
template <typename T>
struct QueryBorrowsSnapshot
    : std::bool_constant<std::is_reference_v<T> || std::is_pointer_v<T> || std::is_same_v<T, ResourceView> ||
                         std::is_same_v<T, ResourceListing> || std::is_same_v<T, ResourceDetail> ||
                         std::is_same_v<T, SnapshotFacts> || std::is_same_v<T, ResourceEntry> ||
                         std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, std::reference_wrapper<const RetainedSnapshot>>> {};
template <typename T>
struct QueryBorrowsSnapshot<Result<T>> : QueryBorrowsSnapshot<T> {};
template <typename T>
struct QueryBorrowsSnapshot<std::optional<T>> : QueryBorrowsSnapshot<T> {};
template <typename T>
struct QueryBorrowsSnapshot<std::vector<T>> : QueryBorrowsSnapshot<T> {};

// Builds and checks the snapshot's graph and calls `use` with it. Errors:
// Snapshot(MissingQuerySource), Identity(AmbiguousResource) for two different
// rows with one ID or a resource twice in one list or under one parent,
// InvalidHierarchy for a resource that is its own parent or a cycle.
[[nodiscard]] Result<void> query_visit_graph(const RetainedSnapshot& snapshot,
                                             const std::function<void(const ResourceGraph&)>& use);

// Builds and checks the graph and discards it.
[[nodiscard]] Result<void> query_check_graph(const RetainedSnapshot& snapshot);

// Builds and checks the graph and returns what `use` makes of it; the graph
// and everything that borrows from it end before this returns.
template <typename F>
[[nodiscard]] auto query_build_graph(const RetainedSnapshot& snapshot, F&& use)
    -> Result<std::invoke_result_t<F&, const ResourceGraph&>> {
  using R = std::invoke_result_t<F&, const ResourceGraph&>;
  static_assert(!std::is_void_v<R>, "return a value from the graph callback");
  static_assert(!QueryBorrowsSnapshot<R>::value, "a graph callback must not return what borrows from the snapshot");
  std::optional<R> made;
  auto visited = query_visit_graph(snapshot, [&](const ResourceGraph& graph) { made.emplace(use(graph)); });
  if (!visited) return std::move(visited.error());
  return std::move(*made);
}

// Looks the snapshot up (a lookup failure e becomes Snapshot(e)), builds its
// graph and returns what `use` makes of it. The caller holds the store's lock
// for the whole call.
template <typename F>
[[nodiscard]] auto query_open_snapshot(const SnapshotStore& store, const SnapshotSelector& selector, F&& use,
                                       const MonoClock& clock = mono_clock_now)
    -> Result<std::invoke_result_t<F&, const ResourceGraph&>> {
  auto found = snapshot_store_lookup(store, selector, clock);
  if (!found) {
    const auto e = snapshot_error_of(found.error());
    return query_error(QueryError::of(e ? *e : SnapshotError::SnapshotUnavailable));
  }
  return query_build_graph(found->get(), std::forward<F>(use));
}

}  // namespace qorvex
