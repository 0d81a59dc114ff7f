// Tests of text width and grapheme clusters: a width table and the Unicode
// grapheme break test file when the system has it.
#include "text_width.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utf8.hpp"

namespace qorvex::term {
namespace {

// One row of the table: the display width in columns and the number of grapheme clusters expected
// for the text.
struct WidthCase {
  const char* name;
  std::string text;
  std::size_t width;
  std::size_t clusters;
};

std::size_t cluster_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos = grapheme_end(text, pos)) ++count;
  return count;
}

TEST(TextWidth, Table) {
  const std::vector<WidthCase> cases = {
      {"empty", "", 0, 0},
      {"ascii", "abc", 3, 3},
      {"cjk", "\u65e5\u672c", 4, 2},
      {"fullwidth letter", "\uff21", 2, 1},
      {"precomposed", "\u00e9", 1, 1},
      {"combining mark joins", "e\u0301x", 2, 2},
      {"two marks join", "a\u0301\u0323", 1, 1},
      {"lone combining mark", "\u0301", 0, 1},
      {"emoji wide", "\U0001F600", 2, 1},
      {"text emoji", "\u263A", 1, 1},
      {"text emoji with VS16", "\u263A\uFE0F", 2, 1},
      {"wide emoji with VS15", "\u231A\uFE0E", 2, 1},
      {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 2, 1},
      {"skin tone", "\U0001F44D\U0001F3FD", 2, 1},
      {"flag", "\U0001F1E9\U0001F1EA", 2, 1},
      {"flag and lone indicator", "\U0001F1E9\U0001F1EA\U0001F1EB", 3, 2},
      {"hangul jamo", "\u1100\u1161\u11A8", 2, 1},
      {"hangul syllable", "\uD55C", 2, 1},
      {"zero width space", "a\u200Bb", 2, 3},
      {"tab and escape count as spaces", "a\t\x1b", 3, 3},
      {"crlf", "\r\n", 2, 1},
      {"c1 control", "\u0085", 1, 1},
      {"invalid byte", "a\xff", 2, 2},
      {"truncated sequence", "\xe6\x97", 1, 1},
      {"mixed", "ab\u65e5 \U0001F600.", 8, 6},
  };
  for (const WidthCase& c : cases) {
    // Names the failing row in the failure message, since one loop checks every case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_width(c.text), c.width);
    EXPECT_EQ(cluster_count(c.text), c.clusters);
  }
}

TEST(TextWidth, CodePointWidths) {
  EXPECT_EQ(code_point_width(U'a'), 1u);
  EXPECT_EQ(code_point_width(U'\u3000'), 2u);
  EXPECT_EQ(code_point_width(U'\u0300'), 0u);
  EXPECT_EQ(code_point_width(U'\u00AD'), 0u);
  EXPECT_EQ(code_point_width(U'\u00B7'), 1u);  // ambiguous: narrow
  EXPECT_EQ(code_point_width(0x3FFFD), 2u);    // unassigned in plane 3
  EXPECT_EQ(code_point_width(0xE000), 1u);     // private use
}

TEST(TextWidth, DisplayTextReplacesControls) {
  // Each control code point becomes one space: ESC, the tab, CR, LF and the C1 code U+009B, hence
  // the three spaces after b.
  EXPECT_EQ(display_text("a\x1b[31m\tb\r\n\u009b"), "a [31m b   ");
  // An invalid byte is shown as U+FFFD in its place.
  EXPECT_EQ(display_text("x\xffy"), "x\uFFFDy");
}

// Every case of the Unicode grapheme break test whose code points can be
// written as UTF-8.
TEST(TextWidth, GraphemeBreakTestFile) {
  std::ifstream file("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
  // The test is skipped, not failed, on systems without the file.
  if (!file) GTEST_SKIP() << "GraphemeBreakTest.txt not installed";
  std::string line;
  int checked = 0;
  while (std::getline(file, line)) {
    // Drops the trailing comment, which holds no break marks.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    std::string text;
    std::vector<std::size_t> expected;
    bool usable = true;
    while (words >> word) {
      // A ÷ marks a break, recorded as the byte length of the text built so far; × means no break
      // and is skipped; every other word is a hexadecimal code point.
      if (word == "\u00f7") {
        expected.push_back(text.size());
      } else if (word != "\u00d7") {
        char32_t cp = static_cast<char32_t>(std::stoul(word, nullptr, 16));
        // Surrogates have no UTF-8 form, so the whole case is dropped.
        if (cp >= 0xD800 && cp <= 0xDFFF) usable = false;
        utf8_append(text, cp);
      }
    }
    if (text.empty() || !usable) continue;
    // Starts at 0 to match the leading ÷ of each line; the final push matches the trailing one at
    // text.size().
    std::vector<std::size_t> got{0};
    for (std::size_t pos = 0; pos < text.size();) {
      pos = grapheme_end(text, pos);
      got.push_back(pos);
    }
    SCOPED_TRACE(line);
    EXPECT_EQ(got, expected);
    ++checked;
  }
  // Makes sure that lines were really parsed and checked, not skipped in bulk.
  EXPECT_GT(checked, 500);
}

}  // namespace
}  // namespace qorvex::term
