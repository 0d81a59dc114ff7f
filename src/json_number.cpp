// Long JSON numbers: scanning a number token, the short number read in its
// place, and the search for long runs of digits.
#include "json_number.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace qorvex::json_detail {

namespace {

// Whether a number that no double holds is too large rather than too small:
// the decimal place of its first non-zero digit, plus its exponent, is above
// zero. Both are counted with a cap, as either may have millions of digits.
bool number_overflows(std::string_view number, const NumberToken& token) {
  constexpr std::int64_t kCap = std::int64_t{1} << 50;
  std::size_t at = token.negative ? 1 : 0;
  std::int64_t place = 0;
  if (!token.zero_integer) {
    while (at < number.size() && is_digit(number[at])) {
      place = std::min(place + 1, kCap);
      ++at;
    }
  } else {
    ++at;
    if (token.fraction) {
      ++at;  // the point
      while (at < number.size() && number[at] == '0') {
        place = std::max(place - 1, -kCap);
        ++at;
      }
    }
  }
  std::int64_t exponent = 0;
  if (token.exponent) {
    const std::size_t e = number.find_first_of("eE");
    std::size_t digit = e + 1;
    const bool negative = number[digit] == '-';
    if (number[digit] == '+' || number[digit] == '-') ++digit;
    for (; digit < number.size(); ++digit) exponent = std::min(exponent * 10 + (number[digit] - '0'), kCap);
    if (negative) exponent = -exponent;
  }
  return place + exponent > 0;
}

}  // namespace

NumberToken scan_number(std::string_view text) {
  auto digits_from = [&](std::size_t at) {
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
  };
  NumberToken token;
  std::size_t at = 0;
  if (at < text.size() && text[at] == '-') {
    token.negative = true;
    ++at;
  }
  if (at >= text.size() || !is_digit(text[at])) return token;
  if (text[at] == '0') {
    token.zero_integer = true;
    ++at;
  } else {
    at = digits_from(at);
  }
  token.length = at;
  if (at < text.size() && text[at] == '.') {
    const std::size_t end = digits_from(at + 1);
    if (end == at + 1) return token;
    token.fraction = true;
    token.length = at = end;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t from = at + 1;
    if (from < text.size() && (text[from] == '+' || text[from] == '-')) ++from;
    const std::size_t end = digits_from(from);
    if (end == from) return token;
    token.exponent = true;
    token.length = end;
  }
  return token;
}

std::size_t number_substitute(std::string_view number, const NumberToken& token, char after,
                              std::string_view too_large, char* out, bool& took_too_large) {
  took_too_large = false;
  char* at = out;
  const bool taken_in = after == '.' ? !token.fraction && !token.exponent
                                     : (after == 'e' || after == 'E') && !token.exponent;
  if (!taken_in) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    std::string_view stand_in;
    if (ec == std::errc::result_out_of_range) {
      took_too_large = number_overflows(number, token);
      stand_in = took_too_large ? too_large : (token.negative ? "-0e0" : "0e0");
    } else if (ec == std::errc() && end == number.data() + number.size()) {
      return static_cast<std::size_t>(std::to_chars(out, out + 32, value, std::chars_format::scientific).ptr - out);
    }
    if (!stand_in.empty()) {
      std::memcpy(out, stand_in.data(), stand_in.size());
      return stand_in.size();
    }
    // Not read (cannot happen for a JSON number): its parts, as below.
  }
  if (token.negative) *at++ = '-';
  *at++ = token.zero_integer ? '0' : '1';
  if (token.fraction) {
    *at++ = '.';
    *at++ = '0';
  }
  if (token.exponent) {
    *at++ = 'e';
    *at++ = '0';
  }
  return static_cast<std::size_t>(at - out);
}

bool short_number_too_large(std::string_view number, const NumberToken& token) {
  if (!token.exponent) return false;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc::result_out_of_range && number_overflows(number, token);
}

bool LongDigitRuns::from(std::size_t from) {
  // The run found last answers while kLongNumber of its digits lie at or
  // after `from`; none found means none further on.
  if (!searched_ || from < searched_from_ || (run_first_ != kNone && run_last_ < from + kLongNumber)) {
    search(from);
  }
  return run_first_ != kNone;
}

// The first run from `from` on (its digits before `from` not counted).
// Such a run covers at least one byte whose offset from `from` is a
// multiple of half its length: only those bytes are looked at, and the run
// of digits around one of them.
void LongDigitRuns::search(std::size_t from) {
  constexpr std::size_t kStride = kLongNumber / 2;
  searched_ = true;
  searched_from_ = from;
  run_first_ = kNone;
  const std::size_t size = text_.size();
  for (std::size_t at = from; at < size; at += kStride) {
    if (!is_digit(text_[at])) continue;
    std::size_t first = at;
    while (first > from && is_digit(text_[first - 1])) --first;
    std::size_t last = at + 1;
    while (last < size && is_digit(text_[last])) ++last;
    if (last - first >= kLongNumber) {
      run_first_ = first;
      run_last_ = last;
      return;
    }
    at = last - (last - from) % kStride;  // the next stride after the run
  }
}

}  // namespace qorvex::json_detail
