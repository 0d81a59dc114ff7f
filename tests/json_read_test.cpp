// Strict JSON reading: the value tree with positions, error texts, record
// sequences and the typed record reader.
#include "json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace qorvex
