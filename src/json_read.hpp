// Strict JSON reading into a small tree that keeps every member in order,
// duplicates included, with positions: whole documents, and documents read by
// rules that say what to store of them. Error texts name the position and the
// reason, never the text that was read. Records and their fields are read
// from such trees by json_record.
//
// Words used of a read by rules:
//   kept    a rule wants the value;
//   stored  it is in the tree: kept, and within the budget of values (or
//           marked to be stored past it);
//   skipped no rule keeps it: it is read as JSON, never stored nor counted;
//   handed  stored, then given to a sink as it ends and taken out of the tree;
//   omitted an array's or object's count of its elements or members that are
//           not in it (skipped, past the budget or handed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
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
  // Type::Array, Type::Object: the elements or members omitted (0 for a
  // whole read), so that with those stored they count all of the text's.
  std::size_t omitted = 0;
  JsonPosition end;            // where the value ended in the input

  // Declared here and defined in json_tree.cpp, so that the members' types are
  // complete where they are made (clang with libstdc++ refuses it otherwise).
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();
};

// Values nested deeper than this many arrays and objects are not held.
inline constexpr std::size_t kJsonMaxDepth = 128;

// One document: white space, one value, white space, end. Strings must be
// valid UTF-8. Anything after the value is "trailing characters"; nesting
// deeper than kJsonMaxDepth is "recursion limit exceeded"; a number
// beyond the range of double is "number out of range". An integer below
// zero reads as Integer, one from 0 up as Unsigned, "-0" and numbers with a
// fraction or exponent (and integers beyond 64 bits) as Float. A number is
// read to the same value whatever its length, without copies of its text:
// one of thousands of digits costs no more than a short one.
[[nodiscard]] Result<JsonValue> json_parse(std::string_view bytes);

// ---- Reading by rules ----
// What to store of a document that is read only in part: one rule per value,
// by its place. Skipped values are still read (the document must be valid
// JSON, failing with json_parse's errors at the same positions) and their
// nesting is not limited; each is counted in the `omitted` of the array or
// object it is in. A value that would be stored deeper than kJsonMaxDepth is
// read past in the same way (`too_deep`). Two kinds of value that json_parse
// refuses though they are JSON are refused only where they are stored: a
// number beyond the range of
// double, stored as an infinity of its sign, which every typed reading
// refuses with "number out of range" at the number's end; and a string (or a
// key) with a \u escape of an unpaired UTF-16 surrogate, stored with U+FFFD in
// its place and marked, which json_as_string refuses with "invalid string:
// unpaired surrogate escape". A string that does not read for another fault
// too fails where json_parse fails on it, at its first fault.

// Takes the values of a read one by one as each ends, in input order (the
// elements of an array, the documents of a sequence).
using JsonRecordSink = std::function<void(JsonValue&& record)>;

// A rule. Wherever a rule is named below, a null one skips the value and
// json_keep_all() keeps it whole.
struct JsonKeep {
  enum class Kind {
    All,       // the value whole
    TypeOnly,  // a scalar whole; an array or object empty, its contents skipped
    Some,      // an object's members and an array's elements as the rules below say
  };
  Kind kind = Kind::All;
  // Some: the rules of the members of the keys named here, and of every
  // other member.
  std::vector<std::pair<std::string_view, const JsonKeep*>> members;
  const JsonKeep* other_members = nullptr;
  // Some: how many members of one key named here are kept; the later ones of
  // that key are skipped (a reader that refuses a key given twice needs only
  // two), so that repeats cost nothing.
  std::size_t most_of_a_key = std::numeric_limits<std::size_t>::max();
  // Some: of a key named here only the last member is stored, for a reader
  // that takes the last of repeated keys: each later member takes the place
  // of the one before, and what the one before met counts no more (the budget
  // it took, values past the budget, refused and too deep values).
  bool last_of_a_key = false;
  // Some or All, on an object: the same for every key, named here or not
  // (the object's members read as a map that takes the last of repeated
  // keys).
  bool last_of_any_key = false;
  // Some: the rules of an array's first elements, by position, and of the
  // later ones.
  std::vector<const JsonKeep*> elements;
  const JsonKeep* other_elements = nullptr;
  // Some, on an array: where each stored element is handed as it ends, so
  // that the tree never holds more than the one being read. Not null only in
  // rules made for one read.
  const JsonRecordSink* element_sink = nullptr;
  // Still stored once the budget of values is spent, though not counted: a
  // member of a key named in its object's rule then takes the place of the
  // last member of that key (at once, however many members stand between),
  // so that memory stays bounded, and what that one met counts no more, as
  // with `last_of_a_key`; other members and an array's elements are never
  // stored then (so an array or object kept whole is stored as its type).
  bool past_budget = false;
  // The rule of a member of a key named in its object's rule: what the
  // member met (the budget it took, values past the budget, refused and too
  // deep values), stored or not, is told apart from the rest of the read
  // (JsonKept::outside_apart), so that a reader can tell what a read without
  // it would meet without reading again.
  bool apart = false;
};

// The rule that keeps a value whole.
const JsonKeep& json_keep_all();

// What a read by rules met that it does not hold as the text gives it.
struct JsonMet {
  // More values were to be stored than the budget allows: past it only the
  // values whose rules say `past_budget` were stored.
  bool over_budget = false;
  // A stored number was beyond the range of double (stored as an infinity).
  bool out_of_range = false;
  // A stored string or key held an unpaired surrogate escape.
  bool unpaired_surrogate = false;
  // A value to be stored was nested deeper than kJsonMaxDepth: it was read
  // past, not stored.
  bool too_deep = false;

  [[nodiscard]] bool any() const { return over_budget || out_of_range || unpaired_surrogate || too_deep; }
  bool operator==(const JsonMet&) const = default;
};

// A document read by its rules, within a budget of stored values, and what
// the read met. What it says it met is what the stored tree holds, or went
// past, now: a member that a later one of its key replaced counts no more.
struct JsonKept : JsonMet {
  JsonValue value;
  // What the read met outside the members whose rules say `apart`,
  // as a read that skipped those members would meet it; nothing where only
  // such a read can tell (values outside them went past a budget that they
  // took a share of). The same as the read's own where no rule says it.
  std::optional<JsonMet> outside_apart;
};

// One document as json_parse reads it (the same failures but for the values
// above, refused or too deep), storing what `keep` keeps; a value over the budget
// of `max_values` stored values does not end the parse: the rest is read and
// only the rules marked `past_budget` store anything more. Elements handed to
// a sink count against the budget as they are stored.
[[nodiscard]] Result<JsonKept> json_parse_kept(std::string_view bytes, const JsonKeep& keep, std::size_t max_values);

// "<reason> at line {} column {}".
Error json_error(std::string_view reason, const JsonPosition& at);

// The word for a value's JSON type in messages: "null", "boolean",
// "integer", "floating point", "string", "sequence" or "map".
std::string_view json_type_name(const JsonValue& value);

}  // namespace qorvex
