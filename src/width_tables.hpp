// Unicode properties behind text width and grapheme clusters, answered from the
// generated tables in width_tables.cpp (scripts/gen_width_tables.py).
#pragma once

#include <cstdint>

namespace qorvex::term {

// Grapheme_Cluster_Break values (UAX #29).
enum class GraphemeBreak : std::uint8_t {
  Other,
  CR,
  LF,
  Control,
  Extend,
  ZWJ,
  RegionalIndicator,
  Prepend,
  SpacingMark,
  L,
  V,
  T,
  LV,
  LVT,
};

// East_Asian_Width W or F: the character takes two columns.
bool unicode_is_wide(char32_t code_point);
// Combining marks, format characters and the like: no column of their own.
bool unicode_is_zero_width(char32_t code_point);
GraphemeBreak unicode_grapheme_break(char32_t code_point);
bool unicode_is_extended_pictographic(char32_t code_point);

}  // namespace qorvex::term
