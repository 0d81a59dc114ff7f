// Display width of text in terminal columns: grapheme clusters (UAX #29) and
// East Asian Width (UAX #11). Knows nothing of terminals or of qorvex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorvex::term {

// Columns of one code point: 2 when wide or fullwidth, 0 for combining marks,
// format characters and the like, 1 otherwise (control characters too: they
// are drawn as spaces).
unsigned code_point_width(char32_t code_point);

// The end (byte offset) of the grapheme cluster that starts at `pos`
// (pos < text.size()). Bytes that are not UTF-8 form clusters of their own.
std::size_t grapheme_end(std::string_view text, std::size_t pos);

// Columns of one grapheme cluster: the width of its first code point, except
// that an emoji followed by U+FE0F and a pair of regional indicators (a flag)
// take two columns. A cluster that starts with a zero-width code point (a lone
// mark, a format character) takes none.
unsigned grapheme_width(std::string_view cluster);

// Sum of the widths of the text's grapheme clusters.
std::size_t text_width(std::string_view text);

// The text as it may be shown: invalid UTF-8 replaced by U+FFFD, every code
// point below 32 and from 127 to 159 replaced by a space.
std::string display_text(std::string_view text);

// Appends the display form of `text` from `pos` on (as display_text makes it)
// to `out`, a code point at a time, until `out` holds at least `size` bytes or
// the text ends. Returns where it stopped in `text`, always between code
// points, so that a display form can be made only as far as it is read.
std::size_t display_text_extend(std::string& out, std::string_view text, std::size_t pos, std::size_t size);

}  // namespace qorvex::term
