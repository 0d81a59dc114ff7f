// Cell buffer, layout, paragraphs, frame diff and off-screen rendering of the
// terminal layer. Widths come from text_width; terminal I/O is in terminal.
#include "screen.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "text_width.hpp"

namespace qorvex::term {

namespace {

// One grapheme cluster to place, with its style and width.
struct Glyph {
  std::string text;
  Style style;
  unsigned width = 0;
};

bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
}

// A span's text as drawn: printable ASCII as it is; anything else in its
// display form (controls and broken bytes replaced), made only as far as it
// is read, so that a long text costs the columns drawn of it, not its length.
class ShownText {
 public:
  // `columns`: the columns that may be drawn of it.
  ShownText(std::string_view raw, std::size_t columns, std::string& buffer) : raw_(raw), buffer_(buffer) {
    // A column of printable ASCII is one byte, and the byte after the last
    // column tells whether that one is a cluster of its own.
    const std::size_t read = columns < raw.size() ? columns + 1 : raw.size();
    if (is_printable_ascii(raw.substr(0, read))) {
      text_ = raw;
      made_ = raw.size();
    } else {
      buffer_.clear();
    }
  }
  // The text as drawn, holding `bytes` bytes at least where there are.
  std::string_view upto(std::size_t bytes) {
    if (made_ < raw_.size() && buffer_.size() < bytes) {
      // Made ahead by as much again, so that the parts made cost no more
      // than the text they make.
      made_ = display_text_extend(buffer_, raw_, made_, std::max(bytes, 2 * buffer_.size() + 64));
      text_ = buffer_;
    }
    return text_;
  }
  [[nodiscard]] bool whole() const { return made_ == raw_.size(); }

 private:
  std::string_view raw_;
  std::string& buffer_;
  std::string_view text_;
  std::size_t made_ = 0;  // where the display form stops in raw_
};

// Calls `visit(text, style, width)` for each printable cluster of a line
// (controls as spaces, zero-width clusters left out), in order, with the
// line's style patched by its span's, until `visit` returns false or the
// clusters visited fill `max_width` columns.
template <typename Visit>
void for_each_glyph(const Line& line, unsigned max_width, Visit&& visit) {
  unsigned total = 0;
  std::string buffer;
  for (const Span& span : line.spans) {
    if (total >= max_width) return;
    ShownText shown(span.text, max_width - total, buffer);
    const Style style = line.style.patched(span.style);
    std::size_t pos = 0;
    while (total < max_width) {
      std::string_view text = shown.upto(pos + 2);
      if (pos >= text.size()) break;
      // Printable ASCII followed by ASCII (or nothing) is a cluster of its
      // own, one column wide: only non-ASCII code points extend a cluster.
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (byte >= 0x20 && byte < 0x7F && (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
        if (!visit(text.substr(pos, 1), style, 1u)) return;
        ++pos;
        ++total;
        continue;
      }
      // A cluster that reaches the end of what is made may go on after it.
      std::size_t end = grapheme_end(text, pos);
      while (end == text.size() && !shown.whole()) {
        text = shown.upto(text.size() + 1);
        end = grapheme_end(text, pos);
      }
      const std::string_view cluster = text.substr(pos, end - pos);
      pos = end;
      const unsigned width = grapheme_width(cluster);
      if (width == 0) continue;
      total += width;
      if (!visit(cluster, style, width)) return;
    }
  }
}

// The glyphs of a line, as for_each_glyph visits them.
std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> glyphs;
  for_each_glyph(line, std::numeric_limits<unsigned>::max(),
                 [&](std::string_view text, const Style& style, unsigned width) {
                   glyphs.push_back({std::string(text), style, width});
                   return true;
                 });
  return glyphs;
}

// Symbols are nearly always one byte long: those are compared and written
// without the general string calls, which would cost most of a frame.
bool same_symbol(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return a.size() == 1 ? a[0] == b[0] : a == b;
}

bool is_blank(const std::string& symbol) { return symbol.size() == 1 && symbol[0] == ' '; }

void set_symbol(std::string& target, std::string_view symbol) {
  if (target.size() == 1 && symbol.size() == 1) {
    target[0] = symbol[0];
  } else {
    target.assign(symbol);
  }
}

// Glyphs back into a line, neighbours of one style in one span.
Line line_of(std::vector<Glyph>::const_iterator first, std::vector<Glyph>::const_iterator last,
             const Style& line_style) {
  Line line;
  for (auto it = first; it != last; ++it) {
    // Glyph styles already include the line style; patching it again later
    // changes nothing.
    if (!line.spans.empty() && line.spans.back().style == it->style) {
      line.spans.back().text += it->text;
    } else {
      line.spans.push_back({it->text, it->style});
    }
  }
  line.style = line_style;
  return line;
}

constexpr std::array<std::string_view, 9> kColorNames = {"default", "black",   "red",  "green", "yellow",
                                                         "blue",    "magenta", "cyan", "white"};

Style effective(const Style& style, bool color) {
  if (color) return style;
  Style plain = style;
  plain.fg = Color::Default;
  plain.bg = Color::Default;
  return plain;
}

void append_number(std::string& out, unsigned value) { out += std::to_string(value); }

void append_sgr(std::string& out, const Style& style) {
  out += "\x1b[0";
  if (style.bold) out += ";1";
  if (style.dim) out += ";2";
  if (style.reverse) out += ";7";
  if (style.fg != Color::Default) {
    out += ";3";
    append_number(out, static_cast<unsigned>(style.fg) - 1);
  }
  if (style.bg != Color::Default) {
    out += ";4";
    append_number(out, static_cast<unsigned>(style.bg) - 1);
  }
  out += 'm';
}

void append_move(std::string& out, unsigned x, unsigned y) {
  out += "\x1b[";
  append_number(out, y + 1);
  out += ';';
  append_number(out, x + 1);
  out += 'H';
}

}  // namespace

Style Style::patched(const Style& over) const {
  Style out = *this;
  if (over.fg != Color::Default) out.fg = over.fg;
  if (over.bg != Color::Default) out.bg = over.bg;
  out.bold = out.bold || over.bold;
  out.dim = out.dim || over.dim;
  out.reverse = out.reverse || over.reverse;
  return out;
}

Line Line::plain(std::string text, Style style) { return Line{{Span{std::move(text), style}}, {}}; }

std::size_t line_width(const Line& line) {
  std::size_t width = 0;
  for (const Span& span : line.spans) width += text_width(span.text);
  return width;
}

std::vector<Rect> split_vertical(Rect area, std::span<const Constraint> constraints) {
  std::vector<std::uint16_t> heights(constraints.size(), 0);
  unsigned left = area.height;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Length) continue;
    heights[i] = static_cast<std::uint16_t>(std::min<unsigned>(constraints[i].value, left));
    left -= heights[i];
  }
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Min) continue;
    heights[i] = static_cast<std::uint16_t>(std::min<unsigned>(constraints[i].value, left));
    left -= heights[i];
  }
  for (std::size_t i = 0; i < constraints.size() && left > 0; ++i) {
    if (constraints[i].kind != Constraint::Kind::Min) continue;
    heights[i] = static_cast<std::uint16_t>(heights[i] + left);
    left = 0;
  }
  std::vector<Rect> parts;
  unsigned y = area.y;
  for (std::uint16_t h : heights) {
    parts.push_back({area.x, static_cast<std::uint16_t>(y), area.width, h});
    y += h;
  }
  return parts;
}

Buffer::Buffer(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), cells_(std::size_t{width} * height) {}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[std::size_t{y} * width_ + x]; }

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, unsigned width, const Style& style) {
  // Never leave half of a wide cluster behind.
  if (cell(x, y).symbol.empty() && x > 0) cell(static_cast<std::uint16_t>(x - 1), y).symbol = " ";
  std::uint16_t after = static_cast<std::uint16_t>(x + width);
  if (after < width_ && cell(after, y).symbol.empty()) cell(after, y).symbol = " ";
  // Assigning in place keeps the cell's own storage.
  Cell& target = cell(x, y);
  set_symbol(target.symbol, symbol);
  target.style = style;
  if (width == 2) {
    Cell& rest = cell(static_cast<std::uint16_t>(x + 1), y);
    rest.symbol.clear();
    rest.style = style;
  }
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
  if (y >= height_ || x >= width_) return 0;
  unsigned limit = std::min<unsigned>(unsigned{x} + max_width, width_);
  unsigned col = x;
  for_each_glyph(line, limit - col, [&](std::string_view text, const Style& style, unsigned width) {
    if (col + width > limit) return false;
    put(static_cast<std::uint16_t>(col), y, text, width, style);
    col += width;
    return true;
  });
  return static_cast<std::uint16_t>(col - x);
}

void Buffer::patch_style(Rect area, const Style& style) {
  unsigned right = std::min<unsigned>(unsigned{area.x} + area.width, width_);
  unsigned bottom = std::min<unsigned>(unsigned{area.y} + area.height, height_);
  for (unsigned y = area.y; y < bottom; ++y) {
    for (unsigned x = area.x; x < right; ++x) {
      Cell& c = cell(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
      c.style = c.style.patched(style);
    }
  }
}

std::vector<Line> wrap_lines(std::span<const Line> lines, std::uint16_t width) {
  if (width == 0) return {lines.begin(), lines.end()};
  std::vector<Line> out;
  for (const Line& line : lines) {
    std::vector<Glyph> glyphs = glyphs_of(line);
    std::vector<Glyph> current;
    unsigned current_width = 0;
    bool emitted = false;
    auto flush = [&] {
      out.push_back(line_of(current.begin(), current.end(), line.style));
      current.clear();
      current_width = 0;
      emitted = true;
    };
    std::size_t i = 0;
    while (i < glyphs.size()) {
      bool blank = glyphs[i].text == " ";
      std::size_t run_end = i;
      unsigned run_width = 0;
      while (run_end < glyphs.size() && (glyphs[run_end].text == " ") == blank) {
        run_width += glyphs[run_end].width;
        ++run_end;
      }
      if (blank) {
        for (; i < run_end; ++i) {
          if (current_width + 1 > width) {
            flush();
            i = run_end;  // the blanks of a break are dropped
            break;
          }
          current.push_back(glyphs[i]);
          current_width += 1;
        }
        continue;
      }
      if (current_width + run_width > width && current_width > 0) flush();
      for (; i < run_end; ++i) {
        if (current_width + glyphs[i].width > width && current_width > 0) flush();
        current.push_back(glyphs[i]);
        current_width += glyphs[i].width;
      }
    }
    if (!current.empty() || !emitted) flush();
  }
  return out;
}

std::size_t paragraph_line_count(std::span<const Line> lines, std::uint16_t width, bool wrap) {
  return wrap ? wrap_lines(lines, width).size() : lines.size();
}

void draw_paragraph(Buffer& buffer, Rect area, std::span<const Line> lines, bool wrap, std::size_t scroll) {
  std::vector<Line> wrapped;
  if (wrap) {
    wrapped = wrap_lines(lines, area.width);
    lines = wrapped;
  }
  for (std::size_t row = 0; row < area.height; ++row) {
    std::size_t index = scroll + row;
    if (index >= lines.size()) break;
    buffer.set_line(area.x, static_cast<std::uint16_t>(area.y + row), lines[index], area.width);
  }
}

std::string diff_buffers(const Buffer* previous, const Buffer& next, bool color) {
  std::string out;
  bool full = previous == nullptr || previous->width() != next.width() || previous->height() != next.height();
  const Style plain{};
  Style current{};
  if (full) out += "\x1b[0m\x1b[2J";
  // Where the terminal's cursor is known to be (x == width: past the edge).
  long cursor_x = -1;
  long cursor_y = -1;
  for (std::uint16_t y = 0; y < next.height(); ++y) {
    for (std::uint16_t x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.symbol.empty()) continue;  // drawn with its wide neighbour
      const Style style = effective(cell.style, color);
      bool changed = false;
      if (full) {
        changed = !(is_blank(cell.symbol) && style == plain);
      } else {
        const Cell& before = previous->at(x, y);
        changed = !same_symbol(before.symbol, cell.symbol) ||
                  (before.style != cell.style && effective(before.style, color) != style);
      }
      // A wide cluster whose right half changed is written again too.
      if (!changed && !full && x + 1 < next.width() && next.at(static_cast<std::uint16_t>(x + 1), y).symbol.empty()) {
        changed = !previous->at(static_cast<std::uint16_t>(x + 1), y).symbol.empty();
      }
      if (!changed) continue;
      if (cursor_x != x || cursor_y != y) append_move(out, x, y);
      if (style != current) {
        append_sgr(out, style);
        current = style;
      }
      // A cell never carries a control character to the terminal.
      std::string symbol = display_text(cell.symbol);
      unsigned width = grapheme_width(symbol);
      out += width == 0 ? std::string(" ") : symbol;
      cursor_x = x + static_cast<long>(width == 0 ? 1 : width);
      cursor_y = y;
    }
  }
  if (current != plain) out += "\x1b[0m";
  return out;
}

std::string buffer_text(const Buffer& buffer) {
  std::string out;
  for (std::uint16_t y = 0; y < buffer.height(); ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < buffer.width(); ++x) row += buffer.at(x, y).symbol;
    row.erase(row.find_last_not_of(' ') == std::string::npos ? 0 : row.find_last_not_of(' ') + 1);
    out += row;
    out += '\n';
  }
  return out;
}

std::string buffer_style_map(const Buffer& buffer) {
  std::vector<Style> styles;
  std::string out;
  for (std::uint16_t y = 0; y < buffer.height(); ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < buffer.width(); ++x) {
      const Style& style = buffer.at(x, y).style;
      if (style == Style{}) {
        row += '.';
        continue;
      }
      auto it = std::find(styles.begin(), styles.end(), style);
      if (it == styles.end()) it = styles.insert(styles.end(), style);
      row += static_cast<char>('a' + (it - styles.begin()) % 26);
    }
    row.erase(row.find_last_not_of('.') == std::string::npos ? 0 : row.find_last_not_of('.') + 1);
    out += row;
    out += '\n';
  }
  for (std::size_t i = 0; i < styles.size(); ++i) {
    out += static_cast<char>('a' + i % 26);
    out += ':';
    const Style& s = styles[i];
    if (s.fg != Color::Default) (out += " fg=") += kColorNames[static_cast<std::size_t>(s.fg)];
    if (s.bg != Color::Default) (out += " bg=") += kColorNames[static_cast<std::size_t>(s.bg)];
    if (s.bold) out += " bold";
    if (s.dim) out += " dim";
    if (s.reverse) out += " reverse";
    out += '\n';
  }
  return out;
}

}  // namespace qorvex::term
