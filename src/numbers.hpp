// Number parsing with the standard messages, and number formatting shared by
// the text outputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace qorvex {

// Unsigned decimal: an optional "+", then one or more ASCII digits, nothing
// else. Errors: "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type".
[[nodiscard]] Result<std::uint64_t> parse_u64(std::string_view text);
[[nodiscard]] Result<std::uint32_t> parse_u32(std::string_view text);
// Signed decimal: an optional "+" or "-", then digits. Adds "number too small
// to fit in target type".
[[nodiscard]] Result<std::int64_t> parse_i64(std::string_view text);

// Decimal floating point: optional sign, digits with an optional point and
// fraction (at least one digit), optional exponent; "inf", "infinity" and
// "nan" in any case. Nothing else, no white space. Out-of-range values become
// infinity or zero as the nearest double says. Errors: "cannot parse float
// from empty string", "invalid float literal".
[[nodiscard]] Result<double> parse_f64(std::string_view text);

// Fixed notation with `decimals` digits after the point, rounded from the
// exact binary value, halfway cases to even (what std::to_chars does).
std::string format_fixed(double value, int decimals);

}  // namespace qorvex
