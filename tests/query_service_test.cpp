// Query service: the debug text of every error variant, the mapping of store
// and query errors, and the poisoning of the service's locks.
#include "query_service.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorvex {
namespace {

// Pairs an error value with the exact text query_service_error_debug must give for it.
struct DebugCase {
  QueryServiceError error;
  std::string debug;
};

TEST(QueryService, DebugTexts) {
  const std::vector<DebugCase> cases = {
      {QueryServiceError::lock_poisoned(), "LockPoisoned"},
      {QueryServiceError::entropy("unexpected situation"), R"(Entropy("unexpected situation"))"},
      {QueryServiceError::collection("wsl.exe failed"), R"(Collection("wsl.exe failed"))"},
      {QueryServiceError::collection("say \"hi\"\\ \n\t\r"), R"(Collection("say \"hi\"\\ \n\t\r"))"},
      {QueryServiceError::collection(std::string("a\0b", 3)), R"(Collection("a\0b"))"},
      {QueryServiceError::collection("caf\xC3\xA9 it's"), "Collection(\"caf\xC3\xA9 it's\")"},
      {QueryServiceError::collection("e\xCC\x81|\xE2\x80\x8B|\x1b"), R"(Collection("e\u{301}|\u{200b}|\u{1b}"))"},
      {QueryServiceError::collection(""), R"(Collection(""))"},
      {QueryServiceError::of(SnapshotError::TooOld), "Snapshot(TooOld)"},
      {QueryServiceError::of(SnapshotError::InvalidTiming), "Snapshot(InvalidTiming)"},
      {QueryServiceError::of(QueryError::of(SnapshotError::SnapshotUnavailable)), "Query(Snapshot(SnapshotUnavailable))"},
      {QueryServiceError::of(QueryError::of(IdentityError::UnknownResource)), "Query(Identity(UnknownResource))"},
      {QueryServiceError::of(QueryError::of(IdentityError::StaleResource)), "Query(Identity(StaleResource))"},
      {QueryServiceError::of(QueryError::invalid_hierarchy()), "Query(InvalidHierarchy)"},
  };
  // SCOPED_TRACE labels any failure with the expected text, so a wrong case can be found among the
  // fourteen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(query_service_error_debug(c.error), c.debug);
  }
}

TEST(QueryService, InsertErrors) {
  // The store's own checks arrive unwrapped; the graph check inside Query.
  EXPECT_EQ(query_service_insert_error(snapshot_error(SnapshotError::TooOld)), QueryServiceError::of(SnapshotError::TooOld));
  // SequenceExhausted is also one of the store's own checks, so it too comes back as a bare
  // Snapshot error.
  EXPECT_EQ(query_service_insert_error(snapshot_error(SnapshotError::SequenceExhausted)),
            QueryServiceError::of(SnapshotError::SequenceExhausted));
  // An identity error from the graph check keeps exactly one QueryError wrapper; insert mapping
  // adds no outer Snapshot layer.
  const QueryError ambiguous = QueryError::of(IdentityError::AmbiguousResource);
  EXPECT_EQ(query_service_insert_error(query_error(ambiguous)), QueryServiceError::of(ambiguous));
  EXPECT_EQ(query_service_error_debug(query_service_insert_error(query_error(QueryError::invalid_hierarchy()))),
            "Query(InvalidHierarchy)");
}

TEST(QueryService, QueryErrors) {
  // A lookup's SnapshotError is wrapped twice: Query(Snapshot(e)).
  EXPECT_EQ(query_service_error_debug(query_service_query_error(snapshot_error(SnapshotError::SnapshotUnavailable))),
            "Query(Snapshot(SnapshotUnavailable))");
  // A SnapshotError already inside a QueryError ends up in the same Query(Snapshot(e)) shape as a
  // bare one, with no third layer.
  EXPECT_EQ(query_service_error_debug(
                query_service_query_error(query_error(QueryError::of(SnapshotError::MissingQuerySource)))),
            "Query(Snapshot(MissingQuerySource))");
  EXPECT_EQ(query_service_error_debug(query_service_query_error(query_error(QueryError::of(IdentityError::UnknownResource)))),
            "Query(Identity(UnknownResource))");
}

TEST(QueryService, LocksPoisonForTheRestOfTheRun) {
  // The store is built with a scope of 64 'f' characters so that the first update below can check
  // it was kept.
  auto service = std::make_shared<QueryService>(CollectorConfig{}, snapshot_store_new(std::string(64, 'f')));
  // update returns true when the lock is not poisoned and the closure ran.
  EXPECT_TRUE(service->store.update([](SnapshotStore& store) { EXPECT_EQ(store.scope, std::string(64, 'f')); }));
  // An exception thrown inside the closure leaves update and poisons only the collection lock.
  EXPECT_THROW(service->collection.update([](CollectorConfig&) { throw std::runtime_error("worker died"); }),
               std::runtime_error);
  EXPECT_TRUE(service->collection.poisoned());
  bool ran = false;
  // Once poisoned, update returns false and never runs the closure, so a caller must check its
  // result rather than rely on side effects.
  EXPECT_FALSE(service->collection.update([&](CollectorConfig&) { ran = true; }));
  EXPECT_FALSE(ran);
  // The other lock is not affected.
  EXPECT_TRUE(service->store.update([](SnapshotStore&) {}));
}

}  // namespace
}  // namespace qorvex
