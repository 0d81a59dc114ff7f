// Text helpers: Unicode white space, line splitting, ASCII case handling, the
// quoted form of a text and the sanitising of names for display.
#include "text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "unicode_tables.hpp"
#include "utf8.hpp"

namespace qorvex {

namespace {

// Space, or 0x09..0x0D: tab, line feed, vertical tab, form feed and carriage return.
inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Byte length of the white-space character at the start of `text`, 0 if none.
// Every White_Space character is ASCII or starts with the lead byte C2, E1, E2
// or E3, so a match never starts inside another character.
inline std::size_t white_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return is_ascii_white_space(b0) ? 1 : 0;
  // C2 85 is U+0085 and C2 A0 is U+00A0. The length check comes before p[1] is read, so a cut-off
  // sequence gives 0.
  if (b0 == 0xC2) return text.size() >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (b0 < 0xE1 || b0 > 0xE3 || text.size() < 3) return 0;
  const unsigned char b1 = p[1];
  const unsigned char b2 = p[2];
  switch (b0) {
    case 0xE1: return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
    case 0xE2:
      if (b1 == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
      }
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
    // The lead byte here can only be E3.
    default: return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  }
}

// Byte length of the white-space character at the end of `text`, 0 if none.
inline std::size_t white_space_suffix(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(text[n - 1]);
  if (last < 0x80) return is_ascii_white_space(last) ? 1 : 0;
  // The last 2 and then the last 3 bytes are tried as a prefix. A match needs a lead byte, which
  // is never a continuation byte, so it covers exactly the last character. For example,
  // "a\xC2\xA0" gives 2.
  if (n >= 2 && white_space_prefix(text.substr(n - 2)) == 2) return 2;
  if (n >= 3 && white_space_prefix(text.substr(n - 3)) == 3) return 3;
  return 0;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes lower-case hex with no leading zeros and always at least one digit: 0x1F gives "1f" and 0
// gives "0". Eight places hold any 32-bit value.
void append_hex(std::string& out, std::uint32_t value) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += buf[--n];
}

inline char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

// The same set of code points that white_space_prefix finds in UTF-8.
bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

// C0 controls, DEL and the C1 range.
bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char next = utf8_decode_at(text, pos);
    // Bytes that do not decode are skipped and never count as control characters.
    if (next.valid && is_control_character(next.code_point)) return true;
    pos += next.length;
  }
  return false;
}

// Strips any number of white-space characters from both ends; text that is all white space gives
// an empty view.
std::string_view trim(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// Skips leading white space, then returns the run up to the next white-space character and moves
// `text` past it. An empty result means no word is left.
std::string_view next_word(std::string_view& text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  std::size_t end = 0;
  while (end < text.size() && white_space_prefix(text.substr(end)) == 0) ++end;
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view word = next_word(text); !word.empty(); word = next_word(text)) words.push_back(word);
  return words;
}

// A CR is stripped only when it comes just before an LF. A final LF adds no empty line: "a\r\nb\n"
// gives {"a", "b"}, "\n\n" gives {"", ""}, and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (hit == nullptr) {
      lines.push_back(text.substr(pos));
      break;
    }
    const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return lines;
}

// Only A..Z are changed; bytes of 0x80 and above pass through, so UTF-8 text keeps its other
// characters.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper_char(c);
  return out;
}

// Texts of different byte lengths are never equal, whatever their letters.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

namespace {

// The two lower-case hex digits of every byte value, side by side.
constexpr auto kHexPairs = [] {
  // Built at compile time. Byte b has its digits at 2b and 2b+1: 0xA7 gives 'a' and '7' at 334 and
  // 335.
  std::array<char, 512> pairs{};
  for (std::size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = kHexDigits[b >> 4];
    pairs[2 * b + 1] = kHexDigits[b & 0xF];
  }
  return pairs;
}();

}  // namespace

// `out` must have room for twice as many chars as `bytes`. No terminator is written, and the
// pointer just past the last digit is returned.
char* write_hex_bytes(char* out, std::string_view bytes) {
  for (const char c : bytes) {
    std::memcpy(out, &kHexPairs[2 * static_cast<unsigned char>(c)], 2);
    out += 2;
  }
  return out;
}

// Only lower-case digits match, so "AB" never equals the byte 0xAB.
bool hex_bytes_equal(std::string_view hex, std::string_view bytes) {
  if (hex.size() != 2 * bytes.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (std::memcmp(hex.data() + 2 * i, &kHexPairs[2 * static_cast<unsigned char>(bytes[i])], 2) != 0) return false;
  }
  return true;
}

void append_hex_bytes(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + 2 * bytes.size());
  write_hex_bytes(out.data() + start, bytes);
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII other than '"' and '\\' stands as it is: copy such runs whole.
    std::size_t run = pos;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++run;
    }
    if (run != pos) {
      out.append(text.data() + pos, run - pos);
      pos = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    // Reached for an ASCII byte that ended the run: a quote, a backslash, a control byte or DEL.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            append_hex(out, c);
            out += '}';
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    const Utf8Char ch = utf8_decode_at(text, pos);
    if (!ch.valid) {
      // Bytes that are not UTF-8 are shown one by one as \x{hex}.
      for (std::size_t i = 0; i < ch.length; ++i) {
        out += "\\x{";
        append_hex(out, static_cast<unsigned char>(text[pos + i]));
        out += '}';
      }
    } else if (unicode_is_grapheme_extend(ch.code_point) || !unicode_is_printable(ch.code_point)) {
      out += "\\u{";
      append_hex(out, ch.code_point);
      out += '}';
    } else {
      out.append(text.data() + pos, ch.length);
    }
    pos += ch.length;
  }
  out += '"';
  return out;
}

// Each C0 control, DEL and two-byte C1 character becomes one space, so a C1 character shrinks from
// two bytes to one. All other bytes, invalid UTF-8 included, are copied: "a\nb" gives "a b".
std::string sanitize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      out += ' ';  // U+0080..U+009F
      ++pos;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Pads by the count utf8_length gives, not by bytes. Text already as wide or wider is appended
// whole and never cut.
void append_padded_left(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t length = utf8_length(text);
  if (length < width) out.append(width - length, ' ');
  out += text;
}

void append_padded_right(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t length = utf8_length(text);
  out += text;
  if (length < width) out.append(width - length, ' ');
}

// Steps over `count` characters by their decoded lengths and returns that prefix. For example,
// "héllo" with 2 gives "hé", 3 bytes long; a count past the end gives the whole text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += utf8_decode_at(text, pos).length;
  return text.substr(0, pos);
}

}  // namespace qorvex
