// The collection worker's roads with a scripted collector and clock: reuse
// within the maximum age, exactly at it and beyond, forced collection, lookups
// by ID, failures, the poisoning of the service's locks, and a lookup by ID
// answered while another call is collecting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "query_api.hpp"
#include "query_fixture.hpp"
#include "query_service.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;
using test::fixture_epoch;
using test::fixture_snapshot;

std::string id_of(int sequence) { return "[\"" + fixture_epoch() + "\"," + std::to_string(sequence) + "]"; }

// A world for the worker: the clock stands still unless a collection moves it
// on by 100 ms or a test moves it.
struct World {
  MonoTime now = MonoTime{} + 1000h;
  int collections = 0;
  std::string fail;       // a collection fails with this text when set
  bool throw_in_collect = false;
  bool clock_backwards = false;

  QueryWorkerHooks hooks() {
    QueryWorkerHooks h;
    h.clock = [this] { return now; };
    h.wall_clock = [] { return WallTime{} + 1000s; };
    h.collect = [this](const CollectorConfig&) -> Result<MonitorSnapshot> {
      ++collections;
      if (throw_in_collect) throw std::runtime_error("collector crashed");
      now += clock_backwards ? -200ms : 100ms;
      if (!fail.empty()) return Error::msg(fail);
      return fixture_snapshot();
    };
    return h;
  }
};

// The result names the snapshot it was made from.
Result<McpToolResult> snapshot_name(const ResourceGraph& graph) {
  return McpToolResult{"[]", std::string(query_snapshot_facts(graph).snapshot_id), false};
}

std::string describe(const QueryOutcome& outcome) {
  if (const auto* result = std::get_if<McpToolResult>(&outcome)) return result->structured_json;
  return query_service_error_debug(std::get<QueryServiceError>(outcome));
}

struct Step {
  const char* name;
  std::optional<std::string> snapshot_id;
  std::optional<std::uint64_t> max_age_ms;
  std::chrono::milliseconds advance_before;  // the clock moves on this much first
  std::string outcome;
  int collections;  // collections so far, after the step
};

TEST(QueryServiceWorker, ReusesCollectsAndLooksUp) {
  World world;
  QueryService service(CollectorConfig{}, snapshot_store_new(fixture_epoch()));
  const std::vector<Step> steps = {
      {"first call collects", std::nullopt, std::nullopt, 0ms, id_of(1), 1},
      {"a call within the default age reuses", std::nullopt, std::nullopt, 2999ms, id_of(1), 1},
      {"exactly at the default age reuses", std::nullopt, std::nullopt, 1ms, id_of(1), 1},
      {"a millisecond older collects", std::nullopt, std::nullopt, 1ms, id_of(2), 2},
      {"zero forces a collection", std::nullopt, 0, 0ms, id_of(3), 3},
      {"a larger age reuses an older snapshot", std::nullopt, 10000, 5000ms, id_of(3), 3},
      {"by ID, whatever its age", id_of(1), std::nullopt, 0ms, id_of(1), 3},
      {"an unknown ID", std::string("[\"other\",1]"), std::nullopt, 0ms, "Query(Snapshot(SnapshotUnavailable))", 3},
      {"an expired ID", id_of(3), std::nullopt, 60000ms, "Query(Snapshot(SnapshotUnavailable))", 3},
      {"after expiry a call collects", std::nullopt, std::nullopt, 0ms, id_of(4), 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    world.now += step.advance_before;
    auto outcome = query_service_answer(service, step.snapshot_id, step.max_age_ms, snapshot_name, world.hooks());
    EXPECT_EQ(describe(outcome), step.outcome);
    EXPECT_EQ(world.collections, step.collections);
  }
}

TEST(QueryServiceWorker, Failures) {
  World world;
  QueryService service(CollectorConfig{}, snapshot_store_new(fixture_epoch()));
  world.fail = "wsl.exe said \"no\"\\";
  auto failed = query_service_answer(service, std::nullopt, std::nullopt, snapshot_name, world.hooks());
  EXPECT_EQ(describe(failed), R"(Collection("wsl.exe said \"no\"\\"))");
  world.fail.clear();

  world.clock_backwards = true;
  auto backwards = query_service_answer(service, std::nullopt, std::nullopt, snapshot_name, world.hooks());
  EXPECT_EQ(describe(backwards), "Snapshot(InvalidTiming)");
  world.clock_backwards = false;

  // Nothing was retained by the failures: the next call collects sequence 1.
  auto next = query_service_answer(service, std::nullopt, std::nullopt, snapshot_name, world.hooks());
  EXPECT_EQ(describe(next), id_of(1));

  auto unknown = query_service_answer(
      service, id_of(1), std::nullopt,
      [](const ResourceGraph& graph) -> Result<McpToolResult> {
        auto detail = query_inspect(graph, "r1-00");
        if (!detail) return std::move(detail).error();
        return McpToolResult{};
      },
      world.hooks());
  EXPECT_EQ(describe(unknown), "Query(Identity(UnknownResource))");

  // A snapshot without a query source is refused by the store, unwrapped.
  world.hooks();
  QueryWorkerHooks bare = world.hooks();
  bare.collect = [](const CollectorConfig&) -> Result<MonitorSnapshot> { return MonitorSnapshot{}; };
  auto missing = query_service_answer(service, std::nullopt, 0, snapshot_name, bare);
  EXPECT_EQ(describe(missing), "Snapshot(MissingQuerySource)");
}

TEST(QueryServiceWorker, AnAbnormalEndPoisonsTheLocksItHeld) {
  World world;
  QueryService service(CollectorConfig{}, snapshot_store_new(fixture_epoch()));
  auto first = query_service_answer(service, std::nullopt, std::nullopt, snapshot_name, world.hooks());
  EXPECT_EQ(describe(first), id_of(1));

  world.throw_in_collect = true;
  EXPECT_THROW(static_cast<void>(query_service_answer(service, std::nullopt, 0, snapshot_name, world.hooks())),
               std::runtime_error);
  world.throw_in_collect = false;

  // The collection lock stays poisoned; the store was not held, so calls
  // with a retained snapshot_id still succeed.
  auto after = query_service_answer(service, std::nullopt, std::nullopt, snapshot_name, world.hooks());
  EXPECT_EQ(describe(after), "LockPoisoned");
  auto by_id = query_service_answer(service, id_of(1), std::nullopt, snapshot_name, world.hooks());
  EXPECT_EQ(describe(by_id), id_of(1));

  // A result builder that throws poisons the store as well.
  auto thrower = [](const ResourceGraph&) -> Result<McpToolResult> { throw std::runtime_error("stop"); };
  EXPECT_THROW(static_cast<void>(query_service_answer(service, id_of(1), std::nullopt, thrower, world.hooks())),
               std::runtime_error);
  auto poisoned = query_service_answer(service, id_of(1), std::nullopt, snapshot_name, world.hooks());
  EXPECT_EQ(describe(poisoned), "LockPoisoned");
}

// The snapshot member of a tool result made from sequence `sequence`.
std::string snapshot_member(int sequence) {
  return R"("snapshot_id":"[\")" + fixture_epoch() + R"(\",)" + std::to_string(sequence) + R"(]")";
}

bool names_snapshot(const McpToolResult& result, int sequence) {
  return !result.is_error && result.structured_json.find(snapshot_member(sequence)) != std::string::npos;
}

// The whole worker, tool results included: while one call is inside its
// collection (holding the collection lock), a call with snapshot_id is
// answered from the store. The collector waits for the test to let it go;
// every wait is bounded, so a store lock held across the collection fails
// the test instead of hanging it.
TEST(QueryServiceWorker, AnswersBySnapshotIdWhileAnotherCallCollects) {
  static constexpr auto kBound = 10s;
  static constexpr auto kReady = std::future_status::ready;
  World world;
  QueryService service(CollectorConfig{}, snapshot_store_new(fixture_epoch()));
  Arguments collect_now;
  collect_now.max_age_ms = 0;
  Arguments by_first;
  by_first.snapshot_id = id_of(1);
  Arguments by_second;
  by_second.snapshot_id = id_of(2);
  auto run = [&](const Arguments& arguments, const QueryWorkerHooks& hooks) {
    return query_service_run(service, "get_system_summary", arguments, "windows_host", hooks);
  };

  const McpToolResult first = run(collect_now, world.hooks());
  ASSERT_TRUE(names_snapshot(first, 1)) << first.structured_json;

  std::promise<void> collecting;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  QueryWorkerHooks held = world.hooks();
  held.collect = [&collecting, released](const CollectorConfig&) -> Result<MonitorSnapshot> {
    collecting.set_value();
    if (released.wait_for(kBound) != kReady) return Error::msg("the test never released the collection");
    return fixture_snapshot();
  };
  // Declared after the promises: should a check fail, these wait for their
  // calls before the promises go.
  auto collector = std::async(std::launch::async, [&] { return run(collect_now, held); });
  EXPECT_EQ(collecting.get_future().wait_for(kBound), kReady) << "the collection never started";
  auto lookup = std::async(std::launch::async, [&] { return run(by_first, world.hooks()); });
  EXPECT_EQ(lookup.wait_for(kBound), kReady) << "the lookup by ID waited for the collection";
  EXPECT_NE(collector.wait_for(0s), kReady) << "the collection ended before it was released";
  release.set_value();

  const McpToolResult during = lookup.get();
  EXPECT_TRUE(names_snapshot(during, 1)) << during.structured_json;
  ASSERT_EQ(collector.wait_for(kBound), kReady) << "the released collection never finished";
  const McpToolResult collected = collector.get();
  EXPECT_TRUE(names_snapshot(collected, 2)) << collected.structured_json;
  // The new snapshot was retained beside the first.
  const McpToolResult second = run(by_second, world.hooks());
  EXPECT_TRUE(names_snapshot(second, 2)) << second.structured_json;
  const McpToolResult again = run(by_first, world.hooks());
  EXPECT_TRUE(names_snapshot(again, 1)) << again.structured_json;
}

TEST(QueryServiceWorker, EpochHex) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 1);
  bytes[31] = 0xFF;
  EXPECT_EQ(query_service_epoch_hex(bytes), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1ff");
}

}  // namespace
}  // namespace qorvex
