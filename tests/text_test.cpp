// Text helpers: white space, lines, ASCII case, quoted form, sanitising.
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unicode_tables.hpp"

namespace qorvex {
namespace {

using Words = std::vector<std::string_view>;

// The true list includes U+0085, U+00A0 and both ends of U+2000..U+200A; the false list has
// neighbours just outside (0x08, 0x0E, 0x84, 0x86) and U+200B, U+180E, U+2060 and U+FEFF, none of
// which count as white space.
TEST(Text, UnicodeWhiteSpace) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_unicode_white_space(c));
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x200B, 0x180E, 0x2060, 0xFEFF, 0x3001}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_unicode_white_space(c));
  }
}

TEST(Text, Trim) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // trim removes only white space that decodes as UTF-8; bytes that do not decode stay, so
  // "\xC2\xC2\xA0" loses the U+00A0 at its end but keeps the lone lead byte, and
  // "\x80\xE2\x80\x80" loses U+2000 and keeps \x80.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" a ", "a"},
      {"\t\r\n a b \x0B\x0C", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},              // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\x89", "x"},      // U+3000, U+2009
      {"\xE1\x9A\x80x\xE2\x81\x9F", "x"},      // U+1680, U+205F
      {"\xE2\x80\xA8x\xE2\x80\xAF", "x"},      // U+2028, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},      // nor U+FEFF
      {"\xFF x \xC2", "\xFF x \xC2"},          // invalid bytes stay
      {"\xC2\xC2\xA0", "\xC2"},                // a lone lead byte before U+00A0
      {"\x80\xE2\x80\x80", "\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
    // is_blank holds exactly when trim would leave nothing.
    EXPECT_EQ(is_blank(c.in), c.out.empty());
  }
}

TEST(Text, SplitWhitespace) {
  struct Case {
    std::string_view in;
    Words out;
  };
  // Words are split on the same white space as trim: no-break space and U+3000 separate words,
  // while an invalid byte such as \xFF stays inside its word.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n", {}},
      {"a", {"a"}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"1\xC2\xA0" "2\xE3\x80\x80" "3", {"1", "2", "3"}},
      {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
      {"x\xFF y", {"x\xFF", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_whitespace(c.in), c.out);
    // next_word hands out the same words one at a time, then "".
    Words taken;
    std::string_view rest = c.in;
    // The loop ends at the first empty word, so next_word must give no empty word before the end,
    // and rest must be used up, trailing white space included.
    for (std::string_view word = next_word(rest); !word.empty(); word = next_word(rest)) taken.push_back(word);
    EXPECT_EQ(taken, c.out);
    EXPECT_TRUE(rest.empty());
  }
}

TEST(Text, SplitLines) {
  struct Case {
    std::string_view in;
    Words out;
  };
  // A final line ending adds no empty line, "\r\n" counts as one ending, a lone "\r" stays as
  // text, and only the \r just before \n is removed, so "a\r\r\nb" gives "a\r".
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\nb", {"a\r", "b"}},
      {"a\rb", {"a\rb"}},
      {"\n\nx\n\n", {"", "", "x", ""}},
      {"last\r", {"last\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_lines(c.in), c.out);
  }
}

TEST(Text, AsciiCase) {
  // Only ASCII letters change case; the bytes of É stay as they are.
  EXPECT_EQ(ascii_lower("Ubuntu-22.04 \xC3\x89"), "ubuntu-22.04 \xC3\x89");
  EXPECT_EQ(ascii_upper("ubuntu \xC3\xA9"), "UBUNTU \xC3\xA9");
  EXPECT_TRUE(ascii_iequals("Ubuntu", "uBUNTU"));
  EXPECT_FALSE(ascii_iequals("Ubuntu", "Ubunt"));
  EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));  // not ASCII: compared as is
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_TRUE(ascii_istarts_with("Cannot connect", "cannot"));
  EXPECT_TRUE(ascii_istarts_with("abc", ""));
  EXPECT_FALSE(ascii_istarts_with("ab", "abc"));
}

TEST(Text, QuoteText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"25", R"("25")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"it's", R"("it's")"},
      {std::string("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\x08\x0b\x0c", R"("\u{8}\u{b}\u{c}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85\xC2\x9F", R"("\u{85}\u{9f}")"},                    // C1 controls (Cc)
      {"\xC2\xA0", R"("\u{a0}")"},                                  // no-break space (Zs)
      {"a\xE3\x80\x80" "b", R"("a\u{3000}b")"},                    // ideographic space (Zs)
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},        // Zl, Zp
      {"\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{ad}\u{200b}\u{feff}")"},  // Cf
      {"\xEE\x80\x80", R"("\u{e000}")"},                            // private use (Co)
      {"\xCD\xB8", R"("\u{378}")"},                                 // unassigned (Cn)
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},                      // noncharacter (Cn)
      {"e\xCC\x81", R"("e\u{301}")"},                               // combining acute (Grapheme_Extend)
      {"\xE2\x80\x8C", R"("\u{200c}")"},                            // ZWNJ: Cf and Grapheme_Extend
      {"\xF0\x9F\x8F\xBB", "\"\xF0\x9F\x8F\xBB\""},                  // skin tone modifier: printable, not extending
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                          // U+FFFD itself stands
      {"a\xFF" "b", R"("a\x{ff}b")"},
      {"\xE2\x82", R"("\x{e2}\x{82}")"},                            // truncated sequence
      {"\xED\xA0\x80", R"("\x{ed}\x{a0}\x{80}")"},                  // encoded surrogate
      {"\xC0\xAF", R"("\x{c0}\x{af}")"},                            // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_text(c.in), c.out);
  }
}

TEST(Text, UnicodeTables) {
  EXPECT_TRUE(unicode_is_printable(U' '));
  EXPECT_TRUE(unicode_is_printable(U'a'));
  EXPECT_FALSE(unicode_is_printable(0x1F));
  EXPECT_FALSE(unicode_is_printable(0xD800));
  EXPECT_FALSE(unicode_is_printable(0xF0000));  // plane 15 private use
  EXPECT_FALSE(unicode_is_printable(0x110000));
  // 0x4E00 and 0x9FFF are the first and last code points of the CJK Unified Ideographs block,
  // testing both edges of a ranged entry.
  EXPECT_TRUE(unicode_is_printable(0x4E00));    // inside a ranged CJK entry
  EXPECT_TRUE(unicode_is_printable(0x9FFF));
  EXPECT_TRUE(unicode_is_printable(0xAC00));    // Hangul syllables range
  EXPECT_TRUE(unicode_is_grapheme_extend(0x0300));
  EXPECT_TRUE(unicode_is_grapheme_extend(0xFE0F));  // variation selector
  EXPECT_TRUE(unicode_is_grapheme_extend(0xE0100));
  EXPECT_FALSE(unicode_is_grapheme_extend(U'a'));
  EXPECT_FALSE(unicode_is_grapheme_extend(0x1F3FB));
}

TEST(Text, SanitizeText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each C0 control, DEL and C1 control becomes one space, ESC included, so "\x1b[31m" leaves "
  // [31m"; no-break space and non-ASCII letters stay, and bytes that do not decode pass through
  // unchanged.
  const std::vector<Case> cases = {
      {"plain name", "plain name"},
      {"a\tb\nc\x1b[31m", "a b c [31m"},
      {std::string("x\0y", 3), "x y"},
      {"\x7f", " "},
      {"\xC2\x80|\xC2\x9F|\xC2\xA0", " | |\xC2\xA0"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF\xC2", "\xFF\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_text(c.in), c.out);
  }
}

TEST(Text, HexBytes) {
  std::string out = "r1-";
  // Two lower-case hex digits per byte are appended after what out already holds; bytes above 0x7f
  // give 80 and ff.
  append_hex_bytes(out, std::string("{\"\0\x7f\x80\xff", 6));
  EXPECT_EQ(out, "r1-7b22007f80ff");
  append_hex_bytes(out, "");
  EXPECT_EQ(out, "r1-7b22007f80ff");
  const std::string bytes("{\"\0\x7f\x80\xff", 6);
  EXPECT_TRUE(hex_bytes_equal("7b22007f80ff", bytes));
  EXPECT_TRUE(hex_bytes_equal("", ""));
  // A match needs the exact lower-case hex of the same length: a changed digit, upper case, a
  // missing or extra digit and the empty string all fail.
  for (const char* other : {"7b22007f80fe", "7B22007F80FF", "7b22007f80f", "7b22007f80ff00", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(hex_bytes_equal(other, bytes));
  }
}

}  // namespace
}  // namespace qorvex
