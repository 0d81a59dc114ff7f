// Our JSON writer: compact or pretty (two-space indent), with the program's
// number forms (shortest round-trip digits, plain notation for exponents -5..15
// with ".0" on whole numbers, 1e-6 / 1e+16 otherwise, "-0.0", NaN and
// infinities as null) and string escapes. nlohmann-json only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvex {

struct JsonValue;  // json_read.hpp

// The number form of a double ("12.0", "0.00001", "1e-6", "1e+16", "-0.0", "null").
std::string json_number_text(double value);
// The JSON string form of a text, with its quotes.
std::string json_string_text(std::string_view text);
// The same two forms appended to a buffer. Strings escape ", \, the
// characters below U+0020 (\b \f \n \r \t, else \u00xx) and U+007F..U+009F
// (\u00xx, lower-case hex); everything else is written as it stands.
void append_json_number(std::string& out, double value);
void append_json_string(std::string& out, std::string_view text);
// The length of that string form, its quotes included: the room to reserve
// for a long text before it is written.
[[nodiscard]] std::size_t json_string_size(std::string_view text);
// The string form that escapes only what JSON requires (", \ and the
// characters below U+0020): the bytes resource IDs are made of, which must
// not change with the output's form.
void append_json_string_minimal(std::string& out, std::string_view text);

// Streams one JSON document into a byte buffer. Pretty layout: each member or
// element on its own line indented two spaces per level, "key": value, empty
// containers as {} and [], no trailing white space.
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; must be followed by exactly one value.
  void key(std::string_view name);

  void string(std::string_view text);
  void number(double value);  // null when not finite
  void unsigned_number(std::uint64_t value);
  void signed_number(std::int64_t value);
  void boolean(bool value);
  void null();
  // A complete JSON text written as a value, unchanged.
  void raw(std::string_view json_text);
  // A value read by json_parse, written again in our forms (members in
  // their order, duplicates included).
  void value(const JsonValue& value);

  // Member helpers: key followed by the value.
  void member(std::string_view name, std::string_view text) { key(name); string(text); }
  void member_number(std::string_view name, double value) { key(name); number(value); }
  void member_unsigned(std::string_view name, std::uint64_t value) { key(name); unsigned_number(value); }
  void member_bool(std::string_view name, bool value) { key(name); boolean(value); }

  // Room for at least this many bytes of output, so that a large document is
  // not copied as its buffer grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  [[nodiscard]] const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  std::string out_;
  // One entry per open container: whether it already holds a member or element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace qorvex
