// Resource ordering: the comparator's key, direction and tie-breaks, and the
// stability of the sorts built on it.
#include "query_api.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorvex {
namespace {

ResourceRow row(std::string name, double cpu = 0.0, std::uint64_t memory = 0) {
  ResourceRow r;
  r.environment = Environment::Windows;
  r.kind = ResourceKind::Process;
  r.id = "1";
  r.name = std::move(name);
  r.cpu_percent = cpu;
  r.memory_bytes = memory;
  return r;
}

template <typename Change>
ResourceRow with(ResourceRow r, Change change) {
  change(r);
  return r;
}

int sign(std::strong_ordering c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

struct CompareCase {
  const char* label;
  SortKey key;
  bool descending;
  ResourceRow a;
  ResourceRow b;
  int expected;  // -1: a first, 0: equal, 1: b first
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(QueryCompareRows, Table) {
  const std::vector<CompareCase> cases = {
      {"cpu desc: higher first", SortKey::Cpu, true, row("a", 10), row("a", 5), -1},
      {"cpu asc: lower first", SortKey::Cpu, false, row("a", 10), row("a", 5), 1},
      {"cpu desc: equal cpu, more memory first", SortKey::Cpu, true, row("b", 1, 200), row("a", 1, 100), -1},
      {"cpu asc: equal cpu, less memory first", SortKey::Cpu, false, row("b", 1, 200), row("a", 1, 100), 1},
      {"cpu: NaN equals 0", SortKey::Cpu, false, row("a", kNaN), row("a", 0.0), 0},
      {"cpu: +inf equals 0", SortKey::Cpu, true, row("a", kInf), row("a", 0.0), 0},
      {"cpu: -inf equals 0", SortKey::Cpu, false, row("a", -kInf), row("a", 0.0), 0},
      {"cpu asc: NaN before 1", SortKey::Cpu, false, row("a", kNaN), row("a", 1.0), -1},
      {"cpu desc: +inf after 1", SortKey::Cpu, true, row("a", kInf), row("a", 1.0), 1},
      {"cpu asc: NaN after -0.0", SortKey::Cpu, false, row("a", kNaN), row("a", -0.0), 1},
      {"cpu asc: -0.0 before +0.0", SortKey::Cpu, false, row("a", -0.0), row("a", 0.0), -1},
      {"cpu desc: -0.0 after +0.0", SortKey::Cpu, true, row("a", -0.0), row("a", 0.0), 1},
      {"cpu asc: negative before zero", SortKey::Cpu, false, row("a", -1.0), row("a", -0.0), -1},
      {"memory desc: more first", SortKey::Memory, true, row("a", 0, 100), row("a", 0, 200), 1},
      {"memory asc: less first", SortKey::Memory, false, row("a", 0, 100), row("a", 0, 200), -1},
      {"memory: unsigned compare", SortKey::Memory, false, row("a", 0, UINT64_MAX), row("a", 0, 1), 1},
      {"memory desc: equal memory, more cpu first", SortKey::Memory, true, row("b", 5, 7), row("a", 1, 7), -1},
      {"memory: equal memory, NaN cpu equals 0", SortKey::Memory, true, row("a", kNaN, 7), row("a", 0, 7), 0},
      {"name asc", SortKey::Name, false, row("a"), row("b"), -1},
      {"name desc", SortKey::Name, true, row("a"), row("b"), 1},
      {"name: prefix first", SortKey::Name, false, row("ab"), row("a"), 1},
      {"name: bytes are unsigned", SortKey::Name, false, row("\xc3\xa9"), row("z"), 1},
      {"name: upper case before lower case", SortKey::Name, false, row("B"), row("a"), -1},
      {"name key ignores cpu", SortKey::Name, false, row("a", 1), row("a", 9), 0},
      // Tie-breaks are ascending whatever the direction.
      {"tie: name asc under desc", SortKey::Cpu, true, row("a", 3, 3), row("b", 3, 3), -1},
      {"tie: name asc under asc", SortKey::Memory, false, row("b", 3, 3), row("a", 3, 3), 1},
      {"tie: environment", SortKey::Cpu, true, row("a"),
       with(row("a"), [](ResourceRow& r) { r.environment = Environment::Wsl; }), -1},
      {"tie: environment wslc before docker", SortKey::Cpu, true,
       with(row("a"), [](ResourceRow& r) { r.environment = Environment::Docker; }),
       with(row("a"), [](ResourceRow& r) { r.environment = Environment::Wslc; }), 1},
      {"tie: kind application before container", SortKey::Cpu, true,
       with(row("a"), [](ResourceRow& r) { r.kind = ResourceKind::Application; }),
       with(row("a"), [](ResourceRow& r) { r.kind = ResourceKind::Container; }), -1},
      {"tie: kind container before host", SortKey::Cpu, true,
       with(row("a"), [](ResourceRow& r) { r.kind = ResourceKind::Container; }),
       with(row("a"), [](ResourceRow& r) { r.kind = ResourceKind::Host; }), -1},
      {"tie: kind host before infra", SortKey::Cpu, true,
       with(row("a"), [](ResourceRow& r) { r.kind = ResourceKind::Host; }),
       with(row("a"), [](ResourceRow& r) { r.kind = ResourceKind::Infra; }), -1},
      {"tie: kind infra before process", SortKey::Cpu, true,
       with(row("a"), [](ResourceRow& r) { r.kind = ResourceKind::Infra; }), row("a"), -1},
      {"tie: kind process after application", SortKey::Name, false, row("a"),
       with(row("a"), [](ResourceRow& r) { r.kind = ResourceKind::Application; }), 1},
      {"tie: environment before kind", SortKey::Cpu, true,
       with(row("a"), [](ResourceRow& r) { r.environment = Environment::Wsl; r.kind = ResourceKind::Infra; }),
       with(row("a"), [](ResourceRow& r) { r.kind = ResourceKind::Process; }), 1},
      {"tie: absent source first", SortKey::Cpu, true, row("a"),
       with(row("a"), [](ResourceRow& r) { r.source = ""; }), -1},
      {"tie: sources by bytes", SortKey::Cpu, true, with(row("a"), [](ResourceRow& r) { r.source = "b"; }),
       with(row("a"), [](ResourceRow& r) { r.source = "a"; }), 1},
      {"tie: id by bytes", SortKey::Cpu, true, with(row("a"), [](ResourceRow& r) { r.id = "10"; }),
       with(row("a"), [](ResourceRow& r) { r.id = "9"; }), -1},
      {"tie: source before id", SortKey::Cpu, true,
       with(row("a"), [](ResourceRow& r) { r.source = "x"; r.id = "1"; }),
       with(row("a"), [](ResourceRow& r) { r.id = "2"; }), 1},
      {"tie: absent start_id first", SortKey::Cpu, true, row("a"),
       with(row("a"), [](ResourceRow& r) { r.start_id = 0; }), -1},
      {"tie: start_id unsigned", SortKey::Cpu, true,
       with(row("a"), [](ResourceRow& r) { r.start_id = UINT64_MAX; }),
       with(row("a"), [](ResourceRow& r) { r.start_id = 1; }), 1},
      {"pid only: equal", SortKey::Cpu, true, with(row("a"), [](ResourceRow& r) { r.pid = 1; }),
       with(row("a"), [](ResourceRow& r) { r.pid = 2; }), 0},
      {"ppid, args and cpu time never count", SortKey::Cpu, false,
       with(row("a"), [](ResourceRow& r) { r.ppid = 1; r.args = "x"; r.cpu_time_seconds = 5; }),
       with(row("a"), [](ResourceRow& r) { r.cpu_time_seconds = 1; }), 0},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sign(query_compare_rows(c.descending, c.key, c.a, c.b)), c.expected);
    EXPECT_EQ(sign(query_compare_rows(c.descending, c.key, c.b, c.a)), -c.expected);
  }
}

std::vector<std::string> ids(const std::vector<ResourceRow>& rows) {
  std::vector<std::string> out;
  for (const ResourceRow& r : rows) out.push_back(r.id);
  return out;
}

TEST(QuerySortRows, StableAndKeyed) {
  struct SortCase {
    const char* label;
    SortKey key;
    bool descending;
    std::vector<std::string> expected;
  };
  // id: name, cpu, memory
  const std::vector<ResourceRow> input = {
      with(row("b", 5, 10), [](ResourceRow& r) { r.id = "p1"; r.pid = 1; }),
      with(row("a", 5, 10), [](ResourceRow& r) { r.id = "p2"; }),
      with(row("c", kNaN, 30), [](ResourceRow& r) { r.id = "p3"; }),
      with(row("b", 5, 10), [](ResourceRow& r) { r.id = "p1"; r.pid = 2; }),
      with(row("d", 7, 0), [](ResourceRow& r) { r.id = "p4"; }),
  };
  const std::vector<SortCase> cases = {
      {"cpu desc", SortKey::Cpu, true, {"p4", "p2", "p1", "p1", "p3"}},
      {"cpu asc", SortKey::Cpu, false, {"p3", "p2", "p1", "p1", "p4"}},
      {"memory desc", SortKey::Memory, true, {"p3", "p2", "p1", "p1", "p4"}},
      {"name asc", SortKey::Name, false, {"p2", "p1", "p1", "p3", "p4"}},
      {"name desc", SortKey::Name, true, {"p4", "p3", "p1", "p1", "p2"}},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ResourceRow> rows = input;
    query_sort_rows(rows, c.descending, c.key);
    EXPECT_EQ(ids(rows), c.expected);
    // Rows that differ only in pid keep their input order.
    std::vector<std::uint32_t> pids;
    for (const ResourceRow& r : rows) {
      if (r.id == "p1") pids.push_back(*r.pid);
    }
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 2}));
  }
}

TEST(QuerySortByRow, SortsItemsByTheirRow) {
  struct Item {
    int tag;
    ResourceRow row;
  };
  std::vector<Item> items = {{1, row("x", 1)}, {2, row("y", 9)}, {3, row("x", 1)}};
  query_sort_by_row(items, true, SortKey::Cpu, [](const Item& i) -> const ResourceRow& { return i.row; });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].tag, 2);
  EXPECT_EQ(items[1].tag, 1);
  EXPECT_EQ(items[2].tag, 3);
}

}  // namespace
}  // namespace qorvex
