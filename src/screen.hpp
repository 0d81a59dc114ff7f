// The drawing side of the terminal layer: styles, styled lines, the cell
// buffer, a vertical layout, paragraphs, the diff of two frames as terminal
// output and an off-screen rendering for tests. No terminal I/O (terminal.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvex::term {

// The 8 standard ANSI colours (not the bright ones), and the terminal's own.
enum class Color : std::uint8_t { Default, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool bold = false;
  bool dim = false;
  bool reverse = false;

  bool operator==(const Style&) const = default;
  // This style with `over` laid on top: its colours where it sets them, its
  // attributes added.
  [[nodiscard]] Style patched(const Style& over) const;
};

struct Span {
  std::string text;
  Style style{};
};

// A line of spans with a style for the whole line (laid under the spans').
struct Line {
  std::vector<Span> spans{};
  Style style{};

  static Line plain(std::string text, Style style = {});
};

// Display width of a line in columns.
std::size_t line_width(const Line& line);

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const Rect&) const = default;
};

// A part of a vertical split: exactly `value` rows, or at least `value` rows
// and whatever is left.
struct Constraint {
  enum class Kind : std::uint8_t { Length, Min };
  Kind kind = Kind::Length;
  std::uint16_t value = 0;

  static Constraint length(std::uint16_t rows) { return {Kind::Length, rows}; }
  static Constraint min(std::uint16_t rows) { return {Kind::Min, rows}; }
};

// Splits the area from top to bottom, one part per constraint. Fixed lengths
// are served first, top to bottom, as far as the rows go; the "at least" parts
// share what is left (the first one takes the rest beyond their minimums).
std::vector<Rect> split_vertical(Rect area, std::span<const Constraint> constraints);

// One cell: a grapheme cluster and its style. A wide cluster occupies its
// cell and the next one, whose symbol is empty.
struct Cell {
  std::string symbol = " ";
  Style style{};
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  Buffer(std::uint16_t width, std::uint16_t height);

  [[nodiscard]] std::uint16_t width() const { return width_; }
  [[nodiscard]] std::uint16_t height() const { return height_; }
  [[nodiscard]] Rect area() const { return {0, 0, width_, height_}; }
  [[nodiscard]] const Cell& at(std::uint16_t x, std::uint16_t y) const;

  // Draws the line from (x, y), at most `max_width` columns and never past
  // the right edge; control characters become spaces, zero-width clusters
  // are left out and a wide cluster that does not fit whole is not drawn.
  // Returns the columns drawn.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width);
  // Lays the style over every cell of the area (Style::patched).
  void patch_style(Rect area, const Style& style);

 private:
  void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, unsigned width, const Style& style);
  Cell& cell(std::uint16_t x, std::uint16_t y) { return cells_[std::size_t{y} * width_ + x]; }

  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Cell> cells_{};
};

// Word wrapping at `width` columns without trimming: words move whole to the
// next line when they do not fit (a word longer than the width is cut into
// pieces); the blanks where a line breaks are dropped; leading blanks stay.
// An empty line stays one empty line. Width 0 leaves the lines as they are.
std::vector<Line> wrap_lines(std::span<const Line> lines, std::uint16_t width);

// Number of screen lines the paragraph takes at that width.
std::size_t paragraph_line_count(std::span<const Line> lines, std::uint16_t width, bool wrap);

// Draws the lines into the area, wrapped or cut at its right edge, skipping
// the first `scroll` screen lines.
void draw_paragraph(Buffer& buffer, Rect area, std::span<const Line> lines, bool wrap, std::size_t scroll);

// The terminal output that turns `previous` into `next`: only the cells that
// changed, with cursor moves and style changes only where needed. Without a
// previous frame of the same size, the screen is cleared and every non-blank
// cell is written. Colours are written only when `color` is true; the
// attributes always. Ends with the default style.
std::string diff_buffers(const Buffer* previous, const Buffer& next, bool color);

// Off-screen rendering: the buffer as text, one line per row without trailing
// blanks.
std::string buffer_text(const Buffer& buffer);
// The styles of the buffer, one character per cell: '.' for the default
// style, else a letter per distinct style in order of first appearance; the
// rows (without trailing '.') are followed by a legend line per letter, such
// as "a: fg=blue dim reverse".
std::string buffer_style_map(const Buffer& buffer);

}  // namespace qorvex::term
