// Resource identities: which incarnation a row gets, and the exact resource ID
// text for odd names, sources and ids.
#include "identity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorvex {
namespace {

constexpr const char* kScope = R"(["aaaa",0,1])";
constexpr const char* kObservation = R"(["aaaa",1])";

// The hex form of the expected JSON text, byte by byte.
std::string id_of_json(std::string_view json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "r1-";
  for (const char c : json) {
    // The cast to unsigned char keeps bytes at or above 0x80, such as 0xFF, in range: 0xFF gives
    // indexes 15 and 15 instead of coming from a negative char.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Only environment, kind, id and the fixed name are set. The expected JSON shows that a row left
// this way reads with a null source and the observation incarnation.
ResourceRow row(Environment environment, ResourceKind kind, std::string id) {
  ResourceRow r;
  r.environment = environment;
  r.kind = kind;
  r.id = std::move(id);
  r.name = "name";
  return r;
}

// The row is taken by value, so the lambda edits a copy and a shared base such as wsl_process
// stays unchanged for later cases.
template <typename Change>
ResourceRow with(ResourceRow r, Change change) {
  change(r);
  return r;
}

// The JSON text an identity encodes, given the parts after "scope".
std::string json_of(std::string_view environment, std::string_view kind, std::string_view source,
                    std::string_view native_id, std::string_view incarnation) {
  // Fixes the member order as scope, environment, kind, source, native_id, incarnation. The scope
  // is embedded as an escaped JSON string, while source, native_id and incarnation are spliced in
  // raw, so callers pass them already quoted, as null, or as an object.
  return std::string(R"({"scope":"[\"aaaa\",0,1]","environment":")") + std::string(environment) +
         R"(","kind":")" + std::string(kind) + R"(","source":)" + std::string(source) + R"(,"native_id":)" +
         std::string(native_id) + R"(,"incarnation":)" + std::string(incarnation) + "}";
}

// The incarnation expected whenever a row yields no process incarnation: the kObservation text
// written as an escaped JSON string.
constexpr const char* kObservationIncarnation = R"({"Observation":"[\"aaaa\",1]"})";

struct IdCase {
  const char* label;
  ResourceRow row;
  // The exact JSON text the row's identity must encode; the expected ID is derived from it with
  // id_of_json.
  std::string json;
};

// Process and infra rows with both pid and start_id get a Process incarnation, while the windows
// pid 4 / start 0 row, a row without start_id, and rows of other kinds get the observation. The
// table also pins down the escaping of quotes, backslashes and control bytes, and shows that
// non-ASCII bytes and invalid UTF-8 bytes are copied through unchanged.
TEST(Identity, ResourceIdTable) {
  const auto wsl_process = row(Environment::Wsl, ResourceKind::Process, "42");
  const std::vector<IdCase> cases = {
      {"wsl process with start id 0 is a process",
       with(wsl_process, [](ResourceRow& r) { r.pid = 42; r.start_id = 0; r.source = "Ubuntu"; }),
       json_of("wsl", "process", R"("Ubuntu")", R"("42")", R"({"Process":{"pid":42,"start_id":0}})")},
      {"windows pid 4 with start id 0 is an observation",
       with(row(Environment::Windows, ResourceKind::Process, "4"), [](ResourceRow& r) { r.pid = 4; r.start_id = 0; }),
       json_of("windows", "process", "null", R"("4")", kObservationIncarnation)},
      {"windows process with a start id is a process",
       with(row(Environment::Windows, ResourceKind::Process, "4"),
            [](ResourceRow& r) { r.pid = 4; r.start_id = 18446744073709551615u; }),
       json_of("windows", "process", "null", R"("4")", R"({"Process":{"pid":4,"start_id":18446744073709551615}})")},
      {"windows process without a start id",
       with(row(Environment::Windows, ResourceKind::Process, "7"), [](ResourceRow& r) { r.pid = 7; }),
       json_of("windows", "process", "null", R"("7")", kObservationIncarnation)},
      {"infra row with pid and start id",
       with(row(Environment::Windows, ResourceKind::Infra, "vmmem"), [](ResourceRow& r) { r.pid = 4294967295u; r.start_id = 9; }),
       json_of("windows", "infra", "null", R"("vmmem")", R"({"Process":{"pid":4294967295,"start_id":9}})")},
      {"container with a pid is an observation",
       with(row(Environment::Docker, ResourceKind::Container, "c1"), [](ResourceRow& r) { r.pid = 5; r.start_id = 5; }),
       json_of("docker", "container", "null", R"("c1")", kObservationIncarnation)},
      {"application", row(Environment::Windows, ResourceKind::Application, "windows-app:code"),
       json_of("windows", "application", "null", R"("windows-app:code")", kObservationIncarnation)},
      {"host", row(Environment::Wslc, ResourceKind::Host, "h"),
       json_of("wslc", "host", "null", R"("h")", kObservationIncarnation)},
      {"empty source", with(wsl_process, [](ResourceRow& r) { r.source = ""; }),
       json_of("wsl", "process", R"("")", R"("42")", kObservationIncarnation)},
      {"quote, backslash and line feed in id and source",
       with(wsl_process, [](ResourceRow& r) { r.id = "a\"b\\c\nd"; r.source = "s\"\n"; }),
       json_of("wsl", "process", R"("s\"\n")", R"("a\"b\\c\nd")", kObservationIncarnation)},
      {"control characters",
       with(wsl_process, [](ResourceRow& r) { r.id = std::string("\b\f\r\t\x01\x1f\x7f\0", 8); }),
       json_of("wsl", "process", "null", "\"\\b\\f\\r\\t\\u0001\\u001f\x7f\\u0000\"", kObservationIncarnation)},
      {"non-ASCII and invalid UTF-8 bytes stay as they are",
       with(wsl_process, [](ResourceRow& r) { r.id = "caf\xC3\xA9\xFF"; r.source = "\xE2\x82\xAC"; }),
       json_of("wsl", "process", "\"\xE2\x82\xAC\"", "\"caf\xC3\xA9\xFF\"", kObservationIncarnation)},
  };
  // Both routes must give the same ID: building the identity first and then encoding it, or
  // encoding straight from the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string expected = id_of_json(c.json);
    EXPECT_EQ(identity_resource_id(identity_from_row(kScope, kObservation, c.row)), expected);
    EXPECT_EQ(identity_resource_id_of_row(kScope, kObservation, c.row), expected);
    EXPECT_EQ(expected.size(), 3 + 2 * c.json.size());
  }
  // Same resource exactly when the IDs are equal, with equal hashes then.
  for (const auto& a : cases) {
    // Every ordered pair is compared, each case with itself included. Equal IDs must mean same
    // resource and equal hashes; unequal IDs only require identity_same_resource to be false,
    // since hashes may still collide.
    for (const auto& b : cases) {
      SCOPED_TRACE(std::string(a.label) + " / " + b.label);
      const bool same_id = id_of_json(a.json) == id_of_json(b.json);
      EXPECT_EQ(identity_same_resource(a.row, b.row), same_id);
      if (same_id) {
        EXPECT_EQ(identity_hash(a.row), identity_hash(b.row));
      }
    }
  }
  // Fields outside the identity do not matter.
  const auto moved = with(cases[0].row, [](ResourceRow& r) { r.ppid = 3; r.name = "x"; r.cpu_percent = 9.0; });
  // Changing ppid, name and cpu_percent leaves both the same-resource test and the hash unchanged.
  EXPECT_TRUE(identity_same_resource(cases[0].row, moved));
  EXPECT_EQ(identity_hash(cases[0].row), identity_hash(moved));
}

TEST(Identity, LiteralId) {
  const auto host = row(Environment::Windows, ResourceKind::Host, "h");
  // Pins the whole byte form for scope "s" and observation "o", so any change to the prefix,
  // member order or escaping shows up here.
  EXPECT_EQ(identity_resource_id_of_row("s", "o", host),
            "r1-7b2273636f7065223a2273222c22656e7669726f6e6d656e74223a2277696e646f7773222c226b696e64223a22686f7374"
            "222c22736f75726365223a6e756c6c2c226e61746976655f6964223a2268222c22696e6361726e6174696f6e223a7b224f6273"
            "6572766174696f6e223a226f227d7d");
}

TEST(Identity, EveryIdStartsWithTheEscapedScope) {
  const auto r = with(row(Environment::Wsl, ResourceKind::Process, "1"), [](ResourceRow& x) { x.pid = 1; x.start_id = 1; });
  // rfind with position 0 returns 0 only if the ID begins with the given hex prefix, which checks
  // that the scope member is written first.
  EXPECT_EQ(identity_resource_id_of_row(kScope, kObservation, r).rfind("r1-7b2273636f7065223a225b5c22", 0), 0u);
}

TEST(Identity, FieldsOfTheIdentity) {
  const auto r = with(row(Environment::Wsl, ResourceKind::Infra, "init"), [](ResourceRow& x) {
    x.pid = 1;
    x.start_id = 2;
    x.source = "Debian";
    x.cpu_percent = 3.5;
  });
  // Only scope, environment, kind, source, native_id and incarnation are read back; cpu_percent
  // has no counterpart in the identity.
  const ResourceIdentity identity = identity_from_row(kScope, kObservation, r);
  EXPECT_EQ(identity.scope, kScope);
  EXPECT_EQ(identity.environment, Environment::Wsl);
  EXPECT_EQ(identity.kind, ResourceKind::Infra);
  EXPECT_EQ(identity.source, "Debian");
  EXPECT_EQ(identity.native_id, "init");
  // pid 1 and start_id 2 become ProcessIncarnation{1, 2} even though the kind is Infra.
  EXPECT_EQ(identity.incarnation, Incarnation(ProcessIncarnation{1, 2}));
}

TEST(Identity, OnlyIdentityFieldsMatter) {
  const auto a = with(row(Environment::Wsl, ResourceKind::Process, "9"), [](ResourceRow& x) { x.pid = 9; x.start_id = 3; });
  // b differs from a only in non-identity fields, so the two IDs must be equal.
  const auto b = with(a, [](ResourceRow& x) {
    x.cpu_percent = 50.0;
    x.memory_bytes = 7;
    x.name = "other";
    x.args = "--x";
    x.ppid = 1;
  });
  EXPECT_EQ(identity_resource_id_of_row(kScope, kObservation, a), identity_resource_id_of_row(kScope, kObservation, b));
  // Another snapshot: another scope, another ID.
  EXPECT_NE(identity_resource_id_of_row(kScope, kObservation, a),
            identity_resource_id_of_row(R"(["aaaa",0,2])", R"(["aaaa",2])", a));
}

// The encoder matches an ID exactly when it would write that ID.
TEST(Identity, EncoderMatchesOnlyItsOwnId) {
  ResourceRow process = row(Environment::Wsl, ResourceKind::Process, "42");
  process.pid = 42;
  process.start_id = 7;
  const ResourceRow observed = row(Environment::Docker, ResourceKind::Container, "c\x01\"d");
  // One row gets a Process incarnation and the other the observation one; the container id holds a
  // control byte and a quote so that escaped output is also checked.
  for (const ResourceRow& r : {process, observed}) {
    // A fresh encoder per row. prepare returns the length of the ID it will accept, which must
    // equal the full ID's size, and it is called before matches.
    ResourceIdEncoder encoder(kScope, kObservation);
    const std::string id = identity_resource_id_of_row(kScope, kObservation, r);
    ASSERT_EQ(encoder.prepare(r), id.size());
    EXPECT_TRUE(encoder.matches(id));
    std::string upper = id;
    // Turns every lowercase 'a' into 'A', so hex-digit case must matter for a match.
    for (char& c : upper) c = c == 'a' ? 'A' : c;
    std::string digit_off = id;
    // Swaps the middle character between '0' and '1', keeping the length but changing one digit.
    digit_off[id.size() / 2] = digit_off[id.size() / 2] == '0' ? '1' : '0';
    for (const std::string& other :
         {std::string(), id.substr(0, id.size() - 2), id + "00", upper, digit_off, "r2-" + id.substr(3)}) {
      SCOPED_TRACE(other);
      EXPECT_FALSE(encoder.matches(other));
    }
  }
}

TEST(Identity, ErrorNames) {
  const std::vector<std::pair<IdentityError, const char*>> names = {
      {IdentityError::EmptyEpoch, "EmptyEpoch"},
      {IdentityError::UnknownResource, "UnknownResource"},
      {IdentityError::AmbiguousResource, "AmbiguousResource"},
      {IdentityError::UnsupportedResource, "UnsupportedResource"},
      {IdentityError::UnverifiableProcess, "UnverifiableProcess"},
      {IdentityError::StaleResource, "StaleResource"},
  };
  // Each error must round-trip between its debug name and identity_error_from_name.
  for (const auto& [error, name] : names) {
    EXPECT_EQ(identity_error_debug(error), name);
    EXPECT_EQ(identity_error_from_name(name), error);
  }
  // Name lookup is case-sensitive: the lowercased name yields an empty result.
  EXPECT_FALSE(identity_error_from_name("unknownresource"));
}

}  // namespace
}  // namespace qorvex
