// The whole tree that a read by rules is compared with, for texts that may
// hold numbers beyond a double's range. json_parse refuses such a number
// wherever it stands, while a read by rules refuses it only where it stores
// it, as an infinity of its sign. So the whole tree is read from the text's
// finite twin, the same text with every such number written as a zero of its
// sign of the same length ("1e400" as "0e000"), and those zeros are turned
// back into infinities: the rules applied to that tree give what the read by
// rules gives, errors and their positions included.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "json_read.hpp"

namespace qorvex::test {

struct JsonTwin {
  std::string text;                                      // the finite twin
  std::set<std::pair<std::size_t, std::size_t>> ends;    // line and column of each number written as zero
};

// The twin of `text`, looking at it token by token as the reader does: a
// string runs to its next quote that no backslash escapes; a number is the
// longest JSON number at a byte that starts one.
inline JsonTwin json_finite_twin(std::string_view text) {
  JsonTwin twin{std::string(text), {}};
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t line = 1;
  std::size_t line_start = 0;
  std::size_t at = 0;
  const auto count_lines = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
  };
  while (at < text.size()) {
    const std::size_t from = at;
    if (text[at] == '"') {
      std::size_t end = at + 1;
      for (;;) {
        end = text.find('"', end);
        if (end == std::string_view::npos) {
          end = text.size();
          break;
        }
        std::size_t backslashes = 0;
        while (text[end - 1 - backslashes] == '\\') ++backslashes;
        ++end;
        if (backslashes % 2 == 0) break;
      }
      at = end;
    } else if (text[at] == '-' || is_digit(text[at])) {
      std::size_t end = at;
      if (text[end] == '-') ++end;
      const std::size_t first_digit = end;
      const auto digits = [&] {
        const std::size_t start = end;
        while (end < text.size() && is_digit(text[end])) ++end;
        return end > start;
      };
      bool fraction = false;
      bool exponent = false;
      if (end < text.size() && text[end] == '0') {
        ++end;
      } else {
        digits();
      }
      if (end > first_digit && end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1])) {
        ++end;
        digits();
        fraction = true;
      }
      if (end > first_digit && end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        const std::size_t mark = end;
        ++end;
        if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
        if (digits()) {
          exponent = true;
        } else {
          end = mark;
        }
      }
      const std::string number(text.substr(at, end - at));
      const bool has_digit = end > first_digit;
      // A point or an exponent mark right after a number without them is
      // taken into it by the parser, which then fails inside it.
      const char after = end < text.size() ? text[end] : ' ';
      const bool taken_in = !exponent && (after == 'e' || after == 'E' || (after == '.' && !fraction));
      if (has_digit && !taken_in && (exponent || number.size() >= 64)) {
        const double value = std::strtod(number.c_str(), nullptr);
        if (std::isinf(value)) {
          const bool negative = text[at] == '-';
          std::string zero = negative ? "-0e" : "0e";
          zero.append(number.size() - zero.size(), '0');
          twin.text.replace(at, number.size(), zero);
          twin.ends.emplace(line, end - line_start);  // a number holds no line break
        }
      }
      at = end == at ? at + 1 : end;
    } else {
      ++at;
    }
    count_lines(from, at);
  }
  return twin;
}

// The zeros a twin wrote, in a tree read from it, back as infinities.
inline void json_restore_infinities(JsonValue& value, const JsonTwin& twin) {
  if (value.type == JsonValue::Type::Float && twin.ends.count({value.end.line, value.end.column}) > 0) {
    value.floating = std::copysign(std::numeric_limits<double>::infinity(), value.floating);
  }
  for (auto& element : value.elements) json_restore_infinities(element, twin);
  for (auto& member : value.members) json_restore_infinities(member.second, twin);
}

}  // namespace qorvex::test
