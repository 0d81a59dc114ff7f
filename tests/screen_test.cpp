// Tests of the drawing side of the terminal layer: cell buffer, layout,
// wrapping, frame diff and the off-screen rendering.
#include "screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_width.hpp"

namespace qorvex::term {
namespace {

// Draws each line on its own row from column 0, clipped to the full width. Rows beyond the given
// lines stay as the new buffer left them.
Buffer buffer_with(std::uint16_t width, std::uint16_t height, const std::vector<Line>& lines) {
  Buffer buffer(width, height);
  for (std::size_t y = 0; y < lines.size(); ++y) buffer.set_line(0, static_cast<std::uint16_t>(y), lines[y], width);
  return buffer;
}

// A two-column character that finds only one column left is not drawn, and that column holds a
// blank. The second column of a drawn wide character holds an empty symbol. buffer_text drops
// trailing blanks, which is why the first row reads "abcd".
TEST(Screen, WideCharacterAtTheEdgeIsNotSplit) {
  Buffer buffer = buffer_with(5, 2, {Line::plain("abcd\u65e5"), Line::plain("\u65e5\u672cx")});
  EXPECT_EQ(buffer_text(buffer), "abcd\n\u65e5\u672cx\n");
  EXPECT_EQ(buffer.at(4, 0).symbol, " ");
  EXPECT_EQ(buffer.at(1, 1).symbol, "");
}

// The ESC byte becomes a blank, and the trailing controls leave nothing visible. No cell symbol
// holds a byte below 0x20, so the frame diff cannot carry the text's escape sequence to the
// terminal.
TEST(Screen, ControlCharactersNeverReachACell) {
  Buffer buffer = buffer_with(12, 1, {Line::plain("a\x1b[2Jb\u009b\r\n")});
  EXPECT_EQ(buffer_text(buffer), "a [2Jb\n");
  std::string bytes = diff_buffers(nullptr, buffer, true);
  EXPECT_EQ(bytes.find("\x1b[2Jb"), std::string::npos);
  for (std::uint16_t x = 0; x < buffer.width(); ++x) {
    for (char c : buffer.at(x, 0).symbol) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  }
}

// A combining mark stays in the cell of the letter before it, and so does a zero-width joiner,
// which does not pull the next letter into that cell. A flag pair fills a single cell, and the
// third row is cut at six columns.
TEST(Screen, AsciiLetterKeepsTheMarksThatFollowIt) {
  // "e" + combining acute, "a" + ZWJ + "b", a flag after ASCII, then a long line
  // cut at the edge.
  Buffer buffer = buffer_with(6, 3, {Line::plain("xe\u0301y"), Line::plain("a\u200db\U0001F1EB\U0001F1F7"),
                                      Line::plain("abcdefghij")});
  EXPECT_EQ(buffer.at(1, 0).symbol, "e\u0301");
  EXPECT_EQ(buffer.at(2, 0).symbol, "y");
  EXPECT_EQ(buffer.at(0, 1).symbol, "a\u200d");
  EXPECT_EQ(buffer.at(1, 1).symbol, "b");
  EXPECT_EQ(buffer.at(2, 1).symbol, "\U0001F1EB\U0001F1F7");
  EXPECT_EQ(buffer_text(buffer), "xe\u0301y\na\u200db\U0001F1EB\U0001F1F7\nabcdef\n");
}

// The cells a one-span line fills at `width` columns, cluster by cluster over
// the display form of its whole text.
std::vector<std::string> cells_of_whole_text(std::string_view raw, std::uint16_t width) {
  // The expected cells are built independently of Buffer. The display form of the whole text is
  // split into clusters, clusters of zero width are skipped, and the walk stops at the first
  // cluster that would pass the edge.
  const std::string text = display_text(raw);
  // Columns the text never reaches stay a single blank, which matches a cleared buffer cell.
  std::vector<std::string> cells(width, " ");
  std::size_t column = 0;
  std::size_t pos = 0;
  while (pos < text.size() && column < width) {
    const std::size_t end = grapheme_end(text, pos);
    const std::string cluster = text.substr(pos, end - pos);
    pos = end;
    const unsigned cluster_width = grapheme_width(cluster);
    // A zero-width cluster takes no column, so nothing is written and the column does not advance.
    if (cluster_width == 0) continue;
    // Stopping here, rather than skipping the cluster, keeps later narrow clusters out of the
    // column. For example, at width 2 with "x" and then a two-column character, x lands at 0, the
    // wide character would need columns 1 and 2, and column 1 stays blank.
    if (column + cluster_width > width) break;
    cells[column] = cluster;
    // The right half of a two-column cluster is marked with an empty symbol, as Buffer does.
    if (cluster_width == 2) cells[column + 1] = "";
    column += cluster_width;
  }
  return cells;
}

// A line draws only as much of its text as its columns take, and draws it as
// the display form of the whole text would: also where controls, broken
// bytes, wide characters and long clusters lie across the parts made.
TEST(Screen, LongLinesDrawAsTheirWholeText) {
  auto repeat = [](std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
  };
  // The texts place control bytes, broken UTF-8, long runs of combining marks, flag pairs and
  // joined sequences at many offsets. Each is longer than most of the widths below, so clipping
  // falls inside and around every kind of cluster.
  const std::string texts[] = {
      repeat("a", 63) + "\x01" + repeat("e\u0301", 50),
      repeat("\u4e16", 200),
      "x" + repeat("\u4e16", 100),
      "e" + repeat("\u0301", 300) + "x" + repeat("\u0301", 70) + "yz",
      repeat("x", 62) + "\xff\xfe\xe4\xb8" + repeat("y", 100) + "\xe4\xb8",
      repeat("\U0001F1EB\U0001F1F7", 40) + "\U0001F1EB",
      repeat("a", 100) + "\u0301",
      repeat("\x1b[2J", 30) + repeat("\u009b", 10) + "\r\n",
      repeat("\U0001F469\u200d\U0001F467", 30),
  };
  // The widths include the values on both sides of 64 and of 100, as well as very narrow and very
  // wide ones.
  const std::uint16_t widths[] = {1, 2, 5, 30, 63, 64, 65, 100, 101, 300};
  for (std::size_t t = 0; t < std::size(texts); ++t) {
    for (std::uint16_t width : widths) {
      SCOPED_TRACE("text " + std::to_string(t) + " at " + std::to_string(width));
      Buffer buffer(width, 1);
      buffer.set_line(0, 0, Line::plain(texts[t]), width);
      const std::vector<std::string> want = cells_of_whole_text(texts[t], width);
      // Every column is compared, including blank and empty ones, so a stray cell past the drawn
      // text also fails.
      for (std::uint16_t x = 0; x < width; ++x) EXPECT_EQ(buffer.at(x, 0).symbol, want[x]) << "column " << x;
    }
  }
}

// Writing over the right half of a wide character blanks its left half. Here "x" lands on column
// 1, column 0 turns into a blank, and the second wide character is untouched.
TEST(Screen, OverwritingHalfOfAWideCharacterClearsTheOtherHalf) {
  Buffer buffer = buffer_with(4, 1, {Line::plain("\u65e5\u672c")});
  buffer.set_line(1, 0, Line::plain("x"), 1);
  EXPECT_EQ(buffer_text(buffer), " x\u672c\n");
}

// Length parts are granted from the top in order, and min parts take whatever is left. When the
// area is short, a min part gives way to later lengths first, and then the lengths run out from
// the bottom. The heights always add up to the area's height.
TEST(Screen, SplitVertical) {
  struct Case {
    const char* name;
    std::uint16_t height;
    std::vector<std::uint16_t> expected;
  };
  const std::vector<Constraint> parts = {Constraint::length(2), Constraint::length(1), Constraint::min(1),
                                         Constraint::length(1)};
  const std::vector<Case> cases = {
      {"roomy", 24, {2, 1, 20, 1}},
      {"exact", 5, {2, 1, 1, 1}},
      {"short: the minimum gives way", 4, {2, 1, 0, 1}},
      {"shorter: fixed parts from the top", 2, {2, 0, 0, 0}},
      {"empty", 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rect> rects = split_vertical(Rect{3, 1, 10, c.height}, parts);
    ASSERT_EQ(rects.size(), c.expected.size());
    // The rects stack without gaps from the area's top at y = 1, and each keeps the area's x and
    // width.
    std::uint16_t y = 1;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      EXPECT_EQ(rects[i], (Rect{3, y, 10, c.expected[i]}));
      y = static_cast<std::uint16_t>(y + c.expected[i]);
    }
  }
}

// Joins each wrapped line's spans into plain text, so the comparisons ignore styles.
std::vector<std::string> wrapped_texts(const std::string& text, std::uint16_t width) {
  std::vector<Line> in = {Line::plain(text)};
  std::vector<std::string> out;
  for (const Line& line : wrap_lines(in, width)) {
    std::string joined;
    for (const Span& span : line.spans) joined += span.text;
    out.push_back(joined);
  }
  return out;
}

// Lines break after a blank. The blank stays at the end of the line unless the line is already
// full, and extra trailing blanks are dropped. A word longer than the width is cut at the width,
// and an empty line still gives one empty line.
TEST(Screen, WrapLines) {
  struct Case {
    const char* name;
    std::string text;
    std::uint16_t width;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fits", "one two", 10, {"one two"}},
      {"breaks at a blank", "one two three", 8, {"one two ", "three"}},
      {"blank at the break dropped", "abcd efgh", 4, {"abcd", "efgh"}},
      {"leading blanks kept", "  ab cd", 5, {"  ab ", "cd"}},
      {"long word cut", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"long word after a word", "ab cdefgh", 4, {"ab ", "cdef", "gh"}},
      {"empty line", "", 5, {""}},
      {"wide characters", "\u65e5\u672c\u8a9e", 5, {"\u65e5\u672c", "\u8a9e"}},
      {"trailing blanks", "abc   ", 4, {"abc "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrapped_texts(c.text, c.width), c.expected);
  }
  std::vector<Line> two = {Line::plain("one two three"), Line::plain("")};
  // With wrapping on, "one two three" takes two rows at width 8, and the empty line adds a third.
  // With wrapping off, each line counts as one row.
  EXPECT_EQ(paragraph_line_count(two, 8, true), 3u);
  EXPECT_EQ(paragraph_line_count(two, 8, false), 2u);
}

// Wrapping keeps each span's style on its own characters. In the style map, unstyled cells before
// a styled one show as dots, and letters refer to the legend. The last argument skips that many
// wrapped rows from the top.
TEST(Screen, ParagraphScrollsAndKeepsStyles) {
  Buffer buffer(8, 2);
  Style red{Color::Red};
  std::vector<Line> lines = {Line{{Span{"one "}, Span{"two", red}, Span{" three"}}, {}}};
  draw_paragraph(buffer, Rect{0, 0, 8, 2}, lines, true, 0);
  EXPECT_EQ(buffer_text(buffer), "one two\nthree\n");
  EXPECT_EQ(buffer_style_map(buffer), "....aaa\n\na: fg=red\n");
  Buffer scrolled(8, 2);
  draw_paragraph(scrolled, Rect{0, 0, 8, 2}, lines, true, 1);
  EXPECT_EQ(buffer_text(scrolled), "three\n\n");
}

// The diff moves the cursor with a 1-based row;column sequence and writes only the changed cells.
// The X at 0-based column 1, row 1 becomes "2;2". Identical frames produce no bytes at all.
TEST(Screen, DiffOfOneChangedCell) {
  Buffer before = buffer_with(4, 2, {Line::plain("ab"), Line::plain("cd")});
  Buffer after = buffer_with(4, 2, {Line::plain("ab"), Line::plain("cX")});
  EXPECT_EQ(diff_buffers(&before, after, true), "\x1b[2;2HX");
  EXPECT_EQ(diff_buffers(&after, after, true), "");
}

TEST(Screen, DiffOfAColourChange) {
  Buffer before = buffer_with(4, 1, {Line::plain("abc")});
  Buffer after = buffer_with(4, 1, {Line{{Span{"a"}, Span{"bc", Style{Color::Blue}}}, {}}});
  // A run of changed cells in one style is written after a single cursor move, with SGR 0;34 set
  // before the run and a reset after it.
  EXPECT_EQ(diff_buffers(&before, after, true), "\x1b[1;2H\x1b[0;34mbc\x1b[0m");
  // With colours off a colour change is no change; attributes still are.
  EXPECT_EQ(diff_buffers(&before, after, false), "");
  // The fourth Style field sets the dim attribute, which the diff still writes when colours are
  // off.
  Buffer dim = buffer_with(4, 1, {Line{{Span{"a"}, Span{"bc", Style{Color::Blue, Color::Default, false, true}}}, {}}});
  EXPECT_EQ(diff_buffers(&before, dim, false), "\x1b[1;2H\x1b[0;2mbc\x1b[0m");
}

// Without a previous frame, the output resets attributes, clears the screen and writes only the
// non-blank runs, each after its own cursor move, so the inner blanks of "a  b" are skipped. A
// previous frame of another size is treated the same way, and the empty smaller buffer yields only
// the reset and the clear.
TEST(Screen, FullDrawClearsAndWritesOnlyNonBlankCells) {
  Buffer frame = buffer_with(6, 2, {Line::plain("a  b"), Line{{Span{"\u65e5x", Style{Color::Default, Color::Default, true}}}, {}}});
  EXPECT_EQ(diff_buffers(nullptr, frame, true), "\x1b[0m\x1b[2J\x1b[1;1Ha\x1b[1;4Hb\x1b[2;1H\x1b[0;1m\u65e5x\x1b[0m");
  Buffer smaller(5, 2);
  EXPECT_EQ(diff_buffers(&frame, smaller, true), "\x1b[0m\x1b[2J");
}

// The line's style lies underneath and each span's style adds to it. "WSL" is blue and reversed,
// while the rest is only reversed.
TEST(Screen, LineStyleLiesUnderSpanStyles) {
  Buffer buffer(10, 1);
  Line line{{Span{"WSL", Style{Color::Blue}}, Span{" rest"}}, Style{Color::Default, Color::Default, false, false, true}};
  buffer.set_line(0, 0, line, 10);
  EXPECT_EQ(buffer_text(buffer), "WSL rest\n");
  EXPECT_EQ(buffer_style_map(buffer), "aaabbbbb\na: fg=blue reverse\nb: reverse\n");
}

// A 20×4 frame made of a header, a wrapped body and a footer, laid out by split_vertical. The min
// part takes the two middle rows, so the body wraps into exactly those rows.
TEST(Screen, FrameGolden) {
  Buffer buffer(20, 4);
  std::vector<Rect> rows = split_vertical(buffer.area(), std::vector<Constraint>{Constraint::length(1), Constraint::min(1), Constraint::length(1)});
  buffer.set_line(0, rows[0].y, Line{{Span{"CPU", Style{Color::Cyan}}, Span{" 12.5% "}, Span{"|", Style{Color::Default, Color::Default, false, true}}}, {}}, rows[0].width);
  draw_paragraph(buffer, rows[1], std::vector<Line>{Line::plain("a long line that wraps")}, true, 0);
  buffer.set_line(0, rows[2].y, Line::plain("q quit", Style{Color::Default, Color::Default, false, false, true}), rows[2].width);
  EXPECT_EQ(buffer_text(buffer),
            "CPU 12.5% |\n"
            "a long line that\n"
            "wraps\n"
            "q quit\n");
  EXPECT_EQ(buffer_style_map(buffer),
            "aaa.......b\n"
            "\n"
            "\n"
            "cccccc\n"
            "a: fg=cyan\n"
            "b: dim\n"
            "c: reverse\n");
}

}  // namespace
}  // namespace qorvex::term
