// Snapshot store: the texts of an insertion, every insertion check, retention
// and capacity, and lookups at exact ages with a scripted clock.
#include "snapshot_store.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_api.hpp"
#include "query_fixture.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;
using test::fixture_epoch;
using test::fixture_snapshot;

// The start lies far past the clock's zero, so times such as kT0 - 1s in the cases below remain
// valid time points.
const MonoTime kT0 = MonoTime{} + 1000h;

// The wall time and the start are fixed, so only the finish time varies between cases.
CaptureTiming timing_at(MonoTime finished, MonoTime started = kT0) {
  return CaptureTiming{WallTime{} + 5s, started, finished};
}

// A snapshot ID is the quoted fixture epoch and the sequence number in brackets, with no space
// after the comma. For example, sequence 1 gives ["<epoch>",1].
std::string expected_id(std::uint64_t sequence) {
  return "[\"" + fixture_epoch() + "\"," + std::to_string(sequence) + "]";
}

// Inserts one fixture snapshot with the clock fixed at `now`.
Result<std::string> insert_at(SnapshotStore& store, MonoTime finished, MonoTime now) {
  // The clock lambda always returns now. The true argument is the observation-scoped flag whose
  // effect FirstInsertionTexts shows.
  return snapshot_store_insert(store, fixture_snapshot(), timing_at(finished), true, [now] { return now; });
}

std::string debug_of(const Error& e) { return e.debug(); }

// A new store has a 60 s retention, room for four entries, no last capture and both counters at
// zero.
TEST(SnapshotStore, NewStore) {
  const std::string epoch(64, 'a');
  const SnapshotStore store = snapshot_store_new(epoch);
  EXPECT_EQ(store.scope, epoch);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(store.retention, std::chrono::seconds(60));
  EXPECT_FALSE(store.last_capture);
  EXPECT_EQ(store.capacity, 4u);
  EXPECT_EQ(store.scope_number, 0u);
  EXPECT_EQ(store.sequence, 0u);
}

// The first insertion gets sequence 1, and the observation equals the snapshot ID. The identity
// scope ends in 1 here, but in null when the insertion is not observation-scoped.
TEST(SnapshotStore, FirstInsertionTexts) {
  SnapshotStore store = snapshot_store_new(fixture_epoch());
  const auto id = insert_at(store, kT0 + 3s, kT0 + 3s);
  ASSERT_TRUE(id.ok()) << id.error().debug();
  EXPECT_EQ(*id, expected_id(1));
  ASSERT_EQ(store.entries.size(), 1u);
  const RetainedSnapshot& entry = store.entries.back();
  EXPECT_EQ(entry.snapshot_id, expected_id(1));
  EXPECT_EQ(entry.identity_scope, "[\"" + fixture_epoch() + "\",0,1]");
  EXPECT_EQ(entry.observation, entry.snapshot_id);
  EXPECT_EQ(entry.timing.finished, kT0 + 3s);
  EXPECT_EQ(entry.snapshot.warnings, fixture_snapshot().warnings);
  EXPECT_EQ(store.sequence, 1u);
  EXPECT_EQ(store.last_capture, kT0 + 3s);

  // Not observation-scoped: the identity scope ends in null.
  ASSERT_TRUE(snapshot_store_insert(store, fixture_snapshot(), timing_at(kT0 + 4s), false, [] { return kT0 + 4s; }));
  EXPECT_EQ(store.entries.back().identity_scope, "[\"" + fixture_epoch() + "\",0,null]");
  EXPECT_EQ(store.entries.back().snapshot_id, expected_id(2));
}

// One row of the insertion table. now and now2 are the clock's first and second scripted readings,
// so a case can move time while the checks run.
struct InsertCase {
  const char* label;
  MonoTime finished;
  MonoTime now;
  MonoTime now2;
  const char* error;  // "" for success
  bool drop_query_source = false;
  // The starting sequence is 5 unless a case tests the counter's limit.
  std::uint64_t sequence = 5;
};

TEST(SnapshotStore, InsertionChecks) {
  const MonoTime last = kT0 + 10s;
  // A finish time may equal the last capture but not come before it, and it may not lie after the
  // clock. It must also be younger than 60 s at both readings. A missing query source is reported
  // before any timing check. The largest sequence value is still handed out, but a store already
  // at it refuses.
  const std::vector<InsertCase> cases = {
      {"ok", last + 1s, last + 2s, last + 2s, ""},
      {"finished equal to the last capture", last, last + 1s, last + 1s, ""},
      {"finished before the last capture", last - 1ns, last + 1s, last + 1s, "InvalidTiming"},
      {"finished after now", last + 2s, last + 1s, last + 3s, "InvalidTiming"},
      {"just inside the retention", last, last + 60s - 1ns, last + 60s - 1ns, ""},
      {"exactly the retention old", last, last + 60s, last + 60s, "TooOld"},
      {"retention passes during the check", last, last + 1s, last + 60s, "TooOld"},
      {"clock runs backwards during the check", last, last + 2s, last + 1s, "InvalidTiming"},
      {"no query source comes first", last - 1s, last - 2s, last, "MissingQuerySource", true},
      {"sequence exhausted", last, last, last, "SequenceExhausted", false, std::numeric_limits<std::uint64_t>::max()},
      {"last sequence number still given", last, last, last, "", false, std::numeric_limits<std::uint64_t>::max() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SnapshotStore store = snapshot_store_new(fixture_epoch());
    store.sequence = c.sequence;
    store.last_capture = last;
    MonitorSnapshot snapshot = fixture_snapshot();
    if (c.drop_query_source) snapshot.query_source.reset();
    // Each call to the clock returns the next scripted time.
    test::ScriptedClock clock{{c.now, c.now2}};
    // std::ref hands the clock over by reference, so its position advances across the readings
    // taken inside the insert.
    const auto id = snapshot_store_insert(store, std::move(snapshot), timing_at(c.finished), true, std::ref(clock));
    // On success the sequence rises by one, the last capture moves to the finish time, and exactly
    // one entry is stored.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(id.ok()) << id.error().debug();
      EXPECT_EQ(*id, expected_id(c.sequence + 1));
      EXPECT_EQ(store.sequence, c.sequence + 1);
      EXPECT_EQ(store.last_capture, c.finished);
      EXPECT_EQ(store.entries.size(), 1u);
    } else {
      // A refused insertion leaves the counter, the last capture and the entries exactly as they
      // were.
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(debug_of(id.error()), c.error);
      // Every refusal in this table is a snapshot error, unlike the graph error in the next test.
      EXPECT_TRUE(snapshot_error_of(id.error()));
      EXPECT_EQ(store.sequence, c.sequence);
      EXPECT_EQ(store.last_capture, last);
      EXPECT_TRUE(store.entries.empty());
    }
  }
}

// Rows that give one resource ID to two different rows are refused with the query layer's identity
// error, not with a snapshot error. Nothing is stored, and the counter stays at 0.
TEST(SnapshotStore, InvalidGraphIsRefusedWithItsQueryError) {
  SnapshotStore store = snapshot_store_new(fixture_epoch());
  MonitorSnapshot snapshot = fixture_snapshot();
  // Two different rows with one resource ID.
  auto changed = snapshot.query_source->rows[2];
  changed.cpu_percent += 1.0;
  snapshot.query_source->rows.push_back(changed);
  const auto id = snapshot_store_insert(store, std::move(snapshot), timing_at(kT0), true, [] { return kT0; });
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().debug(), "Identity(AmbiguousResource)");
  EXPECT_FALSE(snapshot_error_of(id.error()));
  EXPECT_EQ(query_error_of(id.error()), QueryError::of(IdentityError::AmbiguousResource));
  EXPECT_EQ(store.sequence, 0u);
  EXPECT_TRUE(store.entries.empty());
}

// With a capacity of 4, six insertions leave IDs 3 to 6 in insertion order, because the oldest
// entry goes first.
TEST(SnapshotStore, CapacityDropsTheOldest) {
  SnapshotStore store = snapshot_store_new(fixture_epoch());
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(insert_at(store, kT0 + std::chrono::seconds(i), kT0 + std::chrono::seconds(i)).ok());
    EXPECT_LE(store.entries.size(), 4u);
  }
  ASSERT_EQ(store.entries.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(store.entries[i].snapshot_id, expected_id(i + 3));
}

TEST(SnapshotStore, ExpiredEntriesLeaveAtInsertion) {
  SnapshotStore store = snapshot_store_new(fixture_epoch());
  ASSERT_TRUE(insert_at(store, kT0, kT0).ok());
  ASSERT_TRUE(insert_at(store, kT0 + 10s, kT0 + 10s).ok());
  ASSERT_TRUE(insert_at(store, kT0 + 10s + 1ns, kT0 + 20s).ok());
  // At kT0 + 70 s: the first is 70 s old, the second exactly 60 s (both go),
  // the third 1 ns younger than the retention (stays).
  ASSERT_TRUE(insert_at(store, kT0 + 69s, kT0 + 70s).ok());
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries[0].snapshot_id, expected_id(3));
  // A second insertion with the same finish time is allowed, since only finish times before the
  // last capture are refused.
  ASSERT_TRUE(insert_at(store, kT0 + 69s, kT0 + 70s).ok());
  ASSERT_EQ(store.entries.size(), 3u);
  EXPECT_EQ(store.entries[0].snapshot_id, expected_id(3));
  EXPECT_EQ(store.entries[2].snapshot_id, expected_id(5));
}

// Eviction removes every entry aged at least the retention, wherever it lies in the deque, and
// keeps the survivors in their order. An entry finishing after now counts as age zero.
TEST(SnapshotStore, EvictExpiredKeepsOrder) {
  std::deque<RetainedSnapshot> entries(4);
  entries[0].timing.finished = kT0;               // age 60 s: goes
  entries[1].timing.finished = kT0 + 1ns;         // age just below 60 s: stays
  entries[2].timing.finished = kT0 - 1s;          // older: goes
  entries[3].timing.finished = kT0 + 120s;        // in the future: age zero, stays
  entries[1].snapshot_id = "b";
  entries[3].snapshot_id = "d";
  snapshot_store_evict_expired(entries, kT0 + 60s, 60s);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].snapshot_id, "b");
  EXPECT_EQ(entries[1].snapshot_id, "d");
}

// Each case's expected text is compared with the found entry's ID on success, or with the error's
// debug form otherwise.
struct LookupCase {
  const char* label;
  SnapshotSelector selector;
  MonoTime now;
  const char* expected;  // the snapshot ID found, or the error's debug text
};

TEST(SnapshotStore, Lookups) {
  SnapshotStore store = snapshot_store_new(fixture_epoch());
  ASSERT_TRUE(insert_at(store, kT0, kT0).ok());
  ASSERT_TRUE(insert_at(store, kT0 + 1s, kT0 + 1s).ok());
  const std::string first = expected_id(1);
  const std::string second = expected_id(2);
  const Duration three_s = Duration::from_milliseconds(3000);
  // For latest, the newest entry's age must not exceed the maximum age, so an equal age passes and
  // 1 ns more gives TooOld. Past the 60 s retention, even the largest maximum gives
  // SnapshotUnavailable. By ID needs an exact text match and ignores the maximum age. An entry
  // exactly at the retention is unavailable although it is still stored. A lookup time before the
  // entry's finish gives InvalidTiming.
  const std::vector<LookupCase> cases = {
      {"latest", LatestSnapshot{three_s}, kT0 + 2s, second.c_str()},
      {"latest exactly at the maximum age", LatestSnapshot{three_s}, kT0 + 4s, second.c_str()},
      {"latest one millisecond older", LatestSnapshot{three_s}, kT0 + 4001ms, "TooOld"},
      {"latest one nanosecond older", LatestSnapshot{three_s}, kT0 + 4s + 1ns, "TooOld"},
      {"latest with max age 0 at age 0", LatestSnapshot{Duration{}}, kT0 + 1s, second.c_str()},
      {"latest with the largest max age", LatestSnapshot{Duration::from_milliseconds(UINT64_MAX)}, kT0 + 59s,
       second.c_str()},
      {"latest past the retention", LatestSnapshot{Duration::from_milliseconds(UINT64_MAX)}, kT0 + 61s,
       "SnapshotUnavailable"},
      {"latest in the future", LatestSnapshot{three_s}, kT0 + 1s - 1ns, "InvalidTiming"},
      {"by id", SnapshotById{first}, kT0 + 59s, first.c_str()},
      {"by id just inside the retention", SnapshotById{first}, kT0 + 60s - 1ns, first.c_str()},
      {"by id at the retention, still queued", SnapshotById{first}, kT0 + 60s, "SnapshotUnavailable"},
      {"by id ignores the maximum age", SnapshotById{second}, kT0 + 30s, second.c_str()},
      {"by id with a space after the comma", SnapshotById{"[\"" + fixture_epoch() + "\", 1]"}, kT0 + 1s,
       "SnapshotUnavailable"},
      {"by id of another epoch", SnapshotById{"[\"" + std::string(64, 'b') + "\",1]"}, kT0 + 1s,
       "SnapshotUnavailable"},
      {"by id in the future", SnapshotById{second}, kT0, "InvalidTiming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = snapshot_store_lookup(store, c.selector, [&] { return c.now; });
    // On success, found holds a reference wrapper to the stored entry, hence get().
    EXPECT_EQ(found.ok() ? found->get().snapshot_id : found.error().debug(), c.expected);
  }
  EXPECT_EQ(store.entries.size(), 2u);  // lookups remove nothing
}

// With no entries, both kinds of selector give SnapshotUnavailable.
TEST(SnapshotStore, EmptyStoreLookups) {
  const SnapshotStore store = snapshot_store_new(fixture_epoch());
  for (const SnapshotSelector& selector :
       {SnapshotSelector(LatestSnapshot{Duration::from_milliseconds(3000)}), SnapshotSelector(SnapshotById{"x"})}) {
    const auto found = snapshot_store_lookup(store, selector, [] { return kT0; });
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(snapshot_error_of(found.error()), SnapshotError::SnapshotUnavailable);
  }
}

// The window is the finish time minus the start time, clamped at zero when the finish comes before
// the start.
TEST(SnapshotStore, SampleWindow) {
  EXPECT_EQ(snapshot_sample_window(CaptureTiming{WallTime{}, kT0, kT0 + 1500ms}), 1500ms);
  EXPECT_EQ(snapshot_sample_window(CaptureTiming{WallTime{}, kT0 + 1s, kT0}), 0ns);
}

// Each snapshot error's debug text is its bare name. snapshot_error_of recognises only errors
// built by snapshot_error, so a message error with the same text is not recognised.
TEST(SnapshotStore, ErrorNames) {
  const std::vector<std::pair<SnapshotError, const char*>> names = {
      {SnapshotError::InvalidRetention, "InvalidRetention"},
      {SnapshotError::InvalidTiming, "InvalidTiming"},
      {SnapshotError::MissingQuerySource, "MissingQuerySource"},
      {SnapshotError::SnapshotUnavailable, "SnapshotUnavailable"},
      {SnapshotError::TooOld, "TooOld"},
      {SnapshotError::SequenceExhausted, "SequenceExhausted"},
  };
  for (const auto& [error, name] : names) {
    EXPECT_EQ(snapshot_error_debug(error), name);
    EXPECT_EQ(snapshot_error(error).debug(), name);
    EXPECT_EQ(snapshot_error_of(snapshot_error(error)), error);
  }
  EXPECT_FALSE(snapshot_error_of(Error::msg("TooOld")));
}

}  // namespace
}  // namespace qorvex
