// The store of retained snapshots of one MCP server run: its records and its
// creation. Insertion and lookup live here too once they are built.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "cpu_accounting.hpp"
#include "monitor.hpp"

namespace qorvex {

using WallTime = std::chrono::system_clock::time_point;

// The instants around one collection; a snapshot's age runs from `finished`.
struct CaptureTiming {
  WallTime captured_at{};  // wall clock, just after the collection
  MonoTime started{};      // monotonic, just before the collection
  MonoTime finished{};     // monotonic, just after the collection
};

// One store entry, owning all its parts.
struct RetainedSnapshot {
  MonitorSnapshot snapshot;
  std::string snapshot_id;     // ["<scope>",<sequence>]
  std::string identity_scope;  // ["<scope>",<scope_number>,<sequence or null>]
  std::string observation;     // a copy of snapshot_id
  CaptureTiming timing;
};

inline constexpr std::chrono::nanoseconds kSnapshotRetention = std::chrono::seconds(60);
inline constexpr std::size_t kSnapshotCapacity = 4;

struct SnapshotStore {
  std::string scope;                     // the session epoch, 64 lower-case hex digits
  std::deque<RetainedSnapshot> entries;  // oldest at the front
  std::chrono::nanoseconds retention = kSnapshotRetention;
  std::optional<MonoTime> last_capture;  // `finished` of the last insertion
  std::size_t capacity = kSnapshotCapacity;
  std::uint64_t scope_number = 0;  // never changed
  std::uint64_t sequence = 0;      // the number given last; the first snapshot gets 1
};

// A new store for one run: the given scope, no entries, 60 s retention, no
// last capture, capacity 4, scope number 0 and sequence 0.
SnapshotStore snapshot_store_new(std::string scope);

}  // namespace qorvex
