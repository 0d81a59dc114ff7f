// Resource records: enumeration texts and row equality.
#include "records.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace qorvex {
namespace {

TEST(Records, EnvironmentTexts) {
  EXPECT_EQ(environment_text(Environment::Wslc), "wslc");
  EXPECT_EQ(environment_display_name(Environment::Wsl), "WSL");
  EXPECT_EQ(parse_environment("docker"), Environment::Docker);
  EXPECT_EQ(parse_environment("Docker"), std::nullopt);
}

// Each enumerator is checked both ways, so its text parses back to the same value. An enumerator
// added without a row here leaves its round trip untested.
TEST(Records, EveryText) {
  struct EnvironmentCase {
    Environment value;
    const char* text;
    const char* display;
  };
  for (const EnvironmentCase& c : std::vector<EnvironmentCase>{{Environment::Windows, "windows", "Windows"},
                                                               {Environment::Wsl, "wsl", "WSL"},
                                                               {Environment::Wslc, "wslc", "WSLC"},
                                                               {Environment::Docker, "docker", "Docker"}}) {
    // SCOPED_TRACE tags any failure in the loop with the case's text, since every iteration runs
    // the same assertion lines.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(environment_text(c.value), c.text);
    EXPECT_EQ(environment_display_name(c.value), c.display);
    EXPECT_EQ(parse_environment(c.text), c.value);
  }
  struct KindCase {
    ResourceKind value;
    const char* text;
  };
  for (const KindCase& c : std::vector<KindCase>{{ResourceKind::Process, "process"},
                                                 {ResourceKind::Application, "application"},
                                                 {ResourceKind::Container, "container"},
                                                 {ResourceKind::Infra, "infra"},
                                                 {ResourceKind::Host, "host"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resource_kind_text(c.value), c.text);
    EXPECT_EQ(parse_resource_kind(c.text), c.value);
  }
  // Only the exact lower-case texts parse. A capitalised text, the empty string and the display
  // name "WSL" all give std::nullopt.
  EXPECT_EQ(parse_resource_kind("Process"), std::nullopt);
  EXPECT_EQ(parse_resource_kind(""), std::nullopt);
  EXPECT_EQ(parse_environment("WSL"), std::nullopt);
}

// Rows compare field by field. The NaN case shows that floating-point fields use plain == and not
// a bitwise test, since a copy of a row holding NaN is unequal to that row.
TEST(Records, RowEquality) {
  ResourceRow a;
  a.id = "1";
  ResourceRow b = a;
  EXPECT_EQ(a, b);
  // A difference in start_id alone is enough to make the rows unequal.
  b.start_id = 7;
  EXPECT_NE(a, b);
  a.cpu_percent = NAN;
  ResourceRow c = a;
  EXPECT_NE(a, c);
}

// Every optional field is set here, so each table case below can differ from this row in exactly
// one field, either by a new value or by reset().
ResourceRow full_row() {
  ResourceRow row;
  row.environment = Environment::Docker;
  row.source = "c0ffee";
  row.kind = ResourceKind::Process;
  row.id = "c0ffee:42";
  row.pid = 42;
  row.ppid = 1;
  row.name = "nginx";
  row.args = "nginx -g daemon off;";
  row.cpu_percent = 1.5;
  row.cpu_time_seconds = 12.25;
  row.memory_bytes = 4096;
  row.start_id = 99;
  return row;
}

TEST(Records, RowEqualityTable) {
  struct Case {
    const char* name;
    // A lambda without captures that alters one field of the copy. Lambdas without captures
    // convert to this plain function pointer.
    void (*change)(ResourceRow&);
    bool equal;                // to the unchanged row
    // Only the NaN cases set this to false, because NaN never compares equal to NaN.
    bool equal_to_copy = true;  // to a copy of itself
  };
  // "source empty" differs from "source absent": an optional holding an empty string is not the
  // same as no value. The cpu_percent value is one representable step above 1.5, so equality
  // allows no tolerance.
  const std::vector<Case> cases = {
      {"unchanged copy", [](ResourceRow&) {}, true},
      {"start_id differs", [](ResourceRow& r) { r.start_id = 100; }, false},
      {"start_id absent", [](ResourceRow& r) { r.start_id.reset(); }, false},
      {"environment differs", [](ResourceRow& r) { r.environment = Environment::Wslc; }, false},
      {"source absent", [](ResourceRow& r) { r.source.reset(); }, false},
      {"source empty", [](ResourceRow& r) { r.source = ""; }, false},
      {"kind differs", [](ResourceRow& r) { r.kind = ResourceKind::Infra; }, false},
      {"id differs", [](ResourceRow& r) { r.id = "c0ffee:43"; }, false},
      {"pid absent", [](ResourceRow& r) { r.pid.reset(); }, false},
      {"ppid differs", [](ResourceRow& r) { r.ppid = 2; }, false},
      {"name differs", [](ResourceRow& r) { r.name = "Nginx"; }, false},
      {"args absent", [](ResourceRow& r) { r.args.reset(); }, false},
      {"cpu_percent differs", [](ResourceRow& r) { r.cpu_percent = 1.5000000000000002; }, false},
      {"cpu_time_seconds absent", [](ResourceRow& r) { r.cpu_time_seconds.reset(); }, false},
      {"memory differs", [](ResourceRow& r) { r.memory_bytes = 4097; }, false},
      // Floating-point fields compare by value.
      {"cpu_percent NaN", [](ResourceRow& r) { r.cpu_percent = NAN; }, false, false},
      {"cpu_time_seconds NaN", [](ResourceRow& r) { r.cpu_time_seconds = NAN; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh original for each case keeps one case's change from leaking into the next.
    const ResourceRow original = full_row();
    ResourceRow changed = original;
    c.change(changed);
    // A NaN field makes a row unequal even to its own copy.
    ResourceRow copy = changed;
    EXPECT_EQ(changed == copy, c.equal_to_copy);
    // Both orders are checked, so every case also shows that == is symmetric.
    EXPECT_EQ(original == changed, c.equal);
    EXPECT_EQ(changed == original, c.equal);
  }
}

// Comparison uses floating-point ==, so 0.0 and -0.0 compare equal even though their bits differ.
// A memcmp-style comparison would fail this test.
TEST(Records, SignedZerosCompareEqual) {
  ResourceRow a = full_row();
  ResourceRow b = a;
  a.cpu_percent = 0.0;
  b.cpu_percent = -0.0;
  a.cpu_time_seconds = -0.0;
  b.cpu_time_seconds = 0.0;
  EXPECT_EQ(a, b);
}

// Copying a row copies its strings, including the one inside the optional args. Appending to a's
// texts therefore leaves b unchanged.
TEST(Records, CopiesOwnTheirTexts) {
  ResourceRow a = full_row();
  ResourceRow b = a;
  a.name += "-changed";
  *a.args += " more";
  EXPECT_EQ(b.name, "nginx");
  EXPECT_EQ(*b.args, "nginx -g daemon off;");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qorvex
