// Identity of a row and its resource ID text.
#include "identity.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <functional>

#include "json_write.hpp"
#include "text.hpp"

namespace qorvex {
namespace {

// Builds a resource's identity from a row and encodes it as "r1-" followed by the hex of a compact
// JSON object whose keys come in a fixed order. identity_resource_id writes the whole object from
// a ResourceIdentity. ResourceIdEncoder splits the same text into three parts: a scope head hexed
// once, a per-row middle that prepare leaves in json_, and an observation tail hexed once. write
// and matches therefore act on the row last passed to prepare. identity_same_resource and
// identity_hash look only at the per-row fields, since scope and observation are shared within one
// snapshot.
constexpr std::array<std::string_view, 6> kIdentityErrorNames = {
    "EmptyEpoch",          "UnknownResource",     "AmbiguousResource",
    "UnsupportedResource", "UnverifiableProcess", "StaleResource",
};

// Shared by identity_from_row, the encoder, identity_same_resource and identity_hash, so all four
// choose the same incarnation kind for a given row.
bool has_process_incarnation(const ResourceRow& row) {
  if (!row.pid || !row.start_id) return false;
  if (row.environment == Environment::Windows && *row.start_id == 0) return false;
  return row.kind == ResourceKind::Process || row.kind == ResourceKind::Infra;
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 20 digits always fit
  out.append(buf, end);
}

void append_process(std::string& out, std::uint32_t pid, std::uint64_t start_id) {
  out += R"({"Process":{"pid":)";
  append_unsigned(out, pid);
  out += R"(,"start_id":)";
  append_unsigned(out, start_id);
  out += "}}";
}

void append_observation(std::string& out, std::string_view observation) {
  out += R"({"Observation":)";
  append_json_string_minimal(out, observation);
  out += '}';
}

// Everything of the identity's JSON object before the incarnation's value.
void append_identity_head(std::string& out, std::string_view scope, Environment environment,
                          ResourceKind kind, const std::optional<std::string>& source,
                          std::string_view native_id) {
  out += R"({"scope":)";
  append_json_string_minimal(out, scope);
  out += R"(,"environment":)";
  append_json_string_minimal(out, environment_text(environment));
  out += R"(,"kind":)";
  append_json_string_minimal(out, resource_kind_text(kind));
  out += R"(,"source":)";
  // A missing source becomes JSON null and an empty one becomes "", so the two get different IDs.
  if (source) {
    append_json_string_minimal(out, *source);
  } else {
    out += "null";
  }
  out += R"(,"native_id":)";
  append_json_string_minimal(out, native_id);
  out += R"(,"incarnation":)";
}

std::string hex_id(std::string_view json) {
  std::string id;
  // Three bytes for "r1-" plus two hex digits per JSON byte; for example, 10 bytes of JSON give 23
  // characters.
  id.reserve(3 + 2 * json.size());
  id += "r1-";
  append_hex_bytes(id, json);
  return id;
}

}  // namespace

std::string_view identity_error_debug(IdentityError error) {
  // Indexes by the enumerator's value, so the array must list names in the enum's declaration
  // order and `error` must be one of its six values.
  return kIdentityErrorNames[static_cast<std::size_t>(error)];
}

std::optional<IdentityError> identity_error_from_name(std::string_view name) {
  // The comparison is an exact, case-sensitive match, and the matching index is cast back to the
  // enum, which relies on the same order.
  for (std::size_t i = 0; i < kIdentityErrorNames.size(); ++i) {
    if (kIdentityErrorNames[i] == name) return static_cast<IdentityError>(i);
  }
  return std::nullopt;
}

ResourceIdentity identity_from_row(std::string_view identity_scope, std::string_view observation,
                                   const ResourceRow& row) {
  ResourceIdentity identity;
  identity.scope = std::string(identity_scope);
  identity.environment = row.environment;
  identity.kind = row.kind;
  identity.source = row.source;
  identity.native_id = row.id;
  if (has_process_incarnation(row)) {
    identity.incarnation = ProcessIncarnation{*row.pid, *row.start_id};
  } else {
    identity.incarnation = ObservationIncarnation{std::string(observation)};
  }
  return identity;
}

void incarnation_serialize(std::string& out, const Incarnation& incarnation) {
  if (const auto* process = std::get_if<ProcessIncarnation>(&incarnation)) {
    append_process(out, process->pid, process->start_id);
  } else {
    append_observation(out, std::get<ObservationIncarnation>(incarnation).observation);
  }
}

std::string identity_resource_id(const ResourceIdentity& identity) {
  std::string json;
  append_identity_head(json, identity.scope, identity.environment, identity.kind, identity.source,
                       identity.native_id);
  incarnation_serialize(json, identity.incarnation);
  // Closes the outer object that append_identity_head opened.
  json += '}';
  return hex_id(json);
}

ResourceIdEncoder::ResourceIdEncoder(std::string_view identity_scope, std::string_view observation) {
  std::string json = R"({"scope":)";
  append_json_string_minimal(json, identity_scope);
  json += R"(,"environment":)";
  head_hex_ = "r1-";
  // The head stops after the "environment" key, so each row's own part begins with the environment
  // value.
  append_hex_bytes(head_hex_, json);
  json.clear();
  append_observation(json, observation);
  json += '}';
  // This tail also carries the outer object's closing brace, so prepare adds '}' itself only after
  // a process incarnation.
  append_hex_bytes(observation_hex_, json);
  // clear() in prepare keeps this capacity, so rows re-encoded one after another reuse the buffer.
  json_.reserve(256);
}

std::size_t ResourceIdEncoder::prepare(const ResourceRow& row) {
  // The row's own part: from the environment's value to the incarnation's
  // key, and a process incarnation with the closing brace.
  json_.clear();
  append_json_string_minimal(json_, environment_text(row.environment));
  json_ += R"(,"kind":)";
  append_json_string_minimal(json_, resource_kind_text(row.kind));
  json_ += R"(,"source":)";
  if (row.source) {
    append_json_string_minimal(json_, *row.source);
  } else {
    json_ += "null";
  }
  json_ += R"(,"native_id":)";
  append_json_string_minimal(json_, row.id);
  json_ += R"(,"incarnation":)";
  process_ = has_process_incarnation(row);
  if (process_) {
    append_process(json_, *row.pid, *row.start_id);
    json_ += '}';
  }
  // For example, a 30-byte head, a 40-byte json_ and a 50-byte observation tail give 30 + 80 + 50
  // = 160; a process row drops the tail and gives 110.
  return head_hex_.size() + 2 * json_.size() + (process_ ? 0 : observation_hex_.size());
}

void ResourceIdEncoder::write(char* out) const {
  std::memcpy(out, head_hex_.data(), head_hex_.size());
  // write_hex_bytes returns the position just past its hex. `out` must have room for prepare's
  // full length.
  out = write_hex_bytes(out + head_hex_.size(), json_);
  if (!process_) std::memcpy(out, observation_hex_.data(), observation_hex_.size());
}

bool ResourceIdEncoder::matches(std::string_view id) const {
  const std::size_t tail = process_ ? 0 : observation_hex_.size();
  // Checking the length first lets a wrong-sized id fail before any bytes are compared. For a
  // process row the expected suffix is the empty view, which every id ends with.
  if (id.size() != head_hex_.size() + 2 * json_.size() + tail) return false;
  if (!id.starts_with(head_hex_) || !id.ends_with(process_ ? std::string_view() : observation_hex_)) return false;
  return hex_bytes_equal(id.substr(head_hex_.size(), 2 * json_.size()), json_);
}

std::string ResourceIdEncoder::encode(const ResourceRow& row) {
  // Sized by prepare and then filled in place by write, with no intermediate JSON string.
  std::string id(prepare(row), '\0');
  write(id.data());
  return id;
}

// The JSON text is an injective function of these fields (the string
// escapes are reversible), so equal fields and equal IDs go together.
bool identity_same_resource(const ResourceRow& a, const ResourceRow& b) {
  if (a.environment != b.environment || a.kind != b.kind || a.id != b.id || a.source != b.source) return false;
  const bool process = has_process_incarnation(a);
  if (process != has_process_incarnation(b)) return false;
  // pid and start_id are read only when has_process_incarnation holds, and that guarantees both
  // are present.
  return !process || (*a.pid == *b.pid && *a.start_id == *b.start_id);
}

std::size_t identity_hash(const ResourceRow& row) {
  std::size_t h = std::hash<std::string_view>{}(row.id);
  // Each mix depends on the current h, so the order of the mixes affects the result.
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(static_cast<std::size_t>(row.environment) * 8 + static_cast<std::size_t>(row.kind));
  // A missing source adds nothing to the hash. Rows that identity_same_resource calls equal have
  // equal id, environment, kind, source and process fields, so they always hash alike.
  if (row.source) mix(std::hash<std::string_view>{}(*row.source));
  if (has_process_incarnation(row)) {
    mix(*row.pid);
    mix(static_cast<std::size_t>(*row.start_id));
  }
  return h;
}

std::string identity_resource_id_of_row(std::string_view identity_scope, std::string_view observation,
                                        const ResourceRow& row) {
  // A new encoder is built on each call, so the scope and observation hex are recomputed every
  // time; an encoder shared across one snapshot's rows does that work once.
  return ResourceIdEncoder(identity_scope, observation).encode(row);
}

}  // namespace qorvex
