// Number parsing with the standard messages (integers and decimal floating
// point), and fixed-point formatting through std::to_chars.
#include "numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "text.hpp"

namespace qorvex {

namespace {

// Error texts returned verbatim: the integer parsers share the first four, and parse_f64 uses the
// last two.
constexpr const char* kIntEmpty = "cannot parse integer from empty string";
constexpr const char* kIntInvalidDigit = "invalid digit found in string";
constexpr const char* kIntTooLarge = "number too large to fit in target type";
constexpr const char* kIntTooSmall = "number too small to fit in target type";
constexpr const char* kFloatEmpty = "cannot parse float from empty string";
constexpr const char* kFloatInvalid = "invalid float literal";

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, read left to right; the first problem met is the error.
Result<std::uint64_t> parse_unsigned_digits(std::string_view digits, std::uint64_t max) {
  // An empty digit run reports an invalid digit rather than the empty message; a lone "+" reaches
  // this, since an empty text was already rejected before the sign was stripped.
  if (digits.empty()) return Error::msg(kIntInvalidDigit);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return Error::msg(kIntInvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // value * 10 + d fits in max exactly when value <= (max - d) / 10, so the check runs before
    // the multiply and never wraps. With max = 4294967295 and value = 429496729, d = 5 gives a
    // bound of 429496729 and the result 4294967295, but d = 6 gives a bound of 429496728, so
    // "4294967296" is too large. Digits are checked one at a time, so a text that overflows before
    // a bad character reports too large.
    if (value > (max - d) / 10) return Error::msg(kIntTooLarge);
    value = value * 10 + d;
  }
  return value;
}

Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return Error::msg(kIntEmpty);
  // Only one leading "+" is dropped, so "++1" fails, and any "-" fails as an invalid digit.
  // Parsing against the u32 maximum keeps parse_u32's narrowing cast lossless.
  if (text.front() == '+') text.remove_prefix(1);
  return parse_unsigned_digits(text, max);
}

}  // namespace

Result<std::uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

Result<std::uint32_t> parse_u32(std::string_view text) {
  auto value = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::move(value).error();
  return static_cast<std::uint32_t>(*value);
}

Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return Error::msg(kIntEmpty);
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  // The bound is the i64 maximum, so "9223372036854775808" is too large here, while
  // "-9223372036854775808" is accepted below.
  if (!negative) {
    auto value = parse_unsigned_digits(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!value) return std::move(value).error();
    return static_cast<std::int64_t>(*value);
  }
  if (text.empty()) return Error::msg(kIntInvalidDigit);
  // Accumulate downwards so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (!is_digit(c)) return Error::msg(kIntInvalidDigit);
    const std::int64_t d = c - '0';
    // value is never positive and division truncates toward zero, so (kMin + d) / 10 is the
    // smallest value for which value * 10 - d still fits. With value = -922337203685477580, d = 8
    // gives exactly kMin, while d = 9 raises the bound to -922337203685477579 and reports too
    // small.
    if (value < (kMin + d) / 10) return Error::msg(kIntTooSmall);
    value = value * 10 - d;
  }
  return value;
}

Result<double> parse_f64(std::string_view text) {
  if (text.empty()) return Error::msg(kFloatEmpty);
  std::string_view body = text;
  const bool negative = body.front() == '-';
  // The sign is stripped and applied at the end because std::from_chars takes no leading "+". Both
  // signs also reach the inf and NaN words, so "-nan" gives a negative NaN.
  if (negative || body.front() == '+') body.remove_prefix(1);

  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }

  // Grammar: digits [ "." digits ] with at least one digit, then an optional
  // exponent "e"/"E", optional sign, one or more digits.
  std::size_t pos = 0;
  const std::size_t n = body.size();
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  // Decimal exponent of the first non-zero digit, before the explicit exponent.
  long long magnitude = 0;
  bool seen_nonzero = false;
  // magnitude ends as the power of ten of the leading non-zero digit. "123.45" gives 2, "0.004"
  // gives -(2 + 1) = -3, and an all-zero text leaves 0.
  while (pos < n && is_digit(body[pos])) {
    if (seen_nonzero) {
      ++magnitude;
    } else if (body[pos] != '0') {
      seen_nonzero = true;
    }
    ++pos;
    ++int_digits;
  }
  if (pos < n && body[pos] == '.') {
    ++pos;
    long long zeros = 0;
    while (pos < n && is_digit(body[pos])) {
      if (!seen_nonzero) {
        if (body[pos] != '0') {
          seen_nonzero = true;
          magnitude = -(zeros + 1);
        } else {
          ++zeros;
        }
      }
      ++pos;
      ++frac_digits;
    }
  }
  // ".5" and "5." pass, but ".", "e5" and a bare sign do not.
  if (int_digits + frac_digits == 0) return Error::msg(kFloatInvalid);
  long long exponent = 0;
  if (pos < n && (body[pos] == 'e' || body[pos] == 'E')) {
    ++pos;
    bool exp_negative = false;
    if (pos < n && (body[pos] == '+' || body[pos] == '-')) {
      exp_negative = body[pos] == '-';
      ++pos;
    }
    const std::size_t exp_start = pos;
    while (pos < n && is_digit(body[pos])) {
      // Once the exponent reaches a billion it stops growing, so a long exponent cannot overflow
      // long long; its remaining digits are still consumed for the grammar check.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[pos] - '0');
      ++pos;
    }
    if (pos == exp_start) return Error::msg(kFloatInvalid);
    if (exp_negative) exponent = -exponent;
  }
  // Trailing text, white space or a hex form such as "0x1" (which stops at "x") is rejected before
  // std::from_chars sees it.
  if (pos != n) return Error::msg(kFloatInvalid);

  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + n, value, std::chars_format::general);
  // std::from_chars leaves value unchanged when the result is out of range, so the sign of
  // magnitude + exponent picks the result: "1e400" gives 0 + 400 and becomes infinity, while
  // "1e-400" becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of double: the nearest double is infinity or zero.
    value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + n) {
    return Error::msg(kFloatInvalid);
  }
  // Negating zero keeps the sign, so "-0" and "-1e-400" give -0.0.
  return negative ? -value : value;
}

std::string format_fixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  // The largest finite double has 309 integer digits; with a sign, a point and the decimals added,
  // the fixed form still fits in decimals + 340.
  std::string out(static_cast<std::size_t>(decimals) + 340, '\0');
  const auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  // Negative decimals were clamped to 0 above; if to_chars fails, the result is an empty string.
  if (ec != std::errc()) return {};
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

}  // namespace qorvex
