// The shared state behind every MCP tool call (QueryService: the collection
// settings and the snapshot store, each behind a poisoning lock) and the
// failure of one call (QueryServiceError). The collection worker is not here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "guarded.hpp"
#include "mcp.hpp"
#include "mcp_session.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "query_api.hpp"
#include "result.hpp"
#include "snapshot_store.hpp"

namespace qorvex {

// One per MCP server run, shared by every request handler and worker.
// Lock order: `collection` before `store`; a holder that leaves by an
// exception poisons the lock for the rest of the run.
struct QueryService {
  QueryService(CollectorConfig config, SnapshotStore snapshots)
      : collection(std::move(config)), store(std::move(snapshots)) {}

  // The collection settings, fixed for the run; holding this lock also
  // serialises collections and the decision whether to collect.
  Guarded<CollectorConfig> collection;
  // The retained snapshots of the run.
  Guarded<SnapshotStore> store;
};

enum class QueryServiceErrorKind { LockPoisoned, Entropy, Collection, Snapshot, Query };

// The failure of one tool call (or of the session epoch at start-up).
struct QueryServiceError {
  QueryServiceErrorKind kind = QueryServiceErrorKind::LockPoisoned;
  std::string text;                                          // Entropy and Collection
  SnapshotError snapshot = SnapshotError::InvalidRetention;  // Snapshot
  QueryError query{};                                        // Query

  static QueryServiceError lock_poisoned() { return {}; }
  static QueryServiceError entropy(std::string message) {
    return {QueryServiceErrorKind::Entropy, std::move(message), {}, {}};
  }
  static QueryServiceError collection(std::string message) {
    return {QueryServiceErrorKind::Collection, std::move(message), {}, {}};
  }
  static QueryServiceError of(SnapshotError error) { return {QueryServiceErrorKind::Snapshot, {}, error, {}}; }
  static QueryServiceError of(QueryError error) { return {QueryServiceErrorKind::Query, {}, {}, error}; }

  friend bool operator==(const QueryServiceError&, const QueryServiceError&) = default;
};

// The error of snapshot_store_insert as the worker reports it: the store's
// own checks as Snapshot(e), the resource graph check as Query(q).
QueryServiceError query_service_insert_error(const Error& error);

// The error of a lookup, of query_open_snapshot or of a query as the worker
// reports it: always Query, a lookup's SnapshotError e as Query(Snapshot(e)).
QueryServiceError query_service_query_error(const Error& error);

// "LockPoisoned", "Entropy(<quoted text>)", "Collection(<quoted text>)",
// "Snapshot(<variant>)" or "Query(<query error's debug text>)": the message
// of the tool error.
std::string query_service_error_debug(const QueryServiceError& error);

// The session epoch text: two lower-case hex digits per byte, in byte order.
std::string query_service_epoch_hex(std::span<const std::uint8_t, 32> bytes);

// What the collection worker uses of the world; tests script their own.
struct QueryWorkerHooks {
  // One measurement with the run's settings.
  std::function<Result<MonitorSnapshot>(const CollectorConfig&)> collect = [](const CollectorConfig& config) {
    return monitor_collect(config);
  };
  MonoClock clock = mono_clock_now;
  std::function<WallTime()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

// Builds a call's tool result from the opened snapshot, with the store lock
// held; an error is a query failure (reported as Query(...)).
using QueryResultMaker = std::function<Result<McpToolResult>(const ResourceGraph&)>;

using QueryOutcome = std::variant<McpToolResult, QueryServiceError>;

// The collection worker's road for one call: with `snapshot_id`, that
// retained snapshot (only the store lock); otherwise, under the collection
// lock, the newest retained snapshot no older than `max_age_ms` (default
// 3000; 0 never looks), or a new collection that is retained and reopened by
// its ID. The result is made while the store lock is held. A poisoned lock
// gives LockPoisoned; an exception poisons the locks it passes and goes on to
// the caller.
QueryOutcome query_service_answer(QueryService& service, const std::optional<std::string>& snapshot_id,
                                  std::optional<std::uint64_t> max_age_ms, const QueryResultMaker& make_result,
                                  const QueryWorkerHooks& hooks);

// One validated tool call to its tool result: the worker's road above with
// the tool's result builder; every QueryServiceError becomes a tool error
// result. Arguments that validation should have refused end the run with an
// exception ("arguments validated before collection").
McpToolResult query_service_run(QueryService& service, const std::string& tool_name, const Arguments& arguments,
                                std::string_view cpu_scope, const QueryWorkerHooks& hooks = {});

}  // namespace qorvex
