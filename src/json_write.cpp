// Our JSON writer: number and string forms, compact and pretty layout.
#include "json_write.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "json_read.hpp"

namespace qorvex {

namespace {

// Turns doubles, integers and strings into JSON text, and streams whole documents through
// JsonWriter. append_json_number splits the scientific output of std::to_chars into mantissa
// digits and an exponent, then picks plain or exponent notation. append_string is written once for
// std::string and once for ByteCount, so json_string_size counts exactly the bytes
// append_json_string writes. JsonWriter keeps one has_items_ flag per open container plus
// after_key_, and before_value uses them to place commas, newlines and indentation before each
// value; each key must be followed by exactly one value for this to stay right.
constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

}  // namespace

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[40];
  // Scientific form with no precision gives the shortest digits that read back to the same double,
  // for example 1234.5 becomes "1.2345e+03".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 40 bytes hold every double in this form
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // A double needs at most 17 significant digits, so 20 slots hold the mantissa without its point.
  char digits[20];
  int n = 0;
  // Drops the decimal point, so "1.2345e+03" leaves digits "12345" and n = 5.
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  // Scientific to_chars output always signs the exponent ("e+03"), so exactly one character is
  // skipped here.
  ++p;  // exponent sign
  int exponent = 0;
  while (p < end) exponent = exponent * 10 + (*p++ - '0');
  if (exp_negative) exponent = -exponent;

  // In this range the value is written plainly, padded with zeros as needed.
  if (exponent >= -5 && exponent <= 15) {
    // For 1.5e-03: "0.", then -(-3)-1 = 2 zeros, then "15", giving "0.0015".
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (exponent <= n - 2) {
      out.append(digits, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
    } else {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exponent - n + 1), '0');
      out += ".0";
    }
    return;
  }
  // Exponent form keeps one leading digit. 1.5e-07 becomes "1.5e-7" and 1e+16 becomes "1e+16",
  // because append_integer writes no leading zeros.
  out += digits[0];
  if (n >= 2) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += 'e';
  out += exp_negative ? '-' : '+';
  // The magnitude is passed because the sign was already written.
  append_integer(out, exp_negative ? -exponent : exponent);
}

namespace {

// What a string form is written to: a buffer, or the count of its bytes.
struct ByteCount {
  std::size_t bytes = 0;
  // Only the length matters, so the pointer is ignored.
  void append(const char*, std::size_t count) { bytes += count; }
  ByteCount& operator+=(char) {
    ++bytes;
    return *this;
  }
  ByteCount& operator+=(std::string_view text) {
    bytes += text.size();
    return *this;
  }
};

// The escape of one byte or code point below U+0100 without a short form.
template <typename Out>
void append_unicode_escape(Out& out, unsigned c) {
  // c must be below 0x100 so that both nibble lookups stay inside kHexDigits.
  const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
  out.append(esc, 6);
}

// With `escape_c1`, U+007F..U+009F are escaped as well: valid JSON either
// way, but a terminal that honours C1 controls in UTF-8 takes U+009B for a
// CSI when the text is shown as it stands.
template <typename Out>
void append_string(Out& out, std::string_view text, bool escape_c1) {
  out += '"';
  // Start of the bytes not yet copied. Unescaped bytes are copied in one append per run, not one
  // byte at a time.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      // Without escape_c1, every byte from 0x20 up passes unchanged, except quote and backslash.
      // That includes 0x7F and all UTF-8 sequences.
      if (!escape_c1 || c < 0x7F) continue;
      // U+007F is one byte; U+0080..U+009F are C2 80..C2 9F (C2 never
      // continues another sequence).
      const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                      static_cast<unsigned char>(text[i + 1]) >= 0x80;
      // Other bytes from 0x7F up, such as the rest of multi-byte UTF-8, stay in the run.
      if (c != 0x7F && !c1) continue;
      out.append(text.data() + run_start, i - run_start);
      if (c1) ++i;
      append_unicode_escape(out, static_cast<unsigned char>(text[i]));
      run_start = i + 1;
      continue;
    }
    // Reached only for bytes below 0x20, the quote and the backslash.
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += std::string_view("\\\""); break;
      case '\\': out += std::string_view("\\\\"); break;
      case '\b': out += std::string_view("\\b"); break;
      case '\f': out += std::string_view("\\f"); break;
      case '\n': out += std::string_view("\\n"); break;
      case '\r': out += std::string_view("\\r"); break;
      case '\t': out += std::string_view("\\t"); break;
      default: append_unicode_escape(out, c);
    }
  }
  // Copies the last unescaped run left after the loop.
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { append_string(out, text, true); }

void append_json_string_minimal(std::string& out, std::string_view text) { append_string(out, text, false); }

std::size_t json_string_size(std::string_view text) {
  ByteCount count;
  // Uses the same escape_c1 setting as append_json_string, so the count matches its output byte
  // for byte.
  append_string(count, text, true);
  return count.bytes;
}

std::string json_number_text(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

std::string json_string_text(std::string_view text) {
  std::string out;
  // A lower bound: the quotes plus the unescaped text. Escapes can only make the output longer.
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

JsonWriter::JsonWriter(bool pretty) : pretty_(pretty) { out_.reserve(128); }

void JsonWriter::newline_indent() {
  out_ += '\n';
  // Indents by the current depth. Begin calls push before their items and end calls pop before
  // this runs, so a closing bracket lines up with its parent's items.
  out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::before_value() {
  // A value that follows a key stays on the key's line with no comma, because key() already did
  // this step.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value needs no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void JsonWriter::end_object() {
  // A container that stayed empty closes right after it opens, as {} or [].
  const bool had_items = !has_items_.empty() && has_items_.back();
  // An end call with nothing open still writes the bracket and leaves the stack empty.
  if (!has_items_.empty()) has_items_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonWriter::end_array() {
  const bool had_items = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_ += ']';
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::number(double value) {
  before_value();
  append_json_number(out_, value);
}

void JsonWriter::unsigned_number(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void JsonWriter::signed_number(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::raw(std::string_view json_text) {
  before_value();
  // The text is not checked; the caller must pass one complete JSON value.
  out_ += json_text;
}

void JsonWriter::value(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Null: null(); break;
    case JsonValue::Type::Boolean: boolean(value.boolean); break;
    case JsonValue::Type::Integer: signed_number(value.integer); break;
    case JsonValue::Type::Unsigned: unsigned_number(value.unsigned_); break;
    case JsonValue::Type::Float: number(value.floating); break;
    case JsonValue::Type::String: string(value.string); break;
    case JsonValue::Type::Array:
      begin_array();
      // this-> is needed because the parameter named value hides the member function.
      for (const JsonValue& element : value.elements) this->value(element);
      end_array();
      break;
    case JsonValue::Type::Object:
      begin_object();
      for (const auto& [name, member] : value.members) {
        key(name);
        this->value(member);
      }
      end_object();
      break;
  }
}

}  // namespace qorvex
