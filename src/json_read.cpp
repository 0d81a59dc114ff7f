// The public JSON reads: a whole document and a document read by rules, with
// the error texts they share.
#include "json_read.hpp"

#include <limits>
#include <utility>

#include "json_document.hpp"

namespace qorvex {

// Reads with the rule that keeps everything and a budget of the largest size_t, as a whole read;
// only the tree is returned, so the rest of the JsonKept (what the read met) is dropped here.
Result<JsonValue> json_parse(std::string_view bytes) {
  auto read = json_detail::read_document(bytes, 0, json_keep_all(), std::numeric_limits<std::size_t>::max(),
                                         json_detail::ReadKind::Whole);
  if (!read) return std::move(read).error();
  return std::move(read->value);
}

// The JsonKept is passed back as it is, with what the read met and `outside_apart`, so the caller
// can tell what was dropped or refused.
Result<JsonKept> json_parse_kept(std::string_view bytes, const JsonKeep& keep, std::size_t max_values) {
  return json_detail::read_document(bytes, 0, keep, max_values, json_detail::ReadKind::ByRules);
}

Error json_error(std::string_view reason, const JsonPosition& at) {
  std::string text(reason);
  text += " at line ";
  text += std::to_string(at.line);
  text += " column ";
  text += std::to_string(at.column);
  return Error::msg(std::move(text));
}

// Integer and Unsigned both give "integer", so messages never show a number's sign; the final
// return is reached only for a Type outside the listed enumerators.
std::string_view json_type_name(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Boolean: return "boolean";
    case JsonValue::Type::Integer:
    case JsonValue::Type::Unsigned: return "integer";
    case JsonValue::Type::Float: return "floating point";
    case JsonValue::Type::String: return "string";
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  return "value";
}

}  // namespace qorvex
