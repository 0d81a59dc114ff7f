// Resource identities: what a resource ID stands for, how a row's identity is
// derived, and its encoding as the opaque "r1-" text. IDs are never decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records.hpp"

namespace qorvex {

// The process identified by its pid and start identity.
struct ProcessIncarnation {
  std::uint32_t pid = 0;
  std::uint64_t start_id = 0;
  friend bool operator==(const ProcessIncarnation&, const ProcessIncarnation&) = default;
};

// Any other row: the observation text of its retained snapshot.
struct ObservationIncarnation {
  std::string observation;
  friend bool operator==(const ObservationIncarnation&, const ObservationIncarnation&) = default;
};

using Incarnation = std::variant<ProcessIncarnation, ObservationIncarnation>;

// Fields in the key order of the encoded form.
struct ResourceIdentity {
  std::string scope;  // the retained snapshot's identity scope text
  Environment environment = Environment::Windows;
  ResourceKind kind = ResourceKind::Process;
  std::optional<std::string> source;
  std::string native_id;  // the row's id
  Incarnation incarnation;
  friend bool operator==(const ResourceIdentity&, const ResourceIdentity&) = default;
};

enum class IdentityError {
  EmptyEpoch,
  UnknownResource,
  AmbiguousResource,
  UnsupportedResource,  // never raised
  UnverifiableProcess,  // never raised
  StaleResource,        // never raised
};

// The variant name: "EmptyEpoch", "UnknownResource", ...
std::string_view identity_error_debug(IdentityError error);
// The variant with that exact name, if any.
std::optional<IdentityError> identity_error_from_name(std::string_view name);

// A process incarnation when the row has a pid and a start identity, is a
// process or infra row, and is not a Windows row whose start identity is 0;
// otherwise an observation incarnation. All texts are copied.
ResourceIdentity identity_from_row(std::string_view identity_scope, std::string_view observation,
                                   const ResourceRow& row);

// Writes the incarnation's JSON form: {"Process":{"pid":P,"start_id":S}} or
// {"Observation":"<text>"}.
void incarnation_serialize(std::string& out, const Incarnation& incarnation);

// "r1-" and two lower-case hex digits per byte of the identity's compact JSON
// object (keys scope, environment, kind, source, native_id, incarnation).
// Cannot fail.
std::string identity_resource_id(const ResourceIdentity& identity);

// The resource IDs of the rows of one retained snapshot: the same text as
// identity_resource_id(identity_from_row(scope, observation, row)), without
// the copies, and with the hex form of the parts every row shares (the scope
// and the observation incarnation) worked out once. The resource graph
// encodes the rows it answers with, and compares the rest of them with an ID
// it looks for.
class ResourceIdEncoder {
 public:
  ResourceIdEncoder(std::string_view identity_scope, std::string_view observation);
  [[nodiscard]] std::string encode(const ResourceRow& row);

  // The same in two steps, for callers that place the text themselves:
  // prepare returns the ID's length, write puts exactly that many bytes at
  // `out` (for the row last prepared).
  [[nodiscard]] std::size_t prepare(const ResourceRow& row);
  void write(char* out) const;
  // True when `id` is exactly what write would put down, without writing it.
  [[nodiscard]] bool matches(std::string_view id) const;

 private:
  std::string head_hex_;         // "r1-" and the hex of {"scope":"<scope>","environment":
  std::string observation_hex_;  // the hex of {"Observation":"<observation>"}}
  std::string json_;             // the prepared row's own part
  bool process_ = false;         // the prepared row has a process incarnation
};

// Two rows of one snapshot get the same resource ID exactly when these say
// they are the same resource: equal environment, kind, source and id, and
// either both the same process incarnation or both observation-incarnated.
bool identity_same_resource(const ResourceRow& a, const ResourceRow& b);
// A hash consistent with identity_same_resource.
std::size_t identity_hash(const ResourceRow& row);

// One row's ID without an encoder.
std::string identity_resource_id_of_row(std::string_view identity_scope, std::string_view observation,
                                        const ResourceRow& row);

}  // namespace qorvex
