// Strict JSON reading of typed records. The document is parsed (through
// nlohmann-json's SAX interface) into a small tree that keeps every member in
// order, duplicates included, with positions; typed readers then report a
// missing field, a duplicate field, a wrong type, an unknown variant or a wrong
// array length the way the rest of the program expects. A read by rules
// (JsonKeep) stores only the parts of a document its reader takes. Error texts
// name the position and the reason, never the text that was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace qorvex {

struct JsonPosition {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // 1-based column of the last byte read, 0 before any
};

struct JsonValue {
  enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  // Type::String from a read by rules: the text held a \u escape of a UTF-16
  // surrogate that is not half of a pair, read as U+FFFD (json_as_string
  // refuses it).
  bool unpaired_surrogate = false;
  std::int64_t integer = 0;    // Type::Integer: a negative integer
  std::uint64_t unsigned_ = 0; // Type::Unsigned: a non-negative integer
  double floating = 0.0;       // Type::Float: a number with a fraction or exponent
  std::string string;          // Type::String: valid UTF-8
  std::vector<JsonValue> elements;                         // Type::Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Type::Object, in order, duplicates kept
  // Type::Array, Type::Object: the elements or members a read by rules went
  // past without storing them (0 for a whole read), so that with those stored
  // they count all of the text's.
  std::size_t omitted = 0;
  JsonPosition end;            // where the value ended in the input

  // Declared here and defined in json_read.cpp, so that the members' types are
  // complete where they are made (clang with libstdc++ refuses it otherwise).
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();
};

// One document: white space, one value, white space, end. Strings must be
// valid UTF-8. Anything after the value is "trailing characters"; nesting
// deeper than 128 arrays or objects is "recursion limit exceeded"; a number
// beyond the range of double is "number out of range". An integer below
// zero reads as Integer, one from 0 up as Unsigned, "-0" and numbers with a
// fraction or exponent (and integers beyond 64 bits) as Float. A number is
// read to the same value whatever its length, without copies of its text:
// one of thousands of digits costs no more than a short one.
[[nodiscard]] Result<JsonValue> json_parse(std::string_view bytes);
// The same, for input whose cost must stay bounded whatever its length: every
// value (a scalar, an array or an object, at any depth) counts once, and the
// value after the first `max_values` ends the parse at once with "too many
// values", before it is stored, so the tree never holds more.
[[nodiscard]] Result<JsonValue> json_parse(std::string_view bytes, std::size_t max_values);
// Documents one after another, separated by optional white space; an empty or
// all-white-space input gives none.
[[nodiscard]] Result<std::vector<JsonValue>> json_parse_sequence(std::string_view bytes);
// The same with `max_values` counted over all the documents together, as in
// json_parse.
[[nodiscard]] Result<std::vector<JsonValue>> json_parse_sequence(std::string_view bytes, std::size_t max_values);

// ---- Reading by rules ----
// What to store of a document that is read only in part: one rule per value,
// by its place. Values that no rule keeps are still read (the document must be
// valid JSON, failing with json_parse's errors at the same positions) but
// never stored nor counted against a budget, and their nesting is not
// limited; each is counted in the `omitted` of the array or object it is in.
// Two kinds of value that json_parse refuses though they are JSON are refused
// only where they are stored: a number beyond the range of double, stored as
// an infinity of its sign, which every typed reading below refuses with
// "number out of range" at the number's end; and a string (or a key) with a
// \u escape of an unpaired UTF-16 surrogate, stored with U+FFFD in its place
// and marked, which json_as_string refuses with "invalid string: unpaired
// surrogate escape".

// Takes the values of a read one by one as each ends, in input order (the
// elements of an array, the records of a sequence).
using JsonRecordSink = std::function<void(JsonValue&& record)>;

struct JsonKeep {
  enum class Kind {
    All,       // the value whole
    TypeOnly,  // a scalar whole; an array or object empty, its contents skipped
    Some,      // an object's members and an array's elements as the rules below say
  };
  Kind kind = Kind::All;
  // Some: the members kept, by key, with their rules, and the rule of every
  // other member (nullptr: skipped).
  std::vector<std::pair<std::string_view, const JsonKeep*>> members;
  const JsonKeep* other_members = nullptr;
  // Some: the rules of an array's first elements, by position, and of the
  // later ones (nullptr: skipped).
  std::vector<const JsonKeep*> elements;
  const JsonKeep* other_elements = nullptr;
  // Some, on an array: where each kept element goes as it ends, out of the
  // tree (counted in the array's `omitted`), so that the tree never holds
  // more than the one being read. Not null only in rules made for one read.
  const JsonRecordSink* element_sink = nullptr;
  // Still stored once the budget of values is spent, though not counted: an
  // object member then takes the place of an earlier member of the same key,
  // so that memory stays bounded; an array's elements are never stored then.
  bool past_budget = false;
};

// The rule that keeps a value whole.
const JsonKeep& json_keep_all();

// A document read by its rules, within a budget of stored values.
struct JsonKept {
  JsonValue value;
  // More values were to be stored than the budget allows: past it only the
  // values whose rules say `past_budget` were stored.
  bool over_budget = false;
  // A stored number was beyond the range of double (stored as an infinity).
  bool out_of_range = false;
  // A stored string or key held an unpaired surrogate escape.
  bool unpaired_surrogate = false;
};

// One document as json_parse reads it (the same failures but for the two
// kinds of value above), storing only what
// `keep` keeps; a value over the budget of `max_values` stored values does
// not end the parse: the rest is read and only the rules marked
// `past_budget` store anything more. Elements handed to a sink count against
// the budget as they are stored.
[[nodiscard]] Result<JsonKept> json_parse_kept(std::string_view bytes, const JsonKeep& keep, std::size_t max_values);

// ---- Reading records by their fields ----
// For records of which a reader takes a few fields out of text that may hold
// anything else, read by the rules: of an object record its members named in
// `fields` (every one of them, in order, duplicates included), of an array
// record its first fields.size() elements, each TypeOnly; nothing else of the
// record. A JsonRecord opened with the same fields reads such a record as it
// reads the whole one. There is no budget of values: what one record costs is
// what it keeps.

// One document that is one record.
[[nodiscard]] Result<JsonValue> json_parse_record(std::string_view bytes, std::span<const std::string_view> fields);
// Documents one after another, each a record, as json_parse_sequence reads
// them, each going to `sink` as it ends; returns how many there were.
[[nodiscard]] Result<std::size_t> json_parse_record_sequence(std::string_view bytes,
                                                             std::span<const std::string_view> fields,
                                                             const JsonRecordSink& sink);
// One document, an array whose elements are the records, each going to
// `sink` as it ends; returns how many there were. A document that is not an array is "invalid type: <json type>,
// expected a sequence", as json_as_array says it.
[[nodiscard]] Result<std::size_t> json_parse_record_array(std::string_view bytes,
                                                          std::span<const std::string_view> fields,
                                                          const JsonRecordSink& sink);

// "<reason> at line {} column {}".
Error json_error(std::string_view reason, const JsonPosition& at);

// The word for a value's JSON type in messages: "null", "boolean",
// "integer", "floating point", "string", "sequence" or "map".
std::string_view json_type_name(const JsonValue& value);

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
