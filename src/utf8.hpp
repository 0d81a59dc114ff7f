// UTF-8 and UTF-16LE decoding: lenient decoding (invalid sequences become
// U+FFFD), strict validation with the standard messages, and code-point walking.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace qorvex {

// Invalid sequences are replaced by U+FFFD, one per maximal invalid subpart.
std::string utf8_decode_lenient(std::string_view bytes);

// Where strict validation failed: `valid_up_to` bytes are valid; `error_len`
// is the length of the bad sequence, absent when the input ends inside one.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  [[nodiscard]] std::string message() const;
};

std::optional<Utf8Error> utf8_find_error(std::string_view bytes);
// The bytes as text when valid UTF-8, else the message error above.
[[nodiscard]] Result<std::string_view> utf8_validate(std::string_view bytes);

// UTF-16LE bytes (low byte first; an odd last byte dropped) to UTF-8; a lone
// surrogate becomes U+FFFD; NUL characters stay.
std::string utf16le_decode_lenient(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t code_point);

// Decodes the code point at `pos` of valid-or-not UTF-8 and advances `pos`;
// an invalid byte yields U+FFFD and advances by its maximal invalid subpart.
// At or past the end it yields U+FFFD and sets `pos` to text.size().
char32_t utf8_next(std::string_view text, std::size_t& pos);

// One decoded sequence: the code point (U+FFFD when invalid), the bytes it
// takes (for an invalid one: its maximal invalid subpart, at least 1), and
// whether it was well formed.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};
// Decodes the sequence starting at `pos` (which must be below text.size()).
Utf8Char utf8_decode_at(std::string_view text, std::size_t pos);

// Number of code points (invalid subparts count one each).
std::size_t utf8_length(std::string_view text);

}  // namespace qorvex
