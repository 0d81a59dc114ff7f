// Text helpers shared by every module: Unicode white-space trimming and
// splitting, ASCII case helpers, line splitting, and the quoted form of a text
// used inside messages and in the debug form of errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorvex {

// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t code_point);
// The control characters (general category Cc): U+0000..U+001F and
// U+007F..U+009F.
bool is_control_character(char32_t code_point);
// True when the UTF-8 text holds a control character (bytes that are not
// UTF-8 are none).
bool has_control_character(std::string_view text);

// Removes Unicode white space at both ends (the text must be UTF-8; invalid
// bytes are never white space).
std::string_view trim(std::string_view text);
// True when the text is empty or white space only (Unicode sense).
bool is_blank(std::string_view text);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);
// The first word of split_whitespace(text), "" when there is none; `text`
// moves on to just after it.
std::string_view next_word(std::string_view& text);
// Splits into lines at "\n", removing one "\r" before each "\n"; a last line
// without "\n" counts when it is not empty; "" gives no line.
std::vector<std::string_view> split_lines(std::string_view text);

// ASCII-only case handling: other bytes are left as they are.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// The quoted form: the text in double quotes; a double quote or backslash is
// preceded by a backslash; NUL, TAB, CR and LF are \0, \t, \r, \n; any other
// control or non-printable character and any grapheme-extending mark is
// \u{hex} (lower-case hex, no leading zeros); everything else stands as it is.
// Bytes that are not UTF-8 (each byte of a maximal invalid subpart) are shown
// one by one as \x{hex} with two lower-case hex digits, e.g. \x{ff}.
std::string quote_text(std::string_view text);

// Appends the text padded with spaces on the left (append_padded_left) or the
// right to `width` characters (code points); a longer text is never cut.
void append_padded_left(std::string& out, std::string_view text, std::size_t width);
void append_padded_right(std::string& out, std::string_view text, std::size_t width);
// The first `count` characters (code points) of a text.
std::string_view first_characters(std::string_view text, std::size_t count);

// Replaces every code point below 32 and from 127 to 159 by a space; bytes
// that are not UTF-8 stay as they are.
std::string sanitize_text(std::string_view text);

// Appends two lower-case hex digits per byte, in order.
void append_hex_bytes(std::string& out, std::string_view bytes);
// The same written at `out`, which has room for 2 x bytes.size(); returns the
// end of what was written.
char* write_hex_bytes(char* out, std::string_view bytes);
// True when `hex` is exactly append_hex_bytes of `bytes`.
[[nodiscard]] bool hex_bytes_equal(std::string_view hex, std::string_view bytes);

}  // namespace qorvex
