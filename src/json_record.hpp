// Records in JSON: reading only the fields a reader takes of each record
// (json_read's reading by rules), and the typed reading of a record from a
// tree, which reports a missing field, a duplicate field, a wrong type, an
// unknown variant or a wrong array length the way the rest of the program
// expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_read.hpp"
#include "result.hpp"

namespace qorvex {

// ---- Reading records by their fields ----
// For records of which a reader takes a few fields out of text that may hold
// anything else: of an object record its members named in `fields`, in
// order, the first two of each key (a key given twice is an error, however
// often it comes), of an array record its first fields.size() elements, each
// TypeOnly; nothing else of the record. A JsonRecord opened with the same fields reads
// such a record as it reads the whole one. There is no budget of values:
// what one record costs is what it keeps.

// One document that is one record.
[[nodiscard]] Result<JsonValue> json_parse_record(std::string_view bytes, std::span<const std::string_view> fields);
// The white space the two reads below take around their documents: ASCII
// white space, form feeds included, which program output may hold though
// JSON does not. Inside a document only JSON's is white space.
[[nodiscard]] bool json_is_record_space(char c);
// The two below read `bytes` from byte `from` on (the bytes before it are
// what the caller went past; positions still count from the start).
// Documents one after another, separated by optional white space (an empty
// or all-white-space input has none), each a record going to `sink` as it
// ends; returns how many there were.
[[nodiscard]] Result<std::size_t> json_parse_record_sequence(std::string_view bytes,
                                                             std::span<const std::string_view> fields,
                                                             const JsonRecordSink& sink, std::size_t from = 0);
// One document, an array whose elements are the records, each going to
// `sink` as it ends; returns how many there were. A document that is not an
// array is "invalid type: <json type>, expected a sequence", as json_as_array
// says it.
[[nodiscard]] Result<std::size_t> json_parse_record_array(std::string_view bytes,
                                                          std::span<const std::string_view> fields,
                                                          const JsonRecordSink& sink, std::size_t from = 0);

// ---- Typed reading ----

// Reads one record (a struct) from an object or, positionally, from an array.
//   auto r = JsonRecord::open(value, "struct Counter", {"name", "busy", "total"});
//   auto name = r->required_string("name");
// Opening fails with "invalid type: <json type>, expected struct Counter"; an
// array of the wrong length with "invalid length N, expected struct Counter
// with 3 elements". A field read reports "missing field `name`" when absent
// and "duplicate field `name`" when given twice; unknown keys are ignored.
class JsonRecord {
 public:
  [[nodiscard]] static Result<JsonRecord> open(const JsonValue& value, std::string_view expected,
                                               std::initializer_list<std::string_view> fields);
  [[nodiscard]] static Result<JsonRecord> open(const JsonValue& value, std::string_view expected,
                                               std::span<const std::string_view> fields);
  // An internally tagged record, before its variant is known: an object, or
  // an array whose first element is the tag; read the tag with tag().
  //   auto s = JsonRecord::open_tagged(v, "internally tagged enum Sample");
  //   auto kind = s->tag("kind", {"native", "hyper_v"});
  [[nodiscard]] static Result<JsonRecord> open_tagged(const JsonValue& value, std::string_view expected);
  // The fields of one variant of an internally tagged record: from the object
  // (the tag member is one of its members), or positionally from the array
  // elements after the tag ("invalid length N, expected struct variant
  // Sample::HyperV with 3 elements" counts those elements only).
  [[nodiscard]] static Result<JsonRecord> open_variant(const JsonValue& value, std::string_view expected,
                                                       std::initializer_list<std::string_view> fields);

  // The field's value, or the missing/duplicate error. For an array record
  // the field is taken by its position in `fields`.
  [[nodiscard]] Result<const JsonValue*> required(std::string_view field) const;
  // nullptr when absent; the duplicate error when given twice.
  [[nodiscard]] Result<const JsonValue*> optional(std::string_view field) const;

  [[nodiscard]] Result<std::string> required_string(std::string_view field) const;
  [[nodiscard]] Result<std::uint64_t> required_u64(std::string_view field) const;
  [[nodiscard]] Result<std::uint32_t> required_u32(std::string_view field) const;
  [[nodiscard]] Result<double> required_f64(std::string_view field) const;
  [[nodiscard]] Result<bool> required_bool(std::string_view field) const;
  // Absent or null give nullopt.
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view field) const;
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view field) const;
  [[nodiscard]] Result<std::optional<std::uint32_t>> optional_u32(std::string_view field) const;
  [[nodiscard]] Result<std::optional<double>> optional_f64(std::string_view field) const;
  [[nodiscard]] Result<std::optional<bool>> optional_bool(std::string_view field) const;

  // The variant tag of an internally tagged record (object member `tag`, or
  // the first element of the array form), checked against the allowed texts:
  // "unknown variant, expected `a` or `b`" (the read text is not repeated;
  // one variant: "expected `a`"; three or more: "expected one of `a`, `b`,
  // `c`"); "missing field `kind`" without a tag; a tag that is not a string
  // is "invalid type: <json type>, expected variant identifier".
  [[nodiscard]] Result<std::string> tag(std::string_view tag_field,
                                        std::initializer_list<std::string_view> variants) const;

  [[nodiscard]] const JsonValue& value() const { return *value_; }
  [[nodiscard]] std::string_view expected() const { return expected_; }

 private:
  JsonRecord() = default;
  [[nodiscard]] static Result<JsonRecord> open_with(const JsonValue& value, std::string_view expected,
                                                    std::span<const std::string_view> fields, std::size_t skip);
  const JsonValue* value_ = nullptr;
  std::string expected_;
  std::vector<std::string> fields_;
  std::size_t skip_ = 0;  // array form: elements before the first field (the tag)
};

// Typed conversions of one value, with the expected-type texts "u32", "u64",
// "f64", "a string", "a boolean", "a sequence": "invalid type: <json type>,
// expected u64" for a value of another type (a number with a fraction or
// exponent included), "invalid value: integer, expected u64" for a negative
// integer or one beyond the range. f64 takes any number.
[[nodiscard]] Result<std::uint64_t> json_as_u64(const JsonValue& value);
[[nodiscard]] Result<std::uint32_t> json_as_u32(const JsonValue& value);
[[nodiscard]] Result<double> json_as_f64(const JsonValue& value);
[[nodiscard]] Result<std::string> json_as_string(const JsonValue& value);
[[nodiscard]] Result<bool> json_as_bool(const JsonValue& value);
[[nodiscard]] Result<const std::vector<JsonValue>*> json_as_array(const JsonValue& value);

}  // namespace qorvex
