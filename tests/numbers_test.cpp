// Number parsing with the standard messages, and fixed formatting.
#include "numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace qorvex {
namespace {

// Expected error texts; tests compare the parser's message to these by exact string equality, so
// any change in wording fails every error case.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kSmall = "number too small to fit in target type";

template <typename T>
struct IntCase {
  std::string_view text;
  T value;
  // Only when this is null are value and ok() checked; otherwise value is ignored and only the
  // message is compared.
  const char* error;  // nullptr when it parses
};

// Runs each case through parse and checks either the parsed value or the error message; an ASSERT
// failure returns from this helper, so the later cases in that list are skipped.
template <typename T, typename Parse>
void check_ints(const std::vector<IntCase<T>>& cases, Parse parse) {
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the input text, since one test holds many
    // cases.
    SCOPED_TRACE(std::string(c.text));
    const auto r = parse(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so a wrongly rejected
      // input shows the parser's reason.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Unsigned parsing takes an optional plus sign but no minus, not even on zero; anything past
// 2^64-1 reports too large, however many digits follow.
TEST(Numbers, ParseU64) {
  check_ints<std::uint64_t>(
      {
          {"0", 0, nullptr},
          {"42", 42, nullptr},
          {"+42", 42, nullptr},
          {"007", 7, nullptr},
          {"18446744073709551615", 18446744073709551615ULL, nullptr},
          {"18446744073709551616", 0, kLarge},
          {"99999999999999999999", 0, kLarge},
          {"", 0, kEmpty},
          {"+", 0, kDigit},
          {"-", 0, kDigit},
          {"-1", 0, kDigit},
          {"-0", 0, kDigit},
          {"++1", 0, kDigit},
          {" 1", 0, kDigit},
          {"1 ", 0, kDigit},
          {"1.0", 0, kDigit},
          {"0x10", 0, kDigit},
          {"\xD9\xA1", 0, kDigit},  // Arabic-Indic digit one
      },
      parse_u64);
}

TEST(Numbers, ParseU32) {
  // The 2^64 input checks that overflow past 64 bits still reports too large for the 32-bit
  // parser.
  check_ints<std::uint32_t>(
      {
          {"4294967295", 4294967295u, nullptr},
          {"+0", 0, nullptr},
          {"4294967296", 0, kLarge},
          {"18446744073709551616", 0, kLarge},
          {"", 0, kEmpty},
          {"+", 0, kDigit},
          {"12a", 0, kDigit},
      },
      parse_u32);
}

TEST(Numbers, ParseI64) {
  // The minimum is accepted although its magnitude is one past the maximum; overflow on the
  // negative side reports too small, not too large.
  check_ints<std::int64_t>(
      {
          {"0", 0, nullptr},
          {"-0", 0, nullptr},
          {"-42", -42, nullptr},
          {"+42", 42, nullptr},
          {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), nullptr},
          {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), nullptr},
          {"9223372036854775808", 0, kLarge},
          {"-9223372036854775809", 0, kSmall},
          {"-99999999999999999999", 0, kSmall},
          {"", 0, kEmpty},
          {"-", 0, kDigit},
          {"+", 0, kDigit},
          {"--1", 0, kDigit},
          {"1e3", 0, kDigit},
      },
      parse_i64);
}

// Bitwise comparison tells -0.0 from 0.0, which == treats as equal; NaNs match on isnan alone
// because NaN never equals itself and "-nan" may differ from kNan in sign.
bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Numbers, ParseF64) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string_view text;
    double value;
    const char* error;
  };
  const char* invalid = "invalid float literal";
  // Rounding cases: 9007199254740993 is 2^53+1, exactly halfway between 2^53 and 2^53+2, and goes
  // to the even mantissa 2^53; denorm_min is about 4.94e-324, so 3e-324 lies above the halfway
  // point near 2.47e-324 and rounds up, while 2e-324 lies below and becomes 0.
  const std::vector<Case> cases = {
      {"0", 0.0, nullptr},
      {"-0", -0.0, nullptr},
      {"-0.0", -0.0, nullptr},
      {"+1.5", 1.5, nullptr},
      {"12.50", 12.5, nullptr},
      {"1.", 1.0, nullptr},
      {".5", 0.5, nullptr},
      {"-.5", -0.5, nullptr},
      {"1e3", 1000.0, nullptr},
      {"1E+3", 1000.0, nullptr},
      {"25e-1", 2.5, nullptr},
      {"0.1", 0.1, nullptr},
      {"0.30000000000000004", 0.30000000000000004, nullptr},
      {"9007199254740993", 9007199254740992.0, nullptr},  // halfway: to even
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), nullptr},
      {"5e-324", std::numeric_limits<double>::denorm_min(), nullptr},
      {"3e-324", std::numeric_limits<double>::denorm_min(), nullptr},
      {"2e-324", 0.0, nullptr},
      {"1e400", kInf, nullptr},
      {"-1e400", -kInf, nullptr},
      {"1e-400", 0.0, nullptr},
      {"-1e-400", -0.0, nullptr},
      {"1e99999999999999999999", kInf, nullptr},
      {"1e-99999999999999999999", 0.0, nullptr},
      {"0e99999999999999999999", 0.0, nullptr},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0, nullptr},
      {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
       kInf, nullptr},
      {"1e-310", 1e-310, nullptr},
      {"inf", kInf, nullptr},
      {"-Infinity", -kInf, nullptr},
      {"+INF", kInf, nullptr},
      {"iNfInItY", kInf, nullptr},
      {"NaN", kNan, nullptr},
      {"-nan", kNan, nullptr},
      {"", 0, "cannot parse float from empty string"},
      {"+", 0, invalid},
      {"-", 0, invalid},
      {".", 0, invalid},
      {"e5", 0, invalid},
      {"1e", 0, invalid},
      {"1e+", 0, invalid},
      {"1.5.2", 0, invalid},
      {" 1", 0, invalid},
      {"1 ", 0, invalid},
      {"1%", 0, invalid},
      {"nan(123)", 0, invalid},
      {"0x1p3", 0, invalid},
      {"0x10", 0, invalid},
      {"infin", 0, invalid},
      {"infinityy", 0, invalid},
      {"++1", 0, invalid},
      {"1,5", 0, invalid},
      {"1_000", 0, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = parse_f64(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // Streaming *r shows the actual parsed value when the bitwise check fails.
      EXPECT_TRUE(same_double(*r, c.value)) << *r;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Numbers, FormatFixed) {
  struct Case {
    double value;
    int decimals;
    std::string text;
  };
  // Rounding works on the exact binary value with ties to even: 2.5 gives "2" and 0.125 gives
  // "0.12", while 1.005 and 0.045 are stored slightly below their decimal text and round down;
  // -0.04 keeps its minus sign after rounding to zero.
  const std::vector<Case> cases = {
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {1.005, 2, "1.00"},  // 1.005 is just below in binary
      {12.0, 1, "12.0"},
      {-0.0, 1, "-0.0"},
      {-0.04, 1, "-0.0"},
      {0.045, 2, "0.04"},  // 0.045 is just below in binary
      {100.0, 2, "100.00"},
      {1e21, 0, "1000000000000000000000"},
      {123.456, 3, "123.456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.text);
  }
  // The largest double has 309 integer digits, so with a point and two decimals the text is 312
  // characters; the size is checked instead of spelling the number out.
  EXPECT_EQ(format_fixed(std::numeric_limits<double>::max(), 2).size(), 312u);
}

}  // namespace
}  // namespace qorvex
