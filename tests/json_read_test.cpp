// Strict JSON reading: the value tree with positions, error texts, record
// sequences, the typed record reader and the filtered reading of records.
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

#include "json_twin.hpp"
#include "json_write.hpp"

namespace qorvex {
namespace {

JsonValue parse_ok(std::string_view text) {
  auto r = json_parse(text);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? std::move(*r) : JsonValue{};
}

// The whole tree that a read by rules is compared with: numbers beyond a
// double's range and strings with unpaired surrogate escapes read as a read
// by rules stores them (tests/json_twin.hpp).
Result<JsonValue> whole_tree(std::string_view text) {
  const test::JsonTwin twin = test::json_readable_twin(text);
  auto value = json_parse(twin.text);
  if (value) test::json_restore_unreadable(*value, twin);
  return value;
}

Result<std::vector<JsonValue>> whole_trees(std::string_view text) {
  const test::JsonTwin twin = test::json_readable_twin(text);
  auto values = json_parse_sequence(twin.text);
  if (values) {
    for (auto& value : *values) test::json_restore_unreadable(value, twin);
  }
  return values;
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
  const auto numbers = json_parse_sequence("0\n-10 7.5");
  ASSERT_TRUE(numbers.ok());
  ASSERT_EQ(numbers->size(), 3u);
  EXPECT_EQ((*numbers)[1].end.line, 2u);
  EXPECT_EQ((*numbers)[1].end.column, 3u);
  EXPECT_EQ((*numbers)[2].end.column, 7u);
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

// Every value counts once, containers and members' values included (keys do
// not); the value after the budget ends the parse where it stands.
TEST(JsonRead, ValueBudget) {
  struct Case {
    std::string text;
    std::size_t max_values;
    std::string error;  // empty: read
  };
  std::string zeros = "[0";
  for (int i = 1; i < 1000; ++i) zeros += ",0";
  zeros += ']';
  const std::vector<Case> cases = {
      {"7", 1, ""},
      {"7", 0, "too many values at line 1 column 1"},
      {R"("a long string counts once")", 1, ""},
      {"[]", 1, ""},
      {"[]", 0, "too many values at line 1 column 1"},
      {"[0,0,0]", 4, ""},
      {"[0,0,0]", 3, "too many values at line 1 column 7"},
      {"[[],[],[]]", 4, ""},
      {"[[],[],[]]", 3, "too many values at line 1 column 8"},
      {R"({"a":0,"a":0})", 3, ""},
      {R"({"a":0,"a":0})", 2, "too many values at line 1 column 13"},
      {R"({"a":[{"b":[0]}],"c":{}})", 6, ""},
      {R"({"a":[{"b":[0]}],"c":{}})", 5, "too many values at line 1 column 22"},
      {R"({"a":[{"b":[0]}],"c":{}})", 4, "too many values at line 1 column 14"},
      {zeros, 1000 + 1, ""},
      {zeros, 1000, "too many values at line 1 column 2001"},
      {zeros, 2, "too many values at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " within " + std::to_string(c.max_values));
    const auto r = json_parse(c.text, c.max_values);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(json_parse(c.text).value().end.column, r->end.column);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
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
// does, wherever the long ones sit among short ones and strings of digits.
TEST(JsonRead, LongNumbersInSequences) {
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
    const auto read = json_parse_sequence(text);
    ASSERT_TRUE(read.ok()) << read.error().message;
    ASSERT_EQ(read->size(), chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      JsonWriter alone, in_sequence;
      alone.value(*json_parse(chosen[i]));
      in_sequence.value((*read)[i]);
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
      if (pick(2) == 0) made.members.emplace_back(key, pick(4) == 0 ? nullptr : rule(depth - 1));
    }
    if (pick(2) == 0) made.other_members = rule(depth - 1);
    for (std::size_t i = pick(3); i > 0; --i) made.elements.push_back(pick(4) == 0 ? nullptr : rule(depth - 1));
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
    if (!container || keep == nullptr || keep->kind == JsonKeep::Kind::All) return shape(value);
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
        const bool kept = named != keep->members.end() || keep->other_members != nullptr;
        if (!kept) {
          ++omitted;
          continue;
        }
        text += (text.empty() ? "" : ",") + key + ":" +
                expected(member, named != keep->members.end() ? named->second : keep->other_members, handed);
      }
      return "{" + text + "}+" + std::to_string(omitted);
    }
    for (std::size_t i = 0; i < value.elements.size(); ++i) {
      const bool positional = i < keep->elements.size();
      if (!positional && keep->other_elements == nullptr) {
        ++omitted;
        continue;
      }
      const std::string element =
          expected(value.elements[i], positional ? keep->elements[i] : keep->other_elements, handed);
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
    const auto whole = whole_tree(text);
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
// store: with what it holds, every element or member of its text.
TEST(JsonRead, KeptPartsCountWhatTheyGoPast) {
  JsonKeep type_only_past;
  type_only_past.kind = JsonKeep::Kind::TypeOnly;
  type_only_past.past_budget = true;
  JsonKeep root;
  root.kind = JsonKeep::Kind::Some;
  root.members = {{"id", &type_only_past}, {"all", &json_keep_all()}};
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " within " + std::to_string(c.max_values));
    const auto r = json_parse_kept(c.text, root, c.max_values);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(KeepDifferential::shape(r->value), c.stored);
  }
}

// A sequence read (within a budget of values, when the case names one): its
// count of documents, or the error it gives.
struct SequenceCase {
  std::string text;
  std::size_t count;
  std::string error;  // empty: read
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

void expect_sequences(const std::vector<SequenceCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " within " + std::to_string(c.max_values));
    const bool bounded = c.max_values != std::numeric_limits<std::size_t>::max();
    const auto r = bounded ? json_parse_sequence(c.text, c.max_values) : json_parse_sequence(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->size(), c.count);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(JsonRead, Sequence) {
  expect_sequences({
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
  });
  const auto records = json_parse_sequence("{\"a\":1}\n{\"a\":2}");
  ASSERT_TRUE(records.ok());
  EXPECT_EQ((*records)[1].members[0].second.unsigned_, 2u);
  EXPECT_EQ((*records)[1].end.line, 2u);
  EXPECT_EQ((*records)[1].end.column, 7u);
}

// The budget of a sequence counts the values of all its documents together.
TEST(JsonRead, SequenceValueBudget) {
  expect_sequences({
      {"", 0, "", 0},
      {"7", 0, "too many values at line 1 column 1", 0},
      {"1 2 3", 3, "", 3},
      {"1 2 3", 0, "too many values at line 1 column 5", 2},
      {"[0,0]\n[0,0]", 2, "", 6},
      {"[0,0]\n[0,0]", 0, "too many values at line 2 column 5", 5},
      {"{\"a\":[0]}\n{\"a\":[0]}", 0, "too many values at line 2 column 8", 5},
  });
}

// Reads a Counter {name, busy, total} and returns its fields or the error.
std::string read_counter(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return doc.error().message;
  auto record = JsonRecord::open(*doc, "struct Counter", {"name", "busy", "total"});
  if (!record) return record.error().message;
  auto name = record->required_string("name");
  if (!name) return name.error().message;
  auto busy = record->required_u64("busy");
  if (!busy) return busy.error().message;
  auto total = record->required_u64("total");
  if (!total) return total.error().message;
  return *name + "/" + std::to_string(*busy) + "/" + std::to_string(*total);
}

TEST(JsonRead, RecordErrors) {
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {R"({"name":"cpu0","busy":1,"total":2})", "cpu0/1/2"},
      {R"({"total":2,"x":[1],"busy":1,"name":"cpu0","x":null})", "cpu0/1/2"},
      {R"(["cpu0",1,2])", "cpu0/1/2"},
      {R"(["cpu0",1])", "invalid length 2, expected struct Counter with 3 elements at line 1 column 10"},
      {R"(["cpu0",1,2,3])", "invalid length 4, expected struct Counter with 3 elements at line 1 column 14"},
      {R"("cpu0")", "invalid type: string, expected struct Counter at line 1 column 6"},
      {R"(7)", "invalid type: integer, expected struct Counter at line 1 column 1"},
      {R"(-7)", "invalid type: integer, expected struct Counter at line 1 column 2"},
      {R"(7.5)", "invalid type: floating point, expected struct Counter at line 1 column 3"},
      {R"(true)", "invalid type: boolean, expected struct Counter at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct Counter at line 1 column 4"},
      {R"({"busy":1,"total":2})", "missing field `name` at line 1 column 20"},
      {R"({"name":"a","busy":1,"total":2,"busy":3})", "duplicate field `busy` at line 1 column 39"},
      {R"({"name":"a","busy":-1,"total":2})", "invalid value: integer, expected u64 at line 1 column 21"},
      {R"({"name":"a","busy":1.5,"total":2})", "invalid type: floating point, expected u64 at line 1 column 22"},
      {R"({"name":"a","busy":1e2,"total":2})", "invalid type: floating point, expected u64 at line 1 column 22"},
      {R"({"name":"a","busy":"1","total":2})", "invalid type: string, expected u64 at line 1 column 22"},
      {R"({"name":"a","busy":null,"total":2})", "invalid type: null, expected u64 at line 1 column 23"},
      {R"({"name":"a","busy":[1],"total":2})", "invalid type: sequence, expected u64 at line 1 column 22"},
      {R"({"name":"a","busy":{},"total":2})", "invalid type: map, expected u64 at line 1 column 21"},
      {R"({"name":5,"busy":1,"total":2})", "invalid type: integer, expected a string at line 1 column 9"},
      {R"({"name":"a","busy":1,"total":18446744073709551616})", "invalid type: floating point, expected u64 at line 1 column 49"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_counter(c.text), c.result);
  }
}

TEST(JsonRead, TypedConversions) {
  const JsonValue v = parse_ok(R"([4294967295, 4294967296, -1, 2.0, "s", true, null, [1], 3])");
  const auto& e = v.elements;
  EXPECT_EQ(*json_as_u32(e[0]), 4294967295u);
  EXPECT_EQ(json_as_u32(e[1]).error().message, "invalid value: integer, expected u32 at line 1 column 23");
  EXPECT_EQ(json_as_u32(e[2]).error().message, "invalid value: integer, expected u32 at line 1 column 27");
  EXPECT_EQ(json_as_u32(e[3]).error().message, "invalid type: floating point, expected u32 at line 1 column 32");
  EXPECT_EQ(*json_as_u64(e[1]), 4294967296u);
  EXPECT_EQ(*json_as_f64(e[2]), -1.0);
  EXPECT_EQ(*json_as_f64(e[3]), 2.0);
  EXPECT_EQ(json_as_f64(e[4]).error().message, "invalid type: string, expected f64 at line 1 column 37");
  EXPECT_EQ(*json_as_string(e[4]), "s");
  EXPECT_EQ(*json_as_bool(e[5]), true);
  EXPECT_EQ(json_as_bool(e[6]).error().message, "invalid type: null, expected a boolean at line 1 column 49");
  EXPECT_EQ((*json_as_array(e[7]))->size(), 1u);
  EXPECT_EQ(json_as_array(e[8]).error().message, "invalid type: integer, expected a sequence at line 1 column 57");
  EXPECT_EQ(json_as_string(e[5]).error().message, "invalid type: boolean, expected a string at line 1 column 43");
  EXPECT_EQ(json_type_name(e[7]), "sequence");
}

TEST(JsonRead, OptionalFields) {
  const JsonValue v = parse_ok(R"({"a":null,"b":"x","c":7,"d":1,"d":2})");
  auto r = JsonRecord::open(v, "struct T", {"a", "b", "c", "d", "e"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->optional_string("a"), std::nullopt);
  EXPECT_EQ(*r->optional_string("e"), std::nullopt);
  EXPECT_EQ(*r->optional_string("b"), std::optional<std::string>("x"));
  EXPECT_EQ(*r->optional_u64("c"), std::optional<std::uint64_t>(7));
  EXPECT_EQ(*r->optional_u32("c"), std::optional<std::uint32_t>(7));
  EXPECT_EQ(*r->optional_f64("c"), std::optional<double>(7.0));
  EXPECT_EQ(*r->optional_bool("a"), std::nullopt);
  EXPECT_EQ(r->optional_u64("b").error().message, "invalid type: string, expected u64 at line 1 column 17");
  EXPECT_EQ(r->optional_u64("d").error().message, "duplicate field `d` at line 1 column 35");
  EXPECT_EQ(r->required_string("a").error().message, "invalid type: null, expected a string at line 1 column 9");
  EXPECT_EQ(r->required("e").error().message, "missing field `e` at line 1 column 36");
  EXPECT_EQ(*r->optional("e"), nullptr);
  EXPECT_EQ(r->expected(), "struct T");

  // Positional records take fields by index; null still counts as absent.
  const JsonValue arr = parse_ok(R"([null, "x"])");
  auto p = JsonRecord::open(arr, "struct P", {"a", "b"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->optional_string("a"), std::nullopt);
  EXPECT_EQ(*p->required_string("b"), "x");
  EXPECT_EQ(p->required_bool("b").error().message, "invalid type: string, expected a boolean at line 1 column 10");
}

// Reads a Sample: {"kind":"native"} or {"kind":"hyper_v","physical":[...],...}.
std::string read_sample(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return doc.error().message;
  auto sample = JsonRecord::open_tagged(*doc, "internally tagged enum Sample");
  if (!sample) return sample.error().message;
  auto kind = sample->tag("kind", {"native", "hyper_v"});
  if (!kind) return kind.error().message;
  if (*kind == "native") return "native";
  auto hv = JsonRecord::open_variant(*doc, "struct variant Sample::HyperV", {"physical", "root", "guest"});
  if (!hv) return hv.error().message;
  std::string out = "hyper_v";
  for (const char* list : {"physical", "root", "guest"}) {
    auto value = hv->required(list);
    if (!value) return value.error().message;
    auto items = json_as_array(**value);
    if (!items) return items.error().message;
    out += " " + std::to_string((*items)->size());
  }
  return out;
}

TEST(JsonRead, TaggedRecords) {
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"native"})", "native"},
      {R"({"other":1,"kind":"native","kind2":"x"})", "native"},
      {R"({"physical":[1,2],"root":[],"guest":[],"kind":"hyper_v"})", "hyper_v 2 0 0"},
      {R"(["native"])", "native"},
      {R"(["hyper_v",[1],[2,3],[]])", "hyper_v 1 2 0"},
      {R"(["hyper_v",[1],[2,3]])", "invalid length 2, expected struct variant Sample::HyperV with 3 elements at line 1 column 21"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"Native"})", "unknown variant, expected `native` or `hyper_v` at line 1 column 16"},
      {R"({"kind":"secret-value"})", "unknown variant, expected `native` or `hyper_v` at line 1 column 22"},
      {R"({"kind":1})", "invalid type: integer, expected variant identifier at line 1 column 9"},
      {R"({"kind":"native","kind":"native"})", "duplicate field `kind` at line 1 column 32"},
      {R"("native")", "invalid type: string, expected internally tagged enum Sample at line 1 column 8"},
      {R"({"kind":"hyper_v","root":[],"guest":[]})", "missing field `physical` at line 1 column 39"},
      {R"({"kind":"hyper_v","physical":{},"root":[],"guest":[]})", "invalid type: map, expected a sequence at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_sample(c.text), c.result);
  }
}

TEST(JsonRead, VariantTexts) {
  const JsonValue v = parse_ok(R"({"source":"x"})");
  auto r = JsonRecord::open_tagged(v, "internally tagged enum RawHostCpuSample");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tag("source", {"only"}).error().message, "unknown variant, expected `only` at line 1 column 13");
  EXPECT_EQ(r->tag("source", {"a", "b", "c"}).error().message,
            "unknown variant, expected one of `a`, `b`, `c` at line 1 column 13");
  EXPECT_EQ(*r->tag("source", {"a", "x"}), "x");
}


// ---- Filtered reading ----

constexpr std::array<std::string_view, 3> kFilterFields = {"a", "b", "c"};

// What a filtered record holds: its type, then each kept member or element
// with its type, a shell's count of what it went past, and where it ended;
// "+N" for what the record went past.
std::string kept_shape(const JsonValue& record) {
  const auto one = [](const JsonValue& value) {
    std::string text(json_type_name(value));
    if (value.type == JsonValue::Type::String) text += " \"" + value.string + "\"";
    if (value.type == JsonValue::Type::Array || value.type == JsonValue::Type::Object) {
      text += "(" + std::to_string(value.elements.size() + value.members.size()) + "+" +
              std::to_string(value.omitted) + ")";
    }
    return text + "@" + std::to_string(value.end.line) + ":" + std::to_string(value.end.column);
  };
  std::string text = one(record) + " {";
  for (const auto& [key, value] : record.members) text += " " + key + "=" + one(value);
  for (const auto& value : record.elements) text += " " + one(value);
  return text + " }";
}

TEST(JsonRead, FilteredRecordKeepsOnlyItsFields) {
  struct Case {
    std::string text;
    std::string shape;  // or the error
  };
  const std::vector<Case> cases = {
      {R"({"a":"1","x":[1,{"y":2}],"c":"3"})", R"(map(2+1)@1:33 { a=string "1"@1:8 c=string "3"@1:32 })"},
      {R"({"x":{"a":"no"},"a":"yes","a":"again"})",
       R"(map(2+1)@1:38 { a=string "yes"@1:25 a=string "again"@1:37 })"},
      {R"({"a":[1,[2,3],{}],"b":{"c":"d"},"c":null})",
       R"(map(3+0)@1:41 { a=sequence(0+3)@1:17 b=map(0+1)@1:31 c=null@1:40 })"},
      {R"(["1","2","3"])", R"(sequence(3+0)@1:13 { string "1"@1:4 string "2"@1:8 string "3"@1:12 })"},
      {R"(["1",[7,7],"3",{"x":1},5])", R"(sequence(3+2)@1:25 { string "1"@1:4 sequence(0+2)@1:10 string "3"@1:14 })"},
      {R"({})", "map(0+0)@1:2 { }"},
      {R"("text")", R"(string "text"@1:6 { })"},
      {"12", "integer@1:2 { }"},
      {R"({"a":"1","x":[01]})", "syntax error while parsing value - invalid number; leading zeros are not allowed at line 1 column 16"},
      {R"({"x":{"y":[1,]}})", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 14"},
      {R"({"a":"1"} {})", "trailing characters at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json_parse_record(c.text, kFilterFields);
    EXPECT_EQ(r.ok() ? kept_shape(*r) : r.error().message, c.shape);
  }
}

// Nothing that is not kept is read into a tree, however deep it goes; what
// is kept is as shallow as it ever was.
TEST(JsonRead, FilteredReadHasNoDepthLimitOutsideTheFields) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto skipped = json_parse_record(R"({"a":"1","x":)" + deep + "}", kFilterFields);
  ASSERT_TRUE(skipped.ok()) << skipped.error().message;
  EXPECT_EQ(kept_shape(*skipped), R"(map(1+1)@1:200014 { a=string "1"@1:8 })");
  const auto shell = json_parse_record(R"({"a":)" + deep + "}", kFilterFields);
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  EXPECT_EQ(kept_shape(*shell), "map(1+0)@1:200006 { a=sequence(0+1)@1:200005 }");
  // Unclosed, it is still broken JSON.
  const auto open = json_parse_record(R"({"x":)" + std::string(100000, '['), kFilterFields);
  ASSERT_FALSE(open.ok());
  EXPECT_NE(open.error().message.find("at line 1 column 100005"), std::string::npos) << open.error().message;
  // The whole tree keeps its limit.
  EXPECT_EQ(json_parse(R"({"x":)" + deep + "}").error().message, "recursion limit exceeded at line 1 column 133");
}

// Each record of an array goes to the sink as it ends; the document must be
// an array, as json_as_array says.
TEST(JsonRead, FilteredRecordArray) {
  struct Case {
    std::string text;
    std::vector<std::string> shapes;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"[]", {}, ""},
      {R"([{"a":"1","z":{}} , 7, ["x",[1]], "s"])",
       {R"(map(1+1)@1:17 { a=string "1"@1:9 })", "integer@1:21 { }",
        "sequence(2+0)@1:32 { string \"x\"@1:27 sequence(0+1)@1:31 }", R"(string "s"@1:37 { })"},
       ""},
      {R"({"a":[1,2]})", {}, "invalid type: map, expected a sequence at line 1 column 11"},
      {R"("a")", {}, "invalid type: string, expected a sequence at line 1 column 3"},
      {"[{}] x", {}, "trailing characters at line 1 column 6"},
      {"[{},", {}, "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> shapes;
    const auto r = json_parse_record_array(c.text, kFilterFields,
                                           [&](JsonValue&& record) { shapes.push_back(kept_shape(record)); });
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.shapes.size());
      EXPECT_EQ(shapes, c.shapes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
      if (c.error.starts_with("invalid type")) {
        EXPECT_EQ(json_as_array(*json_parse(c.text)).error().message, c.error);
      }
    }
  }
}

// Random texts of records: fields and other keys, given twice or not at all,
// values of every type nested a few levels, array records of any length,
// white space, and now and then a byte changed or the text cut short.
class RecordTexts {
 public:
  explicit RecordTexts(std::uint32_t seed) : rng_(seed) {}

  std::string record() {
    if (pick(3) == 0) return sound_record();
    if (pick(8) == 0) return value(1);
    if (pick(4) == 0) {
      std::string text = "[";
      const std::size_t count = pick(6);
      for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? "," : "") + field_value();
      return text + "]";
    }
    static const char* const kKeys[] = {"a", "b", "c", "a", "b", "c", "x", "y", "a ", "", "\\u0061"};
    std::string text = "{";
    const std::size_t count = pick(8);
    for (std::size_t i = 0; i < count; ++i) {
      text += (i > 0 ? "," : "") + space() + "\"" + kKeys[pick(std::size(kKeys))] + "\"" + space() + ":" + space();
      text += pick(2) == 0 ? field_value() : value(0);
    }
    return text + "}";
  }

  std::string records(bool array) {
    std::string text = array ? "[" : "";
    const std::size_t count = pick(5);
    for (std::size_t i = 0; i < count; ++i) text += (array && i > 0 ? "," : "") + space() + record() + space();
    return array ? text + "]" : text;
  }

  // Now and then a byte changed or the end cut off.
  std::string damaged(std::string text) {
    static const char kBytes[] = "{}[],:\"0 \n\\x-";
    if (!text.empty() && pick(10) == 0) text[pick(text.size())] = kBytes[pick(sizeof kBytes - 1)];
    if (!text.empty() && pick(10) == 0) text.resize(pick(text.size()));
    return text;
  }

 private:
  // The three fields once each as texts, in any order, among other keys.
  std::string sound_record() {
    if (pick(4) == 0) return "[\"1\", \"2\",\"3\"]";
    std::vector<std::string> members = {"\"a\":\"1\"", "\"b\":\"2\"", "\"c\":\"3\""};
    for (std::size_t i = pick(4); i > 0; --i) members.push_back("\"" + std::string(pick(2) == 0 ? "x" : "y") + "\":" + value(0));
    std::shuffle(members.begin(), members.end(), rng_);
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i > 0 ? "," : "") + space() + members[i];
    return text + "}";
  }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string space() {
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t\r\n "};
    return kSpaces[pick(std::size(kSpaces))];
  }
  std::string field_value() {
    static const char* const kTexts[] = {"\"\"", "\"1%\"", "\"q\\\"\\u00e9\"", "\"\\ud83d\\ude00\"", "\"\\udc00\""};
    return pick(4) == 0 ? value(1) : kTexts[pick(std::size(kTexts))];
  }
  std::string value(int depth) {
    static const char* const kScalars[] = {"0", "-0", "12", "-3", "1.5", "2e3", "1e400", "\"\\ud800x\"", "01", "true", "false",
                                           "null", "\"s\"", "\"\"", "18446744073709551616"};
    const std::size_t kind = depth >= 4 ? 0 : pick(4);
    std::string text;
    if (kind == 2) {
      text = "[";
      const std::size_t count = pick(4);
      for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? "," : "") + value(depth + 1);
      return text + "]";
    }
    if (kind == 3) {
      text = "{";
      const std::size_t count = pick(4);
      for (std::size_t i = 0; i < count; ++i) {
        text += std::string(i > 0 ? "," : "") + "\"" + (pick(2) == 0 ? "a" : "k") + "\":" + value(depth + 1);
      }
      return text + "}";
    }
    return kScalars[pick(std::size(kScalars))];
  }

  std::mt19937 rng_;
};

// The fields of one record as a JsonRecord reads them, or its error.
Result<std::string> read_fields(const JsonValue& value) {
  auto record = JsonRecord::open(value, "struct R", kFilterFields);
  if (!record) return std::move(record).error();
  std::string text;
  for (std::string_view field : kFilterFields) {
    auto read = record->required_string(field);
    if (!read) return std::move(read).error();
    text += *read + "|";
  }
  return text;
}

// No filtered record holds more than its fields, and no kept array or
// object holds anything.
void expect_only_fields_kept(const JsonValue& record) {
  const auto shell = [](const JsonValue& value) { return value.elements.empty() && value.members.empty(); };
  EXPECT_LE(record.elements.size(), kFilterFields.size());
  for (const auto& value : record.elements) EXPECT_TRUE(shell(value));
  for (const auto& [key, value] : record.members) {
    EXPECT_NE(std::find(kFilterFields.begin(), kFilterFields.end(), key), kFilterFields.end()) << key;
    EXPECT_TRUE(shell(value));
  }
}

// What a reader of records makes of them: the first error, or every
// record's fields.
struct RecordsRead {
  std::string text;
  std::optional<Error> error;
  void take(const JsonValue& value) {
    if (error) return;
    auto fields = read_fields(value);
    if (fields) {
      text += *fields + "\n";
    } else {
      error = std::move(fields).error();
    }
  }
  template <typename T>
  [[nodiscard]] std::string result(const Result<T>& parsed) const {
    if (!parsed) return "error " + parsed.error().message;
    if (error) return "error " + error->message;
    return text;
  }
  // A record of a filtered read, checked for what it keeps, then taken.
  void take_filtered(const JsonValue& record) {
    expect_only_fields_kept(record);
    take(record);
  }
};

// A filtered read ends where the whole tree read record by record ends: the
// same fields, the same first error at the same position, the same count
// (numbers beyond a double's range and unpaired surrogate escapes are
// refused only in the fields read).
TEST(JsonRead, FilteredReadMatchesTheWholeTree) {
  RecordTexts texts(20260514);
  // Outcomes of the single records, the sequences and the arrays: read,
  // failed in their JSON, failed in a record.
  std::size_t outcomes[3][3] = {};
  const auto count = [&](std::size_t form, const auto& parsed, const RecordsRead& read) {
    ++outcomes[form][!parsed ? 1 : read.error ? 2 : 0];
  };
  for (int i = 0; i < 6000; ++i) {
    const std::string one = texts.damaged(texts.record());
    const std::string sequence = texts.damaged(texts.records(false));
    const std::string array = texts.damaged(texts.records(true));
    SCOPED_TRACE(one + "\n" + sequence + "\n" + array);

    RecordsRead whole_one;
    const auto parsed_one = whole_tree(one);
    if (parsed_one) whole_one.take(*parsed_one);
    RecordsRead kept_one;
    const auto filtered_one = json_parse_record(one, kFilterFields);
    if (filtered_one) kept_one.take_filtered(*filtered_one);
    EXPECT_EQ(kept_one.result(filtered_one), whole_one.result(parsed_one));

    RecordsRead whole_sequence;
    const auto parsed_sequence = whole_trees(sequence);
    if (parsed_sequence) {
      for (const auto& value : *parsed_sequence) whole_sequence.take(value);
    }
    RecordsRead kept_sequence;
    const auto filtered_sequence = json_parse_record_sequence(
        sequence, kFilterFields, [&](JsonValue&& record) { kept_sequence.take_filtered(record); });
    EXPECT_EQ(kept_sequence.result(filtered_sequence), whole_sequence.result(parsed_sequence));
    if (parsed_sequence && filtered_sequence) {
      EXPECT_EQ(*filtered_sequence, parsed_sequence->size());
    }

    RecordsRead whole_array;
    Result<std::size_t> parsed_array = Error::msg("");
    if (auto document = whole_tree(array); !document) {
      parsed_array = std::move(document).error();
    } else if (auto elements = json_as_array(*document); !elements) {
      parsed_array = std::move(elements).error();
    } else {
      for (const auto& value : **elements) whole_array.take(value);
      parsed_array = (*elements)->size();
    }
    RecordsRead kept_array;
    const auto filtered_array = json_parse_record_array(
        array, kFilterFields, [&](JsonValue&& record) { kept_array.take_filtered(record); });
    EXPECT_EQ(kept_array.result(filtered_array), whole_array.result(parsed_array));
    if (parsed_array && filtered_array) {
      EXPECT_EQ(*filtered_array, *parsed_array);
    }

    count(0, parsed_one, whole_one);
    count(1, parsed_sequence, whole_sequence);
    count(2, parsed_array, whole_array);
    if (HasFailure()) break;
  }
  // Every outcome was met often in every form.
  for (const auto& form : outcomes) {
    for (const std::size_t times : form) EXPECT_GT(times, 600u);
  }
}

// A number beyond a double's range or a string with an unpaired surrogate
// escape fails a read by rules only where the rules store it: elsewhere it is
// read past; stored, the number is an infinity of its sign and the string is
// marked, which the typed readings refuse at the value's end. The whole read
// refuses both wherever they stand.
TEST(JsonRead, ValuesTheParserRefusesFailOnlyWhereStored) {
  const std::string digits = "1" + std::string(400, '0');
  struct Case {
    std::string text;
    std::string shape;   // or the JSON error
    std::string fields;  // what read_fields makes of it
  };
  const std::vector<Case> cases = {
      {R"({"a":"1","x":1e400,"b":"2","c":"3"})", "", "1|2|3|"},
      {R"({"a":"1","x":[-1e400,{"y":1E+999}],"b":"2","c":"3"})", "", "1|2|3|"},
      {R"({"x":)" + digits + R"(,"a":"1","b":"2","c":"3","y":-)" + digits + "e-5}", "", "1|2|3|"},
      {R"({"a":"1","b":[1e400],"c":"3"})", "", "invalid type: sequence, expected a string at line 1 column 20"},
      {R"({"a":1e400,"b":"2","c":"3"})", "", "number out of range at line 1 column 10"},
      {R"({"b":"2","a":-1E400})", "", "number out of range at line 1 column 19"},
      {R"(["1",)" + digits + R"(,"3"])", "", "number out of range at line 1 column 406"},
      {R"({"a":"1","x":"\ud800","b":"2","\udc00":"?","c":"\ud83d\ude00"})", "", "1|2|\xF0\x9F\x98\x80|"},
      {R"({"a":"1","x":["\ud800\u0041"],"b":"\\ud800","c":"3"})", "", "1|\\ud800|3|"},
      {R"({"a":"\udc00x","b":"2","c":"3"})", "", "invalid string: unpaired surrogate escape at line 1 column 14"},
      {R"({"a":"1","b":"2","c":"\ud83d\ude00\udbff"})", "", "invalid string: unpaired surrogate escape at line 1 column 41"},
      {R"({"a":"1","x":1e400.5})", "syntax error while parsing object - invalid literal; expected '}' at line 1 column 19", ""},
      {R"({"a":"1","x":1e400)", "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 18", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto r = json_parse_record(c.text, kFilterFields);
    if (!c.shape.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.shape);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto fields = read_fields(*r);
    EXPECT_EQ(fields ? *fields : fields.error().message, c.fields);
    const auto whole = json_parse(c.text);
    ASSERT_FALSE(whole.ok());
    EXPECT_TRUE(whole.error().message.starts_with("number out of range") ||
                whole.error().message.find("invalid string: surrogate") != std::string::npos)
        << whole.error().message;
  }

  // Records handed to a sink before such a number are handed once.
  std::vector<std::string> handed;
  const auto array = json_parse_record_array(R"([{"a":"1"},{"a":"2"},{"x":1e400,"a":"3"},{"a":"4"}])", kFilterFields,
                                             [&](JsonValue&& record) { handed.push_back(kept_shape(record)); });
  ASSERT_TRUE(array.ok()) << array.error().message;
  EXPECT_EQ(*array, 4u);
  EXPECT_EQ(handed, (std::vector<std::string>{R"(map(1+0)@1:10 { a=string "1"@1:9 })",
                                              R"(map(1+0)@1:20 { a=string "2"@1:19 })",
                                              R"(map(1+1)@1:40 { a=string "3"@1:39 })",
                                              R"(map(1+0)@1:50 { a=string "4"@1:49 })"}));

  // A read by rules says it stored one.
  const auto kept = json_parse_kept(R"({"a":[1,-1e400],"b":1e400})", json_keep_all(), 100);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_TRUE(kept->out_of_range);
  EXPECT_EQ(kept->value.members.at(0).second.elements.at(1).floating, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_as_f64(kept->value.members.at(1).second).error().message, "number out of range at line 1 column 25");
  EXPECT_FALSE(json_parse_kept(R"({"a":1e300})", json_keep_all(), 100)->out_of_range);
}

}  // namespace
}  // namespace qorvex
