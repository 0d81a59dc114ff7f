#!/usr/bin/env python3
"""Generates src/width_tables.cpp: the Unicode tables that text width and
grapheme clusters need (East Asian Width wide/fullwidth, zero-width code points,
the Grapheme_Cluster_Break property and Extended_Pictographic), read from the
Unicode Character Database of Debian's unicode-data package.

Usage: python3 scripts/gen_width_tables.py [UCD folder] [output file]
(defaults: /usr/share/unicode and src/width_tables.cpp beside this script).
"""
import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF
# Unlisted code points in these ranges default to W (EastAsianWidth.txt header).
DEFAULT_WIDE = [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF),
                (0x20000, 0x2FFFD), (0x30000, 0x3FFFD)]
# Combining and format characters take no column.
ZERO_WIDTH_CATEGORIES = {"Mn", "Me", "Cf"}
# Values of Grapheme_Cluster_Break, in the order of the C++ enumeration.
BREAK_VALUES = ["Other", "CR", "LF", "Control", "Extend", "ZWJ", "Regional_Indicator",
                "Prepend", "SpacingMark", "L", "V", "T", "LV", "LVT"]

RANGE_LINE = re.compile(r"^([0-9A-Fa-f]+)(?:\.\.([0-9A-Fa-f]+))?\s*;\s*(\w+)")


def read_ranges(path):
    """(first, last, value) for every data line of a UCD property file."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = RANGE_LINE.match(line)
            if not m:
                continue
            first = int(m.group(1), 16)
            last = int(m.group(2), 16) if m.group(2) else first
            out.append((first, last, m.group(3)))
    return out


def read_general_categories(path):
    entries = []
    pending_first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                continue
            code_point = int(fields[0], 16)
            name, category = fields[1], fields[2]
            if name.endswith(", First>"):
                pending_first = code_point
                continue
            if name.endswith(", Last>"):
                entries.append((pending_first, code_point, category))
                continue
            entries.append((code_point, code_point, category))
    return entries


def merge(ranges):
    merged = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return merged


def merge_valued(ranges):
    merged = []
    for first, last, value in sorted(ranges):
        if merged and first == merged[-1][1] + 1 and value == merged[-1][2]:
            merged[-1] = (merged[-1][0], last, value)
        else:
            merged.append((first, last, value))
    return merged


def wide_ranges(eaw):
    listed = [False] * (MAX_CODE_POINT + 1)
    wide = []
    for first, last, value in eaw:
        for cp in range(first, last + 1):
            listed[cp] = True
        if value in ("W", "F"):
            wide.append((first, last))
    for first, last in DEFAULT_WIDE:
        start = None
        for cp in range(first, last + 2):
            free = cp <= last and not listed[cp]
            if free and start is None:
                start = cp
            elif not free and start is not None:
                wide.append((start, cp - 1))
                start = None
    return merge(wide)


def zero_width_ranges(categories, breaks):
    zero = [(first, last) for first, last, cat in categories if cat in ZERO_WIDTH_CATEGORIES]
    # Hangul medial vowels and final consonants join the leading consonant.
    zero += [(first, last) for first, last, value in breaks if value in ("V", "T")]
    zero.append((0x200B, 0x200B))
    return merge(zero)


def table_text(name, ranges):
    lines = [f"const CodePointRange {name}[] = {{"]
    for first, last in ranges:
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}}},")
    lines.append("};")
    return "\n".join(lines)


def break_table_text(ranges):
    lines = ["const BreakRange kGraphemeBreaks[] = {"]
    for first, last, value in ranges:
        name = "RegionalIndicator" if value == "Regional_Indicator" else value
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}, GraphemeBreak::{name}}},")
    lines.append("};")
    return "\n".join(lines)


def version_of(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    m = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    return m.group(1) if m else "unknown"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "src", "width_tables.cpp")
    eaw_path = os.path.join(ucd, "EastAsianWidth.txt")
    eaw = read_ranges(eaw_path)
    categories = read_general_categories(os.path.join(ucd, "UnicodeData.txt"))
    breaks = read_ranges(os.path.join(ucd, "auxiliary", "GraphemeBreakProperty.txt"))
    for _, _, value in breaks:
        assert value in BREAK_VALUES, value
    pictographic = merge((first, last) for first, last, value in
                         read_ranges(os.path.join(ucd, "emoji", "emoji-data.txt"))
                         if value == "Extended_Pictographic")
    text = f"""// Unicode width and grapheme tables (Unicode {version_of(eaw_path)}): wide and zero-width
// code points, Grapheme_Cluster_Break, Extended_Pictographic.
// Generated by scripts/gen_width_tables.py; do not edit.
#include "width_tables.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace qorvex::term {{

namespace {{

struct CodePointRange {{
  char32_t first;
  char32_t last;
}};

struct BreakRange {{
  char32_t first;
  char32_t last;
  GraphemeBreak value;
}};

// East_Asian_Width W or F (unlisted code points of the CJK blocks and of
// planes 2 and 3 included).
{table_text("kWide", wide_ranges(eaw))}

// General categories Mn, Me, Cf; Hangul V and T jamo; U+200B.
{table_text("kZeroWidth", zero_width_ranges(categories, breaks))}

// Grapheme_Cluster_Break other than Other.
{break_table_text(merge_valued(breaks))}

// Extended_Pictographic=Yes.
{table_text("kExtendedPictographic", pictographic)}

template <typename Range, std::size_t N>
const Range* find_range(const Range (&ranges)[N], char32_t code_point) {{
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), code_point,
                                    [](char32_t cp, const Range& r) {{ return cp < r.first; }});
  if (it == std::begin(ranges)) return nullptr;
  const Range* range = std::prev(it);
  return code_point <= range->last ? range : nullptr;
}}

}}  // namespace

bool unicode_is_wide(char32_t code_point) {{ return find_range(kWide, code_point) != nullptr; }}

bool unicode_is_zero_width(char32_t code_point) {{ return find_range(kZeroWidth, code_point) != nullptr; }}

GraphemeBreak unicode_grapheme_break(char32_t code_point) {{
  const BreakRange* range = find_range(kGraphemeBreaks, code_point);
  return range != nullptr ? range->value : GraphemeBreak::Other;
}}

bool unicode_is_extended_pictographic(char32_t code_point) {{
  return find_range(kExtendedPictographic, code_point) != nullptr;
}}

}}  // namespace qorvex::term
"""
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
