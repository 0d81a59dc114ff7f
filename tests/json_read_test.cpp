// Strict JSON reading: the value tree with positions, error texts, long
// numbers, sequences of documents and the reading by rules.
#include "json_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_record.hpp"
#include "json_tree.hpp"
#include "json_twin.hpp"
#include "json_write.hpp"

namespace qorvex {
namespace {

JsonValue parse_ok(std::string_view text) {
  auto r = json_parse(text);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? std::move(*r) : JsonValue{};
}

TEST(JsonRead, Tree) {
  const JsonValue v = parse_ok(R"( {"a": [1, -2, 2.5, 1e2, true, null, "s\u00e9"], "b": {}, "a": "dup"} )");
  ASSERT_EQ(v.type, JsonValue::Type::Object);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].first, "a");
  EXPECT_EQ(v.members[1].first, "b");
  EXPECT_EQ(v.members[2].first, "a");
  EXPECT_EQ(v.members[2].second.string, "dup");
  const auto& a = v.members[0].second.elements;
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0].type, JsonValue::Type::Unsigned);
  EXPECT_EQ(a[0].unsigned_, 1u);
  EXPECT_EQ(a[1].type, JsonValue::Type::Integer);
  EXPECT_EQ(a[1].integer, -2);
  EXPECT_EQ(a[2].type, JsonValue::Type::Float);
  EXPECT_EQ(a[2].floating, 2.5);
  EXPECT_EQ(a[3].type, JsonValue::Type::Float);
  EXPECT_EQ(a[3].floating, 100.0);
  EXPECT_EQ(a[4].type, JsonValue::Type::Boolean);
  EXPECT_TRUE(a[4].boolean);
  EXPECT_EQ(a[5].type, JsonValue::Type::Null);
  EXPECT_EQ(a[6].string, "s\xC3\xA9");
  EXPECT_EQ(v.members[1].second.type, JsonValue::Type::Object);
  EXPECT_TRUE(v.members[1].second.members.empty());
}

TEST(JsonRead, Numbers) {
  struct Case {
    std::string_view text;
    JsonValue::Type type;
    double value;
  };
  const std::vector<Case> cases = {
      {"0", JsonValue::Type::Unsigned, 0},
      {"18446744073709551615", JsonValue::Type::Unsigned, 18446744073709551615.0},
      {"-9223372036854775808", JsonValue::Type::Integer, -9223372036854775808.0},
      {"18446744073709551616", JsonValue::Type::Float, 18446744073709551616.0},
      {"1.0", JsonValue::Type::Float, 1.0},
      {"1E3", JsonValue::Type::Float, 1000.0},
      {"1e-400", JsonValue::Type::Float, 0.0},
      {"-0", JsonValue::Type::Float, -0.0},
      // Correctly rounded on every platform's C library.
      {"0.30000000000000004", JsonValue::Type::Float, 0.30000000000000004},
      {"9007199254740993.0", JsonValue::Type::Float, 9007199254740992.0},
      {"2.2250738585072011e-308", JsonValue::Type::Float, 2.2250738585072011e-308},
      {"4.9e-324", JsonValue::Type::Float, 4.9e-324},
      {"7.038531e-26", JsonValue::Type::Float, 7.038531e-26},
      {"1.7976931348623157e308", JsonValue::Type::Float, 1.7976931348623157e308},
      {"123456789012345678901234567890e-10", JsonValue::Type::Float, 123456789012345678901234567890e-10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const JsonValue v = parse_ok(c.text);
    EXPECT_EQ(v.type, c.type);
    const auto f = json_as_f64(v);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, c.value);
    EXPECT_EQ(std::signbit(*f), std::signbit(c.value));
  }
}

TEST(JsonRead, Positions) {
  const JsonValue v = parse_ok("{\n  \"a\": 12,\n  \"b\": [true, \"x\"]\n}");
  EXPECT_EQ(v.end.line, 4u);
  EXPECT_EQ(v.end.column, 1u);
  const JsonValue& a = v.members[0].second;
  EXPECT_EQ(a.end.line, 2u);
  EXPECT_EQ(a.end.column, 9u);  // the last digit
  const JsonValue& b = v.members[1].second;
  EXPECT_EQ(b.end.line, 3u);
  EXPECT_EQ(b.end.column, 18u);
  EXPECT_EQ(b.elements[0].end.column, 12u);
  EXPECT_EQ(b.elements[1].end.column, 17u);
  EXPECT_EQ(parse_ok("7").end.column, 1u);
  EXPECT_EQ(parse_ok("0").end.column, 1u);
  EXPECT_EQ(parse_ok(" 120 ").end.column, 4u);
  EXPECT_EQ(parse_ok("[0,10]").elements[1].end.column, 5u);
  std::vector<JsonValue> numbers;
  const auto count = json_parse_record_sequence("0\n-10 7.5", std::array<std::string_view, 1>{"a"},
                                                [&](JsonValue&& value) { numbers.push_back(std::move(value)); });
  ASSERT_TRUE(count.ok());
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[1].end.line, 2u);
  EXPECT_EQ(numbers[1].end.column, 3u);
  EXPECT_EQ(numbers[2].end.column, 7u);
}

TEST(JsonRead, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n\n  [", "trailing characters at line 3 column 3"},
      {"12 13", "trailing characters at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1, -1e400]", "number out of range at line 1 column 11"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"  \n ", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 2 column 1"},
      {"{\"secret\": tru}", "syntax error while parsing value - invalid literal at line 1 column 15"},
      {"{\"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':' at line 1 column 7"},
      {"[1,]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"\"abc", "syntax error while parsing value - invalid string: missing closing quote at line 1 column 4"},
      {"\"a\xFF\"", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"[\"ok\", \"\xC3\x28\"]", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 10"},
      {"\"\\ud800\"", "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 8"},
      {"\"\\udc00\"", "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 13"},
      {"\xEF\xBB\xBF{}", "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"{} \xEF\xBB\xBF", "trailing characters at line 1 column 4"},
      {"// c\n{}", "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"'x'", "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"NaN", "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"01", "syntax error while parsing value - invalid number; leading zeros are not allowed at line 1 column 2"},
      {"-00", "syntax error while parsing value - invalid number; leading zeros are not allowed at line 1 column 3"},
      {"00.5", "syntax error while parsing value - invalid number; leading zeros are not allowed at line 1 column 2"},
      {"[01]", "syntax error while parsing value - invalid number; leading zeros are not allowed at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json_parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(JsonRead, ErrorsNeverQuoteTheInput) {
  for (std::string_view text : {R"({"password": hunter2})", R"(["hunter2)", R"({"a": 1} hunter2)",
                                R"(-hunter2)", "\"hunter2\x01\"", R"(123hunter2)", R"(1.hunter2)"}) {
    SCOPED_TRACE(std::string(text));
    const auto r = json_parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.find("hunter"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("last read"), std::string::npos) << r.error().message;
  }
}

TEST(JsonRead, DeepNesting) {
  const std::string deep(100000, '[');
  const auto r = json_parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 129");

  std::string fine(128, '[');
  fine += std::string(128, ']');
  EXPECT_TRUE(json_parse(fine).ok());
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_FALSE(json_parse(objects).ok());
}

// A read by rules does not fail on a value too deep to be stored: it reads
// it past like a skipped one, counted in its parent's `omitted`, and says so.
TEST(JsonRead, KeptReadGoesPastValuesTooDeep) {
  struct Case {
    std::size_t depth;  // of the arrays in "a"
    bool too_deep;
  };
  const std::vector<Case> cases = {{126, false}, {127, false}, {128, true}, {200, true}, {100000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string text = R"({"a":)" + std::string(c.depth, '[') + std::string(c.depth, ']') + R"(,"b":1})";
    const auto r = json_parse_kept(text, json_keep_all(), 1000000);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->too_deep, c.too_deep);
    ASSERT_EQ(r->value.members.size(), 2u);
    EXPECT_EQ(r->value.members[1].second.unsigned_, 1u);
    // 127 arrays are stored under the object, the innermost going past the rest.
    std::size_t stored = 0;
    const JsonValue* at = &r->value.members[0].second;
    for (;; ++stored) {
      if (at->elements.empty()) break;
      at = &at->elements[0];
    }
    EXPECT_EQ(stored + 1, std::min<std::size_t>(c.depth, 127));
    EXPECT_EQ(at->omitted, c.too_deep ? 1u : 0u);
    EXPECT_EQ(json_parse(text).ok(), !c.too_deep);
  }
}

// Every stored value counts once, containers and members' values included
// (keys do not); past the budget nothing more is stored, and the read goes on
// to the end of the document.
TEST(JsonRead, ValueBudget) {
  struct Case {
    std::string text;
    std::size_t max_values;
    std::string stored;  // empty: the whole document
  };
  std::string zeros = "[0";
  for (int i = 1; i < 1000; ++i) zeros += ",0";
  zeros += ']';
  const std::vector<Case> cases = {
      {"7", 1, ""},
      {"7", 0, "null"},
      {R"("a long string counts once")", 1, ""},
      {"[]", 1, ""},
      {"[]", 0, "null"},
      {"[0,0,0]", 4, ""},
      {"[0,0,0]", 3, "[0,0]"},
      {"[[],[],[]]", 4, ""},
      {"[[],[],[]]", 3, "[[],[]]"},
      {R"({"a":0,"a":0})", 3, ""},
      {R"({"a":0,"a":0})", 2, R"({"a":0})"},
      {R"({"a":[{"b":[0]}],"c":{}})", 6, ""},
      {R"({"a":[{"b":[0]}],"c":{}})", 5, R"({"a":[{"b":[0]}]})"},
      {R"({"a":[{"b":[0]}],"c":{}})", 4, R"({"a":[{"b":[]}]})"},
      {zeros, 1000 + 1, ""},
      {zeros, 1000, zeros.substr(0, zeros.size() - 3) + "]"},
      {zeros, 2, "[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " within " + std::to_string(c.max_values));
    const auto r = json_parse_kept(c.text, json_keep_all(), c.max_values);
    ASSERT_TRUE(r.ok()) << r.error().message;
    JsonWriter writer;
    writer.value(r->value);
    if (c.stored.empty()) {
      EXPECT_FALSE(r->over_budget);
      JsonWriter whole;
      whole.value(parse_ok(c.text));
      EXPECT_EQ(writer.take(), whole.take());
      EXPECT_EQ(json_parse(c.text).value().end.column, r->value.end.column);
    } else {
      EXPECT_TRUE(r->over_budget);
      EXPECT_EQ(writer.take(), c.stored);
    }
  }
}

// A number of any length reads to the value the C library reads from its
// text (correctly rounded), as a floating-point number; one beyond a double's
// range is refused as a short one is.
TEST(JsonRead, LongNumbers) {
  auto zeros = [](std::size_t n) { return std::string(n, '0'); };
  const std::vector<std::string> numbers = {
      "1" + zeros(62),  "1" + zeros(63),  "1" + zeros(64),  "-1" + zeros(300), "1" + zeros(308),
      "0." + zeros(300) + "1", "-0." + zeros(321) + "5", "0." + zeros(400) + "1", "-0." + zeros(400) + "1",
      "1." + zeros(100) + "1e-5", "12345678901234567890123456789012345678901234567890123456789012345",
      "9." + std::string(200, '9') + "E+307", "1" + zeros(100) + "e-100", "0." + zeros(100),
  };
  for (const auto& number : numbers) {
    for (const std::string& wrapped : {number, "[" + number + "]", "{\"a\":" + number + ",\"b\":1}", " " + number + " "}) {
      SCOPED_TRACE(wrapped.substr(0, 60));
      const auto r = json_parse(wrapped);
      ASSERT_TRUE(r.ok()) << r.error().message;
      const JsonValue& v = r->type == JsonValue::Type::Array    ? r->elements[0]
                           : r->type == JsonValue::Type::Object ? r->members[0].second
                                                                : *r;
      EXPECT_EQ(v.type, JsonValue::Type::Float);
      const double expected = std::strtod(number.c_str(), nullptr);
      EXPECT_EQ(v.floating, expected);
      EXPECT_EQ(std::signbit(v.floating), std::signbit(expected));
      // The value ends where its text ends.
      EXPECT_EQ(v.end.column, wrapped.find(number) + number.size());
    }
  }
  for (const std::string& text : {"1" + zeros(309), "[-1" + zeros(400) + "]", "9" + zeros(1000) + ".5e-200"}) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto r = json_parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.substr(0, 19), "number out of range");
  }
  // Inside strings digits are text.
  const std::string in_string = R"(["\")" + zeros(100) + R"(","\\",)" + "\"-" + zeros(100) + "\"]";
  const auto r = json_parse(in_string);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->elements.size(), 3u);
  EXPECT_EQ(r->elements[0].string, "\"" + zeros(100));
  EXPECT_EQ(r->elements[1].string, "\\");
  EXPECT_EQ(r->elements[2].string, "-" + zeros(100));
}

// Documents of a sequence read their long numbers as each document alone
// does, wherever the long ones sit among short ones and strings of digits
// (every number of these documents is in a field).
TEST(JsonRead, LongNumbersInSequences) {
  constexpr std::array<std::string_view, 2> fields = {"a", "b"};
  std::mt19937 random(20260615);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> documents = {
      "1", "[2,3]", "\"" + std::string(100, '7') + "\"", "1" + std::string(70, '0'), "[0." + std::string(90, '0') + "1]",
      "{\"a\":-" + std::string(64, '9') + "}", std::string(63, '5'), "true"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::vector<std::string> chosen;
    for (std::size_t i = 1 + pick(8); i > 0; --i) {
      chosen.push_back(documents[pick(documents.size())]);
      text += chosen.back() + (pick(2) == 0 ? "\n" : " ");
    }
    SCOPED_TRACE(text);
    std::vector<JsonValue> read;
    const auto count = json_parse_record_sequence(text, fields, [&](JsonValue&& value) { read.push_back(std::move(value)); });
    ASSERT_TRUE(count.ok()) << count.error().message;
    ASSERT_EQ(read.size(), chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      JsonWriter alone, in_sequence;
      alone.value(*json_parse_record(chosen[i], fields));
      in_sequence.value(read[i]);
      EXPECT_EQ(in_sequence.take(), alone.take());
    }
  }
}

// Seeded random differential: a number made long by zeros at the end of its
// fraction reads exactly as the short one does, whatever follows it: the same
// value and type, or the same error one column later per added zero; and the
// same when it sits where it is not kept.
TEST(JsonRead, LongNumbersReadAsTheirShortForms) {
  std::mt19937 random(20240617);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto digits = [&](std::size_t n, bool leading_nonzero) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('0' + (i == 0 && leading_nonzero ? 1 + pick(9) : pick(10)));
    return text;
  };
  const std::vector<std::string> afters = {"", " ", ",1", ".", ".x", ".5", "e", "e+", "E-x", "e7", "x", "0", "-", "+1", "\"s\"", "}", "]", "[", ":"};
  const std::vector<std::pair<std::string, std::string>> wrappers = {
      {"", ""}, {"[", "]"}, {"[1,", ",2]"}, {R"({"a":)", "}"}, {R"({"skip":)", R"(,"keep":3})"}};
  JsonKeep keep_only_keep;
  keep_only_keep.kind = JsonKeep::Kind::Some;
  keep_only_keep.members = {{"keep", &json_keep_all()}, {"a", &json_keep_all()}};
  keep_only_keep.other_elements = &json_keep_all();
  auto render = [](const Result<JsonValue>& r, std::size_t shift) {
    if (!r.ok()) return "error " + r.error().message;
    JsonWriter writer;
    writer.value(*r);
    return writer.take() + " type " + std::to_string(static_cast<int>((r->type == JsonValue::Type::Array && !r->elements.empty()) ? r->elements[0].type : r->type)) +
           " end " + std::to_string(r->end.column - shift);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string core = pick(2) ? "-" : "";
    core += pick(4) == 0 ? "0" : digits(1 + pick(3), true);
    core += "." + digits(1 + pick(3), false);
    std::string exponent;
    if (pick(2)) exponent = std::string(pick(2) ? "e" : "E") + (pick(3) == 0 ? "" : pick(2) ? "+" : "-") + digits(1 + pick(3), false);
    const std::size_t padding = pick(150);
    const std::string& after = afters[pick(afters.size())];
    const auto& [head, tail] = wrappers[pick(wrappers.size())];
    const std::string short_text = head + core + exponent + after + tail;
    const std::string long_text = head + core + std::string(padding, '0') + exponent + after + tail;
    SCOPED_TRACE(short_text + " padded by " + std::to_string(padding));
    auto shifted = [&](std::string message) {
      // "... at line 1 column N": the column of the long text, less the padding.
      const std::size_t at = message.rfind(' ');
      if (message.find(" at line ") == std::string::npos) return message;
      return message.substr(0, at + 1) + std::to_string(std::stoull(message.substr(at + 1)) - padding);
    };
    const auto short_read = json_parse(short_text);
    const auto long_read = json_parse(long_text);
    if (short_read.ok()) {
      EXPECT_EQ(render(long_read, padding), render(short_read, 0));
    } else {
      ASSERT_FALSE(long_read.ok());
      EXPECT_EQ(shifted(long_read.error().message), short_read.error().message);
    }
    const auto short_kept = json_parse_kept(short_text, keep_only_keep, 100);
    const auto long_kept = json_parse_kept(long_text, keep_only_keep, 100);
    ASSERT_EQ(long_kept.ok(), short_kept.ok());
    if (!short_kept.ok()) {
      EXPECT_EQ(shifted(long_kept.error().message), short_kept.error().message);
    } else {
      JsonWriter short_writer, long_writer;
      short_writer.value(short_kept->value);
      long_writer.value(long_kept->value);
      EXPECT_EQ(long_writer.take(), short_writer.take());
    }
  }
}

// What a document read by rules stores: kept members and elements only,
// skipped values uncounted (and unlimited in depth, but still checked as
// JSON); past the budget only `past_budget` values, each member taking the
// place of the last of its key.
TEST(JsonRead, KeptParts) {
  JsonKeep type_only;
  type_only.kind = JsonKeep::Kind::TypeOnly;
  JsonKeep type_only_past = type_only;
  type_only_past.past_budget = true;
  JsonKeep inner;
  inner.kind = JsonKeep::Kind::Some;
  inner.members = {{"id", &type_only_past}, {"all", &json_keep_all()}};
  inner.past_budget = true;
  JsonKeep positions;
  positions.kind = JsonKeep::Kind::Some;
  positions.elements = {&json_keep_all(), &type_only};
  positions.other_elements = &type_only;
  JsonKeep root;
  root.kind = JsonKeep::Kind::Some;
  root.members = {{"id", &type_only_past}, {"all", &json_keep_all()}, {"type", &type_only},
                  {"inner", &inner},       {"list", &positions}};
  root.past_budget = true;
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  struct Case {
    std::string text;
    std::size_t max_values;
    std::string stored;  // the stored tree, or the error
    bool over_budget = false;
  };
  const std::vector<Case> cases = {
      {R"({"skip":[0,0,0,{"a":1}],"all":[1,{"b":2}],"id":7})", 6, R"({"all":[1,{"b":2}],"id":7})"},
      {R"({"type":{"a":[1,2]},"type":"text","list":[[1,2],[3],{"c":4},5]})", 10,
       R"({"type":{},"type":"text","list":[[1,2],[],{},5]})"},
      {R"({"skip":)" + deep + R"(,"id":1})", 2, R"({"id":1})"},
      {R"({"skip":[1,2,)", 10,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 13"},
      {R"({"skip":[01]})", 10, "syntax error while parsing value - invalid number; leading zeros are not allowed at line 1 column 11"},
      {R"({"all":[1,2,3],"id":1})", 3, R"({"all":[1],"id":1})", true},
      {R"({"all":[1,2,3],"id":1,"id":2,"all":4,"id":3})", 3, R"({"all":[1],"id":3})", true},
      {R"({"id":1,"id":2,"all":[1,2,3],"id":3})", 4, R"({"id":1,"id":3,"all":[]})", true},
      {R"({"all":[1,2,3],"inner":{"all":5,"id":[6]},"list":[1]})", 3, R"({"all":[1],"inner":{"id":[]}})", true},
      {R"({"id":[1,2],"all":0})", 2, R"({"id":[]})", true},
      {R"({"list":[1,{"a":2},3]})", 4, R"({"list":[1,{}]})", true},
      {R"([1,2])", 1, R"([])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60) + " within " + std::to_string(c.max_values));
    const auto r = json_parse_kept(c.text, root, c.max_values);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, c.stored);
      continue;
    }
    JsonWriter writer;
    writer.value(r->value);
    EXPECT_EQ(writer.take(), c.stored);
    EXPECT_EQ(r->over_budget, c.over_budget);
  }
}

// Random rule trees over random documents: a read by rules stores what the
// rules keep of the whole tree, each array and object counting in `omitted`
// what it went past, and an array whose rule has a sink hands it each kept
// element as it ends (inner ones first); a text that does not read fails as
// the whole read fails. Numbers beyond a double's range and unpaired
// surrogate escapes are refused only where they are stored (whole_tree).
class KeepDifferential {
 public:
  explicit KeepDifferential(std::uint32_t seed) : rng_(seed) {}

  // A rule of at most `depth` levels of Some, made to last as long as this.
  const JsonKeep* rule(int depth) {
    JsonKeep& made = made_.emplace_back();
    const std::size_t kind = depth == 0 ? pick(2) : pick(5);
    if (kind < 2) {
      made.kind = kind == 0 ? JsonKeep::Kind::All : JsonKeep::Kind::TypeOnly;
      return &made;
    }
    made.kind = JsonKeep::Kind::Some;
    for (const char* key : {"a", "b"}) {
      if (pick(2) == 0) made.members.emplace_back(key, pick(4) == 0 ? &json_keep_all() : rule(depth - 1));
    }
    if (pick(2) == 0) made.other_members = rule(depth - 1);
    for (std::size_t i = pick(3); i > 0; --i) made.elements.push_back(pick(4) == 0 ? &json_keep_all() : rule(depth - 1));
    if (pick(2) == 0) made.other_elements = rule(depth - 1);
    if (pick(3) == 0) {
      made.element_sink = &sinks_.emplace_back([this, &made](JsonValue&& value) {
        handed_ += "sink " + std::to_string(index_of(&made)) + ": " + shape(value) + "\n";
      });
    }
    return &made;
  }

  std::string document(int depth) {
    static const char* const kScalars[] = {"0",    "-2",   "1.5",     "1e400",         "-1e400",
                                           "true", "null", "\"s\"", "\"\"", "\"\\ud800\"", "\"x\\udfffy\""};
    const std::size_t kind = depth == 0 ? 0 : pick(3);
    if (kind == 0) return kScalars[pick(std::size(kScalars))];
    std::string text(1, kind == 1 ? '[' : '{');
    static const char* const kKeys[] = {"a", "b", "k", "a"};
    for (std::size_t i = pick(5); i > 0; --i) {
      if (text.size() > 1) text += ",";
      if (kind == 2) text += "\"" + std::string(kKeys[pick(std::size(kKeys))]) + "\":";
      text += document(depth - 1);
    }
    return text + (kind == 1 ? ']' : '}');
  }

  std::string damaged(std::string text) {
    static const char kBytes[] = "{}[],:\"0 x";
    if (pick(8) == 0) text[pick(text.size())] = kBytes[pick(sizeof kBytes - 1)];
    if (pick(8) == 0) text.resize(pick(text.size()));
    return text;
  }

  // What the rules keep of a whole tree, written by `shape`; the elements
  // handed to sinks go to `handed`.
  std::string expected(const JsonValue& value, const JsonKeep* keep, std::string& handed) {
    using T = JsonValue::Type;
    const bool container = value.type == T::Array || value.type == T::Object;
    if (!container || keep->kind == JsonKeep::Kind::All) return shape(value);
    const std::size_t count = value.elements.size() + value.members.size();
    if (keep->kind == JsonKeep::Kind::TypeOnly) {
      return std::string(value.type == T::Array ? "[" : "{") + (value.type == T::Array ? "]" : "}") + "+" +
             std::to_string(count);
    }
    std::string text;
    std::size_t omitted = 0;
    if (value.type == T::Object) {
      for (const auto& [key, member] : value.members) {
        const auto named = std::find_if(keep->members.begin(), keep->members.end(),
                                        [&](const auto& m) { return m.first == key; });
        const JsonKeep* rule = named != keep->members.end() ? named->second : keep->other_members;
        if (rule == nullptr) {
          ++omitted;
          continue;
        }
        text += (text.empty() ? "" : ",") + key + ":" + expected(member, rule, handed);
      }
      return "{" + text + "}+" + std::to_string(omitted);
    }
    for (std::size_t i = 0; i < value.elements.size(); ++i) {
      const JsonKeep* rule = i < keep->elements.size() ? keep->elements[i] : keep->other_elements;
      if (rule == nullptr) {
        ++omitted;
        continue;
      }
      const std::string element = expected(value.elements[i], rule, handed);
      if (keep->element_sink != nullptr) {
        handed += "sink " + std::to_string(index_of(keep)) + ": " + element + "\n";
        ++omitted;
        continue;
      }
      text += (text.empty() ? "" : ",") + element;
    }
    return "[" + text + "]+" + std::to_string(omitted);
  }

  // A stored tree: scalars as JsonWriter writes them, arrays and objects with
  // what they went past.
  static std::string shape(const JsonValue& value) {
    if (value.type == JsonValue::Type::Array) {
      std::string text;
      for (const auto& element : value.elements) text += (text.empty() ? "" : ",") + shape(element);
      return "[" + text + "]+" + std::to_string(value.omitted);
    }
    if (value.type == JsonValue::Type::Object) {
      std::string text;
      for (const auto& [key, member] : value.members) text += (text.empty() ? "" : ",") + key + ":" + shape(member);
      return "{" + text + "}+" + std::to_string(value.omitted);
    }
    if (value.type == JsonValue::Type::Float && std::isinf(value.floating)) return value.floating < 0 ? "-inf" : "inf";
    JsonWriter writer;
    writer.value(value);
    return (value.unpaired_surrogate ? "unpaired " : "") + writer.take();
  }

  std::string take_handed() { return std::exchange(handed_, std::string()); }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::size_t index_of(const JsonKeep* keep) const {
    std::size_t i = 0;
    for (const auto& made : made_) {
      if (&made == keep) return i;
      ++i;
    }
    return i;
  }

  std::mt19937 rng_;
  std::deque<JsonKeep> made_;
  std::deque<JsonRecordSink> sinks_;
  std::string handed_;
};

TEST(JsonRead, KeptReadMatchesTheRulesOverTheWholeTree) {
  KeepDifferential random(20260601);
  std::size_t failed = 0;
  std::size_t handed = 0;
  std::size_t omitted = 0;
  std::size_t out_of_range = 0;
  std::size_t unpaired = 0;
  for (int i = 0; i < 4000; ++i) {
    const JsonKeep* keep = random.rule(3);
    const std::string text = random.damaged(random.document(4));
    SCOPED_TRACE(text);
    const auto whole = test::json_whole_tree(text);
    const auto kept = json_parse_kept(text, *keep, std::numeric_limits<std::size_t>::max());
    const std::string kept_handed = random.take_handed();
    if (!whole) {
      ASSERT_FALSE(kept.ok());
      EXPECT_EQ(kept.error().message, whole.error().message);
      ++failed;
      continue;
    }
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    EXPECT_FALSE(kept->over_budget);
    std::string expected_handed;
    const std::string expected = random.expected(*whole, keep, expected_handed);
    EXPECT_EQ(KeepDifferential::shape(kept->value), expected);
    EXPECT_EQ(kept_handed, expected_handed);
    EXPECT_EQ(kept->out_of_range, (expected + expected_handed).find("inf") != std::string::npos);
    EXPECT_EQ(kept->unpaired_surrogate, (expected + expected_handed).find("unpaired") != std::string::npos);
    if (kept->out_of_range) ++out_of_range;
    if (kept->unpaired_surrogate) ++unpaired;
    if (!kept_handed.empty()) ++handed;
    if (expected.find("+0") != expected.find('+')) ++omitted;
    if (HasFailure()) break;
  }
  // Failed reads, hand-overs and values gone past were all met often.
  EXPECT_GT(failed, 400u);
  EXPECT_GT(handed, 200u);
  EXPECT_GT(omitted, 400u);
  EXPECT_GT(out_of_range, 100u);
  EXPECT_GT(unpaired, 100u);
}

// Past the budget too, a stored array or object counts what it did not
// store: with what it holds, every element or member of its text. One kept
// whole (a map too) is stored there as its type.
TEST(JsonRead, KeptPartsCountWhatTheyGoPast) {
  JsonKeep type_only_past;
  type_only_past.kind = JsonKeep::Kind::TypeOnly;
  type_only_past.past_budget = true;
  JsonKeep map_past;
  map_past.last_of_any_key = true;
  map_past.past_budget = true;
  JsonKeep root;
  root.kind = JsonKeep::Kind::Some;
  root.members = {{"id", &type_only_past}, {"all", &json_keep_all()}, {"map", &map_past}};
  root.other_elements = &json_keep_all();
  root.past_budget = true;
  struct Case {
    std::string text;
    std::size_t max_values;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {R"({"all":[1,2,3],"x":{"y":1},"id":[4,5]})", 100, R"({all:[1,2,3]+0,id:[]+2}+1)"},
      {R"({"all":[1,2,3],"id":1})", 3, R"({all:[1]+2,id:1}+0)"},
      {R"({"all":[1,2,3],"id":1,"id":2,"all":4,"id":3})", 3, R"({all:[1]+2,id:3}+3)"},
      {R"([1,[2,3],4])", 3, R"([1,[]+2]+1)"},
      {R"({"all":[1,2,3],"map":{"a":1,"b":[2],"a":3}})", 3, R"({all:[1]+2,map:{}+3}+0)"},
      {R"({"all":[1,2,3],"map":{"a":1},"map":[4,5]})", 3, R"({all:[1]+2,map:[]+2}+1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " within " + std::to_string(c.max_values));
    const auto r = json_parse_kept(c.text, root, c.max_values);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(KeepDifferential::shape(r->value), c.stored);
  }
}

// Past the budget a member of a named key takes the place of the last one
// of its key, however many members stand between them; members of other
// keys are not stored then, even where their rule says `past_budget`.
TEST(JsonRead, PastTheBudgetANamedKeyTakesThePlaceOfItsLast) {
  JsonKeep type_only_past;
  type_only_past.kind = JsonKeep::Kind::TypeOnly;
  type_only_past.past_budget = true;
  JsonKeep root;
  root.kind = JsonKeep::Kind::Some;
  root.members = {{"id", &type_only_past}, {"name", &type_only_past}};
  root.other_members = &type_only_past;
  root.past_budget = true;
  std::string between;
  for (int i = 0; i < 1000; ++i) between += R"("x":0,)";
  struct Case {
    std::string text;
    std::size_t max_values;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"x":2,"y":3,"id":4,"z":5,"id":6})", 3, "{id:6,x:2}+4"},
      {R"({"x":1,"id":2,"y":3,"name":4,"id":5,"name":6})", 3, "{x:1,id:5,name:6}+3"},
      {R"({"id":1,)" + between + R"("id":2,"id":3})", 500, [] {
         std::string kept = "{id:3";
         for (int i = 0; i < 498; ++i) kept += ",x:0";
         return kept + "}+504";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80) + " within " + std::to_string(c.max_values));
    const auto r = json_parse_kept(c.text, root, c.max_values);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->over_budget);
    EXPECT_EQ(KeepDifferential::shape(r->value), c.stored);
  }
}

// Where an object's rule keeps only the last member of a named key, each
// later member takes the place of the one before, and what that one met no
// longer counts: the budget it took (the later one has it), the values kept
// past the budget, the values the parser refuses and those too deep. What
// the last member meets, or what stands outside the members replaced, still
// counts; a key given any number of times costs one member.
TEST(JsonRead, OnlyTheLastMemberOfAKeyCounts) {
  JsonKeep type_only;
  type_only.kind = JsonKeep::Kind::TypeOnly;
  JsonKeep inner;
  inner.kind = JsonKeep::Kind::Some;
  inner.members = {{"id", &type_only}, {"all", &json_keep_all()}};
  inner.last_of_a_key = true;
  // Objects read as maps: of any key, only the last member is stored.
  JsonKeep map;
  map.last_of_any_key = true;
  JsonKeep some_map;
  some_map.kind = JsonKeep::Kind::Some;
  some_map.members = {{"named", &type_only}};
  some_map.other_members = &type_only;
  some_map.last_of_any_key = true;
  JsonKeep root;
  root.kind = JsonKeep::Kind::Some;
  root.members = {{"id", &type_only}, {"all", &json_keep_all()}, {"inner", &inner}, {"map", &map},
                  {"some_map", &some_map}};
  root.other_members = &json_keep_all();
  root.last_of_a_key = true;
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // `deep` as the last member of "all" in "inner": the arrays up to the
  // depth limit stored, the innermost holding none of its one element.
  std::string deep_stored = std::string(kJsonMaxDepth - 2, '[') + "]+1";
  for (std::size_t i = 0; i + 3 < kJsonMaxDepth; ++i) deep_stored += "]+0";
  std::string repeated = "{";
  for (int i = 0; i < 100000; ++i) repeated += R"("id":[0],)";
  repeated += R"("id":"last"})";
  std::string repeated_in_map = R"({"map":{)";
  for (int i = 0; i < 100000; ++i) repeated_in_map += R"("k":[0],)";
  repeated_in_map += R"("k":"last"}})";
  struct Case {
    std::string text;
    std::size_t max_values;
    std::string stored;
    std::array<bool, 4> met = {};  // over_budget, out_of_range, unpaired_surrogate, too_deep
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"x":2,"id":3})", 10, "{id:3,x:2}+1"},
      {R"({"all":[1e400],"all":["\ud800"],"all":{"\udfff":1},"all":)" + deep + R"(,"all":1})", 10, "{all:1}+4"},
      {R"({"all":[1,2,3,4,5,6],"all":[7,8]})", 4, "{all:[7,8]+0}+1"},
      {R"({"all":[1,2,3,4,5,6],"x":0,"all":[7,8]})", 4, "{all:[7,8]+0}+2", {true}},
      // What was read past while an earlier member held the budget stays
      // counted, though the last one leaves room.
      {R"({"all":[1,2,3,4,5,6],"x":0,"all":[7]})", 4, "{all:[7]+0}+2", {true}},
      {R"({"all":1,"all":1e400})", 10, "{all:inf}+1", {false, true}},
      {R"({"x":1e400,"all":"\ud800","x":0,"all":1})", 10, "{x:inf,all:1,x:0}+1", {false, true}},
      {R"({"inner":{"id":1,"all":-1e400,"all":2},"inner":{"all":)" + deep + R"(}})", 1000,
       "{inner:{all:" + deep_stored + "}+0}+1", {false, false, false, true}},
      {R"({"inner":{"all":[1e400]},"id":5,"inner":{"all":[1]}})", 10, "{inner:{all:[1]+0}+0,id:5}+1"},
      {repeated, 3, "{id:\"last\"}+100000"},
      {R"({"map":{"a":1e400,"b":["\ud800"],"\udfff":-1e400,"a":2,"b":[],"\uFFFD":3,"c":{"c":1,"c":1e400}}})", 20,
       "{map:{a:2,b:[]+0,\xEF\xBF\xBD:3,c:{c:1,c:inf}+0}+3}+0", {false, true}},
      {R"({"map":{"a":[1,2,3,4,5,6],"a":[7]}})", 4, "{map:{a:[7]+0}+1}+0"},
      {R"({"map":{"a":1,"b":2,"c":3}})", 3, "{map:{a:1}+2}+0", {true}},
      {repeated_in_map, 3, "{map:{k:\"last\"}+100000}+0"},
      {R"({"some_map":{"x":1e400,"named":"\ud800","x":{},"named":1,"y":[1e400]}})", 10,
       "{some_map:{x:{}+0,named:1,y:[]+1}+2}+0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80) + " within " + std::to_string(c.max_values));
    const auto r = json_parse_kept(c.text, root, c.max_values);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(KeepDifferential::shape(r->value), c.stored);
    EXPECT_EQ((std::array<bool, 4>{r->over_budget, r->out_of_range, r->unpaired_surrogate, r->too_deep}), c.met);
  }
}

// What the members whose rules say `apart` met is told apart from the rest,
// as a read that skipped them would meet the rest; where they took a share
// of a budget the rest went past, only such a read can tell.
TEST(JsonRead, WhatMembersApartMetIsToldApart) {
  JsonKeep apart;
  apart.apart = true;
  JsonKeep apart_scalar;
  apart_scalar.kind = JsonKeep::Kind::TypeOnly;
  apart_scalar.apart = true;
  JsonKeep inner;
  inner.kind = JsonKeep::Kind::Some;
  inner.members = {{"own", &apart}};
  inner.last_of_a_key = true;
  JsonKeep root;
  root.kind = JsonKeep::Kind::Some;
  root.members = {{"own", &apart}, {"own_scalar", &apart_scalar}, {"rest", &json_keep_all()}, {"inner", &inner}};
  root.last_of_a_key = true;
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  using Met = std::array<bool, 4>;  // over_budget, out_of_range, unpaired_surrogate, too_deep
  const auto met = [](const JsonMet& m) { return Met{m.over_budget, m.out_of_range, m.unpaired_surrogate, m.too_deep}; };
  struct Case {
    std::string text;
    std::size_t max_values;
    Met met;
    std::optional<Met> outside;
  };
  const std::vector<Case> cases = {
      {R"({"own":[1e400],"rest":1})", 10, {false, true}, Met{}},
      {R"({"own":[1],"rest":[1e400]})", 10, {false, true}, Met{false, true}},
      {R"({"own_scalar":"\ud800","own":{"\udfff":1}})", 10, {false, false, true}, Met{}},
      {R"({"rest":{"\ud800":1}})", 10, {false, false, true}, Met{false, false, true}},
      {R"({"own":)" + deep + "}", 1000, {false, false, false, true}, Met{}},
      {R"({"rest":)" + deep + "}", 1000, {false, false, false, true}, Met{false, false, false, true}},
      // Replaced, with their key or with the object they are in.
      {R"({"own":[1e400],"own":[1]})", 10, {}, Met{}},
      {R"({"inner":{"own":[1e400]},"inner":{"own":[1]}})", 10, {}, Met{}},
      // Budgets: the rest went past none of it, or past all of it while
      // they took none.
      {R"({"rest":1,"own":[1,2,3,4,5,6]})", 4, {true}, Met{}},
      {R"({"rest":[1,2,3,4,5,6],"own":1,"own_scalar":2})", 4, {true}, Met{true}},
      // The rest went past a budget they took a share of.
      {R"({"own":[1,2,3,4,5,6],"rest":1})", 4, {true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80) + " within " + std::to_string(c.max_values));
    const auto r = json_parse_kept(c.text, root, c.max_values);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(met(*r), c.met);
    ASSERT_EQ(r->outside_apart.has_value(), c.outside.has_value());
    if (c.outside) {
      EXPECT_EQ(met(*r->outside_apart), *c.outside);
    }
  }
}

// An object's key map orders its keys by hash, then by text: keys of one
// hash, which a client can make, are still told apart and found.
TEST(JsonRead, TheKeyMapTellsKeysOfOneHashApart) {
  using json_detail::OpenValues;
  JsonValue object;
  object.type = JsonValue::Type::Object;
  std::vector<OpenValues::NamedKey> named;
  OpenValues::KeyMap map(OpenValues::KeyOrder{&named, &object});
  const std::vector<std::string> keys = {"b", "a", "c", "", "ab", std::string("a\0b", 3)};
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    object.members.emplace_back(keys[slot], JsonValue{});
    named.emplace_back().last = slot;
    EXPECT_TRUE(map.insert(OpenValues::KeySlot{7, slot}).second);
  }
  // Slots are found by the hash and text they were made with, and by no other.
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    SCOPED_TRACE(keys[slot]);
    const auto found = map.find(OpenValues::KeyProbe{7, keys[slot]});
    ASSERT_NE(found, map.end());
    EXPECT_EQ(found->slot, slot);
    EXPECT_EQ(map.find(OpenValues::KeyProbe{8, keys[slot]}), map.end());
  }
  EXPECT_EQ(map.find(OpenValues::KeyProbe{7, "d"}), map.end());
  EXPECT_EQ(map.size(), keys.size());
}

// A null rule skips its value wherever it stands, even where the rule of
// the other members or elements would keep it.
TEST(JsonRead, NullRulesSkip) {
  JsonKeep root;
  root.kind = JsonKeep::Kind::Some;
  root.members = {{"skip", nullptr}, {"all", &json_keep_all()}};
  root.other_members = &json_keep_all();
  root.elements = {nullptr, &json_keep_all()};
  root.other_elements = &json_keep_all();
  struct Case {
    std::string text;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {R"({"skip":[1],"all":[2],"other":3,"skip":4})", "{all:[2]+0,other:3}+2"},
      {R"([[1],[2],3])", "[[2]+0,3]+1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json_parse_kept(c.text, root, 100);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(KeepDifferential::shape(r->value), c.stored);
  }
}

// A sequence read: its count of documents, or the error it gives.
TEST(JsonRead, Sequence) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {" \r\n\t ", 0, ""},
      {"{\"a\":1}\n{\"a\":2}\n", 2, ""},
      {"{\"a\":1}{\"a\":2}", 2, ""},
      {"1 2\n3", 3, ""},
      {"[]\r\n\r\n\"x\"", 2, ""},
      {"{\"a\":1}\n{\"a\":", 0,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 2 column 5"},
      {"{\"a\":1}\nx", 0, "syntax error while parsing value - invalid literal at line 2 column 1"},
      {"1\n01", 0, "syntax error while parsing value - invalid number; leading zeros are not allowed at line 2 column 2"},
      {"0 1 -0", 3, ""},
  };
  constexpr std::array<std::string_view, 1> fields = {"a"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json_parse_record_sequence(c.text, fields, [](JsonValue&&) {});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.count);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  std::vector<JsonValue> records;
  ASSERT_TRUE(json_parse_record_sequence("{\"a\":1}\n{\"a\":2}", fields,
                                         [&](JsonValue&& value) { records.push_back(std::move(value)); })
                  .ok());
  EXPECT_EQ(records[1].members[0].second.unsigned_, 2u);
  EXPECT_EQ(records[1].end.line, 2u);
  EXPECT_EQ(records[1].end.column, 7u);
}

}  // namespace
}  // namespace qorvex
