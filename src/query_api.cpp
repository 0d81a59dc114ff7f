// The display views of a snapshot, the resource ordering and the stable sorts
// of rows; the resource graph of a retained snapshot and the queries over it.
#include "query_api.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qorvex {

// ---- Display views ----------------------------------------------------------

namespace {

bool is_container_process_row(const ResourceRow& row) {
  return (row.environment == Environment::Wslc || row.environment == Environment::Docker) &&
         row.kind == ResourceKind::Process && row.source.has_value();
}

// Whether a container process row belongs to the container `id` of `environment`.
bool is_process_of(const ResourceRow& row, Environment environment, std::string_view id) {
  return row.environment == environment && row.source && *row.source == id;
}

bool is_windows_host_row(const ResourceRow& row) {
  return row.environment == Environment::Windows && row.kind == ResourceKind::Host;
}

// Whether a flat view keeps the row at all.
bool flat_view_keeps(const ResourceRow& row, const ViewOptions& view) {
  if (is_windows_host_row(row)) return view.show_wsl_host;
  if (view.hide_infra && row.kind == ResourceKind::Infra) return false;
  if (view.hide_windows && row.environment == Environment::Windows) return false;
  return true;
}

template <typename Keep>
void keep_rows(std::vector<ResourceRow>& rows, Keep keep) {
  std::erase_if(rows, [&](const ResourceRow& row) { return !keep(row); });
}

void sort_container_groups(std::vector<ContainerGroup>& groups, const ViewOptions& view) {
  query_sort_by_row(groups, view.descending, view.sort_key,
                    [](const ContainerGroup& group) -> const ResourceRow& { return group.container; });
  for (ContainerGroup& group : groups) query_sort_rows(group.children, view.descending, view.sort_key);
}

}  // namespace

ViewOptions query_view_options(const CollectorOptions& options) {
  ViewOptions view;
  view.limit = options.limit;
  view.container_process_limit = options.container_process_limit;
  view.descending = options.descending();
  view.sort_key = options.sort_key;
  view.show_container_processes = options.show_container_processes;
  view.show_wsl_host = options.show_wsl_host;
  view.hide_infra = options.hide_infra;
  view.hide_windows = options.hide_windows;
  return view;
}

namespace {

// The two parts of the kept rows as positions into `rows`, in input order.
struct PartitionedPositions {
  std::vector<std::size_t> container_processes;
  std::vector<std::size_t> top_level;
};

PartitionedPositions partition_positions(std::span<const ResourceRow> rows, const ViewOptions& view) {
  PartitionedPositions parts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!flat_view_keeps(rows[i], view)) continue;
    (is_container_process_row(rows[i]) ? parts.container_processes : parts.top_level).push_back(i);
  }
  return parts;
}

std::vector<ResourceRow> copies_at(std::span<const ResourceRow> rows, const std::vector<std::size_t>& positions) {
  std::vector<ResourceRow> out;
  out.reserve(positions.size());
  for (std::size_t i : positions) out.push_back(rows[i]);
  return out;
}

}  // namespace

PartitionedRows query_partition_rows(std::span<const ResourceRow> rows, const ViewOptions& view) {
  const PartitionedPositions parts = partition_positions(rows, view);
  return PartitionedRows{copies_at(rows, parts.container_processes), copies_at(rows, parts.top_level)};
}

std::vector<ResourceRow> query_container_process_rows(std::span<const ResourceRow> container_processes,
                                                      Environment environment, std::string_view id,
                                                      std::uint64_t count) {
  std::vector<ResourceRow> out;
  for (const ResourceRow& row : container_processes) {
    if (out.size() >= count) break;
    if (is_process_of(row, environment, id)) out.push_back(row);
  }
  return out;
}

namespace {

// The first `count` positions of `positions` in the order of a stable sort by
// the view's key, sorted; the rest are dropped. Breaking ties by position makes
// the order strict, so a selection gives what a stable sort would.
void keep_first_sorted(std::vector<std::size_t>& positions, std::uint64_t count, const ViewOptions& view,
                       std::span<const ResourceRow> rows, std::span<const QueryPrimaryKey> keys) {
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::strong_ordering order =
        query_compare_keyed(view.descending, view.sort_key, keys[a], keys[b], rows[a], rows[b]);
    return order < 0 || (order == 0 && a < b);
  };
  if (positions.size() > count) {
    const auto kept = positions.begin() + static_cast<std::ptrdiff_t>(count);
    std::nth_element(positions.begin(), kept, positions.end(), before);
    positions.erase(kept, positions.end());
  }
  std::sort(positions.begin(), positions.end(), before);
}

}  // namespace

std::vector<ResourceRow> query_flat_view(const ViewOptions& view, std::span<const ResourceRow> rows) {
  // The parts as positions, so that only the rows the view shows are copied
  // and only they are sorted: the same rows, in the same order, as sorting
  // both parts of query_partition_rows and taking query_container_process_rows.
  auto [container_processes, top_level] = partition_positions(rows, view);
  std::vector<QueryPrimaryKey> keys;
  keys.reserve(rows.size());
  for (const ResourceRow& row : rows) keys.push_back(query_primary_key(view.sort_key, row));
  keep_first_sorted(top_level, view.limit, view, rows, keys);

  // The container process positions by environment and container id, in
  // input order, made once: a scan per container would be quadratic.
  std::unordered_map<std::string_view, std::vector<std::size_t>> docker_processes;
  std::unordered_map<std::string_view, std::vector<std::size_t>> wslc_processes;
  if (view.show_container_processes) {
    for (std::size_t p : container_processes) {
      auto& by_id = rows[p].environment == Environment::Docker ? docker_processes : wslc_processes;
      by_id[*rows[p].source].push_back(p);
    }
  }

  // The positions shown, in order, then their rows copied once.
  std::vector<std::size_t> shown;
  shown.reserve(top_level.size());
  std::vector<std::size_t> own;
  for (std::size_t i : top_level) {
    const ResourceRow& row = rows[i];
    shown.push_back(i);
    if (!view.show_container_processes || row.kind != ResourceKind::Container) continue;
    own.clear();
    if (row.environment == Environment::Docker || row.environment == Environment::Wslc) {
      const auto& by_id = row.environment == Environment::Docker ? docker_processes : wslc_processes;
      if (const auto found = by_id.find(row.id); found != by_id.end()) own = found->second;
    }
    keep_first_sorted(own, view.container_process_limit, view, rows, keys);
    shown.insert(shown.end(), own.begin(), own.end());
  }
  return copies_at(rows, shown);
}

AttributionTree query_tree_view(const ViewOptions& view, const AttributionTree& source) {
  AttributionTree tree = source;
  if (view.hide_infra) {
    for (HostGroup& group : tree.groups) query_hide_infra_rows(group.children);
    query_hide_infra_rows(tree.unmapped_children);
    for (ContainerGroup& group : tree.docker_groups) query_hide_infra_rows(group.children);
    for (ContainerGroup& group : tree.wslc_groups) query_hide_infra_rows(group.children);
  }
  if (view.hide_windows) {
    tree.windows_applications.clear();
    query_hide_windows_rows(tree.unmapped_children);
  }
  query_sort_by_row(tree.groups, view.descending, view.sort_key,
                    [](const HostGroup& group) -> const ResourceRow& { return group.host; });
  for (HostGroup& group : tree.groups) query_sort_rows(group.children, view.descending, view.sort_key);
  query_sort_rows(tree.unmapped_children, view.descending, view.sort_key);
  sort_container_groups(tree.docker_groups, view);
  sort_container_groups(tree.wslc_groups, view);
  query_sort_by_row(tree.windows_applications, view.descending, view.sort_key,
                    [](const AppGroup& group) -> const ResourceRow& { return group.resource; });
  for (AppGroup& group : tree.windows_applications) query_sort_rows(group.processes, view.descending, view.sort_key);
  return tree;
}

void query_hide_windows_rows(std::vector<ResourceRow>& rows) {
  keep_rows(rows, [](const ResourceRow& row) { return row.environment != Environment::Windows || row.kind == ResourceKind::Host; });
}

void query_hide_infra_rows(std::vector<ResourceRow>& rows) {
  keep_rows(rows, [](const ResourceRow& row) { return row.kind != ResourceKind::Infra; });
}

void query_drop_windows_processes(std::vector<ResourceRow>& rows) {
  keep_rows(rows, [](const ResourceRow& row) {
    return !(row.environment == Environment::Windows && row.kind == ResourceKind::Process);
  });
}

namespace {

// The three views of a snapshot from its query source.
void build_views_from_source(MonitorSnapshot& snapshot, const QuerySource& source, const ViewOptions& view) {
  snapshot.resources = query_flat_view(view, source.resources);
  snapshot.rows = query_flat_view(view, source.rows);
  snapshot.tree = query_tree_view(view, source.tree);
  snapshot.descending = view.descending;
  snapshot.sort_key = view.sort_key;
  snapshot.view_options = view;
}

}  // namespace

MonitorSnapshot query_build_views(std::vector<ResourceRow> rows, AttributionTree tree,
                                  std::vector<std::string> warnings, const CollectorOptions& options) {
  std::vector<ResourceRow> resources = rows;
  if (options.collect_app_metadata && !options.wsl_only) {
    query_drop_windows_processes(resources);
    for (const AppGroup& group : tree.windows_applications) resources.push_back(group.resource);
  }

  MonitorSnapshot snapshot;
  const auto now = std::chrono::steady_clock::now();
  snapshot.cpu_history = cpu_history_new(now, std::chrono::seconds(3));
  snapshot.memory_history = cpu_history_new(now, std::chrono::seconds(3));
  snapshot.host_logical_cpu_count = tree.host_logical_cpu_count;
  snapshot.warnings = std::move(warnings);
  snapshot.query_source = QuerySource{std::move(resources), std::move(rows), std::move(tree)};
  build_views_from_source(snapshot, *snapshot.query_source, query_view_options(options));
  return snapshot;
}

void query_resort_views(MonitorSnapshot& snapshot, const ViewOptions& view) {
  // The views are a function of the source and the options alone.
  if (!snapshot.query_source || snapshot.view_options == view) return;
  build_views_from_source(snapshot, *snapshot.query_source, view);
}

// ---- Resource ordering ------------------------------------------------------
namespace {

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  // memcmp compares as unsigned char, which is the byte order we want.
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// cpu_percent as the ordering sees it: every non-finite value is +0.0.
double ordering_cpu(double value) { return std::isfinite(value) ? value : 0.0; }

// IEEE 754 total order of two finite values: -0.0 sorts before +0.0.
std::strong_ordering compare_finite_total(double a, double b) {
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  // Equal by value: only the sign of a zero can still differ.
  const bool a_negative = std::signbit(a);
  const bool b_negative = std::signbit(b);
  if (a_negative == b_negative) return std::strong_ordering::equal;
  return a_negative ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::strong_ordering compare_cpu(const ResourceRow& a, const ResourceRow& b) {
  return compare_finite_total(ordering_cpu(a.cpu_percent), ordering_cpu(b.cpu_percent));
}

std::strong_ordering compare_key(SortKey key, const ResourceRow& a, const ResourceRow& b) {
  switch (key) {
    case SortKey::Cpu: {
      const auto c = compare_cpu(a, b);
      return c != 0 ? c : a.memory_bytes <=> b.memory_bytes;
    }
    case SortKey::Memory: {
      const auto c = a.memory_bytes <=> b.memory_bytes;
      return c != 0 ? c : compare_cpu(a, b);
    }
    case SortKey::Name:
      return compare_bytes(a.name, b.name);
  }
  return std::strong_ordering::equal;
}

std::strong_ordering reversed(std::strong_ordering c) {
  if (c < 0) return std::strong_ordering::greater;
  if (c > 0) return std::strong_ordering::less;
  return std::strong_ordering::equal;
}

// Absent sorts before present.
std::strong_ordering compare_optional_text(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) {
    return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return a.has_value() ? compare_bytes(*a, *b) : std::strong_ordering::equal;
}

std::strong_ordering compare_optional_u64(const std::optional<std::uint64_t>& a,
                                          const std::optional<std::uint64_t>& b) {
  if (a.has_value() != b.has_value()) {
    return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return a.has_value() ? *a <=> *b : std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering query_compare_rows(bool descending, SortKey key, const ResourceRow& a,
                                        const ResourceRow& b) {
  const auto primary = compare_key(key, a, b);
  if (primary != 0) return descending ? reversed(primary) : primary;
  if (auto c = compare_bytes(a.name, b.name); c != 0) return c;
  if (auto c = static_cast<int>(a.environment) <=> static_cast<int>(b.environment); c != 0) return c;
  if (auto c = compare_bytes(resource_kind_text(a.kind), resource_kind_text(b.kind)); c != 0) return c;
  if (auto c = compare_optional_text(a.source, b.source); c != 0) return c;
  if (auto c = compare_bytes(a.id, b.id); c != 0) return c;
  return compare_optional_u64(a.start_id, b.start_id);
}

namespace {

// The IEEE 754 total order of finite values as unsigned numbers: negative
// values have every bit flipped, the others only the sign bit (so -0.0 comes
// just before +0.0).
std::uint64_t total_order_bits(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// The first 8 bytes of the text as a big-endian number, short texts padded
// with zero bytes: a smaller number means memcmp order puts the text first.
std::uint64_t prefix_bits(std::string_view text) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    bits <<= 8;
    if (i < text.size()) bits |= static_cast<unsigned char>(text[i]);
  }
  return bits;
}

}  // namespace

QueryPrimaryKey query_primary_key(SortKey key, const ResourceRow& row) {
  switch (key) {
    case SortKey::Cpu:
      return {total_order_bits(ordering_cpu(row.cpu_percent)), row.memory_bytes, prefix_bits(row.name)};
    case SortKey::Memory:
      return {row.memory_bytes, total_order_bits(ordering_cpu(row.cpu_percent)), prefix_bits(row.name)};
    case SortKey::Name:
      return {prefix_bits(row.name), 0, prefix_bits(row.name)};
  }
  return {};
}

void query_sort_rows(std::vector<ResourceRow>& rows, bool descending, SortKey key) {
  query_sort_by_row(rows, descending, key, [](const ResourceRow& row) -> const ResourceRow& { return row; });
}

// ---- Resource graph and queries --------------------------------------------

std::string query_error_debug(const QueryError& error) {
  switch (error.kind) {
    case QueryErrorKind::Snapshot:
      return "Snapshot(" + std::string(snapshot_error_debug(error.snapshot)) + ")";
    case QueryErrorKind::Identity:
      return "Identity(" + std::string(identity_error_debug(error.identity)) + ")";
    case QueryErrorKind::InvalidHierarchy:
      break;
  }
  return "InvalidHierarchy";
}

Error query_error(const QueryError& error) {
  std::vector<std::string> names;
  switch (error.kind) {
    case QueryErrorKind::Snapshot:
      names = {"Snapshot", std::string(snapshot_error_debug(error.snapshot))};
      break;
    case QueryErrorKind::Identity:
      names = {"Identity", std::string(identity_error_debug(error.identity))};
      break;
    case QueryErrorKind::InvalidHierarchy:
      names = {"InvalidHierarchy"};
      break;
  }
  return Error::variant(std::move(names), query_error_debug(error));
}

std::optional<QueryError> query_error_of(const Error& error) {
  const auto& names = error.variants;
  if (names.size() == 1 && names[0] == "InvalidHierarchy") return QueryError::invalid_hierarchy();
  if (names.size() != 2) return std::nullopt;
  if (names[0] == "Snapshot") {
    if (auto e = snapshot_error_from_name(names[1])) return QueryError::of(*e);
  } else if (names[0] == "Identity") {
    if (auto e = identity_error_from_name(names[1])) return QueryError::of(*e);
  }
  return std::nullopt;
}

void PositionIndex::reset(std::size_t count) {
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  slots_.assign(size, Slot{});
  mask_ = size - 1;
  count_ = 0;
}

void PositionIndex::insert(std::uint64_t hash, std::size_t position) {
  if (2 * (count_ + 1) > slots_.size()) {
    // Grow: every slot again in a table twice the size.
    std::vector<Slot> old = std::move(slots_);
    reset(old.size());
    for (const Slot& slot : old) {
      if (slot.position_plus_one != 0) place(slot);
    }
  }
  place(Slot{tag_of(hash), static_cast<std::uint32_t>(position + 1)});
}

void PositionIndex::place(Slot slot) {
  std::size_t i = slot.tag & mask_;
  while (slots_[i].position_plus_one != 0) i = (i + 1) & mask_;
  slots_[i] = slot;
  ++count_;
}

ResourceGraph::ResourceGraph(const RetainedSnapshot& snapshot)
    : snapshot_(&snapshot), encoder_(snapshot.identity_scope, snapshot.observation) {}

// A query looks up at most one ID per graph, so a scan that compares each
// entry's ID as it would be written costs less than writing every ID down.
std::optional<std::size_t> ResourceGraph::find(std::string_view resource_id) const {
  for (std::size_t position = 0; position < entries_.size(); ++position) {
    const ResourceEntry& entry = entries_[position];
    if (!entry.resource_id.empty()) {
      if (entry.resource_id == resource_id) return position;
      continue;
    }
    (void)encoder_.prepare(*entry.row);
    if (encoder_.matches(resource_id)) return position;
  }
  return std::nullopt;
}

std::string_view ResourceGraph::resource_id(std::size_t position) const {
  const ResourceEntry& entry = entries_[position];
  if (!entry.resource_id.empty()) return entry.resource_id;
  const std::size_t size = encoder_.prepare(*entry.row);
  if (size > id_block_left_) {
    constexpr std::size_t kIdBlockSize = 16 * 1024;
    const std::size_t block = size > kIdBlockSize ? size : kIdBlockSize;
    id_blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    id_block_next_ = id_blocks_.back().get();
    id_block_left_ = block;
  }
  char* text = id_block_next_;
  encoder_.write(text);
  id_block_next_ += size;
  id_block_left_ -= size;
  entry.resource_id = std::string_view(text, size);
  return entry.resource_id;
}

// Registers rows and links of one snapshot into a graph under construction.
struct ResourceGraphBuilder {
  ResourceGraph& graph;
  // Entry positions by the identity of their first row: a row is matched
  // on its identity fields, which give equal resource IDs exactly when they
  // are equal.
  PositionIndex by_identity{};
  // Duplicate checks per list and per parent: marks[position] == stamp means
  // "already seen in the current list".
  std::vector<std::uint32_t> marks{};
  std::uint32_t stamp = 0;
  // Whether a position has been linked as a parent: only then can a child's
  // parents already hold it, so only then are they searched.
  std::vector<bool> linked_parent{};

  static Error ambiguous() { return query_error(QueryError::of(IdentityError::AmbiguousResource)); }

  // Marks grow in mark(); they are never shrunk, so no list refills them.
  void begin_list() { ++stamp; }

  // False when the position was already seen in the current list.
  bool mark(std::size_t position) {
    if (position >= marks.size()) marks.resize(graph.entries_.capacity(), 0);
    if (marks[position] == stamp) return false;
    marks[position] = stamp;
    return true;
  }

  // The row's entry position: an existing entry of the same resource when
  // the rows are equal, a new entry otherwise; AmbiguousResource when a
  // registered row with the same resource ID differs.
  Result<std::size_t> query_register_row(const ResourceRow& row) {
    const std::uint64_t hash = identity_hash(row);
    const auto found = by_identity.find(
        hash, [&](std::size_t position) { return identity_same_resource(*graph.entries_[position].row, row); });
    if (found) {
      if (*graph.entries_[*found].row == row) return *found;
      return ambiguous();
    }
    const std::size_t position = graph.entries_.size();
    graph.entries_.push_back(ResourceEntry{{}, {}, &row});
    by_identity.insert(hash, position);
    return position;
  }

  // One list: each row registered, none twice.
  template <typename T, typename RowOf>
  Result<void> query_register_list(const std::vector<T>& items, RowOf row_of) {
    begin_list();
    for (const T& item : items) {
      auto position = query_register_row(row_of(item));
      if (!position) return std::move(position.error());
      if (!mark(*position)) return ambiguous();
    }
    return {};
  }

  Result<void> query_register_rows(const std::vector<ResourceRow>& rows) {
    return query_register_list(rows, [](const ResourceRow& r) -> const ResourceRow& { return r; });
  }

  // Registers the parent and its children (none twice) and links each child
  // to the parent; a child that is the parent itself is InvalidHierarchy.
  Result<void> query_link_children(const ResourceRow& parent_row, const std::vector<ResourceRow>& children) {
    auto parent = query_register_row(parent_row);
    if (!parent) return std::move(parent.error());
    const std::size_t p = *parent;
    begin_list();
    std::vector<std::size_t> child_positions;
    child_positions.reserve(children.size());
    for (const ResourceRow& child : children) {
      auto position = query_register_row(child);
      if (!position) return std::move(position.error());
      if (!mark(*position)) return ambiguous();
      child_positions.push_back(*position);
    }
    // Each child is registered once more before it is linked: the position
    // is the one it got above, but the rows are compared again, so a child
    // that equals nothing (a NaN field) is ambiguous even when this list is
    // the first to name it.
    if (p >= linked_parent.size()) linked_parent.resize(p + 1, false);
    const bool linked_before = linked_parent[p];
    for (std::size_t i = 0; i < children.size(); ++i) {
      const std::size_t c = child_positions[i];
      if (!(*graph.entries_[c].row == children[i])) return ambiguous();
      if (c == p) return query_error(QueryError::invalid_hierarchy());
      auto& parents = graph.entries_[c].parents;
      if (!linked_before || std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
    }
    if (!children.empty()) linked_parent[p] = true;
    return {};
  }

  // Follows parent links from every entry; a link back onto the current path
  // is InvalidHierarchy. Iterative, so a long chain cannot exhaust the stack.
  Result<void> query_check_cycles() const {
    enum class Mark : std::uint8_t { Unvisited, OnPath, Done };
    const auto& entries = graph.entries_;
    std::vector<Mark> marks_of(entries.size(), Mark::Unvisited);
    // (entry, index of the next parent to visit)
    std::vector<std::pair<std::size_t, std::size_t>> path;
    for (std::size_t start = 0; start < entries.size(); ++start) {
      if (marks_of[start] != Mark::Unvisited) continue;
      marks_of[start] = Mark::OnPath;
      path.emplace_back(start, 0);
      while (!path.empty()) {
        auto& [position, next] = path.back();
        const auto& parents = entries[position].parents;
        if (next == parents.size()) {
          marks_of[position] = Mark::Done;
          path.pop_back();
          continue;
        }
        const std::size_t parent = parents[next++];
        if (marks_of[parent] == Mark::OnPath) return query_error(QueryError::invalid_hierarchy());
        if (marks_of[parent] == Mark::Done) continue;
        marks_of[parent] = Mark::OnPath;
        path.emplace_back(parent, 0);
      }
    }
    return {};
  }

  // Every row the snapshot can register, an upper bound of the entry count.
  static std::size_t row_bound(const QuerySource& source) {
    std::size_t n = source.resources.size() + source.rows.size() + source.tree.unmapped_children.size();
    for (const auto& group : source.tree.groups) n += 1 + group.children.size();
    for (const auto& group : source.tree.docker_groups) n += 1 + group.children.size();
    for (const auto& group : source.tree.wslc_groups) n += 1 + group.children.size();
    for (const auto& app : source.tree.windows_applications) n += 1 + app.processes.size();
    return n;
  }

  Result<void> build() {
    const QuerySource& source = *graph.snapshot_->snapshot.query_source;
    const AttributionTree& tree = source.tree;
    const std::size_t bound = row_bound(source);
    graph.entries_.reserve(bound);
    // Rows repeat across the lists: about half the bound are distinct.
    by_identity.reset(bound / 2);
    marks.assign(bound, 0);
    linked_parent.assign(bound, false);

    if (auto r = query_register_rows(source.resources); !r) return r;
    if (auto r = query_register_rows(source.rows); !r) return r;
    if (auto r = query_register_list(tree.groups, [](const HostGroup& g) -> const ResourceRow& { return g.host; });
        !r) {
      return r;
    }
    for (const HostGroup& group : tree.groups) {
      if (auto r = query_link_children(group.host, group.children); !r) return r;
    }
    if (auto r = query_register_rows(tree.unmapped_children); !r) return r;
    {
      // Docker groups, then WSLC groups, as one list.
      begin_list();
      for (const auto* groups : {&tree.docker_groups, &tree.wslc_groups}) {
        for (const ContainerGroup& group : *groups) {
          auto position = query_register_row(group.container);
          if (!position) return std::move(position.error());
          if (!mark(*position)) return ambiguous();
        }
      }
    }
    for (const auto* groups : {&tree.docker_groups, &tree.wslc_groups}) {
      for (const ContainerGroup& group : *groups) {
        if (auto r = query_link_children(group.container, group.children); !r) return r;
      }
    }
    if (auto r = query_register_list(tree.windows_applications,
                                     [](const AppGroup& a) -> const ResourceRow& { return a.resource; });
        !r) {
      return r;
    }
    for (const AppGroup& app : tree.windows_applications) {
      if (auto r = query_link_children(app.resource, app.processes); !r) return r;
    }
    return query_check_cycles();
  }

  static Result<void> visit(const RetainedSnapshot& snapshot, const std::function<void(const ResourceGraph&)>& use) {
    if (!snapshot.snapshot.query_source) return query_error(QueryError::of(SnapshotError::MissingQuerySource));
    ResourceGraph graph(snapshot);
    ResourceGraphBuilder builder{graph};
    if (auto built = builder.build(); !built) return built;
    use(graph);
    return {};
  }
};

Result<void> query_visit_graph(const RetainedSnapshot& snapshot, const std::function<void(const ResourceGraph&)>& use) {
  return ResourceGraphBuilder::visit(snapshot, use);
}

Result<void> query_check_graph(const RetainedSnapshot& snapshot) {
  return ResourceGraphBuilder::visit(snapshot, [](const ResourceGraph&) {});
}

SnapshotFacts query_snapshot_facts(const ResourceGraph& graph) {
  const RetainedSnapshot& retained = graph.snapshot();
  return SnapshotFacts{&retained.snapshot.warnings, retained.timing.captured_at, retained.snapshot_id,
                       snapshot_sample_window(retained.timing)};
}

bool query_matches(const ResourceGraph& graph, std::size_t position, std::optional<std::size_t> parent,
                   const ListQuery& query) {
  const ResourceEntry& entry = graph.entries()[position];
  if (parent && std::find(entry.parents.begin(), entry.parents.end(), *parent) == entry.parents.end()) return false;
  const ResourceRow& row = *entry.row;
  if (query.environment && row.environment != *query.environment) return false;
  if (query.resource_kind && row.kind != *query.resource_kind) return false;
  if (query.name_contains && row.name.find(*query.name_contains) == std::string::npos) return false;
  return true;
}

ResourceView query_resource_view(const ResourceGraph& graph, std::size_t position) {
  const auto& entries = graph.entries();
  const ResourceEntry& entry = entries[position];
  ResourceView view;
  (void)graph.resource_id(position);
  view.entry = &entry;
  view.row = entry.row;
  view.parents.reserve(entry.parents.size());
  for (const std::size_t p : entry.parents) {
    (void)graph.resource_id(p);
    view.parents.push_back(&entries[p]);
  }
  const std::uint32_t cpus = graph.snapshot().snapshot.host_logical_cpu_count;
  const double cores = entry.row->cpu_percent * static_cast<double>(cpus) / 100.0;
  // -0.0 is not below zero, so it counts.
  if (cpus != 0 && std::isfinite(cores) && !(cores < 0.0)) view.cores_used = cores;
  return view;
}

ResourceListing query_list(const ResourceGraph& graph, std::optional<std::size_t> parent, const ListQuery& query) {
  const auto& entries = graph.entries();
  std::vector<std::size_t> kept;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    if (query_matches(graph, position, parent, query)) kept.push_back(position);
  }
  // Ties in the ordering fall back to registration order: the same result as
  // a stable sort, so only the first `limit` need sorting.
  const auto before = [&](std::size_t a, std::size_t b) {
    const auto c = query_compare_rows(query.descending, query.sort_key, *entries[a].row, *entries[b].row);
    return c != 0 ? c < 0 : a < b;
  };
  const std::size_t count = query.limit < kept.size() ? static_cast<std::size_t>(query.limit) : kept.size();
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count), kept.end(), before);
  ResourceListing listing;
  listing.views.reserve(count);
  for (std::size_t i = 0; i < count; ++i) listing.views.push_back(query_resource_view(graph, kept[i]));
  listing.snapshot = query_snapshot_facts(graph);
  return listing;
}

Result<ResourceListing> query_list_children(const ResourceGraph& graph, std::string_view resource_id,
                                            const ListQuery& query) {
  const auto position = graph.find(resource_id);
  if (!position) return query_error(QueryError::of(IdentityError::UnknownResource));
  return query_list(graph, position, query);
}

Result<ResourceDetail> query_inspect(const ResourceGraph& graph, std::string_view resource_id) {
  const auto position = graph.find(resource_id);
  if (!position) return query_error(QueryError::of(IdentityError::UnknownResource));
  return ResourceDetail{query_resource_view(graph, *position), query_snapshot_facts(graph)};
}

}  // namespace qorvex
