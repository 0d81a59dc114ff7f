// Records in JSON: the rules that keep only the fields a reader takes, and
// the typed reading of a record, its tag and its values.
#include "json_record.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "json_document.hpp"

namespace qorvex {

namespace {

// A number beyond a double's range that a read by rules stored as an
// infinity: no typed reading takes it.
bool is_out_of_range(const JsonValue& value) {
  // Any non-finite Float counts here, so typed readings refuse it with "number out of range", not
  // a type error.
  return value.type == JsonValue::Type::Float && !std::isfinite(value.floating);
}

// An out-of-range number gets "number out of range" whatever type was expected, so json_as_f64 can
// route a non-finite Float through here too; the error is placed at the value's end.
Error invalid_type(const JsonValue& value, std::string_view expected) {
  if (is_out_of_range(value)) return json_error("number out of range", value.end);
  std::string reason = "invalid type: ";
  reason += json_type_name(value);
  reason += ", expected ";
  reason += expected;
  return json_error(reason, value.end);
}

// For a value of the right JSON type whose number does not fit: a negative integer for u64, or one
// above 4294967295 for u32.
Error invalid_value(const JsonValue& value, std::string_view expected) {
  std::string reason = "invalid value: ";
  reason += json_type_name(value);
  reason += ", expected ";
  reason += expected;
  return json_error(reason, value.end);
}

// For example ("missing field", "name", at) gives "missing field `name` at line L column C".
Error field_error(std::string_view what, std::string_view field, const JsonPosition& at) {
  std::string reason(what);
  reason += " `";
  reason += field;
  reason += '`';
  return json_error(reason, at);
}

// Traced: {} gives "no variants"; {"a"} gives "`a`"; {"a","b"} gives "`a` or `b`"; {"a","b","c"}
// gives "one of `a`, `b`, `c`".
std::string variants_text(std::initializer_list<std::string_view> variants) {
  std::string text;
  const std::size_t n = variants.size();
  if (n == 0) return "no variants";
  if (n >= 3) text = "one of ";
  std::size_t i = 0;
  for (std::string_view v : variants) {
    if (i > 0) text += n == 2 ? " or " : ", ";
    text += '`';
    text += v;
    text += '`';
    ++i;
  }
  return text;
}

// The rules of a read of records that takes `fields`: of an object record
// its members of those keys (the first two of each key: a JsonRecord reads
// no further), of an array record its first fields.size() elements, each as
// its type (a scalar whole, an array or object without its contents).
// `records` reads an array of such records, each going to `sink` as it ends.
struct RecordRules {
  JsonKeep field;
  JsonKeep record;
  JsonKeep records;

  // `members` and `elements` are filled in the order of `fields`, so array element i gets the rule
  // of fields[i]. Elements past fields.size() and members of other keys meet null rules and are
  // skipped, counted only in `omitted`. A `most_of_a_key` of 2 keeps enough to see a duplicate
  // without storing further repeats. The rules hold pointers to this object's own members, so it
  // must outlive the read that uses them.
  RecordRules(std::span<const std::string_view> fields, const JsonRecordSink* sink) {
    field.kind = JsonKeep::Kind::TypeOnly;
    record.kind = JsonKeep::Kind::Some;
    record.most_of_a_key = 2;
    record.members.reserve(fields.size());
    record.elements.reserve(fields.size());
    for (std::string_view name : fields) {
      record.members.emplace_back(name, &field);
      record.elements.push_back(&field);
    }
    records.kind = JsonKeep::Kind::Some;
    records.other_elements = &record;
    records.element_sink = sink;
  }
  // The rules point at each other.
  RecordRules(const RecordRules&) = delete;
  RecordRules& operator=(const RecordRules&) = delete;
};

// Budget for record reads: the largest size_t, so what a read stores is bounded only by its rules.
constexpr std::size_t kNoBudget = std::numeric_limits<std::size_t>::max();

}  // namespace

// Form feeds count as space here, unlike inside a JSON document.
bool json_is_record_space(char c) { return json_detail::is_spacing(c, json_detail::Spacing::FormFeedsToo); }

// The record rule is used directly with no sink; what the read met is dropped, but refused numbers
// and strings stay marked in the tree, so the typed readings still refuse them.
Result<JsonValue> json_parse_record(std::string_view bytes, std::span<const std::string_view> fields) {
  const RecordRules rules(fields, nullptr);
  auto read = json_detail::read_document(bytes, 0, rules.record, kNoBudget, json_detail::ReadKind::ByRules);
  if (!read) return std::move(read).error();
  return std::move(read->value);
}

// Each document is one record, so the record rule is used with no element sink; read_documents
// itself hands every finished document to `sink` and returns the count.
Result<std::size_t> json_parse_record_sequence(std::string_view bytes, std::span<const std::string_view> fields,
                                               const JsonRecordSink& sink, std::size_t from) {
  const RecordRules rules(fields, nullptr);
  return json_detail::read_documents(bytes, from, rules.record, sink, json_detail::Spacing::FormFeedsToo);
}

Result<std::size_t> json_parse_record_array(std::string_view bytes, std::span<const std::string_view> fields,
                                            const JsonRecordSink& sink, std::size_t from) {
  // Here the sink sits on the array rule: each element is stored by the record rule, handed, and
  // taken out of the tree, so the tree holds one record at a time.
  const RecordRules rules(fields, &sink);
  auto document =
      json_detail::read_document(bytes, from, rules.records, kNoBudget, json_detail::ReadKind::ByRules,
                                 json_detail::Spacing::FormFeedsToo);
  if (!document) return std::move(document).error();
  // An object document reads under the array's rule with none of its members kept; its type still
  // names it in the error, and an out-of-range number gives "number out of range".
  if (document->value.type != JsonValue::Type::Array) return invalid_type(document->value, "a sequence");
  // Every record went to the sink; a scalar document was kept as it is.
  return document->value.omitted;
}

// ---- Typed reading ----

Result<JsonRecord> JsonRecord::open(const JsonValue& value, std::string_view expected,
                                    std::initializer_list<std::string_view> fields) {
  // The list becomes a span of the caller's strings; skip 0 means fields start at the first array
  // element.
  return open_with(value, expected, std::span(fields.begin(), fields.size()), 0);
}

Result<JsonRecord> JsonRecord::open(const JsonValue& value, std::string_view expected,
                                    std::span<const std::string_view> fields) {
  return open_with(value, expected, fields, 0);
}

Result<JsonRecord> JsonRecord::open_variant(const JsonValue& value, std::string_view expected,
                                            std::initializer_list<std::string_view> fields) {
  // Skip 1 leaves the first array element, the tag, out of the fields and out of the counted
  // length.
  return open_with(value, expected, std::span(fields.begin(), fields.size()), 1);
}

// No fields and no length check: the record only serves tag(), which reads element 0 of the array
// form.
Result<JsonRecord> JsonRecord::open_tagged(const JsonValue& value, std::string_view expected) {
  if (value.type != JsonValue::Type::Object && value.type != JsonValue::Type::Array) {
    return invalid_type(value, expected);
  }
  JsonRecord record;
  record.value_ = &value;
  record.expected_ = expected;
  record.skip_ = 0;
  return record;
}

// The record keeps a pointer to `value`, so the tree must outlive it; the field names are copied
// into strings and so need not.
Result<JsonRecord> JsonRecord::open_with(const JsonValue& value, std::string_view expected,
                                         std::span<const std::string_view> fields, std::size_t skip) {
  if (value.type == JsonValue::Type::Array) {
    // A read by rules keeps the elements a record reads and counts the rest.
    const std::size_t count = value.elements.size() + value.omitted;
    // Example: variant array ["hyper_v", 1, 2, 3] with skip 1 gives count 4 and given 3; an empty
    // array with skip 1 gives 0, not an underflow.
    const std::size_t given = count >= skip ? count - skip : 0;
    if (given != fields.size()) {
      return json_error("invalid length " + std::to_string(given) + ", expected " + std::string(expected) +
                            " with " + std::to_string(fields.size()) +
                            (fields.size() == 1 ? " element" : " elements"),
                        value.end);
    }
  } else if (value.type != JsonValue::Type::Object) {
    return invalid_type(value, expected);
  }
  JsonRecord record;
  record.value_ = &value;
  record.expected_ = expected;
  record.fields_.assign(fields.begin(), fields.end());
  record.skip_ = skip;
  return record;
}

// Array form: the first matching name in `fields` picks element i + skip_. Object form: every
// member is scanned, so a duplicate fails even when the field is optional, at the second member's
// end.
Result<const JsonValue*> JsonRecord::optional(std::string_view field) const {
  if (value_->type == JsonValue::Type::Array) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] != field) continue;
      // An element its read did not keep is absent.
      if (i + skip_ >= value_->elements.size()) return nullptr;
      return &value_->elements[i + skip_];
    }
    return nullptr;
  }
  const JsonValue* found = nullptr;
  for (const auto& [key, member] : value_->members) {
    if (key != field) continue;
    if (found != nullptr) return field_error("duplicate field", field, member.end);
    found = &member;
  }
  return found;
}

// A duplicate error passes through; a missing field is reported at the record's end, not where it
// would have stood.
Result<const JsonValue*> JsonRecord::required(std::string_view field) const {
  auto found = optional(field);
  if (!found) return found;
  if (*found == nullptr) return field_error("missing field", field, value_->end);
  return found;
}

namespace {

template <typename T, typename Convert>
Result<T> read_required(const JsonRecord& record, std::string_view field, Convert convert) {
  // Conversion errors are placed at the field value's end.
  auto found = record.required(field);
  if (!found) return std::move(found).error();
  return convert(**found);
}

template <typename T, typename Convert>
Result<std::optional<T>> read_optional(const JsonRecord& record, std::string_view field, Convert convert) {
  auto found = record.optional(field);
  if (!found) return std::move(found).error();
  // A null field reads as absent, but a duplicate still fails above.
  if (*found == nullptr || (*found)->type == JsonValue::Type::Null) return std::optional<T>();
  auto value = convert(**found);
  if (!value) return std::move(value).error();
  return std::optional<T>(std::move(*value));
}

}  // namespace

// Each typed field read pairs required or optional lookup with the matching json_as_* conversion.
Result<std::string> JsonRecord::required_string(std::string_view field) const {
  return read_required<std::string>(*this, field, json_as_string);
}
Result<std::uint64_t> JsonRecord::required_u64(std::string_view field) const {
  return read_required<std::uint64_t>(*this, field, json_as_u64);
}
Result<std::uint32_t> JsonRecord::required_u32(std::string_view field) const {
  return read_required<std::uint32_t>(*this, field, json_as_u32);
}
Result<double> JsonRecord::required_f64(std::string_view field) const {
  return read_required<double>(*this, field, json_as_f64);
}
Result<bool> JsonRecord::required_bool(std::string_view field) const {
  return read_required<bool>(*this, field, json_as_bool);
}
Result<std::optional<std::string>> JsonRecord::optional_string(std::string_view field) const {
  return read_optional<std::string>(*this, field, json_as_string);
}
Result<std::optional<std::uint64_t>> JsonRecord::optional_u64(std::string_view field) const {
  return read_optional<std::uint64_t>(*this, field, json_as_u64);
}
Result<std::optional<std::uint32_t>> JsonRecord::optional_u32(std::string_view field) const {
  return read_optional<std::uint32_t>(*this, field, json_as_u32);
}
Result<std::optional<double>> JsonRecord::optional_f64(std::string_view field) const {
  return read_optional<double>(*this, field, json_as_f64);
}
Result<std::optional<bool>> JsonRecord::optional_bool(std::string_view field) const {
  return read_optional<bool>(*this, field, json_as_bool);
}

// Array form takes element 0 whatever skip_ is, and fails only when none was kept; object form
// scans all members, so a repeated tag fails at its second member. The returned text is a copy of
// the matched tag.
Result<std::string> JsonRecord::tag(std::string_view tag_field,
                                    std::initializer_list<std::string_view> variants) const {
  const JsonValue* tag_value = nullptr;
  if (value_->type == JsonValue::Type::Array) {
    if (value_->elements.empty()) return field_error("missing field", tag_field, value_->end);
    tag_value = &value_->elements.front();
  } else {
    for (const auto& [key, member] : value_->members) {
      if (key != tag_field) continue;
      if (tag_value != nullptr) return field_error("duplicate field", tag_field, member.end);
      tag_value = &member;
    }
    if (tag_value == nullptr) return field_error("missing field", tag_field, value_->end);
  }
  // A number out of range as the tag gives "number out of range" through invalid_type.
  if (tag_value->type != JsonValue::Type::String) return invalid_type(*tag_value, "variant identifier");
  for (std::string_view v : variants) {
    if (tag_value->string == v) return tag_value->string;
  }
  return json_error("unknown variant, expected " + variants_text(variants), tag_value->end);
}

Result<std::uint64_t> json_as_u64(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Unsigned: return value.unsigned_;
    // Integer holds only negatives, so it is always a wrong value; Float, even 1.0 or -0, is a
    // wrong type.
    case JsonValue::Type::Integer: return invalid_value(value, "u64");
    default: return invalid_type(value, "u64");
  }
}

Result<std::uint32_t> json_as_u32(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Unsigned:
      // For example 4294967296 is a u32 wrong value, not a wrong type.
      if (value.unsigned_ > std::numeric_limits<std::uint32_t>::max()) return invalid_value(value, "u32");
      return static_cast<std::uint32_t>(value.unsigned_);
    case JsonValue::Type::Integer: return invalid_value(value, "u32");
    default: return invalid_type(value, "u32");
  }
}

Result<double> json_as_f64(const JsonValue& value) {
  switch (value.type) {
    // A u64 above 2^53 may round to the nearest double.
    case JsonValue::Type::Unsigned: return static_cast<double>(value.unsigned_);
    case JsonValue::Type::Integer: return static_cast<double>(value.integer);
    case JsonValue::Type::Float:
      // invalid_type turns this into "number out of range".
      if (is_out_of_range(value)) return invalid_type(value, "f64");
      return value.floating;
    default: return invalid_type(value, "f64");
  }
}

Result<std::string> json_as_string(const JsonValue& value) {
  if (value.type != JsonValue::Type::String) return invalid_type(value, "a string");
  // The error is placed at the string's end; the U+FFFD text is never returned.
  if (value.unpaired_surrogate) return json_error("invalid string: unpaired surrogate escape", value.end);
  return value.string;
}

Result<bool> json_as_bool(const JsonValue& value) {
  if (value.type != JsonValue::Type::Boolean) return invalid_type(value, "a boolean");
  return value.boolean;
}

Result<const std::vector<JsonValue>*> json_as_array(const JsonValue& value) {
  if (value.type != JsonValue::Type::Array) return invalid_type(value, "a sequence");
  // The pointer is into `value` and is valid only while that tree lives and its elements are not
  // changed.
  return &value.elements;
}

}  // namespace qorvex
