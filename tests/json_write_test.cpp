// JSON writer: number and string forms, compact and pretty layout.
#include "json_write.hpp"

#include "json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qorvex {
namespace {

// Each case pairs a double with the exact text json_number_text must give. Magnitudes from 1e-5 up
// to just below 1e16 use plain digits, and all others use an exponent with no leading zeros and a
// '+' when it is positive, so 1e16 gives 1e+16 and 1e-6 gives 1e-6. The digits are the shortest
// that read back to the same double, so 0.1 + 0.2 gives 0.30000000000000004. Whole values keep a
// '.0', negative zero keeps its sign, and NaN and both infinities become null.
TEST(JsonWrite, NumberForms) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {12.0, "12.0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "1e-6"},
      {1e-5, "0.00001"},
      {5e-2, "0.05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {2.5e20, "2.5e+20"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {1.0, "1.0"},
      {123456789012345.6, "123456789012345.6"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {0.000123, "0.000123"},
      {-0.0000123, "-0.0000123"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-1e100, "-1e+100"},
      {9.999999999999999e-6, "9.999999999999999e-6"},  // just below 1e-5
      {-1e-5, "-0.00001"},
      {-1e-6, "-1e-6"},
      {9999999999999998.0, "9999999999999998.0"},  // just below 1e16
      {-1e15, "-1000000000000000.0"},
      {-1e16, "-1e+16"},
      {1234567890123456.8, "1234567890123456.8"},
      {-4.9406564584124654e-324, "-5e-324"},
      {2.225073858507201e-308, "2.225073858507201e-308"},  // largest subnormal
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the expected text, because the double itself is not printed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_number_text(c.value), c.text);
  }
}

TEST(JsonWrite, StringForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"tab\there", R"("tab\there")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"csi\xC2\x9B" "2J", R"("csi\u009b2J")"},                       // U+009B: a CSI on some terminals
      {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")"},
      {"\xC2\xA0 \xE2\x80\x85 \xC3\x85", "\"\xC2\xA0 \xE2\x80\x85 \xC3\x85\""},  // 85 only continues these
      {"lone \xC2 \x9B", "\"lone \xC2 \x9B\""},                    // not UTF-8: left as it is
      {"/", R"("/")"},
      {"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json_string_text(c.in), c.out);
    EXPECT_EQ(json_string_size(c.in), c.out.size());
  }
}

// The form resource IDs are made of escapes only what JSON requires.
TEST(JsonWrite, MinimalStringForm) {
  std::string out;
  // Unlike json_string_text, this form writes DEL and the UTF-8 form of U+009B raw. Only the
  // quote, backslash, newline and the 0x01 byte are escaped.
  append_json_string_minimal(out, "a\"\\\n\x01\x7f\xC2\x9B");
  EXPECT_EQ(out, "\"a\\\"\\\\\\n\\u0001\x7f\xC2\x9B\"");
}

// The default writer adds no whitespace. Commas go between every member and element, including
// after empty nested containers, and raw text is placed unchanged as one element.
TEST(JsonWrite, Compact) {
  JsonWriter w;
  w.begin_object();
  w.member("name", "x");
  w.member_number("cpu", 12.0);
  w.member_unsigned("mem", 18446744073709551615ULL);
  w.key("neg");
  // Written as a subtraction because 9223372036854775808 does not fit in long long. The writer
  // must print the full minimum exactly.
  w.signed_number(-9223372036854775807LL - 1);
  w.member_bool("ok", false);
  w.key("none");
  w.null();
  w.key("list");
  w.begin_array();
  w.number(0.5);
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.raw(R"({"a":[1,2]})");
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"name":"x","cpu":12.0,"mem":18446744073709551615,"neg":-9223372036854775808,"ok":false,)"
            R"("none":null,"list":[0.5,[],{},{"a":[1,2]}]})");
}

// In pretty mode empty containers stay on one line, and a lone scalar is accepted as a whole
// document.
TEST(JsonWrite, TopLevelValues) {
  JsonWriter empty_array(true);
  empty_array.begin_array();
  empty_array.end_array();
  EXPECT_EQ(empty_array.text(), "[]");

  JsonWriter empty_object(true);
  empty_object.begin_object();
  empty_object.end_object();
  EXPECT_EQ(empty_object.text(), "{}");

  JsonWriter scalar(true);
  scalar.string("x");
  EXPECT_EQ(scalar.take(), R"("x")");
}

// Pretty layout uses two spaces per nesting level, ': ' after each key and one member or element
// per line. A closing bracket sits at its opener's indent, and empty arrays stay as [].
TEST(JsonWrite, PrettyDocument) {
  JsonWriter w(true);
  w.begin_object();
  w.key("host_logical_cpu_count");
  w.unsigned_number(8);
  w.key("groups");
  w.begin_array();
  w.begin_object();
  w.member("name", "WSL");
  w.key("host");
  w.begin_object();
  w.member("environment", "windows");
  w.key("pid");
  w.unsigned_number(1234);
  w.member("name", "vmmem\tx\x1b");
  w.member_number("cpu_percent", std::nan(""));
  w.member_unsigned("memory_bytes", 0);
  w.end_object();
  w.member_number("cpu_percent", 1e-6);
  w.key("children");
  w.begin_array();
  w.end_array();
  w.member("mapping_status", "resolved");
  w.end_object();
  w.end_array();
  w.key("unmapped_children");
  w.begin_array();
  w.end_array();
  w.key("docker_groups");
  w.begin_array();
  w.number(-0.0);
  w.number(2.5e20);
  w.end_array();
  w.end_object();
  const std::string expected =
      "{\n"
      "  \"host_logical_cpu_count\": 8,\n"
      "  \"groups\": [\n"
      "    {\n"
      "      \"name\": \"WSL\",\n"
      "      \"host\": {\n"
      "        \"environment\": \"windows\",\n"
      "        \"pid\": 1234,\n"
      "        \"name\": \"vmmem\\tx\\u001b\",\n"
      "        \"cpu_percent\": null,\n"
      "        \"memory_bytes\": 0\n"
      "      },\n"
      "      \"cpu_percent\": 1e-6,\n"
      "      \"children\": [],\n"
      "      \"mapping_status\": \"resolved\"\n"
      "    }\n"
      "  ],\n"
      "  \"unmapped_children\": [],\n"
      "  \"docker_groups\": [\n"
      "    -0.0,\n"
      "    2.5e+20\n"
      "  ]\n"
      "}";
  EXPECT_EQ(w.text(), expected);
}

TEST(JsonWrite, ReadValueWrittenAgain) {
  // Parsing and then writing drops the input's whitespace and keeps both members named a, in
  // order. It writes -1 and 7 as integers but 1e2 in the double form 100.0, and it escapes the
  // 0x01 byte again.
  const auto doc = json_parse(R"( {"id": 7, "a": [-1, 1e2, 0.5, "x\u0001", true, null, {}], "a": [] } )");
  ASSERT_TRUE(doc.ok());
  JsonWriter compact;
  compact.value(*doc);
  EXPECT_EQ(compact.text(), R"({"id":7,"a":[-1,100.0,0.5,"x\u0001",true,null,{}],"a":[]})");
  JsonWriter pretty(true);
  // A parsed value written inside an open array takes that array's depth for its indentation.
  pretty.begin_array();
  pretty.value(*doc);
  pretty.end_array();
  EXPECT_EQ(pretty.text(),
            "[\n  {\n    \"id\": 7,\n    \"a\": [\n      -1,\n      100.0,\n      0.5,\n      \"x\\u0001\",\n"
            "      true,\n      null,\n      {}\n    ],\n    \"a\": []\n  }\n]");
}

}  // namespace
}  // namespace qorvex
