// UTF-8 and UTF-16LE decoding: replacement of maximal invalid subparts,
// strict validation messages, code-point walking.
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorvex {
namespace {

// The UTF-8 form of U+FFFD, the replacement character; each invalid stretch of input in the
// expected outputs below becomes one copy of it.
const std::string kFffd = "\xEF\xBF\xBD";

// Each maximal invalid subpart becomes one replacement. In the longest case, E1 80 is cut short by
// E2, E2 is cut short by F0, F0 91 92 is cut short by F1, and F1 BF is cut short by 41. That gives
// four replacements and then "A".
TEST(Utf8, LenientDecoding) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The case holding "a\0b" keeps its NUL in the output, so input is read by its length and not up
  // to the first zero byte.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii text that is longer than eight bytes", "plain ascii text that is longer than eight bytes"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF", kFffd},
      {"a\x80" "b", "a" + kFffd + "b"},
      {"\xC0\xAF", kFffd + kFffd},                      // overlong: C0 and AF each
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},          // overlong three-byte form
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},          // surrogate U+D800
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF5\x80", kFffd + kFffd},
      {"\xE2\x82", kFffd},                              // truncated: one maximal subpart
      {"\xE2\x82x", kFffd + "x"},
      {"\xF0\x9F\x98", kFffd},
      {"\xF0\x9F\x98x\xF0", kFffd + "x" + kFffd},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", kFffd + kFffd + kFffd + kFffd + "A"},
      {"12345678\xFF" "12345678", "12345678" + kFffd + "12345678"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the failing input to the failure message so the case can be told apart.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_decode_lenient(c.in), c.out);
  }
}

// A long text is decoded into a string of exactly its decoded length: an
// invalid byte grows to three, and a string grown step by step would hold
// room for up to twice the text.
TEST(Utf8, LenientDecodingHoldsNoSpareRoom) {
  struct Case {
    std::string piece;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"\xFF", kFffd},
      {"caf\xE9 ", "caf" + kFffd + " "},
      {"caf\xC3\xA9 ", "caf\xC3\xA9 "},
      {"\xE2\x82x\xF0\x9F\x98\x80", kFffd + "x\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // Repeating each piece makes the output thousands of bytes long. For example, "\xFF" repeated
    // 8000 times decodes to 24000 bytes, so the capacity limit below is 27000.
    for (const std::size_t count : {1000U, 4000U, 8000U}) {
      SCOPED_TRACE(c.piece + " x" + std::to_string(count));
      std::string in;
      std::string expected;
      for (std::size_t i = 0; i < count; ++i) {
        in += c.piece;
        expected += c.decoded;
      }
      const std::string out = utf8_decode_lenient(in);
      // The equality is checked before the capacity, so a capacity failure is only read against
      // correct output.
      EXPECT_EQ(out, expected);
      // Sized before it is filled: grown as it is decoded, the text would hold
      // room for up to twice its length. The allocator may round a little.
      EXPECT_LE(out.capacity(), out.size() + out.size() / 8);
    }
  }
}

// "Invalid ... of N bytes" counts the maximal invalid subpart. "Incomplete" is reported only when
// the input ends inside a sequence. "\xE2\x82x" fails with 2 bytes because the x breaks it, while
// "\xE2\x82" at the end is incomplete. Overlong, surrogate and too-high forms fail at their first
// byte.
TEST(Utf8, StrictValidation) {
  struct Case {
    std::string in;
    std::string message;  // empty when valid
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"caf\xC3\xA9 \xF4\x8F\xBF\xBF", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"x\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE0\x9F\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3\xA9\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"0123456789\x80", "invalid utf-8 sequence of 1 bytes from index 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Both entry points are checked against the same message, so they must agree on every case.
    const auto error = utf8_find_error(c.in);
    const auto validated = utf8_validate(c.in);
    if (c.message.empty()) {
      EXPECT_FALSE(error.has_value());
      // ASSERT stops this case before *validated is read when the result holds an error.
      ASSERT_TRUE(validated.ok());
      EXPECT_EQ(*validated, c.in);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->message(), c.message);
      ASSERT_FALSE(validated.ok());
      EXPECT_EQ(validated.error().message, c.message);
    }
  }
}

// valid_up_to is the index of the first bad byte. error_len holds the subpart length for a broken
// sequence and is empty for one cut off by the end of input, matching the two kinds of message.
TEST(Utf8, ErrorFields) {
  const auto error = utf8_find_error("ab\xE2\x82x");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->valid_up_to, 2u);
  EXPECT_EQ(error->error_len, std::optional<std::size_t>(2));
  const auto incomplete = utf8_find_error("ab\xE2\x82");
  ASSERT_TRUE(incomplete.has_value());
  EXPECT_EQ(incomplete->error_len, std::nullopt);
}

// Builds a byte string from ints so that zero and bytes above 0x7F can be written directly.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Units are read low byte first, so 0xE9 0x00 is U+00E9. The pair D83D DE00 joins to U+1F600. A
// surrogate without its partner becomes one replacement. With two high surrogates in a row, only
// the first is lone.
TEST(Utf8, Utf16leLenient) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {bytes({'U', 0, 'b', 0}), "Ub"},
      {bytes({'U', 0, 'b'}), "U"},                                   // odd last byte dropped
      {bytes({'a', 0, 0, 0, 'b', 0}), std::string("a\0b", 3)},       // NUL stays
      {bytes({0xE9, 0x00}), "\xC3\xA9"},
      {bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},         // surrogate pair
      {bytes({0x3D, 0xD8, 'x', 0}), kFffd + "x"},                    // lone high surrogate
      {bytes({0x3D, 0xD8}), kFffd},
      {bytes({0x00, 0xDE, 'x', 0}), kFffd + "x"},                    // lone low surrogate
      {bytes({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}), kFffd + "\xF0\x9F\x98\x80"},
      {bytes({0xFF, 0xFE, 'a', 0}), "\xEF\xBB\xBF" "a"},             // a BOM is a character like any other
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(utf16le_decode_lenient(c.in), c.out);
  }
}

// The cases sit on each length boundary (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000) and at the top,
// 0x10FFFF. A surrogate and a value above the top each give a replacement.
TEST(Utf8, Append) {
  struct Case {
    char32_t cp;
    std::string out;
  };
  const std::vector<Case> cases = {
      {0x41, "A"},         {0x0, std::string(1, '\0')}, {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},  {0x7FF, "\xDF\xBF"},         {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kFffd},     {0x110000, kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    // Starting from "x" shows that the append adds bytes without overwriting what is already
    // there.
    std::string out = "x";
    utf8_append(out, c.cp);
    EXPECT_EQ(out, "x" + c.out);
  }
}

TEST(Utf8, NextAndLength) {
  // Byte offsets are: a at 0, C3 A9 at 1, FF at 3, E2 82 at 4, b at 6, and F0 9F 98 80 at 7. The
  // truncated E2 82 yields one replacement and moves pos by two, from 4 to 6.
  const std::string text = "a\xC3\xA9\xFF\xE2\x82" "b\xF0\x9F\x98\x80";
  std::vector<char32_t> seen;
  std::vector<std::size_t> positions;
  std::size_t pos = 0;
  while (pos < text.size()) {
    seen.push_back(utf8_next(text, pos));
    positions.push_back(pos);
  }
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xE9, 0xFFFD, 0xFFFD, U'b', 0x1F600}));
  EXPECT_EQ(positions, (std::vector<std::size_t>{1, 3, 4, 6, 7, 11}));
  EXPECT_EQ(utf8_length(text), 6u);
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("0123456789"), 10u);
  // With pos already at the end, the call returns a replacement and leaves pos where it is.
  EXPECT_EQ(utf8_next(text, pos), 0xFFFDu);  // at the end: nothing more
  EXPECT_EQ(pos, text.size());

  // A genuine U+FFFD in the input decodes as valid, which sets it apart from a replacement
  // produced for bad bytes.
  const Utf8Char real = utf8_decode_at("\xEF\xBF\xBD", 0);
  EXPECT_TRUE(real.valid);
  EXPECT_EQ(real.length, 3u);
  // The invalid result still reports length 3, so a caller skips the whole maximal subpart at
  // once.
  const Utf8Char bad = utf8_decode_at("\xF0\x9F\x98x", 0);
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.length, 3u);
  EXPECT_EQ(bad.code_point, 0xFFFDu);
}

}  // namespace
}  // namespace qorvex
