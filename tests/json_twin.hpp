// The whole tree that a read by rules is compared with, for texts that may
// hold numbers beyond a double's range or strings with unpaired surrogate
// escapes. json_parse refuses those wherever they stand, while a read by
// rules refuses them only where it stores them: a number as an infinity of
// its sign, a string with U+FFFD in the escape's place, marked. So the whole
// tree is read from the text's readable twin, the same text with every such
// number written as a zero of its sign of the same length ("1e400" as
// "0e000") and every such escape as "\uFFFD", and the values are then made
// what the read by rules stores: the rules applied to that tree give what the
// read by rules gives, errors and their positions included. Documents one
// after another are read one by one by json_parse (json_whole_sequence).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_read.hpp"

namespace qorvex::test {

struct JsonTwin {
  std::string text;                                         // the readable twin
  std::set<std::pair<std::size_t, std::size_t>> ends;       // line and column of each number written as zero
  std::set<std::pair<std::size_t, std::size_t>> string_ends;  // the same for each string with an escape rewritten
};

// The value of the \u escape at `at` of `text`, or -1 when there is none.
inline long json_twin_escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text.compare(at, 2, "\\u") != 0) return -1;
  const std::string hex(text.substr(at + 2, 4));
  if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
  return std::stol(hex, nullptr, 16);
}

// The twin of `text`, looking at it token by token as the reader does: a
// string runs to its next quote that no backslash escapes; a number is the
// longest JSON number at a byte that starts one.
inline JsonTwin json_readable_twin(std::string_view text) {
  JsonTwin twin{std::string(text), {}, {}};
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
    const std::size_t from = at;  // where this token begins; lines are counted up to it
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
      // Escapes one by one: a surrogate escape is rewritten unless a high
      // one is followed at once by a low one (the pair is skipped whole).
      // A string that then does not read alone is left as it was: it fails
      // where the text fails.
      const std::string token(text.substr(at, end - at));
      bool rewritten = false;
      for (std::size_t i = at + 1; i + 1 < end; ++i) {
        if (text[i] != '\\') continue;
        const long value = json_twin_escape(text.substr(0, end), i);
        const long next = json_twin_escape(text.substr(0, end), i + 6);
        if (value >= 0xD800 && value <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          i += 11;
        } else if (value >= 0xD800 && value <= 0xDFFF) {
          twin.text.replace(i + 2, 4, "FFFD");
          rewritten = true;
          i += 5;
        } else {
          ++i;  // the escaped byte, or the u of a \u escape whose digits follow
        }
      }
      if (rewritten && !json_parse(std::string_view(twin.text).substr(at, end - at)).ok()) {
        twin.text.replace(at, end - at, token);
        rewritten = false;
      }
      at = end;
      count_lines(from, at);
      if (rewritten) twin.string_ends.emplace(line, at - line_start);
      continue;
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

// The values a twin rewrote, in a tree read from it, as a read by rules
// stores them: the zeros as infinities, the strings marked.
inline void json_restore_unreadable(JsonValue& value, const JsonTwin& twin) {
  const std::pair<std::size_t, std::size_t> end{value.end.line, value.end.column};
  if (value.type == JsonValue::Type::Float && twin.ends.count(end) > 0) {
    value.floating = std::copysign(std::numeric_limits<double>::infinity(), value.floating);
  }
  if (value.type == JsonValue::Type::String && twin.string_ends.count(end) > 0) value.unpaired_surrogate = true;
  for (auto& element : value.elements) json_restore_unreadable(element, twin);
  for (auto& member : value.members) json_restore_unreadable(member.second, twin);
}

// The documents of a text one after another (as json_parse_record_sequence
// finds them) read whole by json_parse, with their positions in the text, or
// the first error. A document is read from the start of its line, with what
// came before it on that line made spaces: json_parse reads it, and it tells
// with "trailing characters" where the next one begins. For short texts.
inline Result<std::vector<JsonValue>> json_whole_sequence(std::string_view text) {
  const auto shift = [](auto& self, JsonValue& value, std::size_t lines) -> void {
    value.end.line += lines;
    for (auto& element : value.elements) self(self, element, lines);
    for (auto& member : value.members) self(self, member.second, lines);
  };
  // "... at line L column C", L counted from the start of the text.
  const auto shifted_error = [](Error error, std::size_t lines) {
    const std::size_t at = error.message.rfind(" at line ");
    const std::size_t column = error.message.rfind(" column ");
    const std::size_t line = std::stoull(error.message.substr(at + 9, column - at - 9));
    error.message = error.message.substr(0, at + 9) + std::to_string(line + lines) + error.message.substr(column);
    return error;
  };
  std::string blanked(text);
  std::vector<JsonValue> documents;
  std::size_t lines_before = 0;  // lines before the one the next document is on
  std::size_t line_start = 0;
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      if (text[at] == '\n') {
        ++lines_before;
        line_start = at + 1;
      }
      ++at;
    }
    if (at >= text.size()) return documents;
    for (std::size_t i = line_start; i < at; ++i) blanked[i] = ' ';
    const std::string_view rest = std::string_view(blanked).substr(line_start);
    auto whole = json_parse(rest);
    if (whole) {
      shift(shift, *whole, lines_before);
      documents.push_back(std::move(*whole));
      return documents;
    }
    if (!whole.error().message.starts_with("trailing characters at line ")) {
      return shifted_error(std::move(whole).error(), lines_before);
    }
    // The byte after the document (and the white space after it) is at that
    // line and column of `rest`.
    const std::string& message = whole.error().message;
    const std::size_t column_at = message.rfind(" column ");
    std::size_t line = std::stoull(message.substr(28, column_at - 28));
    std::size_t next = 0;
    for (; line > 1; --line) next = rest.find('\n', next) + 1;
    next += std::stoull(message.substr(column_at + 8)) - 1;
    auto document = json_parse(rest.substr(0, next));
    if (!document) return shifted_error(std::move(document).error(), lines_before);
    shift(shift, *document, lines_before);
    documents.push_back(std::move(*document));
    for (const std::size_t end = line_start + next; at < end; ++at) {
      if (text[at] == '\n') {
        ++lines_before;
        line_start = at + 1;
      }
    }
  }
}

// The whole tree that a read by rules is compared with: read from the twin
// of `text`, with what the twin rewrote as a read by rules stores it.
inline Result<JsonValue> json_whole_tree(std::string_view text) {
  const JsonTwin twin = json_readable_twin(text);
  auto value = json_parse(twin.text);
  if (value) json_restore_unreadable(*value, twin);
  return value;
}

// The same for documents one after another.
inline Result<std::vector<JsonValue>> json_whole_trees(std::string_view text) {
  const JsonTwin twin = json_readable_twin(text);
  auto values = json_whole_sequence(twin.text);
  if (values) {
    for (auto& value : *values) json_restore_unreadable(value, twin);
  }
  return values;
}

}  // namespace qorvex::test
