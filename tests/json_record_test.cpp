// Records in JSON: the typed record reader, and the reading of records that
// keeps only their fields, against the whole tree.
#include "json_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_twin.hpp"

namespace qorvex {
namespace {

// Parses text and, on failure, records a non-fatal test failure with the parser's message. It then
// returns a default JsonValue so the caller keeps running; on success the parsed tree is moved out
// of the result.
JsonValue parse_ok(std::string_view text) {
  auto r = json_parse(text);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? std::move(*r) : JsonValue{};
}

// Reads a Counter {name, busy, total} and returns its fields or the error.
std::string read_counter(std::string_view text) {
  // Each step returns the first error message it meets, so the order of the steps decides which
  // fault a case reports: JSON syntax, then record shape, then name, busy and total in turn.
  auto doc = json_parse(text);
  if (!doc) return doc.error().message;
  // From the cases below, open takes either an object, matched by key with unknown keys ignored
  // even when repeated, or a positional array whose length must equal the field count. The type
  // name passed here is the text used in every "expected ..." message.
  auto record = JsonRecord::open(*doc, "struct Counter", {"name", "busy", "total"});
  if (!record) return record.error().message;
  auto name = record->required_string("name");
  if (!name) return name.error().message;
  auto busy = record->required_u64("busy");
  if (!busy) return busy.error().message;
  auto total = record->required_u64("total");
  if (!total) return total.error().message;
  // A successful read joins the three values with slashes, e.g. name "cpu0", busy 1, total 2 gives
  // "cpu0/1/2".
  return *name + "/" + std::to_string(*busy) + "/" + std::to_string(*total);
}

TEST(JsonRecord, RecordErrors) {
  struct Case {
    std::string text;
    std::string result;
  };
  // Positions in these messages are the 1-based column where the offending value ends. For
  // example, `"cpu0"` is six characters, so its type error says column 6. Record-level faults
  // (missing field, wrong length) point at the closing bracket or brace, and a duplicate points at
  // the end of the second value: column 39 is the `3` of the repeated "busy". A negative number is
  // the right type but an invalid value. Any fraction or exponent, and an integer past the u64
  // range, counts as floating point.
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
    // Tags every failure in this iteration with the input text, so a failing case can be found
    // among the others.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_counter(c.text), c.result);
  }
}

// The elements probe the edges. 4294967295 is the largest value u32 takes, and 4294967296 is one
// past it. -1 is in type but not in range, and 2.0 is floating point even though it is integral.
// Columns are where each element ends, e.g. 4294967296 occupies columns 14 to 23.
TEST(JsonRecord, TypedConversions) {
  const JsonValue v = parse_ok(R"([4294967295, 4294967296, -1, 2.0, "s", true, null, [1], 3])");
  const auto& e = v.elements;
  EXPECT_EQ(*json_as_u32(e[0]), 4294967295u);
  EXPECT_EQ(json_as_u32(e[1]).error().message, "invalid value: integer, expected u32 at line 1 column 23");
  EXPECT_EQ(json_as_u32(e[2]).error().message, "invalid value: integer, expected u32 at line 1 column 27");
  EXPECT_EQ(json_as_u32(e[3]).error().message, "invalid type: floating point, expected u32 at line 1 column 32");
  EXPECT_EQ(*json_as_u64(e[1]), 4294967296u);
  // f64 takes integers as well as floating point, so -1 reads as -1.0, while u32 refused the same
  // 2.0 that f64 accepts.
  EXPECT_EQ(*json_as_f64(e[2]), -1.0);
  EXPECT_EQ(*json_as_f64(e[3]), 2.0);
  EXPECT_EQ(json_as_f64(e[4]).error().message, "invalid type: string, expected f64 at line 1 column 37");
  EXPECT_EQ(*json_as_string(e[4]), "s");
  EXPECT_EQ(*json_as_bool(e[5]), true);
  EXPECT_EQ(json_as_bool(e[6]).error().message, "invalid type: null, expected a boolean at line 1 column 49");
  // json_as_array yields something dereferenced to the element list, hence the double indirection
  // before size().
  EXPECT_EQ((*json_as_array(e[7]))->size(), 1u);
  EXPECT_EQ(json_as_array(e[8]).error().message, "invalid type: integer, expected a sequence at line 1 column 57");
  EXPECT_EQ(json_as_string(e[5]).error().message, "invalid type: boolean, expected a string at line 1 column 43");
  // json_type_name gives the same noun the error messages use for a value's type.
  EXPECT_EQ(json_type_name(e[7]), "sequence");
}

TEST(JsonRecord, OptionalFields) {
  // "a" is null, "e" is a field that never appears, and "d" is given twice. The column of "d"'s
  // second value, 35, is where the duplicate is reported.
  const JsonValue v = parse_ok(R"({"a":null,"b":"x","c":7,"d":1,"d":2})");
  auto r = JsonRecord::open(v, "struct T", {"a", "b", "c", "d", "e"});
  ASSERT_TRUE(r.ok());
  // Optional reads treat null and absence alike as nullopt, while the required read of the same
  // null "a" below is a type error.
  EXPECT_EQ(*r->optional_string("a"), std::nullopt);
  EXPECT_EQ(*r->optional_string("e"), std::nullopt);
  EXPECT_EQ(*r->optional_string("b"), std::optional<std::string>("x"));
  // The same field can be read repeatedly and under different types; 7 passes as u64, u32 and f64.
  EXPECT_EQ(*r->optional_u64("c"), std::optional<std::uint64_t>(7));
  EXPECT_EQ(*r->optional_u32("c"), std::optional<std::uint32_t>(7));
  EXPECT_EQ(*r->optional_f64("c"), std::optional<double>(7.0));
  EXPECT_EQ(*r->optional_bool("a"), std::nullopt);
  EXPECT_EQ(r->optional_u64("b").error().message, "invalid type: string, expected u64 at line 1 column 17");
  // An optional read still refuses a duplicated field rather than picking one of its values.
  EXPECT_EQ(r->optional_u64("d").error().message, "duplicate field `d` at line 1 column 35");
  EXPECT_EQ(r->required_string("a").error().message, "invalid type: null, expected a string at line 1 column 9");
  // A missing field is reported at the record's closing brace, column 36.
  EXPECT_EQ(r->required("e").error().message, "missing field `e` at line 1 column 36");
  // The untyped optional read signals absence with a null pointer rather than an error.
  EXPECT_EQ(*r->optional("e"), nullptr);
  EXPECT_EQ(r->expected(), "struct T");

  // Positional records take fields by index; null still counts as absent.
  const JsonValue arr = parse_ok(R"([null, "x"])");
  // Field names map to positions here: "a" is element 0 and "b" element 1.
  auto p = JsonRecord::open(arr, "struct P", {"a", "b"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->optional_string("a"), std::nullopt);
  EXPECT_EQ(*p->required_string("b"), "x");
  // Column 10 is the closing quote of "x", the second element.
  EXPECT_EQ(p->required_bool("b").error().message, "invalid type: string, expected a boolean at line 1 column 10");
}

// Reads a Sample: {"kind":"native"} or {"kind":"hyper_v","physical":[...],...}.
std::string read_sample(std::string_view text) {
  // Two stages: open_tagged opens the document as a tagged enum, and tag reads the named member
  // and checks it against the allowed names. Only for the data-carrying variant is the same
  // document opened again with open_variant and that variant's fields. In the array form the cases
  // show the tag as the first element, with the variant's fields following it.
  auto doc = json_parse(text);
  if (!doc) return doc.error().message;
  auto sample = JsonRecord::open_tagged(*doc, "internally tagged enum Sample");
  if (!sample) return sample.error().message;
  auto kind = sample->tag("kind", {"native", "hyper_v"});
  if (!kind) return kind.error().message;
  if (*kind == "native") return "native";
  // open_variant takes the original document, not the tagged record, so it reopens the same value
  // with the variant's field list.
  auto hv = JsonRecord::open_variant(*doc, "struct variant Sample::HyperV", {"physical", "root", "guest"});
  if (!hv) return hv.error().message;
  std::string out = "hyper_v";
  // Each list field must be present and an array. Its size is appended, e.g. physical [1,2], root
  // [] and guest [] give "hyper_v 2 0 0".
  for (const char* list : {"physical", "root", "guest"}) {
    auto value = hv->required(list);
    if (!value) return value.error().message;
    auto items = json_as_array(**value);
    if (!items) return items.error().message;
    out += " " + std::to_string((*items)->size());
  }
  return out;
}

TEST(JsonRecord, TaggedRecords) {
  struct Case {
    std::string text;
    std::string result;
  };
  // Tag matching is exact and case sensitive, so "Native" is refused. Other keys are ignored,
  // including look-alikes such as "kind2". An empty array or object lacks the tag and reports
  // column 2, its closing bracket. In the array form the length in the error counts only the
  // elements after the tag. A bare string is not an internally tagged enum.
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

TEST(JsonRecord, VariantTexts) {
  // Column 13 in the messages below is the closing quote of "x".
  const JsonValue v = parse_ok(R"({"source":"x"})");
  auto r = JsonRecord::open_tagged(v, "internally tagged enum RawHostCpuSample");
  ASSERT_TRUE(r.ok());
  // The wording of the expectation depends on how many names are allowed: one name is given alone,
  // two are joined by "or", and three or more become "one of" with a comma list.
  EXPECT_EQ(r->tag("source", {"only"}).error().message, "unknown variant, expected `only` at line 1 column 13");
  EXPECT_EQ(r->tag("source", {"a", "b", "c"}).error().message,
            "unknown variant, expected one of `a`, `b`, `c` at line 1 column 13");
  // tag can be called again on the same record with another list, and returns the matched name.
  EXPECT_EQ(*r->tag("source", {"a", "x"}), "x");
}


// ---- Filtered reading ----

constexpr std::array<std::string_view, 3> kFilterFields = {"a", "b", "c"};

// What a filtered record holds: its type, then each kept member or element
// with its type, a shell's count of what it went past, and where it ended;
// "+N" for what the record went past.
std::string kept_shape(const JsonValue& record) {
  // Describes one value: its type name, a string's text, and for an array or object
  // "(kept+omitted)". Kept sums elements and members because a value uses only one of them.
  // Omitted is how many entries the reader went past without storing. Last comes "@line:column" of
  // where the value ended.
  const auto one = [](const JsonValue& value) {
    std::string text(json_type_name(value));
    if (value.type == JsonValue::Type::String) text += " \"" + value.string + "\"";
    if (value.type == JsonValue::Type::Array || value.type == JsonValue::Type::Object) {
      text += "(" + std::to_string(value.elements.size() + value.members.size()) + "+" +
              std::to_string(value.omitted) + ")";
    }
    return text + "@" + std::to_string(value.end.line) + ":" + std::to_string(value.end.column);
  };
  // A record is either an object or an array, so only one of the two loops adds anything; a scalar
  // record prints an empty "{ }".
  std::string text = one(record) + " {";
  for (const auto& [key, value] : record.members) text += " " + key + "=" + one(value);
  for (const auto& value : record.elements) text += " " + one(value);
  return text + " }";
}

TEST(JsonRecord, FilteredRecordKeepsOnlyItsFields) {
  struct Case {
    std::string text;
    std::string shape;  // or the error
  };
  // Only top-level keys are fields: the "a" nested inside "x" is not kept, and "x" only raises the
  // count after the plus. A kept array or object is stored as a shell that counts its entries
  // without holding them, so [1,[2,3],{}] is sequence(0+3). An array record keeps its first three
  // elements by position and counts the rest. Syntax errors inside skipped values still fail the
  // read, at the same position.
  const std::vector<Case> cases = {
      {R"({"a":"1","x":[1,{"y":2}],"c":"3"})", R"(map(2+1)@1:33 { a=string "1"@1:8 c=string "3"@1:32 })"},
      {R"({"x":{"a":"no"},"a":"yes","a":"again"})",
       R"(map(2+1)@1:38 { a=string "yes"@1:25 a=string "again"@1:37 })"},
      // Of a key given more than twice the first two are stored, the rest
      // counted: a reader needs no more to say "duplicate field".
      {R"({"a":"1","b":"2","a":"3","a":"4"})", R"(map(3+1)@1:33 { a=string "1"@1:8 b=string "2"@1:16 a=string "3"@1:24 })"},
      {R"({"a":"1","a":"2","a":"3","a":"4","c":"5"})",
       R"(map(3+2)@1:41 { a=string "1"@1:8 a=string "2"@1:16 c=string "5"@1:40 })"},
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
    // A failed read is compared by its message, in place of the shape.
    EXPECT_EQ(r.ok() ? kept_shape(*r) : r.error().message, c.shape);
  }
}

// Nothing that is not kept is read into a tree, however deep it goes; what
// is kept is as shallow as it ever was.
TEST(JsonRecord, FilteredReadHasNoDepthLimitOutsideTheFields) {
  // 100000 nested brackets, far deeper than the whole-tree parser allows.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto skipped = json_parse_record(R"({"a":"1","x":)" + deep + "}", kFilterFields);
  ASSERT_TRUE(skipped.ok()) << skipped.error().message;
  // 200014 is the 13-character prefix, the 200000 brackets, and the closing brace. The skipped "x"
  // adds one to the omitted count.
  EXPECT_EQ(kept_shape(*skipped), R"(map(1+1)@1:200014 { a=string "1"@1:8 })");
  const auto shell = json_parse_record(R"({"a":)" + deep + "}", kFilterFields);
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  // The kept "a" is a shell whose one omitted entry is the whole inner nest, ending at column
  // 200005, one before the brace.
  EXPECT_EQ(kept_shape(*shell), "map(1+0)@1:200006 { a=sequence(0+1)@1:200005 }");
  // Unclosed, it is still broken JSON.
  const auto open = json_parse_record(R"({"x":)" + std::string(100000, '['), kFilterFields);
  ASSERT_FALSE(open.ok());
  // The five-character prefix plus 100000 brackets ends at column 100005, where the input runs
  // out.
  EXPECT_NE(open.error().message.find("at line 1 column 100005"), std::string::npos) << open.error().message;
  // The whole tree keeps its limit.
  EXPECT_EQ(json_parse(R"({"x":)" + deep + "}").error().message, "recursion limit exceeded at line 1 column 133");
}

// Each record of an array goes to the sink as it ends; the document must be
// an array, as json_as_array says.
TEST(JsonRecord, FilteredRecordArray) {
  struct Case {
    std::string text;
    std::vector<std::string> shapes;
    std::string error;  // empty: read
  };
  // A non-array document fails with the same type error json_as_array gives. Trailing text after
  // the array and an unterminated array are JSON errors.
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
    // The sink receives each element filtered as a record of its own, moved in, and the result
    // counts the elements handed over.
    const auto r = json_parse_record_array(c.text, kFilterFields,
                                           [&](JsonValue&& record) { shapes.push_back(kept_shape(record)); });
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.shapes.size());
      EXPECT_EQ(shapes, c.shapes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
      // For type errors the message must equal json_as_array's on the whole parse, so both readers
      // phrase the refusal alike.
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
  // The same seed yields the same sequence of texts, given the same standard library
  // implementation of the distributions and shuffle.
  explicit RecordTexts(std::uint32_t seed) : rng_(seed) {}

  // Roughly one text in three is a sound record. The rest draw, one after another: an arbitrary
  // value, which may not be a record at all; an array of up to five field values; or an object of
  // up to seven members.
  std::string record() {
    if (pick(3) == 0) return sound_record();
    if (pick(8) == 0) return value(1);
    if (pick(4) == 0) {
      std::string text = "[";
      const std::size_t count = pick(6);
      for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? "," : "") + field_value();
      return text + "]";
    }
    // Field names appear twice in the list to weight them. The list also holds non-field keys, a
    // key with a trailing space, an empty key and a key spelled with an escape, so matching must
    // compare decoded key text exactly.
    static const char* const kKeys[] = {"a", "b", "c", "a", "b", "c", "x", "y", "a ", "", "\\u0061"};
    std::string text = "{";
    const std::size_t count = pick(8);
    for (std::size_t i = 0; i < count; ++i) {
      text += (i > 0 ? "," : "") + space() + "\"" + kKeys[pick(std::size(kKeys))] + "\"" + space() + ":" + space();
      text += pick(2) == 0 ? field_value() : value(0);
    }
    return text + "}";
  }

  // In the array form records are comma-separated inside brackets. Otherwise they are just
  // concatenated with optional white space, which may be empty, so records can abut. A count of
  // zero gives "[]" or an empty text.
  std::string records(bool array) {
    std::string text = array ? "[" : "";
    const std::size_t count = pick(5);
    for (std::size_t i = 0; i < count; ++i) text += (array && i > 0 ? "," : "") + space() + record() + space();
    return array ? text + "]" : text;
  }

  // Now and then a byte changed or the end cut off.
  std::string damaged(std::string text) {
    static const char kBytes[] = "{}[],:\"0 \n\\x-";
    // sizeof counts the terminating NUL, so the minus one keeps it out of the replacement bytes.
    if (!text.empty() && pick(10) == 0) text[pick(text.size())] = kBytes[pick(sizeof kBytes - 1)];
    // pick(size) is below the size, so a cut always drops at least one byte and may leave the text
    // empty. Both steps are guarded so pick never receives zero.
    if (!text.empty() && pick(10) == 0) text.resize(pick(text.size()));
    return text;
  }

 private:
  // The three fields once each as texts, in any order, among other keys.
  std::string sound_record() {
    // One sound record in four is the positional array of the three field strings.
    if (pick(4) == 0) return "[\"1\", \"2\",\"3\"]";
    std::vector<std::string> members = {"\"a\":\"1\"", "\"b\":\"2\"", "\"c\":\"3\""};
    // Zero to three extra "x" or "y" members with arbitrary values. These may repeat each other,
    // which does not matter because they are not fields.
    for (std::size_t i = pick(4); i > 0; --i) members.push_back("\"" + std::string(pick(2) == 0 ? "x" : "y") + "\":" + value(0));
    // Shuffling with the member engine keeps the order reproducible from the seed while placing
    // fields anywhere among the extras.
    std::shuffle(members.begin(), members.end(), rng_);
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i > 0 ? "," : "") + space() + members[i];
    return text + "}";
  }
  // Uniform over 0 to n-1; every caller passes n of at least 1.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string space() {
    // Three of the six entries are empty, so most joints have no white space.
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t\r\n "};
    return kSpaces[pick(std::size(kSpaces))];
  }
  std::string field_value() {
    // String texts that a field may hold: an escaped quote and escape, a surrogate pair, and a
    // lone surrogate escape.
    static const char* const kTexts[] = {"\"\"", "\"1%\"", "\"q\\\"\\u00e9\"", "\"\\ud83d\\ude00\"", "\"\\udc00\""};
    return pick(4) == 0 ? value(1) : kTexts[pick(std::size(kTexts))];
  }
  std::string value(int depth) {
    // Scalars include texts the strict parser refuses or treats specially: a number beyond a
    // double's range, an unpaired surrogate escape, a leading zero, and an integer one past the
    // u64 range.
    static const char* const kScalars[] = {"0", "-0", "12", "-3", "1.5", "2e3", "1e400", "\"\\ud800x\"", "01", "true", "false",
                                           "null", "\"s\"", "\"\"", "18446744073709551616"};
    // Kinds 0 and 1 give a scalar, 2 an array and 3 an object. From depth 4 on only scalars are
    // drawn, which bounds the nesting.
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
        // Nested keys "a" share a field's name, which tests that only top-level keys are kept.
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
  // Opens the value as a record of the three filter fields and requires each as a string. The
  // results are joined with "|" after every field, e.g. "1|2|3|".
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
  // A shell is a kept value with no stored entries, which is all the filtered reader may store for
  // an array or object.
  const auto shell = [](const JsonValue& value) { return value.elements.empty() && value.members.empty(); };
  // The member count is not bounded, since a duplicated field is stored twice.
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
  // Once a record has failed, later records are ignored, so the error kept is the first one.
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
    // A JSON failure outranks a record failure, and the "error " prefix keeps any error apart from
    // a successful text.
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
TEST(JsonRecord, FilteredReadMatchesTheWholeTree) {
  RecordTexts texts(20260514);
  // Outcomes of the single records, the sequences and the arrays: read,
  // failed in their JSON, failed in a record.
  std::size_t outcomes[3][3] = {};
  const auto count = [&](std::size_t form, const auto& parsed, const RecordsRead& read) {
    // Classification follows the whole-tree read, so the coverage check measures the generated
    // texts rather than the filtered reader.
    ++outcomes[form][!parsed ? 1 : read.error ? 2 : 0];
  };
  // Each round compares filtered and whole-tree reads for one record, one sequence and one array,
  // each possibly damaged.
  for (int i = 0; i < 6000; ++i) {
    const std::string one = texts.damaged(texts.record());
    const std::string sequence = texts.damaged(texts.records(false));
    const std::string array = texts.damaged(texts.records(true));
    SCOPED_TRACE(one + "\n" + sequence + "\n" + array);

    RecordsRead whole_one;
    const auto parsed_one = test::json_whole_tree(one);
    if (parsed_one) whole_one.take(*parsed_one);
    RecordsRead kept_one;
    const auto filtered_one = json_parse_record(one, kFilterFields);
    if (filtered_one) kept_one.take_filtered(*filtered_one);
    // Comparing result strings requires the same fields, or else the same message, which includes
    // its line and column.
    EXPECT_EQ(kept_one.result(filtered_one), whole_one.result(parsed_one));

    RecordsRead whole_sequence;
    const auto parsed_sequence = test::json_whole_trees(sequence);
    if (parsed_sequence) {
      for (const auto& value : *parsed_sequence) whole_sequence.take(value);
    }
    RecordsRead kept_sequence;
    const auto filtered_sequence = json_parse_record_sequence(
        sequence, kFilterFields, [&](JsonValue&& record) { kept_sequence.take_filtered(record); });
    EXPECT_EQ(kept_sequence.result(filtered_sequence), whole_sequence.result(parsed_sequence));
    if (parsed_sequence && filtered_sequence) {
      // When both succeed, the number of records handed to the sink must match the number of whole
      // trees.
      EXPECT_EQ(*filtered_sequence, parsed_sequence->size());
    }

    RecordsRead whole_array;
    Result<std::size_t> parsed_array = Error::msg("");
    // Builds the whole-tree counterpart of an array read: the parse must succeed and give an
    // array, each element is taken as a record, and the count is its size. Every branch assigns
    // parsed_array.
    if (auto document = test::json_whole_tree(array); !document) {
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
    // Stops at the first failing round so the trace output stays readable.
    if (HasFailure()) break;
  }
  // Every outcome was met often in every form.
  for (const auto& form : outcomes) {
    // Each of the nine counts must exceed 600 of the 6000 rounds, so every outcome in every form
    // is exercised well.
    for (const std::size_t times : form) EXPECT_GT(times, 600u);
  }
}

// A number beyond a double's range or a string with an unpaired surrogate
// escape fails a read by rules only where the rules store it: elsewhere it is
// read past; stored, the number is an infinity of its sign and the string is
// marked, which the typed readings refuse at the value's end. The whole read
// refuses both wherever they stand.
TEST(JsonRecord, ValuesTheParserRefusesFailOnlyWhereStored) {
  // A 401-digit integer, beyond a double's range without any exponent.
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
      // Syntax faults next to an out-of-range number still fail the read, and not as range errors.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.shape);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto fields = read_fields(*r);
    EXPECT_EQ(fields ? *fields : fields.error().message, c.fields);
    const auto whole = json_parse(c.text);
    // The whole-tree parse refuses every one of these texts, whether the value stands in a field
    // or not.
    ASSERT_FALSE(whole.ok());
    EXPECT_TRUE(whole.error().message.starts_with("number out of range") ||
                whole.error().message.find("invalid string: surrogate") != std::string::npos)
        << whole.error().message;
  }

  // Records handed to a sink before such a number are handed once.
  std::vector<std::string> handed;
  // The third record's out-of-range number sits in a skipped member, so it neither stops the array
  // nor causes any record to be handed twice.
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
  // The stored -1e400 becomes negative infinity, keeping its sign.
  EXPECT_EQ(kept->value.members.at(0).second.elements.at(1).floating, -std::numeric_limits<double>::infinity());
  // The typed read refuses the stored infinity at the value's end, column 25, where 1e400 closes.
  EXPECT_EQ(json_as_f64(kept->value.members.at(1).second).error().message, "number out of range at line 1 column 25");
  // 1e300 is within a double's range, so no flag is set.
  EXPECT_FALSE(json_parse_kept(R"({"a":1e300})", json_keep_all(), 100)->out_of_range);
}

// A string that does not read for another fault than its unpaired surrogate
// escapes fails where the whole read fails on it (at its first fault, the
// surrogate when it comes first), kept or not; one without another fault is
// read past.
TEST(JsonRecord, BrokenStringsWithUnpairedSurrogatesFailAsAWholeRead) {
  struct Case {
    std::string text;
    bool broken;
  };
  // The broken texts pair a lone surrogate with another fault: a control byte, an invalid escape,
  // bad hex digits, a byte that is not valid UTF-8, a raw newline, an unterminated string, or an
  // invalid escape in a field. The last two texts are unbroken; surrogates separated by other
  // escapes stay unpaired.
  const std::vector<Case> cases = {
      {"{\"a\":\"1\",\"x\":\"\\ud800\x01\"}", true},
      {R"({"a":"1","x":"\ud800\q"})", true},
      {R"({"a":"1","x":"\udc00\u12G4"})", true},
      {"{\"a\":\"1\",\"x\":\"a\\udbff\xff\"}", true},
      {"{\"x\":[\"\\ud800\n\"],\"a\":\"1\"}", true},
      {R"({"a":"1","x":"\ud800)", true},
      {R"({"a":"\ud800\x","b":"2"})", true},
      {R"({"a":"1","x":"\ud800"})", false},
      {R"({"a":"1","x":"\ud800\n\u0041\udfff"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto whole = json_parse(c.text);
    ASSERT_FALSE(whole.ok());
    const auto record = json_parse_record(c.text, kFilterFields);
    const auto kept = json_parse_kept(c.text, json_keep_all(), 1000);
    // A broken string must fail with the whole parse's exact message, whether it stands in a
    // skipped member or a field.
    if (c.broken) {
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error().message, whole.error().message);
      ASSERT_FALSE(kept.ok());
      EXPECT_EQ(kept.error().message, whole.error().message);
    } else {
      EXPECT_TRUE(record.ok());
      ASSERT_TRUE(kept.ok());
      // A string whose only fault is the lone surrogate is read past, and the read by rules
      // reports it through its flag.
      EXPECT_TRUE(kept->unpaired_surrogate);
    }
  }
}

}  // namespace
}  // namespace qorvex
