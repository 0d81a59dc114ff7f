// WSLC collector: percentage and size texts, the stats output in its array
// and record-stream forms, the kept entries, wslc.exe runs through the
// stand-in, and the process listing engine with both runtimes' tables.
#include "wslc.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "container_test_support.hpp"
#include "docker.hpp"
#include "fake_env.hpp"
#include "stats_outputs.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qorvex {
namespace {

struct PercentCase {
  std::string text;
  double value;       // when error is empty
  std::string error;  // expected message, empty for success
};

// Surrounding white space is trimmed and a final % is required first. The text before it is
// trimmed again and read as a float, which takes a leading + and an exponent but not a comma. The
// value must then be finite and not negative. The checks come in that order, so "-1%" reads fine
// and fails only on its sign, while "%" fails as an empty number.
TEST(WslcParsePercentage, Table) {
  const std::vector<PercentCase> cases = {
      {"12.50%", 12.5, ""},
      {"25%", 25.0, ""},
      {" 25 % ", 25.0, ""},
      {"+5%", 5.0, ""},
      {"1e2%", 100.0, ""},
      {"0%", 0.0, ""},
      {"25", 0, "percentage does not end in %"},
      {"", 0, "percentage does not end in %"},
      {"   ", 0, "percentage does not end in %"},
      {"25%x", 0, "percentage does not end in %"},
      {"%", 0, "cannot parse float from empty string"},
      {" % ", 0, "cannot parse float from empty string"},
      {"abc%", 0, "invalid float literal"},
      {"1,5%", 0, "invalid float literal"},
      {"-1%", 0, "percentage is not a finite non-negative number"},
      {"nan%", 0, "percentage is not a finite non-negative number"},
      {"inf%", 0, "percentage is not a finite non-negative number"},
      {"-Infinity%", 0, "percentage is not a finite non-negative number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::expect_value_or_error(wslc_parse_percentage(c.text), c.value, c.error);
  }
}

// −0 is not below zero, so it passes, and its sign survives into the result.
TEST(WslcParsePercentage, NegativeZeroPasses) {
  const auto result = wslc_parse_percentage("-0%");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 0.0);
  EXPECT_TRUE(std::signbit(*result));
}

struct SizeCase {
  std::string text;
  std::uint64_t bytes;
  std::string error;
};

// Only the text before " / " is read. Units, matched with case: B or none; kB or KB, MB, GB and TB
// in powers of 1000; KiB, MiB, GiB and TiB in powers of 1024. Bytes round half away from zero.
// 16777216 TiB is 2^24 × 2^40 = 2^64, and anything above 2^64 fails.
TEST(WslcParseSize, Table) {
  const std::vector<SizeCase> cases = {
      {"51.2MiB / 7.6GiB", 53687091, ""},  // 53687091.2 rounded
      {"1.5kB / 2GB", 1500, ""},
      {"100 / 200", 100, ""},
      {"0B / 0B", 0, ""},
      {"100B", 100, ""},
      {"1.5 GiB", 1610612736, ""},
      {"1e3B", 1000, ""},
      {"1E3", 1000, ""},
      {"2KB", 2000, ""},
      {"3MB", 3000000, ""},
      {"4GB", 4000000000, ""},
      {"5TB", 5000000000000, ""},
      {"1KiB", 1024, ""},
      {"1TiB", 1099511627776, ""},
      {"0.5B", 1, ""},  // halves away from zero
      {"2.5B", 3, ""},
      {"1.4B", 1, ""},
      {"16777216TiB", UINT64_MAX, ""},  // exactly 2^64: saturates
      {"12XB / 1GB", 0, "unsupported size unit \"XB\""},
      {"1PB", 0, "unsupported size unit \"PB\""},
      {"1mb", 0, "unsupported size unit \"mb\""},
      {"1kb", 0, "unsupported size unit \"kb\""},
      {"20000000TiB", 0, "size exceeds u64"},
      {"16777216.000001TiB", 0, "size exceeds u64"},  // just above 2^64
      {"18446744073709551615B", UINT64_MAX, ""},      // 2^64 as a double, not above it
      {"GiB", 0, "cannot parse float from empty string"},
      {"", 0, "cannot parse float from empty string"},
      {" / 1GB", 0, "cannot parse float from empty string"},
      {"1.5.5B", 0, "invalid float literal"},
      {"1,5MiB", 0, "invalid float literal"},
      {"-1B", 0, "size is not a finite non-negative number"},
      {"-1XB", 0, "size is not a finite non-negative number"},  // checked before the unit
      {"1e400B", 0, "size is not a finite non-negative number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::expect_value_or_error(wslc_parse_size(c.text), c.bytes, c.error);
  }
}

// Two records as JSON lines. The second has no PIDs key, and the first record's PIDs does not stop
// it being read.
constexpr const char* kTwoObjects =
    "{\"CPUPerc\":\"25%\",\"ID\":\"abc123\",\"MemUsage\":\"51.2MiB / 7.6GiB\",\"Name\":\"web\",\"PIDs\":\"3\"}\n"
    "{\"CPUPerc\":\"12.5%\",\"ID\":\"def456\",\"MemUsage\":\"100B / 1GB\",\"Name\":\"db\"}\n";

TEST(WslcStatsFromOutput, RecordStream) {
  // With 8 CPUs, 25 % becomes 25 / 8 = 3.125 and 12.5 % becomes 1.5625. Memory is the used part,
  // 51.2 MiB rounded to 53687091 bytes. Rows from stats carry no source, pid, ppid, args, time or
  // start id. Parsing alone fills no entries or probes.
  const auto result = wslc_stats_from_output(kTwoObjects, 8);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->rows.size(), 2u);
  const ResourceRow& web = result->rows[0];
  EXPECT_EQ(web.environment, Environment::Wslc);
  EXPECT_EQ(web.kind, ResourceKind::Container);
  EXPECT_EQ(web.id, "abc123");
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.cpu_percent, 3.125);
  EXPECT_EQ(web.memory_bytes, 53687091u);
  EXPECT_FALSE(web.source || web.pid || web.ppid || web.args || web.cpu_time_seconds || web.start_id);
  EXPECT_EQ(result->rows[1].id, "def456");
  EXPECT_EQ(result->rows[1].cpu_percent, 12.5 / 8.0);
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_TRUE(result->entries.empty());
  EXPECT_TRUE(result->probes.empty());
}

TEST(WslcStatsFromOutput, ArrayAndStreamAgree) {
  // Three forms must read exactly as the two-line stream does: an array of objects, an array of
  // four-string arrays in the order CPUPerc, ID, MemUsage, Name, and objects run together on one
  // line with keys in any order.
  const std::vector<std::string> forms = {
      std::string("[") +
          "{\"CPUPerc\":\"25%\",\"ID\":\"abc123\",\"MemUsage\":\"51.2MiB / 7.6GiB\",\"Name\":\"web\",\"PIDs\":\"3\"},"
          "{\"CPUPerc\":\"12.5%\",\"ID\":\"def456\",\"MemUsage\":\"100B / 1GB\",\"Name\":\"db\"}]\n",
      " \n\t[\n[\"25%\",\"abc123\",\"51.2MiB / 7.6GiB\",\"web\"],"
      "[\"12.5%\",\"def456\",\"100B / 1GB\",\"db\"]\n]\n\n",
      "{\"CPUPerc\":\"25%\",\"ID\":\"abc123\",\"MemUsage\":\"51.2MiB / 7.6GiB\",\"Name\":\"web\"}"
      "{\"Name\":\"db\",\"MemUsage\":\"100B / 1GB\",\"ID\":\"def456\",\"CPUPerc\":\"12.5%\"}",
  };
  const auto expected = wslc_stats_from_output(kTwoObjects, 8);
  ASSERT_TRUE(expected.ok());
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    const auto result = wslc_stats_from_output(form, 8);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->rows, expected->rows);
    EXPECT_EQ(result->warnings, expected->warnings);
  }
}

// ASCII white space, form feeds included (which JSON does not take for white
// space), is gone past before, between and after the records of either
// form; inside a JSON value a form feed is still an error, and errors name
// their place in the whole output.
TEST(WslcStatsFromOutput, FormFeedsAroundEachForm) {
  const auto expected = wslc_stats_from_output(kTwoObjects, 8);
  ASSERT_TRUE(expected.ok());
  const std::string web = "{\"CPUPerc\":\"25%\",\"ID\":\"abc123\",\"MemUsage\":\"51.2MiB / 7.6GiB\",\"Name\":\"web\"}";
  const std::string db = "[\"12.5%\",\"def456\",\"100B / 1GB\",\"db\"]";
  const std::string array = "[" + web + "," + db + "]\n";
  struct Case {
    const char* name;
    std::string output;
    std::size_t rows;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"before an array", "\f" + array, 2, ""},
      {"before records", std::string("\f") + kTwoObjects, 2, ""},
      {"an array after every kind of white space", " \t\r\n\f\f\n" + array, 2, ""},
      {"records after every kind of white space", std::string("\n\f \r\n\t") + kTwoObjects, 2, ""},
      {"after an array", array + "\f", 2, ""},
      {"right after an array's bracket", "[" + web + "," + db + "]\f\n\f", 2, ""},
      {"between records", web + "\f" + db, 2, ""},
      {"between records on their lines", web + "\n\f\n" + db + "\n", 2, ""},
      {"after records", std::string(kTwoObjects) + "\f", 2, ""},
      {"after the last record, on its line", web + "\n" + db + "\f", 2, ""},
      {"an empty array", "\f[]\f", 0, ""},
      {"only a form feed", "\f", 0, ""},
      {"a broken record on the third line", "\n\f\n\f{\"CPUPerc\":", 0,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 3 "
       "column 12"},
      {"text after the array", "\f\n" + array + "\fx", 0, "trailing characters at line 3 column 2"},
      {"inside an array", "[" + web + "\f," + db + "]", 0,
       "syntax error while parsing array - invalid literal; expected ']' at line 1 column 76"},
      {"inside a record", "{\"CPUPerc\":\f\"1%\"}", 0,
       "syntax error while parsing value - invalid literal at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = wslc_stats_from_output(c.output, 8);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->rows.size(), c.rows);
    if (c.rows == 2) {
      EXPECT_EQ(result->rows, expected->rows);
    }
  }
}

TEST(WslcStatsFromOutput, EmptyForms) {
  // Empty output, white space alone and an empty array give zero rows, not errors.
  for (const char* output : {"", "  \n", "[]", " [ ]\r\n"}) {
    SCOPED_TRACE(output);
    const auto result = wslc_stats_from_output(output, 4);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(result->rows.empty());
    EXPECT_TRUE(result->warnings.empty());
  }
}

TEST(WslcStatsFromOutput, WarningsKeepOrderAndQuote) {
  // A bad CPU percentage skips the container, while bad memory keeps the row with 0 bytes.
  // Warnings follow record order and quote the offending text with JSON escapes, so a quote and a
  // tab appear as \" and \t. With 2 CPUs, the last record's 2 % becomes 1.0.
  const std::string output =
      "{\"CPUPerc\":\"25\",\"ID\":\"a\",\"MemUsage\":\"1B\",\"Name\":\"no-percent\"}\n"
      "{\"CPUPerc\":\"-1%\",\"ID\":\"b\",\"MemUsage\":\"1B\",\"Name\":\"negative\"}\n"
      "{\"CPUPerc\":\"nan%\",\"ID\":\"c\",\"MemUsage\":\"1B\",\"Name\":\"nan\"}\n"
      "{\"CPUPerc\":\"%\",\"ID\":\"d\",\"MemUsage\":\"1B\",\"Name\":\"bare\"}\n"
      "{\"CPUPerc\":\"1%\",\"ID\":\"e\",\"MemUsage\":\"12XB / 1GB\",\"Name\":\"unit\"}\n"
      "{\"CPUPerc\":\"1%\",\"ID\":\"f\",\"MemUsage\":\"20000000TiB\",\"Name\":\"huge\"}\n"
      "{\"CPUPerc\":\"1%\",\"ID\":\"g\",\"MemUsage\":\"\\\"q\\\"\\tB\",\"Name\":\"quoted\"}\n"
      "{\"CPUPerc\":\"2%\",\"ID\":\"h\",\"MemUsage\":\"2B\",\"Name\":\"fine\"}\n";
  const auto result = wslc_stats_from_output(output, 2);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const std::vector<std::string> expected_warnings = {
      "skipping WSLC container no-percent: invalid CPU percentage \"25\": percentage does not end in %",
      "skipping WSLC container negative: invalid CPU percentage \"-1%\": percentage is not a finite non-negative "
      "number",
      "skipping WSLC container nan: invalid CPU percentage \"nan%\": percentage is not a finite non-negative number",
      "skipping WSLC container bare: invalid CPU percentage \"%\": cannot parse float from empty string",
      "WSLC container unit has invalid memory usage \"12XB / 1GB\": unsupported size unit \"XB\"",
      "WSLC container huge has invalid memory usage \"20000000TiB\": size exceeds u64",
      "WSLC container quoted has invalid memory usage \"\\\"q\\\"\\tB\": invalid float literal",
  };
  EXPECT_EQ(result->warnings, expected_warnings);
  ASSERT_EQ(result->rows.size(), 4u);
  EXPECT_EQ(result->rows[0].id, "e");
  EXPECT_EQ(result->rows[0].memory_bytes, 0u);
  EXPECT_EQ(result->rows[1].id, "f");
  EXPECT_EQ(result->rows[1].memory_bytes, 0u);
  EXPECT_EQ(result->rows[2].id, "g");
  EXPECT_EQ(result->rows[3].id, "h");
  EXPECT_EQ(result->rows[3].cpu_percent, 1.0);
  EXPECT_EQ(result->rows[3].memory_bytes, 2u);
}

TEST(WslcStatsFromOutput, IdAndNameUnchanged) {
  const auto result =
      wslc_stats_from_output("{\"CPUPerc\":\"1%\",\"ID\":\" id \",\"MemUsage\":\"1B\",\"Name\":\" n\\u00e9 \"}", 1);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->rows.size(), 1u);
  EXPECT_EQ(result->rows[0].id, " id ");
  EXPECT_EQ(result->rows[0].name, " n\xc3\xa9 ");
}

struct JsonErrorCase {
  std::string label;
  std::string output;
  std::string needle;  // a part of the reader's message
};

TEST(WslcStatsFromOutput, JsonErrorsFailEverything) {
  const std::string good = "{\"CPUPerc\":\"1%\",\"ID\":\"a\",\"MemUsage\":\"1B\",\"Name\":\"n\"}\n";
  // Any JSON or shape error fails the whole output, with no rows kept from the good records before
  // it. The second line of "missing Name" closes at column 41, where the error points. A syntax
  // error later in the output is reported instead of a missing field earlier, as the two cases
  // with broken JSON after a record without Name show. The empty needle for invalid UTF-8 matches
  // any message, so only the failure is checked.
  const std::vector<JsonErrorCase> cases = {
      {"missing Name", good + "{\"CPUPerc\":\"1%\",\"ID\":\"b\",\"MemUsage\":\"1B\"}\n",
       "missing field `Name` at line 2 column 41"},
      {"duplicate ID", good + "{\"CPUPerc\":\"1%\",\"ID\":\"b\",\"ID\":\"c\",\"MemUsage\":\"1B\",\"Name\":\"n\"}",
       "duplicate field `ID` at line 2 column 33"},
      {"CPUPerc not a string", "{\"CPUPerc\":12.5,\"ID\":\"b\",\"MemUsage\":\"1B\",\"Name\":\"n\"}",
       "invalid type: floating point, expected a string at line 1 column 15"},
      {"record neither object nor array", good + "\"text\"\n",
       "invalid type: string, expected struct RawWslcStat at line 2 column 6"},
      {"array element not a record", "[1]", "invalid type: integer, expected struct RawWslcStat at line 1 column 2"},
      {"array of three strings", "[[\"1%\",\"a\",\"1B\"]]",
       "invalid length 3, expected struct RawWslcStat with 4 elements at line 1 column 16"},
      {"array of five strings", "[[\"1%\",\"a\",\"1B\",\"n\",\"x\"]]", "invalid length 5"},
      {"array holding a number", "[[1,\"a\",\"1B\",\"n\"]]",
       "invalid type: integer, expected a string at line 1 column 3"},
      {"text after the array", "[" + good + "] x", "trailing characters at line 2 column 3"},
      {"second array after the array", "[] []", "trailing characters at line 1 column 4"},
      {"broken JSON", good + "{\"CPUPerc\":", "at line 2 column 11"},
      {"a record without Name, then broken JSON",
       good + "{\"CPUPerc\":\"1%\",\"ID\":\"b\",\"MemUsage\":\"1B\"}\n{\"CPUPerc\":", "at line 3 column 11"},
      {"an array with a record without Name, then broken JSON",
       "[" + good + ",{\"CPUPerc\":\"1%\",\"ID\":\"b\",\"MemUsage\":\"1B\"},{\"CPUPerc\":", "at line 2 column 54"},
      {"invalid UTF-8 in a string", "{\"CPUPerc\":\"1%\",\"ID\":\"a\xff\",\"MemUsage\":\"1B\",\"Name\":\"n\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = wslc_stats_from_output(c.output, 4);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find(c.needle), std::string::npos) << result.error().message;
  }
}

// A record that gives a read key more than once fails with "duplicate field"
// at the end of its second member, however often the key comes, as a wslc.exe
// line, in a wslc.exe array and as a docker line.
TEST(WslcStatsFromOutput, ARepeatedReadKeyFailsAtItsSecondMember) {
  for (const std::string_view key : kRawStatFields) {
    for (const std::size_t times : {std::size_t{2}, std::size_t{3}, std::size_t{1000000}}) {
      const std::string member = "\"" + std::string(key) + "\":\"\"";
      std::string record = "{";
      for (const std::string_view field : kRawStatFields) {
        const std::string text = "\"" + std::string(field) + "\":\"\"";
        // Each read field appears once with an empty value, except key, which repeats times times;
        // members are joined by commas.
        const std::size_t count = field == key ? times : 1;
        for (std::size_t i = 0; i < count; ++i) record += (record.size() > 1 ? "," : "") + text;
      }
      record += "}";
      // find gives the 0-based start of the second occurrence, and adding the member's length
      // gives the 0-based index just past it. That index is the 1-based column of the member's
      // last character; the array form shifts it by one for the leading bracket.
      const std::size_t second_end = record.find(member, record.find(member) + 1) + member.size();
      const std::string error = "duplicate field `" + std::string(key) + "` at line 1 column ";
      struct Form {
        const char* name;
        std::string output;
        std::size_t column;  // of the second member's end
        Result<std::size_t> (*read)(const std::string& output);
      };
      const auto wslc = [](const std::string& output) -> Result<std::size_t> {
        auto collection = wslc_stats_from_output(output, 4);
        if (!collection) return std::move(collection).error();
        return collection->rows.size();
      };
      const auto docker = [](const std::string& output) -> Result<std::size_t> {
        auto entries = docker_stats_from_output(output, 4);
        if (!entries) return std::move(entries).error();
        return entries->size();
      };
      // The docker reader is held to the same message and column. Both readers must stop at the
      // second member even when the key repeats a million times.
      const Form forms[] = {
          {"a wslc.exe line", record + "\n", second_end, wslc},
          {"a wslc.exe array", "[" + record + "]\n", second_end + 1, wslc},
          {"a docker line", record + "\n", second_end, docker},
      };
      for (const Form& form : forms) {
        SCOPED_TRACE(std::string(key) + " " + std::to_string(times) + " times in " + form.name);
        const auto read = form.read(form.output);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message, error + std::to_string(form.column));
      }
    }
  }
}

// Values the reader does not take never refuse an output, however many
// there are, however deep they go and whatever numbers and escapes they
// hold: every record is read, in either form.
TEST(WslcStatsFromOutput, IgnoredValuesNeverRefuseTheOutput) {
  const auto record = test::stats_record_with_zeros;
  // The ignored values include long runs of zeros, a value nested 1,000 arrays deep, numbers past
  // a double's range and unpaired surrogate escapes. None may fail the output or add a warning.
  const std::string deep = R"({"CPUPerc":"1%","ID":"c1000000","MemUsage":"1B","Name":"n","Extra":)" +
                           std::string(1000, '[') + std::string(1000, ']') + "}";
  std::vector<test::StatsCountCase> cases = {
      {"two records of 32,768 zeros", record(32768, "c1000000") + "\n" + record(32768, "c1000001"), 2},
      {"an array of two records of 32,768 zeros",
       "[" + record(32768, "c1000000") + "," + record(32768, "c1000001") + "]", 2},
      {"an ignored value 1,000 arrays deep", deep, 1},
      {"ignored numbers beyond a double's range, unpaired surrogate escapes",
       std::string(R"([{"CPUPerc":"1%","ID":"c1000000","MemUsage":"1B","Name":"n","Extra":1e400,"Label":"\udc00"},)") +
           R"({"Extra":[-1E999,{"a":9)" + std::string(400, '0') + R"(}],"CPUPerc":"1%","ID":"c1000001","MemUsage":"1B","Name":"n"}])",
       2},
      {"ignored numbers beyond a double's range, unpaired surrogate escapes, as lines",
       R"({"CPUPerc":"1%","ID":"c1000000","MemUsage":"1B","Name":"n","Extra":1e400,"Label":"\udc00"})"
       "\n"
       R"({"Extra":-1E999,"CPUPerc":"1%","ID":"c1000001","MemUsage":"1B","Name":"n"})",
       2},
  };
  // Every shape in kManyValueShapes is tried both as lines and inside an array.
  for (const auto& [name, shape] : test::kManyValueShapes) {
    for (const bool array : {false, true}) {
      test::StatsShape form = shape;
      form.array = array;
      cases.push_back({std::string(name) + (array ? " in an array" : " as lines"), test::stats_output(form),
                       shape.records});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto collection = wslc_stats_from_output(c.output, 4);
    ASSERT_TRUE(collection.ok()) << collection.error().message;
    EXPECT_TRUE(collection->warnings.empty());
    ASSERT_EQ(collection->rows.size(), c.rows);
    // Along with the row count, the first and last ids are checked against stats_id, so the
    // records at both ends keep their place.
    for (std::size_t i : {std::size_t{0}, c.rows - 1}) EXPECT_EQ(collection->rows[i].id, test::stats_id(i));
  }
}

// Builds an entry whose container row has the given id and an empty name. It holds one process
// whose source is that id and whose id is id:pid.
ContainerEntry entry_for(std::string id, std::uint32_t pid) {
  ResourceRow process;
  process.environment = Environment::Wslc;
  process.kind = ResourceKind::Process;
  process.source = id;
  process.pid = pid;
  process.id = id + ":" + std::to_string(pid);
  return ContainerEntry{test::container_row(std::move(id), ""), {process}};
}

TEST(WslcKeepCurrentEntries, KeepsEntriesOfCurrentRowsInEntryOrder) {
  const std::vector<ContainerEntry> entries = {entry_for("a", 1), entry_for("b", 2), entry_for("c", 3)};
  const std::vector<ResourceRow> current = {test::container_row("c", ""), test::container_row("a", "")};
  // Kept entries follow the entries' order, not the rows': rows naming c then a still give a then
  // c.
  const auto kept = wslc_keep_current_entries(entries, current);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], entries[0]);
  EXPECT_EQ(kept[1], entries[2]);

  EXPECT_TRUE(wslc_keep_current_entries(entries, {}).empty());
  EXPECT_TRUE(wslc_keep_current_entries({}, current).empty());
  // Ids compare byte for byte.
  EXPECT_TRUE(wslc_keep_current_entries(entries, std::vector<ResourceRow>{test::container_row("A", "")}).empty());
}

// An id held twice keeps both entries once each, however often the rows name it.
TEST(WslcKeepCurrentEntries, RepeatedIds) {
  const std::vector<ContainerEntry> entries = {entry_for("a", 1), entry_for("b", 2), entry_for("a", 3)};
  const std::vector<ResourceRow> current = {test::container_row("a", ""), test::container_row("a", "")};
  EXPECT_EQ(wslc_keep_current_entries(entries, current), (std::vector<ContainerEntry>{entries[0], entries[2]}));
}

using test::FakeScope;

// The exact arguments the stats run must use; the first recorded wslc call is compared with them.
const std::vector<std::string> kStatsArgs = {"stats", "--format", "json", "--no-trunc"};

// The containers and containers_array scenarios answer the stats run in the two forms, and both
// must give equal rows. After stats, one probe call is made per container in row order. w1's probe
// yields the sample key 5:6, and w2's yields none.
TEST(WslcCollectStats, RecordStreamAndArrayGiveTheSameCollection) {
  std::vector<ContainerCollection> collections;
  for (const char* scenario : {"containers", "containers_array"}) {
    SCOPED_TRACE(scenario);
    FakeScope scope(scenario);
    auto collection = wslc_collect_stats_with_program("wslc.exe", 8, test::kFinishingStatsLimits);
    ASSERT_TRUE(collection.ok()) << collection.error().message;
    EXPECT_TRUE(collection->available);
    EXPECT_TRUE(collection->warnings.empty());
    EXPECT_TRUE(collection->entries.empty());
    ASSERT_EQ(collection->rows.size(), 2u);
    EXPECT_EQ(collection->rows[0].id, "w1");
    EXPECT_EQ(collection->rows[0].name, "api");
    EXPECT_EQ(collection->rows[0].cpu_percent, 3.125);
    EXPECT_EQ(collection->rows[0].memory_bytes, 53687091u);
    EXPECT_EQ(collection->rows[1].id, "w2");
    EXPECT_EQ(collection->rows[1].memory_bytes, 100u);
    ASSERT_EQ(collection->probes.size(), 2u);
    EXPECT_EQ(collection->probes[0].name, "w1");
    ASSERT_TRUE(collection->probes[0].sample.has_value());
    EXPECT_EQ(collection->probes[0].sample->key, "5:6");
    EXPECT_EQ(collection->probes[1].name, "w2");
    EXPECT_FALSE(collection->probes[1].sample.has_value());

    const auto calls = scope.calls("wslc");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, kStatsArgs);
    test::expect_probe_calls(std::span(calls).subspan(1), {"w1", "w2"});
    collections.push_back(std::move(*collection));
  }
  ASSERT_EQ(collections.size(), 2u);
  EXPECT_EQ(collections[0].rows, collections[1].rows);
}

// Names the collector and its two entry points for the shared checks in the test helpers.
const test::ContainerCollector<ContainerCollection> kWslc{"wslc", "wslc.exe", wslc_collect_stats,
                                                         wslc_collect_stats_with_program};

TEST(WslcCollectStats, EmptyListIsAvailable) { test::expect_empty_list_is_available(kWslc); }

TEST(WslcCollectStats, ZeroCpuCountRunsNothing) { test::expect_zero_cpu_count_runs_nothing(kWslc); }

TEST(WslcCollectStats, AbsentWslcIsUnavailable) {
  test::expect_absent_runtime_is_unavailable(kWslc, "qorvex-absent-wslc.exe");
}

TEST(WslcCollectStats, Failures) {
  // A failing run, a missing field in the output, a hang or stall past the time limit, a string
  // cut off mid-output, and a non-zero exit each fail the collection with the message shown.
  const std::vector<test::ScenarioError> cases = {
      {"containers_down", "wslc.exe stats failed: service \xef\xbf\xbd unavailable"},
      {"containers_failed", "missing field `Name` at line 2 column 42"},
      {"containers_hang", "command exceeded 5000 ms", true},
      {"containers_stall", "command exceeded 5000 ms", true},
      {"containers_cut",
       "syntax error while parsing value - invalid string: missing closing quote at line 2 column 27"},
      {"containers_silent", "wslc.exe stats failed: exit code: 3"},
  };
  test::expect_collect_failures(kWslc, cases);
}

}  // namespace
}  // namespace qorvex

// ---- Process listings (the engine both runtimes share) ----

namespace qorvex {
namespace {

TEST(ContainerPsFromOutput, GoldenRowForBothRuntimes) {
  // The header has COMMAND twice: the first column is the process name, and the rest of the line
  // is its arguments. With 4 CPUs, both runtimes read this line to the golden row of their
  // environment.
  const std::string output =
      "PID PPID %CPU RSS TIME COMMAND COMMAND\n42 1 12.5 2048 00:01:05 nginx nginx: worker process\n";
  for (const auto* runtime : {&kWslcListing, &kDockerListing}) {
    SCOPED_TRACE(runtime->program);
    const auto rows = container_ps_from_output(*runtime, output, "abc", 4);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), test::golden_row(runtime->environment));
  }
}

struct HeaderCase {
  std::string line;
  std::optional<bool> wslc_time;    // absent: refused
  std::optional<bool> docker_time;  // absent: refused
};

TEST(ContainerPsHeader, BothRuntimes) {
  // TIME is optional and sets has_time. A single COMMAND or CMD column is accepted, and the other
  // names are read without regard to case or spacing. WSLC takes the CPU column only as %CPU,
  // while Docker also takes %cpu, PCPU and pCpu. Both refuse, with their bad_header message, a
  // plain CPU column, VSZ in place of RSS, swapped PID and PPID, a missing command column and an
  // empty line.
  const std::vector<HeaderCase> cases = {
      {"PID PPID %CPU RSS TIME COMMAND COMMAND", true, true},
      {"PID PPID %CPU RSS COMMAND COMMAND", false, false},
      {"pid\tppid  %CPU rss Time CMD", true, true},
      {"PID PPID %CPU RSS TIME COMMAND", true, true},
      {"PID PPID %cpu RSS TIME COMMAND COMMAND", std::nullopt, true},
      {"PID PPID PCPU RSS TIME COMMAND COMMAND", std::nullopt, true},
      {"PID PPID pCpu RSS COMMAND COMMAND", std::nullopt, false},
      {"PID PPID CPU RSS TIME COMMAND COMMAND", std::nullopt, std::nullopt},
      {"PID PPID %CPU VSZ TIME COMMAND COMMAND", std::nullopt, std::nullopt},
      {"PPID PID %CPU RSS TIME COMMAND COMMAND", std::nullopt, std::nullopt},
      {"PID PPID %CPU RSS TIME", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (const auto& [runtime, expected] :
         {std::pair{&kWslcListing, c.wslc_time}, std::pair{&kDockerListing, c.docker_time}}) {
      SCOPED_TRACE(runtime->program);
      const auto layout = container_ps_header(*runtime, c.line);
      if (expected) {
        ASSERT_TRUE(layout.ok()) << layout.error().message;
        EXPECT_EQ(layout->has_time, *expected);
      } else {
        ASSERT_FALSE(layout.ok());
        EXPECT_EQ(layout.error().message, runtime->bad_header);
      }
    }
  }
}

struct RowCase {
  std::string line;
  bool has_time;
  std::string wslc;    // expected error; "" for a row, "skip" for a skipped line
  std::string docker;  // the same for Docker
};

TEST(ContainerPsRow, ErrorsAndSkipsOfBothRuntimes) {
  // With TIME a row needs seven fields, without it six; a shorter line is malformed and quoted
  // with escapes. WSLC skips its own ps, a row with PPID 0 and command ps, before reading CPU, so
  // even a bad CPU there is skipped; Docker keeps such rows. WSLC turns any CPU problem into its
  // own message at once. Docker first reports the float reader's error, then an RSS error, and
  // only then a negative or non-finite percentage.
  const std::vector<RowCase> cases = {
      {"5 1 0.0 10 00:00:01 sh", true, "malformed WSLC process row: \"5 1 0.0 10 00:00:01 sh\"",
       "malformed docker top process row: \"5 1 0.0 10 00:00:01 sh\""},
      {" 5 1 0.0 10 sh\t", false, "malformed WSLC process row: \" 5 1 0.0 10 sh\\t\"",
       "malformed docker top process row: \" 5 1 0.0 10 sh\\t\""},
      {"5 1 0.0 10 sh sh", false, "", ""},
      {"x 1 0.0 10 00:00:01 sh sh", true, "invalid digit found in string", "invalid digit found in string"},
      {"4294967296 1 0 1 00:01 sh sh", true, "number too large to fit in target type",
       "number too large to fit in target type"},
      {"5 -1 0 1 00:01 sh sh", true, "invalid digit found in string", "invalid digit found in string"},
      {"9 0 0.0 10 00:00:00 ps ps -eo x", true, "skip", ""},
      {"9 0 bad 10 00:00:00 ps ps -eo x", true, "skip", "invalid float literal"},
      {"9 1 0.0 10 00:00:00 ps ps -eo x", true, "", ""},
      {"9 0 0.0 10 00:00:00 psx psx", true, "", ""},
      {"5 1 abc 10 00:01 sh sh", true, "invalid WSLC process CPU percentage", "invalid float literal"},
      {"5 1 abc x 00:01 sh sh", true, "invalid WSLC process CPU percentage", "invalid float literal"},
      {"5 1 -1 x 00:01 sh sh", true, "invalid WSLC process CPU percentage", "invalid digit found in string"},
      {"5 1 -1 10 00:01 sh sh", true, "invalid WSLC process CPU percentage", "invalid docker top CPU percentage"},
      {"5 1 nan 10 00:01 sh sh", true, "invalid WSLC process CPU percentage", "invalid docker top CPU percentage"},
      {"5 1 inf 10 00:01 sh sh", true, "invalid WSLC process CPU percentage", "invalid docker top CPU percentage"},
      {"5 1 -0 10 00:01 sh sh", true, "", ""},
      {"5 1 0 18446744073709551616 00:01 sh sh", true, "number too large to fit in target type",
       "number too large to fit in target type"},
      {"5 1 0 10 1:2:3:4 sh sh", true, "invalid process CPU time", "invalid process CPU time"},
      {"5 1 0 10 aa:00 sh sh", true, "invalid digit found in string", "invalid digit found in string"},
      {"5 1 0 10 aa:00 sh sh", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (const auto& [runtime, expected] :
         {std::pair{&kWslcListing, c.wslc}, std::pair{&kDockerListing, c.docker}}) {
      SCOPED_TRACE(runtime->program);
      // Without TIME, aa:00 is simply the command name, so the line that fails with TIME passes.
      const auto row = container_ps_row(*runtime, c.line, PsColumnLayout{c.has_time}, "c", 4);
      if (expected.empty()) {
        ASSERT_TRUE(row.ok()) << row.error().message;
        EXPECT_TRUE(row->has_value());
      } else if (expected == "skip") {
        ASSERT_TRUE(row.ok()) << row.error().message;
        EXPECT_FALSE(row->has_value());
      } else {
        ASSERT_FALSE(row.ok());
        EXPECT_EQ(row.error().message, expected);
      }
    }
  }
}

TEST(ContainerPsRow, Values) {
  const auto parse = [](std::string_view line, bool has_time) {
    // Reads with the WSLC row reader and a CPU count of 8. A failed or skipped line fails the
    // expectation and yields an empty row.
    auto row = wslc_parse_ps_row(line, PsColumnLayout{has_time}, "c1", 8);
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? **row : ResourceRow{};
  };
  // RSS is in KiB and is multiplied by 1024 with saturation. 2^54 KiB is 2^64 bytes, which becomes
  // UINT64_MAX, while 2^54 − 1 KiB gives 2^64 − 1024.
  const ResourceRow huge = parse("1 0 0 18014398509481984 00:00 init init", true);
  EXPECT_EQ(huge.memory_bytes, UINT64_MAX);
  const ResourceRow below = parse("1 0 0 18014398509481983 00:00 init init", true);
  EXPECT_EQ(below.memory_bytes, 18446744073709550592u);

  // Without TIME, 50 % over 8 CPUs is 6.25 and the id is container:pid. The row has no CPU time,
  // and start_id is left unset.
  const ResourceRow no_time = parse("7\t1   50 100 sh  sh   -c  'sleep 100'", false);
  EXPECT_EQ(no_time.id, "c1:7");
  EXPECT_EQ(no_time.args, "sh -c 'sleep 100'");
  EXPECT_EQ(no_time.cpu_percent, 6.25);
  EXPECT_FALSE(no_time.cpu_time_seconds.has_value());
  EXPECT_FALSE(no_time.start_id.has_value());
  // Any run of white space between, and none after, the args' words.
  EXPECT_EQ(parse("7 1 50 100 sh sh\u00a0-c\t\t x\u3000y  \r", false).args, "sh -c x y");
  EXPECT_EQ(parse("7 1 50 100 00:01 sh   sh ", true).args, "sh");

  // −0 % passes and keeps its sign through the division by the CPU count.
  const ResourceRow negative_zero = parse("5 1 -0 10 00:01 sh sh", true);
  EXPECT_TRUE(std::signbit(negative_zero.cpu_percent));
}

struct CpuTimeCase {
  std::string text;
  double seconds;
  std::string error;
};

TEST(ContainerParseCpuTime, Table) {
  // The first - splits off the days. Colon fields are then hours, minutes and seconds, or minutes
  // and seconds; only seconds is a float. Fields are summed without range checks, so 00:61:99.5 is
  // 61 × 60 + 99.5 = 3759.5, and 1-00:-5 is 86400 − 5 = 86395. A leading - leaves an empty day,
  // 00:-5 puts a colon into the day, and a non-finite sum is refused.
  const std::vector<CpuTimeCase> cases = {
      {"00:01:05", 65.0, ""},
      {"1-02:03:04", 93784.0, ""},
      {"05:30", 330.0, ""},
      {"00:61:99.5", 3759.5, ""},
      {"+1-+2:+3:+4.5", 93784.5, ""},
      {"0-00:00", 0.0, ""},
      {"1:2:3:4", 0, "invalid process CPU time"},
      {"90", 0, "invalid process CPU time"},
      {"", 0, "invalid process CPU time"},
      {"1-90", 0, "invalid process CPU time"},
      {"1-00:-5", 86395.0, ""},
      {"00:-5", 0, "invalid digit found in string"},
      {"00:nan", 0, "invalid process CPU time"},
      {"00:inf", 0, "invalid process CPU time"},
      {"00:1e400", 0, "invalid process CPU time"},
      {"-01:00", 0, "cannot parse integer from empty string"},
      {"1-2-03:00", 0, "invalid digit found in string"},
      {"aa:00", 0, "invalid digit found in string"},
      {":00", 0, "cannot parse integer from empty string"},
      {"00:", 0, "cannot parse float from empty string"},
      {"00:x", 0, "invalid float literal"},
      {"99999999999999999999:00", 0, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::expect_value_or_error(wslc_parse_cpu_time(c.text), c.seconds, c.error);
  }
}

TEST(ContainerPsFromOutput, OutputErrors) {
  struct Case {
    std::string output;
    std::uint32_t cpus;
    std::string error;
  };
  // The CPU count is checked before anything else, even on empty output. A UTF-8 error names a
  // 0-based byte offset in the whole output: header and newline take 39 bytes and "1 0 0 1 00:00 "
  // 14 more, so the bad byte is at 53. A lone newline is an empty header, so its columns are
  // unsupported. One malformed row fails the whole listing.
  const std::vector<Case> cases = {
      {"PID PPID %CPU RSS TIME COMMAND COMMAND\n", 0, "host logical CPU count is zero"},
      {"", 0, "host logical CPU count is zero"},
      {"PID PPID %CPU RSS TIME COMMAND COMMAND\n1 0 0 1 00:00 \xff x\n", 4,
       "invalid utf-8 sequence of 1 bytes from index 53"},
      {"", 4, "WSLC ps output is empty"},
      {"\n", 4, "unsupported WSLC ps columns"},
      {"PID PPID %CPU RSS TIME COMMAND COMMAND\n1 0 0 1 00:00 a a\n2 0 0 1 00:00 b\n", 4,
       "malformed WSLC process row: \"2 0 0 1 00:00 b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto rows = container_ps_from_output(kWslcListing, c.output, "c", c.cpus);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message, c.error);
  }
  // A header with no rows is an empty listing, not an error.
  const auto header_only = container_ps_from_output(kDockerListing, "PID PPID PCPU RSS COMMAND COMMAND", "c", 4);
  ASSERT_TRUE(header_only.ok());
  EXPECT_TRUE(header_only->empty());
}

// ---- Listing runs through the stand-ins (scenario fixtures/listings) ----

TEST(WslcListContainerProcesses, Attempts) {
  // Ids refused by container_listing_id_allowed fail with kUnusableContainerId before any run. Ids
  // with a dot or a leading underscore are run, and only the wslc.exe call itself fails for them.
  test::expect_listing_runs(kWslcListing, "wslc",
                      {
                          {"good", "", 1, 1, true},
                          {"notime", "", 2, 1, false},
                          {"pcpu", "unsupported WSLC ps columns", 2, 0},
                          {"empty", "WSLC ps output is empty", 2, 0},
                          {"badrow", "invalid WSLC process CPU percentage", 2, 0},
                          {"bothfail", "wslc.exe exec ps failed: second failure", 2, 0},
                          {"hang", "command exceeded 5000 ms", 1, 0, false, true},
                          {"silent", "wslc.exe exec ps failed: exit code: 3", 2, 0},
                          {"-rm", std::string(kUnusableContainerId), 0, 0},
                          {"a b", std::string(kUnusableContainerId), 0, 0},
                          // Listed although no cgroup probe takes such a name.
                          {"a.b", "wslc.exe exec ps failed: no such container", 2, 0},
                          {"_x", "wslc.exe exec ps failed: no such container", 2, 0},
                      });
}

TEST(ContainerListingIdAllowed, Table) {
  // Punctuation, non-ASCII letters, a trailing dash and the empty id are allowed. A leading dash,
  // ASCII or Unicode white space, NUL and other C0 controls, DEL, and C1 controls refuse the id.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abc123", true},
      {"a.b", true},
      {"_x", true},
      {"name:tag/x@y", true},
      {"caf\xc3\xa9", true},
      {"", true},  // an empty argument stays one argument
      {"a-", true},
      {"-rm", false},
      {"--help", false},
      {"a b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x1b", false},
      {"a\x7f", false},
      {"a\xc2\x9b", false},        // C1 control
      {"a\xc2\xa0" "b", false},    // no-break space
      {"a\xe3\x80\x80" "b", false},  // ideographic space
  };
  for (const auto& [id, allowed] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(container_listing_id_allowed(id), allowed);
  }
}

TEST(WslcListContainerProcesses, GoldenThroughTheStandIn) {
  // The listing for good differs from the golden row only in its source, which is the container
  // id, and its id, which is container:pid.
  test::FakeScope scope("listings");
  const auto rows = wslc_list_container_processes("good", 4, test::kFinishingRunLimit);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ResourceRow expected = test::golden_row(Environment::Wslc);
  expected.source = "good";
  expected.id = "good:42";
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front(), expected);
}

TEST(WslcListContainerProcesses, ZeroCpuCountRunsBothAttempts) {
  test::FakeScope scope("listings");
  // A zero count fails each attempt after its run, so both attempts run before the error is
  // returned.
  const auto rows = wslc_list_container_processes("good", 0, test::kFinishingRunLimit);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message, "host logical CPU count is zero");
  EXPECT_EQ(scope.calls("wslc").size(), 2u);
}

#ifndef _WIN32
// The stand-in answers with this machine's own ps, which lists this test.
TEST(WslcListContainerProcesses, ReadsThisMachinesPs) {
  test::FakeScope scope("listings");
  const auto rows = wslc_list_container_processes("live", 4, test::kFinishingRunLimit);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // This test's own process must appear under its pid, named from the command column, with a CPU
  // time, non-zero memory and args holding the program name.
  const auto own = std::find_if(rows->begin(), rows->end(),
                                [](const ResourceRow& row) { return row.pid == static_cast<std::uint32_t>(getpid()); });
  ASSERT_NE(own, rows->end());
  EXPECT_EQ(own->name, "qorvex_tests");
  EXPECT_EQ(own->id, "live:" + std::to_string(getpid()));
  EXPECT_TRUE(own->cpu_time_seconds.has_value());
  EXPECT_GT(own->memory_bytes, 0u);
  EXPECT_TRUE(own->args->find("qorvex_tests") != std::string::npos);
}
#endif

// ---- Collecting the processes of a collection ----

TEST(WslcCollectContainerProcesses, FiveContainersOneFailingOneThrowing) {
  ContainerCollection collection;
  for (int i = 1; i <= 5; ++i) {
    collection.rows.push_back(test::container_row("c" + std::to_string(i), "n" + std::to_string(i)));
  }
  collection.warnings = {"statistics warning"};
  // Held entries: c3's processes are the fallback; c4 had none with its id.
  collection.entries = {ContainerEntry{test::container_row("c3", "old"), {test::process_of("c3", 33)}},
                        ContainerEntry{test::container_row("C4", "other case"), {test::process_of("C4", 44)}}};

  std::mutex mutex;
  std::vector<std::string> seen;
  // The lister may run for several rows at once, hence the mutex, and seen is sorted before
  // comparison because call order is not fixed. Entries are rebuilt one per row, in row order,
  // each holding the current row. c3's failed listing falls back on the held c3 entry. Held ids
  // compare with case, so C4 does not match c4, whose failure leaves it empty. Warnings name the
  // container and follow the existing ones.
  wslc_collect_container_processes(collection, 4, [&](const std::string& id, std::uint32_t cpus) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(id);
    }
    return test::scripted_lister(id, cpus);
  });

  ASSERT_EQ(collection.entries.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(collection.entries[i].container, collection.rows[i]);
  }
  EXPECT_EQ(collection.entries[0].processes, std::vector<ResourceRow>{test::process_of("c1", 1)});
  EXPECT_EQ(collection.entries[1].processes, std::vector<ResourceRow>{test::process_of("c2", 2)});
  EXPECT_EQ(collection.entries[2].processes, std::vector<ResourceRow>{test::process_of("c3", 33)});
  EXPECT_TRUE(collection.entries[3].processes.empty());
  EXPECT_EQ(collection.entries[4].processes, std::vector<ResourceRow>{test::process_of("c5", 5)});
  EXPECT_EQ(collection.warnings, (std::vector<std::string>{
                                     "statistics warning",
                                     "WSLC container n3 process attribution unavailable: listing failed",
                                     "WSLC container n4 process attribution unavailable: WSLC detail worker panicked",
                                 }));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
}

// A failed listing falls back on the first held entry of its id, for every
// row of that id.
TEST(WslcCollectContainerProcesses, FallbackIsTheFirstHeldEntryOfTheId) {
  ContainerCollection collection;
  // Both c3 rows fall back on process 31 from the first held c3 entry, not on the second entry.
  // Each failing row adds its own warning, two in all.
  collection.rows = {test::container_row("c3", "first"), test::container_row("c1", "n1"),
                     test::container_row("c3", "second")};
  collection.entries = {ContainerEntry{test::container_row("c3", "old"), {test::process_of("c3", 31)}},
                        ContainerEntry{test::container_row("c3", "older"), {test::process_of("c3", 32)}}};
  wslc_collect_container_processes(collection, 4, [](const std::string& id, std::uint32_t cpus) {
    return test::scripted_lister(id, cpus);
  });
  ASSERT_EQ(collection.entries.size(), 3u);
  EXPECT_EQ(collection.entries[0].processes, std::vector<ResourceRow>{test::process_of("c3", 31)});
  EXPECT_EQ(collection.entries[1].processes, std::vector<ResourceRow>{test::process_of("c1", 1)});
  EXPECT_EQ(collection.entries[2].processes, std::vector<ResourceRow>{test::process_of("c3", 31)});
  EXPECT_EQ(collection.warnings.size(), 2u);
}

TEST(WslcCollectContainerProcesses, NoRowsRunsNothing) {
  ContainerCollection collection;
  collection.entries = {ContainerEntry{test::container_row("c1", "n1"), {test::process_of("c1", 1)}}};
  bool called = false;
  // With no rows the lister is never called, the held entries are dropped and no warning is added.
  wslc_collect_container_processes(collection, 4, [&](const std::string&, std::uint32_t) {
    called = true;
    return Result<std::vector<ResourceRow>>(std::vector<ResourceRow>{});
  });
  EXPECT_FALSE(called);
  EXPECT_TRUE(collection.entries.empty());
  EXPECT_TRUE(collection.warnings.empty());
}

TEST(WslcCollectContainerProcesses, UnusableIdIsThatContainersWarning) {
  test::FakeScope scope("listings");
  ContainerCollection collection;
  collection.rows = {test::container_row("good", "web"), test::container_row("--privileged", "evil")};
  // The --privileged id is refused before any run, so only one wslc call is recorded, for good.
  // The refused container gets no processes and a warning under its name.
  wslc_collect_container_processes(collection, 4, [](const std::string& id, std::uint32_t count) {
    return wslc_list_container_processes(id, count, test::kFinishingRunLimit);
  });
  ASSERT_EQ(collection.entries.size(), 2u);
  EXPECT_EQ(collection.entries[0].processes.size(), 1u);
  EXPECT_TRUE(collection.entries[1].processes.empty());
  EXPECT_EQ(collection.warnings, std::vector<std::string>{"WSLC container evil process attribution unavailable: "
                                                          "container id not usable on a command line"});
  const auto calls = scope.calls("wslc");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[1], "good");
}

}  // namespace
}  // namespace qorvex
