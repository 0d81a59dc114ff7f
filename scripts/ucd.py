"""Reading the Unicode Character Database of Debian's unicode-data package,
and the pieces of C++ text the table generators (gen_unicode_tables.py,
gen_width_tables.py) write from it."""
import re

MAX_CODE_POINT = 0x10FFFF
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
    """A list of (first, last, category) for every assigned code point of
    UnicodeData.txt (its First/Last pairs as one range)."""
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
                pending_first = None
                continue
            entries.append((code_point, code_point, category))
    return entries


def merge(ranges):
    """The (first, last) ranges sorted, with touching and overlapping ones joined."""
    merged = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return merged


def table_text(name, ranges):
    """A C++ array of CodePointRange named `name`."""
    lines = [f"const CodePointRange {name}[] = {{"]
    for first, last in ranges:
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}}},")
    lines.append("};")
    return "\n".join(lines)


def version_of(path):
    """The Unicode version named in the first line of a UCD file."""
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    m = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    return m.group(1) if m else "unknown"


def write_text(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
