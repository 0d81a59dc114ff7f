// Creation, insertion, lookup and expiry of retained snapshots, and their
// snapshot ID and identity scope texts.
#include "snapshot_store.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "json_write.hpp"
#include "query_api.hpp"

namespace qorvex {
namespace {

// The order must match the SnapshotError enumerators: snapshot_error_debug indexes this array by
// the enum's value, and snapshot_error_from_name casts an index back to the enum.
constexpr std::array<std::string_view, 6> kSnapshotErrorNames = {
    "InvalidRetention", "InvalidTiming", "MissingQuerySource", "SnapshotUnavailable", "TooOld", "SequenceExhausted",
};

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 20 digits always fit
  // `end` points just past the last digit written, so only the digits are appended, with no
  // terminator or padding.
  out.append(buf, end);
}

// ["<scope>",<sequence>]
std::string snapshot_id_text(std::string_view scope, std::uint64_t sequence) {
  // For example, scope "ab" and sequence 3 give ["ab",3], with the scope written as a JSON string.
  std::string out = "[";
  append_json_string(out, scope);
  out += ',';
  append_unsigned(out, sequence);
  out += ']';
  return out;
}

// ["<scope>",<scope_number>,<sequence or null>]
std::string identity_scope_text(std::string_view scope, std::uint64_t scope_number,
                                std::optional<std::uint64_t> sequence) {
  std::string out = "[";
  append_json_string(out, scope);
  out += ',';
  append_unsigned(out, scope_number);
  out += ',';
  // With scope_number 0 and sequence 5 this gives ["ab",0,5]; without a sequence it gives
  // ["ab",0,null], the same text for every such entry of the store.
  if (sequence) {
    append_unsigned(out, *sequence);
  } else {
    out += "null";
  }
  out += ']';
  return out;
}

// now - finished, or zero when `finished` is later than now.
std::chrono::nanoseconds age_at(MonoTime now, MonoTime finished) {
  // This guard keeps the result from going negative: with now at 10 s and finished at 12 s, the
  // age is zero rather than −2 s.
  return finished > now ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(now - finished);
}

}  // namespace

SnapshotStore snapshot_store_new(std::string scope) {
  SnapshotStore store;
  store.scope = std::move(scope);
  return store;
}

std::string_view snapshot_error_debug(SnapshotError error) {
  return kSnapshotErrorNames[static_cast<std::size_t>(error)];
}

std::optional<SnapshotError> snapshot_error_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSnapshotErrorNames.size(); ++i) {
    if (kSnapshotErrorNames[i] == name) return static_cast<SnapshotError>(i);
  }
  return std::nullopt;
}

Error snapshot_error(SnapshotError error) {
  const std::string name(snapshot_error_debug(error));
  // snapshot_error_of reads the SnapshotError back from this single variant name.
  return Error::variant({name}, name);
}

std::optional<SnapshotError> snapshot_error_of(const Error& error) {
  // An error with zero variants, or with several, carries no SnapshotError, even if one of its
  // names matches a variant.
  if (error.variants.size() != 1) return std::nullopt;
  return snapshot_error_from_name(error.variants.front());
}

MonoTime mono_clock_now() { return std::chrono::steady_clock::now(); }

std::chrono::nanoseconds snapshot_sample_window(const CaptureTiming& timing) {
  // The arguments are reversed on purpose: age_at(finished, started) computes finished − started.
  return age_at(timing.finished, timing.started);
}

Result<std::string> snapshot_store_insert(SnapshotStore& store, MonitorSnapshot snapshot, const CaptureTiming& timing,
                                          bool observation_scoped, const MonoClock& clock) {
  const MonoTime now = clock();
  if (!snapshot.query_source) return snapshot_error(SnapshotError::MissingQuerySource);
  if (timing.finished > now) return snapshot_error(SnapshotError::InvalidTiming);
  // Finish times must not decrease from one insertion to the next; an equal finish time passes.
  if (store.last_capture && timing.finished < *store.last_capture) {
    return snapshot_error(SnapshotError::InvalidTiming);
  }
  if (age_at(now, timing.finished) >= store.retention) return snapshot_error(SnapshotError::TooOld);
  // This is checked before adding 1, so the sequence never wraps around to 0.
  if (store.sequence == std::numeric_limits<std::uint64_t>::max()) {
    return snapshot_error(SnapshotError::SequenceExhausted);
  }
  const std::uint64_t sequence = store.sequence + 1;

  RetainedSnapshot entry;
  entry.snapshot = std::move(snapshot);
  entry.snapshot_id = snapshot_id_text(store.scope, sequence);
  entry.identity_scope = identity_scope_text(store.scope, store.scope_number,
                                             observation_scoped ? std::optional(sequence) : std::nullopt);
  entry.observation = entry.snapshot_id;
  entry.timing = timing;

  // The entry is fully built before the check because query_check_graph inspects the assembled
  // entry. Nothing in the store has been written yet.
  if (auto checked = query_check_graph(entry); !checked) return std::move(checked.error());

  // The clock is read again because the graph check takes time, and the snapshot may reach its
  // retention during it.
  const MonoTime now2 = clock();
  if (now2 < now) return snapshot_error(SnapshotError::InvalidTiming);
  if (age_at(now2, timing.finished) >= store.retention) return snapshot_error(SnapshotError::TooOld);

  snapshot_store_evict_expired(store.entries, now2, store.retention);
  while (!store.entries.empty() && store.entries.size() >= store.capacity) store.entries.pop_front();
  store.sequence = sequence;
  store.last_capture = timing.finished;
  // The id is copied before `entry` is moved into the deque.
  std::string id = entry.snapshot_id;
  store.entries.push_back(std::move(entry));
  return id;
}

Result<std::reference_wrapper<const RetainedSnapshot>> snapshot_store_lookup(const SnapshotStore& store,
                                                                             const SnapshotSelector& selector,
                                                                             const MonoClock& clock) {
  const MonoTime now = clock();
  const RetainedSnapshot* found = nullptr;
  if (std::holds_alternative<LatestSnapshot>(selector)) {
    // Only the newest entry is considered; an older one is never returned in its place.
    if (!store.entries.empty()) found = &store.entries.back();
  } else {
    const std::string& wanted = std::get<SnapshotById>(selector).snapshot_id;
    // The scan returns the first match. Sequences only increase within one scope, so the ids in a
    // store are distinct.
    for (const RetainedSnapshot& entry : store.entries) {
      if (entry.snapshot_id == wanted) {
        found = &entry;
        break;
      }
    }
  }
  if (found == nullptr) return snapshot_error(SnapshotError::SnapshotUnavailable);
  if (found->timing.finished > now) return snapshot_error(SnapshotError::InvalidTiming);
  // At this point finished ≤ now, so the age is never negative.
  const auto age = std::chrono::nanoseconds(now - found->timing.finished);
  // An entry that has not been evicted yet still counts as unavailable once it reaches its
  // retention; lookup cannot evict because the store is const.
  if (age >= store.retention) return snapshot_error(SnapshotError::SnapshotUnavailable);
  if (const auto* latest = std::get_if<LatestSnapshot>(&selector)) {
    // SnapshotById selectors skip the maximum-age check.
    if (age > latest->max_age.to_chrono()) return snapshot_error(SnapshotError::TooOld);
  }
  return std::cref(*found);
}

void snapshot_store_evict_expired(std::deque<RetainedSnapshot>& entries, MonoTime now,
                                  std::chrono::nanoseconds retention) {
  std::erase_if(entries, [&](const RetainedSnapshot& entry) { return age_at(now, entry.timing.finished) >= retention; });
}

}  // namespace qorvex
