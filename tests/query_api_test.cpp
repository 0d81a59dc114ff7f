// Resource ordering: the comparator's key, direction and tie-breaks, and the
// stability of the sorts built on it.
#include "query_api.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_fixture.hpp"

namespace qorvex {
namespace {

// Builds a Windows process row whose id is always "1" and whose source, start_id and pid are left
// at their defaults. Rows made here therefore differ only in name, CPU and memory, so every
// tie-break past the name is equal unless a case changes it through with().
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

// Takes the row by value, applies the change to that copy and returns it. This lets one table
// entry describe a variant of a base row inline without naming a variable.
template <typename Change>
ResourceRow with(ResourceRow r, Change change) {
  change(r);
  return r;
}

// Reduces a std::strong_ordering to -1, 0 or 1 so that table expectations are plain integers. That
// makes them negatable for the swapped-argument check below.
int sign(std::strong_ordering c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// One comparator probe: the sort key and direction, two rows, and the sign expected from comparing
// a with b.
struct CompareCase {
  const char* label;
  SortKey key;
  bool descending;
  ResourceRow a;
  ResourceRow b;
  int expected;  // -1: a first, 0: equal, 1: b first
};

// Non-finite CPU values. The table shows they compare as if they were +0.0, both on the primary
// key and in the CPU tie-break of the memory key.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Each row of the table pins one rule. Under the CPU key, NaN and both infinities rank as +0.0,
// while -0.0 stays below +0.0 and -1.0 below -0.0, so the order over zeros is total. Equal primary
// values fall back to the other metric in the same direction. After that come ascending tie-breaks
// in a fixed order: name, environment, kind, source (absent before any string, then bytes), id
// (bytes, so "10" precedes "9") and start_id (absent first, then unsigned). pid, ppid, args and
// CPU time are never compared.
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
  // Comparing in both argument orders checks antisymmetry. A result of 0 must stay 0 when swapped,
  // and -1 must become 1; a comparator that failed this would give std::sort an inconsistent
  // order.
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sign(query_compare_rows(c.descending, c.key, c.a, c.b)), c.expected);
    EXPECT_EQ(sign(query_compare_rows(c.descending, c.key, c.b, c.a)), -c.expected);
  }
}

// Projects the rows to their ids so that a whole sorted order can be compared with one EXPECT_EQ.
std::vector<std::string> ids(const std::vector<ResourceRow>& rows) {
  std::vector<std::string> out;
  for (const ResourceRow& r : rows) out.push_back(r.id);
  return out;
}

// Five rows: two named "b" with id "p1" that differ only in pid, one with NaN CPU and one with
// zero memory. Traced for CPU descending: p4 (7) comes first. p2 and both p1 rows tie at 5 CPU and
// 10 memory, so the name puts "a" (p2) before "b" (p1). p3's NaN ranks as 0 and comes last.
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
  // Memory descending puts p3 (30) first. The three rows at 10 then tie on CPU 5 and fall back to
  // the ascending name, and p4 (0) comes last. The name cases ignore the NaN entirely.
  const std::vector<SortCase> cases = {
      {"cpu desc", SortKey::Cpu, true, {"p4", "p2", "p1", "p1", "p3"}},
      {"cpu asc", SortKey::Cpu, false, {"p3", "p2", "p1", "p1", "p4"}},
      {"memory desc", SortKey::Memory, true, {"p3", "p2", "p1", "p1", "p4"}},
      {"name asc", SortKey::Name, false, {"p2", "p1", "p1", "p3", "p4"}},
      {"name desc", SortKey::Name, true, {"p4", "p3", "p1", "p1", "p2"}},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case sorts a fresh copy of the same input. The stability check below then depends only
    // on the input order, not on an earlier case's result.
    std::vector<ResourceRow> rows = input;
    query_sort_rows(rows, c.descending, c.key);
    EXPECT_EQ(ids(rows), c.expected);
    // Rows that differ only in pid keep their input order.
    std::vector<std::uint32_t> pids;
    // Collects the pids of the two "p1" rows in their output order. These rows compare equal under
    // every key, so only a stable sort guarantees that pid 1 stays ahead of pid 2.
    for (const ResourceRow& r : rows) {
      if (r.id == "p1") pids.push_back(*r.pid);
    }
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 2}));
  }
}

// Sorts compare precomputed keys first; for every pair of rows, the keys and
// the comparator must agree on which goes first. The values sit where a key
// could go wrong: zeros of both signs, non-finite CPU, the largest numbers,
// names that agree in their first 8 bytes or differ only by a zero byte.
TEST(QuerySortRows, KeysAgreeWithTheComparator) {
  // Besides the signed zeros and non-finite values, 5e-324 is the smallest positive subnormal and
  // max() the largest finite double. They sit at both ends of any bit-level encoding of the key.
  const double cpus[] = {kNaN, kInf, -kInf, -0.0, 0.0, 5e-324, 0.5, 1.0, -1.0, std::numeric_limits<double>::max()};
  const std::uint64_t memories[] = {0, 1, std::numeric_limits<std::uint64_t>::max()};
  // The names include strings that share an 8-byte prefix ("abcdefgh", "abcdefghi", "abcdefgz")
  // and strings that differ only by a trailing zero byte, built with an explicit length because a
  // literal would stop at the zero. "\xff" checks that bytes compare as unsigned.
  const std::string names[] = {"", "a", std::string("a\0", 2), "abcdefgh", "abcdefghi", std::string("abcdefgh\0", 9),
                               "abcdefgz", "\xff", "b"};
  // A fixed seed makes the 120 rows the same on every run, so a failure reproduces.
  std::mt19937 random(11);
  std::vector<ResourceRow> rows;
  for (int i = 0; i < 120; ++i) {
    ResourceRow r = row(names[random() % std::size(names)], cpus[random() % std::size(cpus)],
                        memories[random() % std::size(memories)]);
    // Only three distinct ids, so many rows share name, CPU, memory and id. They compare fully
    // equal and exercise the stability of the sort.
    r.id = std::to_string(random() % 3);
    rows.push_back(std::move(r));
  }
  for (SortKey key : {SortKey::Cpu, SortKey::Memory, SortKey::Name}) {
    for (bool descending : {false, true}) {
      for (const ResourceRow& a : rows) {
        for (const ResourceRow& b : rows) {
          // query_compare_keyed must return exactly what query_compare_rows returns, whatever
          // primary keys query_primary_key computes. ASSERT_EQ stops at the first disagreement and
          // prints both rows' name, CPU and memory.
          ASSERT_EQ(query_compare_keyed(descending, key, query_primary_key(key, a), query_primary_key(key, b), a, b),
                    query_compare_rows(descending, key, a, b))
              << "key " << static_cast<int>(key) << " descending " << descending << " a " << a.name << "/"
              << a.cpu_percent << "/" << a.memory_bytes << " b " << b.name << "/" << b.cpu_percent << "/"
              << b.memory_bytes;
        }
      }
      // The sort under test runs on one copy while the reference order comes from std::stable_sort
      // with the plain comparator on another. Equal output means query_sort_rows orders like the
      // comparator and keeps input order among equal rows.
      std::vector<ResourceRow> sorted = rows;
      query_sort_rows(sorted, descending, key);
      std::vector<ResourceRow> expected = rows;
      std::stable_sort(expected.begin(), expected.end(), [&](const ResourceRow& a, const ResourceRow& b) {
        return query_compare_rows(descending, key, a, b) < 0;
      });
      // NaN never equals itself: compare what the order is made of.
      const auto order_of = [](const std::vector<ResourceRow>& v) {
        // Rows are spelled out field by field, with the CPU as its raw bit pattern. That
        // distinguishes -0.0 from +0.0 and NaN from any number, so the vectors can be compared as
        // strings even though NaN rows never compare equal.
        std::vector<std::string> out;
        for (const ResourceRow& r : v) {
          out.push_back(r.name + "|" + std::to_string(std::bit_cast<std::uint64_t>(r.cpu_percent)) + "|" +
                        std::to_string(r.memory_bytes) + "|" + r.id);
        }
        return out;
      };
      EXPECT_EQ(order_of(sorted), order_of(expected));
      // Sorting again changes nothing, and the other direction reorders.
      query_sort_rows(sorted, descending, key);
      EXPECT_EQ(order_of(sorted), order_of(expected));
      // Both vectors start from the same sorted order before the reverse sort. The stable
      // reference therefore applies to the reversed direction as well, ties included.
      query_sort_rows(sorted, !descending, key);
      std::stable_sort(expected.begin(), expected.end(), [&](const ResourceRow& a, const ResourceRow& b) {
        return query_compare_rows(!descending, key, a, b) < 0;
      });
      EXPECT_EQ(order_of(sorted), order_of(expected));
    }
  }
}

// query_sort_by_row orders arbitrary items through a projection to their row. Under CPU
// descending, tag 2 (CPU 9) comes first. Tags 1 and 3 hold equal rows and keep their input order.
TEST(QuerySortByRow, SortsItemsByTheirRow) {
  struct Item {
    int tag;
    ResourceRow row;
  };
  // Items 1 and 3 hold identical rows, so only stability decides their order.
  std::vector<Item> items = {{1, row("x", 1)}, {2, row("y", 9)}, {3, row("x", 1)}};
  // The projection returns a reference to the item's own row, so the sort reads each row in place.
  query_sort_by_row(items, true, SortKey::Cpu, [](const Item& i) -> const ResourceRow& { return i.row; });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].tag, 2);
  EXPECT_EQ(items[1].tag, 1);
  EXPECT_EQ(items[2].tag, 3);
}

// ---- Resource graph and queries --------------------------------------------

using test::fixture_retained;
using test::fixture_rows;
using test::fixture_snapshot;

// The scope and observation strings combine the fixture epoch with fixed numbers. id_of passes
// them to identity_resource_id_of_row to produce the IDs the fixture graph answers to; Inspect
// builds a different pair to get an ID it does not.
const std::string kScope = "[\"" + test::fixture_epoch() + "\",0,1]";
const std::string kObservation = "[\"" + test::fixture_epoch() + "\",1]";

// The resource ID a row has in the fixture snapshot, used both to look entries up and to check the
// IDs the graph writes.
std::string id_of(const ResourceRow& r) { return identity_resource_id_of_row(kScope, kObservation, r); }

// The graph error of a snapshot, or "" when it builds.
std::string graph_error(MonitorSnapshot snapshot) {
  // query_check_graph builds the graph from the retained snapshot. Its result is either ok or an
  // error whose debug text names the kind of failure.
  const RetainedSnapshot retained = fixture_retained(std::move(snapshot));
  const auto checked = query_check_graph(retained);
  return checked.ok() ? "" : checked.error().debug();
}

// Prints each entry as its name followed by its parents' names, using the parent indexes into
// entries(). This shows both the registration order and the links in one vector.
TEST(ResourceGraph, FixtureEntriesAndParents) {
  const RetainedSnapshot retained = fixture_retained(fixture_snapshot());
  const auto f = fixture_rows();
  // query_build_graph hands the built graph to the callback and returns the callback's value. The
  // call fails instead if the graph cannot be built.
  const auto names = query_build_graph(retained, [&](const ResourceGraph& graph) {
    std::vector<std::string> out;
    for (const ResourceEntry& entry : graph.entries()) {
      std::string line = entry.row->name + " <-";
      for (const std::size_t p : entry.parents) line += " " + graph.entries()[p].row->name;
      // An entry's index is its pointer distance from the start of entries(). This relies on
      // entries() being one contiguous array.
      const std::size_t position = static_cast<std::size_t>(&entry - graph.entries().data());
      // Found by comparison before the ID is written down, and after.
      EXPECT_TRUE(entry.resource_id.empty());
      // find must locate an entry while its resource_id is still empty, so the lookup cannot
      // depend on the stored ID text.
      EXPECT_EQ(graph.find(id_of(*entry.row)), position);
      // Calling resource_id fills in entry.resource_id, which is still empty on the line just
      // before. The next line checks the stored value, and the one after that checks that lookups
      // still work once it is set.
      EXPECT_EQ(graph.resource_id(position), id_of(*entry.row));
      EXPECT_EQ(entry.resource_id, id_of(*entry.row));
      EXPECT_EQ(graph.find(id_of(*entry.row)), position);
      out.push_back(line);
    }
    return out;
  });
  ASSERT_TRUE(names.ok()) << names.error().debug();
  // Registration order: resources, rows, host rows, then rows met only in
  // the tree (the container's process).
  EXPECT_EQ(*names, (std::vector<std::string>{"Code <-", "vmmem <-", "bash <- vmmem", "python3 <- vmmem",
                                               "web <- vmmem", "code.exe <- Code", "nginx <- web"}));
}

// A parent met again in a later list (here the host row is also an
// application) links a child it already has only once.
TEST(ResourceGraph, ParentMetAgainLinksEachChildOnce) {
  // Adds a second application group whose resource is the vmmem host row and whose processes are
  // bash and code.exe. bash already has vmmem as a parent and code.exe does not.
  MonitorSnapshot snapshot = fixture_snapshot();
  const auto f = fixture_rows();
  AppGroup again;
  again.resource = f.vmmem;
  again.processes = {f.bash, f.code};
  snapshot.query_source->tree.windows_applications.push_back(again);
  // In the expected list only code.exe gains vmmem as an extra parent, after its first parent
  // Code. bash still lists vmmem once.
  const auto names = query_build_graph(fixture_retained(std::move(snapshot)), [&](const ResourceGraph& graph) {
    std::vector<std::string> out;
    for (const ResourceEntry& entry : graph.entries()) {
      std::string line = entry.row->name + " <-";
      for (const std::size_t p : entry.parents) line += " " + graph.entries()[p].row->name;
      out.push_back(line);
    }
    return out;
  });
  ASSERT_TRUE(names.ok()) << names.error().debug();
  EXPECT_EQ(*names, (std::vector<std::string>{"Code <-", "vmmem <-", "bash <- vmmem", "python3 <- vmmem",
                                               "web <- vmmem", "code.exe <- Code vmmem", "nginx <- web"}));
}

// One graph-building failure. The change is a captureless lambda stored as a function pointer. An
// empty error means the changed snapshot still builds.
struct GraphErrorCase {
  const char* label;
  void (*change)(QuerySource&);
  const char* error;
};

// The cases split into three groups. Identity conflicts give AmbiguousResource: one ID with
// different contents, a row that cannot equal itself because of NaN, or an equal copy twice in one
// list. Parent cycles give InvalidHierarchy. The rest are accepted: the same row in several lists,
// an equal copy under a second parent, and a childless group.
TEST(ResourceGraph, ErrorTable) {
  const std::vector<GraphErrorCase> cases = {
      {"two different rows with one id",
       [](QuerySource& s) {
         // The copy keeps every identity field of rows[2], so it maps to the same ID, but its CPU
         // differs. The graph therefore meets two different rows under one ID.
         s.rows.push_back(s.rows[2]);
         s.rows.back().cpu_percent = 99.0;
       },
       "Identity(AmbiguousResource)"},
      {"a NaN row in two lists",
       [](QuerySource& s) {
         // Setting NaN on the same resource in two lists makes the two copies unequal, because NaN
         // never equals itself. The second list then looks like a different row with the same ID.
         s.rows[2].cpu_percent = std::nan("");
         s.resources[2].cpu_percent = std::nan("");
       },
       "Identity(AmbiguousResource)"},
      {"a NaN child met only under its container",
       [](QuerySource& s) { s.tree.docker_groups[0].children[0].cpu_percent = std::nan(""); },
       "Identity(AmbiguousResource)"},
      {"a NaN CPU time on a child met only under its container",
       [](QuerySource& s) { s.tree.docker_groups[0].children[0].cpu_time_seconds = std::nan(""); },
       "Identity(AmbiguousResource)"},
      {"a NaN host row", [](QuerySource& s) { s.tree.groups[0].host.cpu_percent = std::nan(""); },
       "Identity(AmbiguousResource)"},
      {"two equal copies in one list",
       [](QuerySource& s) { s.tree.unmapped_children = {s.rows[3], s.rows[3]}; },
       "Identity(AmbiguousResource)"},
      {"a resource twice in the resources list",
       [](QuerySource& s) { s.resources.push_back(s.resources[0]); },
       "Identity(AmbiguousResource)"},
      {"a child twice under one parent",
       [](QuerySource& s) { s.tree.docker_groups[0].children.push_back(s.tree.docker_groups[0].children[0]); },
       "Identity(AmbiguousResource)"},
      {"one container in the Docker and the WSLC groups",
       [](QuerySource& s) { s.tree.wslc_groups.push_back(ContainerGroup{s.tree.docker_groups[0].container, {}, 0.0, 0.0}); },
       "Identity(AmbiguousResource)"},
      {"one application listed twice",
       [](QuerySource& s) { s.tree.windows_applications.push_back(s.tree.windows_applications[0]); },
       "Identity(AmbiguousResource)"},
      {"a group whose children hold its own row",
       [](QuerySource& s) { s.tree.groups[0].children.push_back(s.tree.groups[0].host); },
       "InvalidHierarchy"},
      {"a cycle of two",
       [](QuerySource& s) { s.tree.docker_groups[0].children.push_back(s.tree.groups[0].host); },
       "InvalidHierarchy"},
      {"a cycle of three",
       [](QuerySource& s) {
         // vmmem -> web -> nginx -> vmmem
         ContainerGroup g;
         // Declares nginx, the Docker container's child, as a WSLC container whose child is the
         // vmmem host row. That closes the loop vmmem -> web -> nginx -> vmmem.
         g.container = s.tree.docker_groups[0].children[0];
         g.children = {s.tree.groups[0].host};
         s.tree.wslc_groups.push_back(g);
       },
       "InvalidHierarchy"},
      {"the same resource in several lists is fine",
       [](QuerySource& s) { s.tree.unmapped_children = {s.rows[3]}; }, ""},
      {"an equal copy under a second parent is fine",
       [](QuerySource& s) { s.tree.docker_groups[0].children.push_back(s.rows[2]); }, ""},
      {"a group without children is fine",
       [](QuerySource& s) { s.tree.groups[0].children.clear(); }, ""},
  };
  // Every case starts from a fresh fixture snapshot and changes only its query source, so the
  // cases cannot affect each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MonitorSnapshot snapshot = fixture_snapshot();
    c.change(*snapshot.query_source);
    EXPECT_EQ(graph_error(std::move(snapshot)), c.error);
  }
  // A snapshot with no query source cannot be turned into a graph and reports
  // Snapshot(MissingQuerySource) instead of a graph error.
  MonitorSnapshot without = fixture_snapshot();
  without.query_source.reset();
  EXPECT_EQ(graph_error(std::move(without)), "Snapshot(MissingQuerySource)");
}

// query_error turns a QueryError into a general Error, and query_error_of recovers it. The last
// two checks show that recovery works only on errors made by query_error: a snapshot error, or a
// message whose text merely matches, gives nothing back.
TEST(ResourceGraph, ErrorValues) {
  const QueryError unknown = QueryError::of(IdentityError::UnknownResource);
  EXPECT_EQ(query_error_debug(unknown), "Identity(UnknownResource)");
  EXPECT_EQ(query_error(unknown).debug(), "Identity(UnknownResource)");
  EXPECT_EQ(query_error_of(query_error(unknown)), unknown);
  const QueryError too_old = QueryError::of(SnapshotError::TooOld);
  EXPECT_EQ(query_error(too_old).debug(), "Snapshot(TooOld)");
  EXPECT_EQ(query_error_of(query_error(too_old)), too_old);
  EXPECT_EQ(query_error(QueryError::invalid_hierarchy()).debug(), "InvalidHierarchy");
  EXPECT_EQ(query_error_of(query_error(QueryError::invalid_hierarchy())), QueryError::invalid_hierarchy());
  EXPECT_FALSE(query_error_of(snapshot_error(SnapshotError::TooOld)));
  EXPECT_FALSE(query_error_of(Error::msg("InvalidHierarchy")));
}

// One listing probe: a query and the names expected in listing order.
struct ListCase {
  const char* label;
  ListQuery query;
  std::vector<std::string> names;
};

// The defaults give a CPU-descending listing with limit 30, which exceeds the seven fixture
// entries, so nothing is cut unless a case asks for it.
ListQuery list_query(std::uint64_t limit = 30, SortKey key = SortKey::Cpu, bool descending = true) {
  ListQuery q;
  q.limit = limit;
  q.sort_key = key;
  q.descending = descending;
  return q;
}

// Copies a query, applies the change and returns it, so a case can set filters inline.
template <typename Change>
ListQuery with_query(ListQuery q, Change change) {
  change(q);
  return q;
}

// Names of a listing's views in the order query_list returned them.
std::vector<std::string> names_of(const ResourceListing& listing) {
  std::vector<std::string> out;
  for (const auto& view : listing.views) out.push_back(view.row->name);
  return out;
}

// The name cases show that names sort by bytes, so "Code" comes before "bash". Filters combine
// with AND: environment, kind and a case-sensitive substring, where "CODE" matches nothing and an
// empty substring matches everything. The limit is applied after sorting, so limit 3 by memory
// keeps the three largest.
TEST(ResourceQueries, ListTable) {
  const std::vector<ListCase> cases = {
      {"all by CPU, highest first", list_query(),
       {"vmmem", "python3", "Code", "code.exe", "web", "nginx", "bash"}},
      {"all by CPU, lowest first", list_query(30, SortKey::Cpu, false),
       {"bash", "nginx", "web", "Code", "code.exe", "python3", "vmmem"}},
      {"by name ascending", list_query(30, SortKey::Name, false),
       {"Code", "bash", "code.exe", "nginx", "python3", "vmmem", "web"}},
      {"by memory, limit 3", list_query(3, SortKey::Memory), {"vmmem", "Code", "code.exe"}},
      {"limit 0", list_query(0), {}},
      {"environment", with_query(list_query(), [](ListQuery& q) { q.environment = Environment::Wsl; }),
       {"python3", "bash"}},
      {"kind", with_query(list_query(), [](ListQuery& q) { q.resource_kind = ResourceKind::Process; }),
       {"python3", "code.exe", "nginx", "bash"}},
      {"lower-case substring", with_query(list_query(), [](ListQuery& q) { q.name_contains = "ng"; }), {"nginx"}},
      {"case-sensitive substring", with_query(list_query(), [](ListQuery& q) { q.name_contains = "CODE"; }), {}},
      {"substring anywhere", with_query(list_query(), [](ListQuery& q) { q.name_contains = "od"; }),
       {"Code", "code.exe"}},
      {"empty substring", with_query(list_query(2), [](ListQuery& q) { q.name_contains = ""; }),
       {"vmmem", "python3"}},
      {"every filter", with_query(list_query(), [](ListQuery& q) {
         q.environment = Environment::Windows;
         q.resource_kind = ResourceKind::Application;
         q.name_contains = "C";
       }),
       {"Code"}},
  };
  const RetainedSnapshot retained = fixture_retained(fixture_snapshot());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case builds the graph from the same retained snapshot and lists through it with
    // std::nullopt as the second argument.
    const auto names = query_build_graph(retained, [&](const ResourceGraph& graph) {
      return names_of(query_list(graph, std::nullopt, c.query));
    });
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, c.names);
  }
}

TEST(ResourceQueries, EqualRowsKeepRegistrationOrder) {
  // Rows that differ only in pid compare equal (and have distinct resource
  // IDs through their process incarnation): the listing keeps their order.
  MonitorSnapshot snapshot = fixture_snapshot();
  QuerySource& source = *snapshot.query_source;
  source.rows.clear();
  source.resources.clear();
  source.tree = AttributionTree{};
  for (std::uint32_t pid = 1; pid <= 5; ++pid) {
    ResourceRow r = test::fixture_row(Environment::Wsl, ResourceKind::Process, "same", "same", 1.0, 1);
    // The rows are registered with pids 5, 4, 3, 2, 1. Any order by pid would reverse them, so
    // seeing 5 first proves the listing kept registration order among equal rows.
    r.pid = 6 - pid;
    r.start_id = 7;
    source.rows.push_back(r);
  }
  const RetainedSnapshot retained = fixture_retained(std::move(snapshot));
  // With limit 2 the cut must keep the first two registered rows, not any two of the five equal
  // rows.
  for (const std::uint64_t limit : {2u, 5u}) {
    const auto pids = query_build_graph(retained, [&](const ResourceGraph& graph) {
      std::vector<std::uint32_t> out;
      for (const auto& view : query_list(graph, std::nullopt, list_query(limit)).views) out.push_back(*view.row->pid);
      return out;
    });
    ASSERT_TRUE(pids.ok()) << pids.error().debug();
    const std::vector<std::uint32_t> registered = {5, 4, 3, 2, 1};
    // The expected pids are the first limit entries of the registration order.
    EXPECT_EQ(*pids, std::vector<std::uint32_t>(registered.begin(), registered.begin() + static_cast<long>(limit)));
  }
}

TEST(ResourceGraph, ManyDistinctRowsAreAllFound) {
  // Every row distinct and in one list only: the index grows past its first size.
  MonitorSnapshot snapshot = fixture_snapshot();
  QuerySource& source = *snapshot.query_source;
  // Replaces the whole query source, so the graph holds only the 300 rows added below.
  source = QuerySource{};
  for (std::uint32_t pid = 1; pid <= 300; ++pid) {
    // Each row takes its loop number as pid and in the other numeric arguments, giving it a
    // distinct name ("p1" to "p300") and a distinct identity.
    source.rows.push_back(test::fixture_process(Environment::Wsl, pid, pid, "p" + std::to_string(pid), 1.0, pid));
  }
  const RetainedSnapshot retained = fixture_retained(std::move(snapshot));
  const auto found = query_build_graph(retained, [&](const ResourceGraph& graph) {
    std::size_t hits = 0;
    for (std::size_t i = 0; i < retained.snapshot.query_source->rows.size(); ++i) {
      // Every row appears only in rows, so the graph registers them in list order. Row i must
      // therefore be found at index i.
      hits += graph.find(id_of(retained.snapshot.query_source->rows[i])) == i ? 1 : 0;
    }
    // A lookup of the bare prefix "r1-" must fail. If it succeeded it would add 1000 and break the
    // expected count of 300.
    return hits + (graph.find("r1-") ? 1000 : 0);
  });
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, 300u);
}

// For each parent, prints the names of its immediate children or the error text. bash has none and
// gives "{}".
TEST(ResourceQueries, Children) {
  const RetainedSnapshot retained = fixture_retained(fixture_snapshot());
  const auto f = fixture_rows();
  const auto result = query_build_graph(retained, [&](const ResourceGraph& graph) {
    std::vector<std::string> out;
    for (const ResourceRow* parent : {&f.vmmem, &f.web, &f.app, &f.bash}) {
      const auto listing = query_list_children(graph, id_of(*parent), list_query());
      out.push_back(listing.ok() ? testing::PrintToString(names_of(*listing)) : listing.error().debug());
    }
    // A kind filter applies to children too: of vmmem's children only the container web remains.
    const auto kinds = query_list_children(
        graph, id_of(f.vmmem), with_query(list_query(), [](ListQuery& q) { q.resource_kind = ResourceKind::Container; }));
    out.push_back(testing::PrintToString(names_of(*kinds)));
    // Appending two characters to a valid ID yields one the graph does not know, and the call
    // returns Identity(UnknownResource) instead of an empty listing.
    const auto unknown = query_list_children(graph, id_of(f.vmmem) + "00", list_query());
    out.push_back(unknown.ok() ? "ok" : unknown.error().debug());
    return out;
  });
  ASSERT_TRUE(result.ok());
  // Only immediate children: nginx is the container's, not the host's.
  EXPECT_EQ(*result, (std::vector<std::string>{
                         R"({ "python3", "web", "bash" })", R"({ "nginx" })", R"({ "code.exe" })", "{}",
                         R"({ "web" })", "Identity(UnknownResource)"}));
}

TEST(ResourceQueries, Inspect) {
  MonitorSnapshot snapshot = fixture_snapshot();
  // Adds nginx, the Docker container's child, to the host group's children as well, so nginx ends
  // up with two parents.
  snapshot.query_source->tree.groups[0].children.push_back(snapshot.query_source->tree.docker_groups[0].children[0]);
  RetainedSnapshot retained = fixture_retained(std::move(snapshot));
  // started at 10 s and finished at 12.5 s make the sample window 2500 ms, the difference of the
  // two. captured_at is passed through unchanged.
  retained.timing.captured_at = WallTime{} + std::chrono::seconds(7);
  retained.timing.started = MonoTime{} + std::chrono::seconds(10);
  retained.timing.finished = MonoTime{} + std::chrono::milliseconds(12500);
  const auto f = fixture_rows();
  const auto checked = query_build_graph(retained, [&](const ResourceGraph& graph) {
    const auto detail = query_inspect(graph, id_of(f.nginx));
    EXPECT_TRUE(detail.ok());
    if (!detail.ok()) return 0;
    EXPECT_EQ(detail->view.row->name, "nginx");
    EXPECT_EQ(detail->view.entry->resource_id, id_of(f.nginx));
    // Parents in link order: the container, then the host group.
    EXPECT_EQ(detail->view.parents.size(), 2u);
    if (detail->view.parents.size() != 2) return 0;
    EXPECT_EQ(detail->view.parents[0]->row->name, "vmmem");
    EXPECT_EQ(detail->view.parents[1]->row->name, "web");
    // cores_used is the CPU percentage times the host CPU count divided by 100. For python3, 12.5
    // % of 8 gives 1.0.
    EXPECT_EQ(detail->view.cores_used, 0.16);
    EXPECT_EQ(*detail->snapshot.warnings, retained.snapshot.warnings);
    EXPECT_EQ(detail->snapshot.snapshot_id, retained.snapshot_id);
    EXPECT_EQ(detail->snapshot.captured_at, retained.timing.captured_at);
    EXPECT_EQ(detail->snapshot.sample_window, std::chrono::milliseconds(2500));
    const auto python = query_inspect(graph, id_of(f.python));
    EXPECT_EQ(python->view.cores_used, 1.0);  // 12.5 % of 8 CPUs
    // A bare "r1-" is not a resource ID and reports Identity(UnknownResource).
    const auto missing = query_inspect(graph, "r1-");
    EXPECT_EQ(missing.ok() ? "ok" : missing.error().debug(), "Identity(UnknownResource)");
    // An ID of the same row in another snapshot.
    const auto other = query_inspect(graph, identity_resource_id_of_row("[\"" + test::fixture_epoch() + "\",0,2]",
                                                                        "[\"" + test::fixture_epoch() + "\",2]", f.web));
    EXPECT_EQ(other.ok() ? "ok" : other.error().debug(), "Identity(UnknownResource)");
    return 0;
  });
  ASSERT_TRUE(checked.ok()) << checked.error().debug();
}

// One cores computation. An empty cores means query_resource_view reports no value.
struct CoresCase {
  const char* label;
  double cpu;
  std::uint32_t cpus;
  std::optional<double> cores;
};

// Traced: 12.5 × 8 / 100 = 1.0. Zero CPUs, a negative percentage, infinity, NaN, or a product too
// large for a double (1e308 × 4294967295 overflows to infinity) all give no value. -0.0 passes
// through as -0.0.
TEST(ResourceQueries, CoresUsed) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<CoresCase> cases = {
      {"12.5 % of 8", 12.5, 8, 1.0},
      {"no CPU count", 12.5, 0, std::nullopt},
      {"negative", -1.0, 8, std::nullopt},
      {"negative zero counts as zero", -0.0, 8, -0.0},
      {"infinite", inf, 8, std::nullopt},
      {"NaN", std::nan(""), 8, std::nullopt},
      {"overflow to infinity", 1e308, 4294967295u, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MonitorSnapshot snapshot = fixture_snapshot();
    // The CPU count set on the snapshot is the one cores_used multiplies by.
    snapshot.host_logical_cpu_count = c.cpus;
    QuerySource source;
    // A single row, so index 0 in the graph is that row.
    source.rows = {test::fixture_row(Environment::Docker, ResourceKind::Container, "c", "c", c.cpu, 0)};
    snapshot.query_source = source;
    const RetainedSnapshot retained = fixture_retained(std::move(snapshot));
    const auto cores = query_build_graph(retained, [](const ResourceGraph& graph) {
      return query_resource_view(graph, 0).cores_used;
    });
    ASSERT_TRUE(cores.ok());
    // Presence is checked first, then the value, and finally its sign, because EXPECT_EQ treats
    // -0.0 and +0.0 as equal.
    EXPECT_EQ(cores->has_value(), c.cores.has_value());
    if (cores->has_value() && c.cores) {
      EXPECT_EQ(**cores, *c.cores);
      // signbit separates -0.0 from +0.0, which EXPECT_EQ cannot do.
      EXPECT_EQ(std::signbit(**cores), std::signbit(*c.cores));
    }
  }
}

TEST(ResourceQueries, OpenSnapshot) {
  // A store created for the fixture epoch, into which the fixture snapshot is inserted with every
  // timing point and the clock at the same instant t.
  SnapshotStore store = snapshot_store_new(test::fixture_epoch());
  const MonoTime t = MonoTime{} + std::chrono::hours(1);
  const auto id = snapshot_store_insert(store, fixture_snapshot(), CaptureTiming{WallTime{}, t, t}, true, [&] { return t; });
  ASSERT_TRUE(id.ok());
  // Opening by id at time t yields the graph of the seven fixture entries.
  const auto count = query_open_snapshot(store, SnapshotById{*id}, [](const ResourceGraph& graph) {
    return graph.entries().size();
  }, [&] { return t; });
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 7u);
  // The same id opened with the clock a minute later is no longer available. The error is
  // Snapshot(SnapshotUnavailable), which query_error_of maps back to the matching QueryError.
  const auto gone = query_open_snapshot(store, SnapshotById{*id}, [](const ResourceGraph&) { return 0; },
                                        [&] { return t + std::chrono::seconds(60); });
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().debug(), "Snapshot(SnapshotUnavailable)");
  EXPECT_EQ(query_error_of(gone.error()), QueryError::of(SnapshotError::SnapshotUnavailable));
}

}  // namespace
}  // namespace qorvex

// ---- Display views ----------------------------------------------------------

namespace qorvex {
namespace {

// The id defaults to the name unless one is given. Memory is CPU × 1000, so a memory order always
// matches the CPU order of the same rows.
ResourceRow view_row(Environment environment, ResourceKind kind, std::string name, double cpu,
                     std::optional<std::string> source = std::nullopt, std::string id = "") {
  ResourceRow r;
  r.environment = environment;
  r.kind = kind;
  r.id = id.empty() ? name : std::move(id);
  r.name = std::move(name);
  r.cpu_percent = cpu;
  r.memory_bytes = static_cast<std::uint64_t>(cpu * 1000);
  r.source = std::move(source);
  return r;
}

// A small measurement: Windows processes, a host row and an infra row, WSL
// rows, one Docker container with five processes, a Docker process of a
// container that is not listed, and WSLC rows with and without a source.
std::vector<ResourceRow> view_fixture_rows() {
  using E = Environment;
  using K = ResourceKind;
  return {
      view_row(E::Windows, K::Process, "explorer", 5.0),
      view_row(E::Windows, K::Process, "svchost", 1.0),
      view_row(E::Windows, K::Host, "vmmemWSL", 20.0),
      view_row(E::Windows, K::Infra, "System", 0.5),
      view_row(E::Wsl, K::Process, "bash", 3.0),
      view_row(E::Wsl, K::Infra, "kworker", 0.2),
      view_row(E::Docker, K::Container, "web", 10.0, std::nullopt, "c1"),
      view_row(E::Docker, K::Process, "p1", 1.0, "c1"),
      view_row(E::Docker, K::Process, "p2", 2.0, "c1"),
      view_row(E::Docker, K::Process, "p3", 3.0, "c1"),
      view_row(E::Docker, K::Process, "p4", 4.0, "c1"),
      view_row(E::Docker, K::Process, "p5", 5.0, "c1"),
      view_row(E::Docker, K::Process, "orphan", 9.0, "ghost"),
      view_row(E::Wslc, K::Process, "loose", 0.1),
      view_row(E::Wslc, K::Container, "box", 2.0, std::nullopt, "w1"),
      view_row(E::Wslc, K::Process, "inbox", 1.5, "w1"),
  };
}

// Comma-joined names, so a whole view order reads as one string in an expectation.
std::string names_of(const std::vector<ResourceRow>& rows) {
  std::string out;
  for (const ResourceRow& r : rows) out += (out.empty() ? "" : ",") + r.name;
  return out;
}

// One flat-view probe: the options and the expected comma-joined names.
struct FlatViewCase {
  const char* label;
  ViewOptions view;
  const char* expected;
};

// Starts from default ViewOptions and applies the change, so each case states only what differs.
template <typename Change>
ViewOptions view_with(Change change) {
  ViewOptions view;
  change(view);
  return view;
}

// Under the defaults, the host row vmmemWSL is left out and each listed container is followed by
// its own processes. orphan's container "ghost" is not listed, so orphan never appears. The limit
// counts top-level rows only: limit 2 keeps web with its five processes, then explorer. With
// hide_windows, the Windows host row stays when show_wsl_host asks for host rows.
TEST(QueryFlatView, EdgeCases) {
  const std::vector<FlatViewCase> cases = {
      {"defaults", ViewOptions{}, "web,p5,p4,p3,p2,p1,explorer,bash,box,inbox,svchost,System,kworker,loose"},
      {"limit 0", view_with([](ViewOptions& v) { v.limit = 0; }), ""},
      {"limit above the row count", view_with([](ViewOptions& v) { v.limit = 1000; }),
       "web,p5,p4,p3,p2,p1,explorer,bash,box,inbox,svchost,System,kworker,loose"},
      {"limit counts top-level rows only", view_with([](ViewOptions& v) { v.limit = 2; }),
       "web,p5,p4,p3,p2,p1,explorer"},
      {"container process limit 2", view_with([](ViewOptions& v) { v.container_process_limit = 2; }),
       "web,p5,p4,explorer,bash,box,inbox,svchost,System,kworker,loose"},
      {"container processes hidden", view_with([](ViewOptions& v) { v.show_container_processes = false; }),
       "web,explorer,bash,box,svchost,System,kworker,loose"},
      {"host rows shown", view_with([](ViewOptions& v) { v.show_wsl_host = true; v.limit = 2; }),
       "vmmemWSL,web,p5,p4,p3,p2,p1"},
      {"infra hidden", view_with([](ViewOptions& v) { v.hide_infra = true; }),
       "web,p5,p4,p3,p2,p1,explorer,bash,box,inbox,svchost,loose"},
      {"windows hidden, host row kept", view_with([](ViewOptions& v) { v.hide_windows = true; v.show_wsl_host = true; }),
       "vmmemWSL,web,p5,p4,p3,p2,p1,bash,box,inbox,kworker,loose"},
      {"name ascending", view_with([](ViewOptions& v) {
         // Under name ascending, "System" sorts first because upper-case bytes are lower. web
         // shows only p1, the first of its processes by name, because of the process limit of 1.
         v.sort_key = SortKey::Name;
         v.descending = false;
         v.container_process_limit = 1;
       }),
       "System,bash,box,inbox,explorer,kworker,loose,svchost,web,p1"},
  };
  const std::vector<ResourceRow> rows = view_fixture_rows();
  for (const FlatViewCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(names_of(query_flat_view(c.view, rows)), c.expected);
  }
}

// Container processes found by environment and id among many containers: a
// Docker and a WSLC container share one id, their processes come before and
// after them, and each container shows only its own, sorted and cut.
TEST(QueryFlatView, ContainersSharingAnIdKeepTheirOwnProcesses) {
  using E = Environment;
  using K = ResourceKind;
  // Both containers have id "same". Docker keeps its two highest (d-high 3.0, d-mid 2.0) and drops
  // d-low, and WSLC keeps w-high then w-low. wsl-same, a WSL process with that source, stays a
  // top-level row.
  const std::vector<ResourceRow> rows = {
      view_row(E::Wslc, K::Process, "w-low", 0.5, "same"),
      view_row(E::Docker, K::Process, "d-low", 1.0, "same"),
      view_row(E::Docker, K::Container, "docker", 9.0, std::nullopt, "same"),
      view_row(E::Wslc, K::Container, "wslc", 8.0, std::nullopt, "same"),
      view_row(E::Wsl, K::Process, "wsl-same", 7.0, "same"),
      view_row(E::Docker, K::Process, "d-high", 3.0, "same"),
      view_row(E::Docker, K::Process, "d-mid", 2.0, "same"),
      view_row(E::Wslc, K::Process, "w-high", 1.5, "same"),
      view_row(E::Docker, K::Container, "empty", 6.0, std::nullopt, "other"),
  };
  ViewOptions view;
  view.container_process_limit = 2;
  EXPECT_EQ(names_of(query_flat_view(view, rows)), "docker,d-high,d-mid,wslc,w-high,w-low,wsl-same,empty");
}

TEST(QueryFlatView, PartitionKeepsInputOrder) {
  // Docker and WSLC processes that have a source go to container_processes, with orphan included.
  // loose, a WSLC process without a source, stays top level. vmmemWSL is in neither list under the
  // defaults. Both lists keep input order.
  const PartitionedRows parts = query_partition_rows(view_fixture_rows(), ViewOptions{});
  EXPECT_EQ(names_of(parts.container_processes), "p1,p2,p3,p4,p5,orphan,inbox");
  EXPECT_EQ(names_of(parts.top_level), "explorer,svchost,System,bash,kworker,web,loose,box");
  // A process limit of 0 returns no processes even for a container that has five.
  EXPECT_TRUE(query_container_process_rows(parts.container_processes, Environment::Docker, "c1", 0).empty());
  // The environment must match as well as the source.
  EXPECT_TRUE(query_container_process_rows(parts.container_processes, Environment::Wslc, "c1", 5).empty());
}

// Each filter removes rows in place and keeps the order of the rest.
TEST(QueryRowFilters, KeepOrder) {
  std::vector<ResourceRow> rows = view_fixture_rows();
  // hide_windows drops explorer, svchost and System but keeps the Windows host row, leaving 13 of
  // 16 with vmmemWSL now first.
  query_hide_windows_rows(rows);
  EXPECT_EQ(rows.front().name, "vmmemWSL");
  EXPECT_EQ(rows.size(), 13u);
  rows = view_fixture_rows();
  // hide_infra drops the two infra rows, System and kworker.
  query_hide_infra_rows(rows);
  EXPECT_EQ(rows.size(), 14u);
  rows = view_fixture_rows();
  // Only Windows processes go: the host row and the Windows infra row System remain at the front.
  query_drop_windows_processes(rows);
  EXPECT_EQ(names_of(rows).substr(0, 22), "vmmemWSL,System,bash,k");
}

AttributionTree view_fixture_tree() {
  using E = Environment;
  using K = ResourceKind;
  // Two host groups, given in ascending CPU so the sort has something to reorder. There are
  // unmapped rows of three kinds, one of them a host row, one Docker container with a process and
  // an infra child, and one application.
  AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  HostGroup low;
  low.name = "WSLC session: a";
  low.host = view_row(E::Windows, K::Host, "vmmemwslc-a", 1.0);
  low.cpu_percent = 1.0;
  HostGroup high;
  high.name = "WSL VM";
  high.host = view_row(E::Windows, K::Host, "vmmemWSL", 20.0);
  high.cpu_percent = 20.0;
  high.children = {view_row(E::Wsl, K::Infra, "kworker", 0.2), view_row(E::Wsl, K::Process, "bash", 3.0)};
  tree.groups = {low, high};
  tree.unmapped_children = {view_row(E::Windows, K::Process, "stray", 0.1), view_row(E::Windows, K::Host, "vmmem", 2.0),
                            view_row(E::Wsl, K::Infra, "kthread", 0.3)};
  ContainerGroup web;
  web.container = view_row(E::Docker, K::Container, "web", 10.0, std::nullopt, "c1");
  web.children = {view_row(E::Docker, K::Process, "p1", 1.0, "c1"), view_row(E::Docker, K::Infra, "shim", 2.0, "c1")};
  tree.docker_groups = {web};
  AppGroup app;
  app.resource = view_row(E::Windows, K::Application, "Explorer", 5.0);
  app.processes = {view_row(E::Windows, K::Process, "explorer", 5.0)};
  tree.windows_applications = {app};
  return tree;
}

// The tree view sorts groups by their host row and sorts every child list, applies the infra and
// Windows filters, and never applies the limit.
TEST(QueryTreeView, FiltersAndSorts) {
  const AttributionTree source = view_fixture_tree();

  const AttributionTree plain = query_tree_view(ViewOptions{}, source);
  ASSERT_EQ(plain.groups.size(), 2u);
  EXPECT_EQ(plain.groups[0].name, "WSL VM");  // sorted by host row, CPU descending
  EXPECT_EQ(names_of(plain.groups[0].children), "bash,kworker");
  EXPECT_EQ(names_of(plain.unmapped_children), "vmmem,kthread,stray");  // host rows stay without show_wsl_host
  EXPECT_EQ(names_of(plain.docker_groups[0].children), "shim,p1");
  EXPECT_EQ(plain.host_logical_cpu_count, 8u);

  // hide_infra removes infra rows at every level: kworker in the group, kthread among the unmapped
  // rows and shim under the container.
  const AttributionTree no_infra = query_tree_view(view_with([](ViewOptions& v) { v.hide_infra = true; }), source);
  EXPECT_EQ(names_of(no_infra.groups[0].children), "bash");
  EXPECT_EQ(names_of(no_infra.unmapped_children), "vmmem,stray");
  EXPECT_EQ(names_of(no_infra.docker_groups[0].children), "p1");

  // hide_windows drops the applications and the Windows process stray, but the Windows host row
  // vmmem stays among the unmapped rows.
  const AttributionTree no_windows = query_tree_view(view_with([](ViewOptions& v) { v.hide_windows = true; }), source);
  EXPECT_TRUE(no_windows.windows_applications.empty());
  EXPECT_EQ(names_of(no_windows.unmapped_children), "vmmem,kthread");
  EXPECT_EQ(no_windows.groups.size(), 2u);  // host groups are never filtered

  // No limit applies to the tree.
  const AttributionTree limited = query_tree_view(view_with([](ViewOptions& v) { v.limit = 0; }), source);
  // Limit 0 would empty the flat view, but the tree keeps both groups and all three unmapped rows.
  EXPECT_EQ(limited.groups.size(), 2u);
  EXPECT_EQ(limited.unmapped_children.size(), 3u);
}

TEST(QueryBuildViews, ApplicationsReplaceWindowsProcessesInResources) {
  std::vector<ResourceRow> rows = {view_row(Environment::Windows, ResourceKind::Process, "explorer", 5.0),
                                   view_row(Environment::Windows, ResourceKind::Host, "vmmemWSL", 20.0),
                                   view_row(Environment::Wsl, ResourceKind::Process, "bash", 3.0)};
  CollectorOptions options;
  options.show_wsl_host = true;
  // With default collector options plus show_wsl_host, resources take the tree's application
  // Explorer in place of the Windows process explorer, while rows keep the process. The warnings
  // and the tree's CPU count are copied into the snapshot.
  const MonitorSnapshot snapshot = query_build_views(rows, view_fixture_tree(), {"first", "second"}, options);
  EXPECT_EQ(names_of(snapshot.resources), "vmmemWSL,Explorer,bash");
  EXPECT_EQ(names_of(snapshot.rows), "vmmemWSL,explorer,bash");
  EXPECT_EQ(snapshot.warnings, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(snapshot.host_logical_cpu_count, 8u);
  EXPECT_TRUE(snapshot.descending);
  EXPECT_EQ(snapshot.sort_key, SortKey::Cpu);
  ASSERT_TRUE(snapshot.query_source.has_value());
  // The query source keeps the non-application rows in input order followed by the applications,
  // unsorted. rows and tree are kept exactly as given.
  EXPECT_EQ(names_of(snapshot.query_source->resources), "vmmemWSL,bash,Explorer");  // unsorted
  EXPECT_EQ(snapshot.query_source->rows, rows);
  EXPECT_EQ(snapshot.query_source->tree, view_fixture_tree());
  EXPECT_FALSE(snapshot.host_cpu_percent.has_value());
  EXPECT_FALSE(snapshot.environment_totals.windows.has_value());
  EXPECT_FALSE(snapshot.cpu_overlap_unresolved);

  // With wsl_only, or with collect_app_metadata off, no replacement happens and resources list the
  // process explorer.
  options.wsl_only = true;
  EXPECT_EQ(names_of(query_build_views(rows, view_fixture_tree(), {}, options).resources), "vmmemWSL,explorer,bash");
  options.wsl_only = false;
  options.collect_app_metadata = false;
  EXPECT_EQ(names_of(query_build_views(rows, view_fixture_tree(), {}, options).resources), "vmmemWSL,explorer,bash");
}

// The flat view selects its rows instead of sorting them all; it must give
// exactly what the plain definition does (keep, stable sort, cut, the first
// processes of each container), ties included: many rows here compare equal
// and differ only in their pid.
TEST(QueryFlatView, SameAsSortingEverything) {
  std::mt19937 random(7);
  // Uniform pick in [0, n) from the seeded generator, so all 200 rounds are reproducible.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const Environment environments[] = {Environment::Windows, Environment::Wsl, Environment::Wslc, Environment::Docker};
  const ResourceKind kinds[] = {ResourceKind::Process, ResourceKind::Container, ResourceKind::Infra,
                                ResourceKind::Host};
  for (int round = 0; round < 200; ++round) {
    std::vector<ResourceRow> rows;
    const int count = pick(120);
    for (int i = 0; i < count; ++i) {
      const Environment environment = environments[pick(4)];
      // Three names, three CPU levels (0, 0.5, 1.0), sources absent half the time, and ids from c0
      // to c2 shared across environments and kinds. This produces many rows that compare fully
      // equal and many containers whose processes must be matched by environment as well as id.
      ResourceRow row = view_row(environment, kinds[pick(4)], "n" + std::to_string(pick(3)), pick(3) * 0.5,
                                 pick(2) == 0 ? std::nullopt : std::optional<std::string>("c" + std::to_string(pick(3))),
                                 "c" + std::to_string(pick(3)));
      // Distinct pids are the only thing telling equal rows apart in the final comparison, so any
      // reordering among ties shows up.
      row.pid = static_cast<std::uint32_t>(i);
      rows.push_back(std::move(row));
    }
    ViewOptions view;
    // Limits from 0 to 39 and process limits from 0 to 6 cover empty cuts, cuts inside the row
    // count and cuts beyond it.
    view.limit = static_cast<std::uint64_t>(pick(40));
    view.container_process_limit = static_cast<std::uint64_t>(pick(7));
    view.descending = pick(2) == 0;
    view.sort_key = pick(3) == 0 ? SortKey::Cpu : pick(2) == 0 ? SortKey::Memory : SortKey::Name;
    view.show_container_processes = pick(4) != 0;
    view.show_wsl_host = pick(2) == 0;
    view.hide_infra = pick(2) == 0;
    view.hide_windows = pick(2) == 0;

    // The reference partitions with the same options, sorts both parts in full and cuts the top
    // level to the limit. It then appends after each container the first processes of its
    // environment and id.
    PartitionedRows parts = query_partition_rows(rows, view);
    query_sort_rows(parts.container_processes, view.descending, view.sort_key);
    query_sort_rows(parts.top_level, view.descending, view.sort_key);
    if (parts.top_level.size() > view.limit) parts.top_level.resize(static_cast<std::size_t>(view.limit));
    std::vector<ResourceRow> expected;
    for (const ResourceRow& row : parts.top_level) {
      expected.push_back(row);
      // Processes follow only rows of kind Container, and only when show_container_processes is
      // set.
      if (!view.show_container_processes || row.kind != ResourceKind::Container) continue;
      for (ResourceRow& process : query_container_process_rows(parts.container_processes, row.environment, row.id,
                                                               view.container_process_limit)) {
        expected.push_back(std::move(process));
      }
    }
    // query_flat_view must equal the reference exactly, pids included, in every round.
    ASSERT_EQ(query_flat_view(view, rows), expected) << "round " << round;
  }
}

TEST(QueryResortViews, RebuildsFromTheSourceOnly) {
  CollectorOptions options;
  // Builds views under default options with one warning, then resorts them under name ascending
  // with limit 1.
  MonitorSnapshot snapshot = query_build_views(view_fixture_rows(), view_fixture_tree(), {"w"}, options);
  ViewOptions view = query_view_options(options);
  view.sort_key = SortKey::Name;
  view.descending = false;
  view.limit = 1;
  // The views are rebuilt from the snapshot's query source. rows keep only "System", the first by
  // bytes, and the new key and direction are recorded.
  query_resort_views(snapshot, view);
  EXPECT_EQ(names_of(snapshot.rows), "System");
  EXPECT_EQ(snapshot.sort_key, SortKey::Name);
  EXPECT_FALSE(snapshot.descending);
  // The tree is rebuilt under name order too. vmmemWSL sorts before vmmemwslc-a because 'W' is a
  // lower byte than 'w', so "WSL VM" stays first.
  EXPECT_EQ(snapshot.tree.groups[0].name, "WSL VM");
  EXPECT_EQ(snapshot.warnings, std::vector<std::string>{"w"});

  // Without a query source nothing changes, not even the key and direction.
  MonitorSnapshot bare;
  bare.rows = {view_row(Environment::Wsl, ResourceKind::Process, "a", 1.0)};
  // A snapshot without a query source keeps its rows, key and direction untouched.
  query_resort_views(bare, view);
  EXPECT_EQ(bare.sort_key, SortKey::Cpu);
  EXPECT_TRUE(bare.descending);
  EXPECT_EQ(names_of(bare.rows), "a");
}

TEST(QueryResortViews, SameOptionsKeepTheViews) {
  CollectorOptions options;
  MonitorSnapshot snapshot = query_build_views(view_fixture_rows(), view_fixture_tree(), {}, options);
  const ViewOptions built = query_view_options(options);
  // query_build_views records the options its views were built under.
  EXPECT_EQ(snapshot.view_options, built);

  // Under the options they were built with the views are not touched (a marker
  // left in them stays); under others they are rebuilt and the options recorded.
  snapshot.rows.front().name = "marker";
  // Resorting under the recorded options returns early and leaves the marker in place.
  query_resort_views(snapshot, built);
  EXPECT_EQ(snapshot.rows.front().name, "marker");

  ViewOptions other = built;
  other.hide_infra = !other.hide_infra;
  // Different options trigger a rebuild from the query source, which discards the marker, and the
  // new options are recorded.
  query_resort_views(snapshot, other);
  EXPECT_NE(snapshot.rows.front().name, "marker");
  EXPECT_EQ(snapshot.view_options, other);
  query_resort_views(snapshot, built);
  // Switching back to the original options rebuilds rows that match a fresh build.
  EXPECT_EQ(snapshot.rows, query_build_views(view_fixture_rows(), view_fixture_tree(), {}, options).rows);
}

TEST(QueryViewOptions, FromCollectorOptions) {
  CollectorOptions options;
  options.limit = 7;
  options.container_process_limit = 2;
  options.sort_order = SortOrder::Asc;
  options.sort_key = SortKey::Memory;
  options.show_container_processes = false;
  options.show_wsl_host = true;
  options.hide_infra = true;
  options.hide_windows = true;
  // Aggregate order, matched against the setters above: limit, container process limit, descending
  // (false from SortOrder::Asc), sort key, show_container_processes, show_wsl_host, hide_infra and
  // hide_windows.
  const ViewOptions expected{7, 2, false, SortKey::Memory, false, true, true, true};
  EXPECT_EQ(query_view_options(options), expected);
}

}  // namespace
}  // namespace qorvex
