// The store of retained snapshots of one MCP server run: its records, creation,
// insertion, lookup and expiry. Building a snapshot's resource graph is query_api's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "cpu_accounting.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "result.hpp"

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

enum class SnapshotError {
  InvalidRetention,  // never raised
  InvalidTiming,
  MissingQuerySource,
  SnapshotUnavailable,
  TooOld,
  SequenceExhausted,
};

// The variant name: "InvalidTiming", "TooOld", ...
std::string_view snapshot_error_debug(SnapshotError error);
// The variant with that exact name, if any.
std::optional<SnapshotError> snapshot_error_from_name(std::string_view name);
// The error value carrying it; its debug form is the variant name.
Error snapshot_error(SnapshotError error);
// The SnapshotError an error value carries, if it is exactly one.
std::optional<SnapshotError> snapshot_error_of(const Error& error);

// The newest entry, if it is no older than `max_age` (an age equal to it passes).
struct LatestSnapshot {
  Duration max_age;
};
// The entry whose snapshot_id equals the text byte for byte.
struct SnapshotById {
  std::string snapshot_id;
};
using SnapshotSelector = std::variant<LatestSnapshot, SnapshotById>;

// The monotonic clock the store reads; tests inject their own.
using MonoClock = std::function<MonoTime()>;
// std::chrono::steady_clock.
MonoTime mono_clock_now();

// finished - started, or zero when finished is earlier.
std::chrono::nanoseconds snapshot_sample_window(const CaptureTiming& timing);

// Retains `snapshot` (taken over, dropped on any error) and returns its
// snapshot ID. Checks, the first failing one deciding: no query source
// (MissingQuerySource); `finished` after now or before the last capture
// (InvalidTiming); already at or past the retention (TooOld); sequence at its
// largest value (SequenceExhausted); the snapshot's resource graph (the
// QueryError of query_build_graph); the clock going backwards or the
// retention passing during the check. Then drops expired entries and the
// oldest ones down to capacity - 1, and appends. A failure leaves the store
// unchanged. With `observation_scoped` the identity scope ends in the
// sequence number, otherwise in null.
[[nodiscard]] Result<std::string> snapshot_store_insert(SnapshotStore& store, MonitorSnapshot snapshot,
                                                        const CaptureTiming& timing, bool observation_scoped,
                                                        const MonoClock& clock = mono_clock_now);

// The selected entry, valid until the store changes (so: while the caller
// holds the store's lock). SnapshotUnavailable for an empty store, an unknown
// id or an entry at or past its retention (evicted or not); InvalidTiming
// when the entry finished after now; TooOld when a Latest entry is older than
// the maximum age. Never changes the store.
[[nodiscard]] Result<std::reference_wrapper<const RetainedSnapshot>> snapshot_store_lookup(
    const SnapshotStore& store, const SnapshotSelector& selector, const MonoClock& clock = mono_clock_now);

// Removes every entry whose age at `now` is at or above `retention`, keeping
// the others' order; an entry that finished after `now` has age zero.
void snapshot_store_evict_expired(std::deque<RetainedSnapshot>& entries, MonoTime now,
                                  std::chrono::nanoseconds retention);

}  // namespace qorvex
