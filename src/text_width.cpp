// Grapheme cluster boundaries and display widths over the generated tables.
// Drawing and terminal control live in screen and terminal.
#include "text_width.hpp"

#include "utf8.hpp"
#include "width_tables.hpp"

namespace qorvex::term {

namespace {

// Matches the C0 range below 0x20 and the range 0x7F to 0x9F, which covers DEL and the C1
// controls; these are the code points that display_text replaces by a space.
bool is_control_code(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_control_break(GraphemeBreak b) {
  return b == GraphemeBreak::Control || b == GraphemeBreak::CR || b == GraphemeBreak::LF;
}

}  // namespace

// Controls are tested first, so they count as one column whatever the tables say, because they are
// drawn as spaces. Wide is tested before zero-width.
unsigned code_point_width(char32_t code_point) {
  if (is_control_code(code_point)) return 1;
  if (unicode_is_wide(code_point)) return 2;
  if (unicode_is_zero_width(code_point)) return 0;
  return 1;
}

// Walks forward one code point at a time and decides whether each joins the cluster by comparing
// its break property with the previous one. It stops at the first break or at the first bytes that
// are not UTF-8. If the first code point is invalid, it forms a cluster of its own.
std::size_t grapheme_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  Utf8Char first = utf8_decode_at(text, pos);
  std::size_t end = pos + first.length;
  if (!first.valid) return end;
  GraphemeBreak prev = unicode_grapheme_break(first.code_point);
  // Counts the regional indicators taken so far, so that they pair up. With four in a row, the
  // second joins (count 1 is odd) and the third breaks (count 2 is even), which gives two flags.
  unsigned regional = prev == GraphemeBreak::RegionalIndicator ? 1 : 0;
  // Emoji ZWJ sequences: an Extended_Pictographic, Extend*, ZWJ, then another.
  bool pictographic_run = unicode_is_extended_pictographic(first.code_point);
  bool zwj_after_pictographic = false;
  while (end < text.size()) {
    Utf8Char next = utf8_decode_at(text, end);
    if (!next.valid) break;
    GraphemeBreak b = unicode_grapheme_break(next.code_point);
    bool join = false;
    // CR LF must be tested before the control rule below; otherwise CR followed by LF would be
    // split into two clusters.
    if (prev == GraphemeBreak::CR && b == GraphemeBreak::LF) {
      join = true;
    } else if (is_control_break(prev) || is_control_break(b)) {
      join = false;
    } else if (prev == GraphemeBreak::L &&
               (b == GraphemeBreak::L || b == GraphemeBreak::V || b == GraphemeBreak::LV ||
                b == GraphemeBreak::LVT)) {
      join = true;
    } else if ((prev == GraphemeBreak::LV || prev == GraphemeBreak::V) &&
               (b == GraphemeBreak::V || b == GraphemeBreak::T)) {
      join = true;
    } else if ((prev == GraphemeBreak::LVT || prev == GraphemeBreak::T) && b == GraphemeBreak::T) {
      join = true;
    } else if (b == GraphemeBreak::Extend || b == GraphemeBreak::ZWJ || b == GraphemeBreak::SpacingMark) {
      join = true;
    } else if (prev == GraphemeBreak::Prepend) {
      // A Prepend character joins whatever follows it, unless that is a control, which the earlier
      // branch already rejected.
      join = true;
    } else if (zwj_after_pictographic && unicode_is_extended_pictographic(next.code_point)) {
      join = true;
    } else if (prev == GraphemeBreak::RegionalIndicator && b == GraphemeBreak::RegionalIndicator) {
      join = regional % 2 == 1;
    }
    if (!join) break;
    if (b == GraphemeBreak::RegionalIndicator) ++regional;
    // Set only right after a ZWJ that ends a pictographic run (an Extended_Pictographic followed
    // by zero or more Extend), so that the next pictographic joins.
    zwj_after_pictographic = pictographic_run && b == GraphemeBreak::ZWJ;
    if (unicode_is_extended_pictographic(next.code_point)) {
      pictographic_run = true;
    } else if (b != GraphemeBreak::Extend) {
      pictographic_run = false;
    }
    prev = b;
    end += next.length;
  }
  return end;
}

unsigned grapheme_width(std::string_view cluster) {
  if (cluster.empty()) return 0;
  std::size_t pos = 0;
  char32_t first = utf8_next(cluster, pos);
  // Controls show as one space each (CR LF is one cluster of two).
  if (is_control_code(first)) return static_cast<unsigned>(utf8_length(cluster));
  unsigned width = code_point_width(first);
  // A wide first code point, or a cluster of one code point, is final. Otherwise the rest is
  // scanned for U+FE0F after a pictographic or for a second regional indicator, either of which
  // makes the width 2.
  if (width == 2 || pos == cluster.size()) return width;
  bool pictographic = unicode_is_extended_pictographic(first);
  bool regional = unicode_grapheme_break(first) == GraphemeBreak::RegionalIndicator;
  while (pos < cluster.size()) {
    char32_t cp = utf8_next(cluster, pos);
    if (pictographic && cp == 0xFE0F) return 2;
    if (regional && unicode_grapheme_break(cp) == GraphemeBreak::RegionalIndicator) return 2;
  }
  return width;
}

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto byte = static_cast<unsigned char>(text[pos]);
    // An ASCII byte followed by ASCII or by the end starts no longer cluster here, so grapheme_end
    // is skipped. CR LF still counts as 2 columns, one per byte.
    if (byte < 0x80 && (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
      // ASCII followed by ASCII: a cluster of one column (controls show as spaces).
      ++width;
      ++pos;
      continue;
    }
    std::size_t end = grapheme_end(text, pos);
    width += grapheme_width(text.substr(pos, end - pos));
    pos = end;
  }
  return width;
}

std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  display_text_extend(out, text, 0, std::string::npos);
  return out;
}

// The size test comes before each code point, so `out` may pass `size` by the bytes of one encoded
// code point.
std::size_t display_text_extend(std::string& out, std::string_view text, std::size_t pos, std::size_t size) {
  while (pos < text.size() && out.size() < size) {
    char32_t cp = utf8_next(text, pos);
    utf8_append(out, is_control_code(cp) ? U' ' : cp);
  }
  return pos;
}

}  // namespace qorvex::term
