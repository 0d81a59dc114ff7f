// The debug text of a query service error and the mapping of store and query
// errors onto it.
#include "query_service.hpp"

#include <stdexcept>

#include "mcp_result.hpp"
#include "text.hpp"

namespace qorvex {

// The store's own check comes first, so an error that carries both a SnapshotError and a
// QueryError reports as Snapshot(e); any other error keeps only its message, as
// Collection(message).
QueryServiceError query_service_insert_error(const Error& error) {
  if (const auto snapshot = snapshot_error_of(error)) return QueryServiceError::of(*snapshot);
  if (const auto query = query_error_of(error)) return QueryServiceError::of(*query);
  // Not an error of the store or the graph: keep its text.
  return QueryServiceError::collection(error.message);
}

// Unlike the insert mapping, a SnapshotError is wrapped in a QueryError, so a lookup failure e
// reports as Query(Snapshot(e)) rather than Snapshot(e).
QueryServiceError query_service_query_error(const Error& error) {
  if (const auto snapshot = snapshot_error_of(error)) return QueryServiceError::of(QueryError::of(*snapshot));
  if (const auto query = query_error_of(error)) return QueryServiceError::of(*query);
  return QueryServiceError::collection(error.message);
}

std::string query_service_error_debug(const QueryServiceError& error) {
  // LockPoisoned breaks out to the return below the switch, so a kind outside the listed ones also
  // prints "LockPoisoned".
  switch (error.kind) {
    case QueryServiceErrorKind::LockPoisoned:
      break;
    case QueryServiceErrorKind::Entropy:
      return "Entropy(" + quote_text(error.text) + ")";
    case QueryServiceErrorKind::Collection:
      return "Collection(" + quote_text(error.text) + ")";
    case QueryServiceErrorKind::Snapshot:
      return "Snapshot(" + std::string(snapshot_error_debug(error.snapshot)) + ")";
    case QueryServiceErrorKind::Query:
      return "Query(" + query_error_debug(error.query) + ")";
  }
  return "LockPoisoned";
}

// The high nibble comes first: the byte 0xA7 gives "a7". The 32 bytes give exactly the 64
// characters reserved.
std::string query_service_epoch_hex(std::span<const std::uint8_t, 32> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

namespace {

// The outcome of query_open_snapshot or query_build_graph over the maker.
QueryOutcome outcome_of(Result<Result<McpToolResult>> made) {
  // The outer Result fails when the lookup or open fails, and the inner one when the maker fails;
  // both map through the query mapping to Query(...).
  if (!made) return query_service_query_error(made.error());
  if (!*made) return query_service_query_error(made->error());
  return std::move(**made);
}

}  // namespace

QueryOutcome query_service_answer(QueryService& service, const std::optional<std::string>& snapshot_id,
                                  std::optional<std::uint64_t> max_age_ms, const QueryResultMaker& make_result,
                                  const QueryWorkerHooks& hooks) {
  std::optional<QueryOutcome> outcome;
  if (snapshot_id) {
    const bool held = service.store.update([&](SnapshotStore& store) {
      outcome = outcome_of(query_open_snapshot(store, SnapshotById{*snapshot_id}, make_result, hooks.clock));
    });
    // When update reports the lock as poisoned, outcome is never read.
    if (!held) return QueryServiceError::lock_poisoned();
    return std::move(*outcome);
  }

  // With no max age the default is 3000 ms; 0 skips the lookup below and always collects.
  const std::uint64_t max_age = max_age_ms.value_or(3000);
  const bool held = service.collection.update([&](CollectorConfig& config) {
    if (max_age > 0) {
      bool answered = false;
      const bool store_held = service.store.update([&](SnapshotStore& store) {
        auto found = snapshot_store_lookup(store, LatestSnapshot{Duration::from_milliseconds(max_age)}, hooks.clock);
        if (!found) {
          // An error without a SnapshotError counts as SnapshotUnavailable. That case and TooOld
          // fall through to a new collection; any other snapshot error answers the call.
          const auto error = snapshot_error_of(found.error()).value_or(SnapshotError::SnapshotUnavailable);
          if (error == SnapshotError::SnapshotUnavailable || error == SnapshotError::TooOld) return;
          outcome = QueryServiceError::of(QueryError::of(error));
          answered = true;
          return;
        }
        outcome = outcome_of(query_build_graph(found->get(), make_result));
        answered = true;
      });
      // The collection lock stays healthy here, so the outer update returns true and this
      // LockPoisoned outcome is the one returned.
      if (!store_held) {
        outcome = QueryServiceError::lock_poisoned();
        return;
      }
      if (answered) return;
    }

    // The store lock is not held during the measurement, only the collection lock.
    CaptureTiming timing;
    timing.started = hooks.clock();
    auto collected = hooks.collect(config);
    if (!collected) {
      outcome = QueryServiceError::collection(collected.error().message);
      return;
    }
    timing.finished = hooks.clock();
    timing.captured_at = hooks.wall_clock();
    // Only the monotonic clock is checked: finished before started gives Snapshot(InvalidTiming),
    // and the snapshot is not stored.
    if (timing.finished < timing.started) {
      outcome = QueryServiceError::of(SnapshotError::InvalidTiming);
      return;
    }
    const bool store_held = service.store.update([&](SnapshotStore& store) {
      // The new snapshot is stored and then reopened by its returned ID, so the answer goes
      // through the same open path as a call that names a snapshot.
      auto id = snapshot_store_insert(store, std::move(*collected), timing, true, hooks.clock);
      if (!id) {
        // Insert failures use the insert mapping, which keeps the store's checks as Snapshot(e)
        // rather than Query(Snapshot(e)).
        outcome = query_service_insert_error(id.error());
        return;
      }
      outcome = outcome_of(query_open_snapshot(store, SnapshotById{*id}, make_result, hooks.clock));
    });
    if (!store_held) outcome = QueryServiceError::lock_poisoned();
  });
  if (!held) return QueryServiceError::lock_poisoned();
  return std::move(*outcome);
}

McpToolResult query_service_run(QueryService& service, const std::string& tool_name, const Arguments& arguments,
                                std::string_view cpu_scope, const QueryWorkerHooks& hooks) {
  auto list = mcp_list_query(arguments);
  // Validation should already have refused a failing list query, so a failure here is thrown, not
  // returned as a tool error.
  if (!list) throw std::logic_error("arguments validated before collection");
  const McpToolQuery call{tool_name, *list, arguments.resource_id, arguments.parent};
  // The maker borrows call and cpu_scope by reference; it runs inside query_service_answer, while
  // the store lock is held.
  auto outcome = query_service_answer(
      service, arguments.snapshot_id, arguments.max_age_ms,
      [&](const ResourceGraph& graph) -> Result<McpToolResult> { return mcp_tool_result(call, cpu_scope, graph); },
      hooks);
  if (auto* result = std::get_if<McpToolResult>(&outcome)) return std::move(*result);
  // Every failure of the road, lock poisoning included, becomes a tool error result.
  return mcp_error_result(std::get<QueryServiceError>(outcome));
}

}  // namespace qorvex
