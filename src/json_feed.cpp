// The JSON parser's feed: the tokens it hands over in place of long numbers,
// and, noting, of the values the parser refuses though they are JSON.
#include "json_feed.hpp"

#include <charconv>
#include <system_error>
#include <vector>

#include "json_number.hpp"
#include "utf8.hpp"

namespace qorvex::json_detail {

namespace {

// Where a string holds a \u escape of a UTF-16 surrogate that is not one
// half of a pair (a high one followed by a low one), which no UTF-8 text can
// hold: the offsets of their backslashes in `text`, a whole string token.
std::vector<std::size_t> unpaired_surrogates(std::string_view text) {
  // The value of the \u escape at `at`, or -1 when there is none.
  const auto escaped = [&](std::size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at + 2, text.data() + at + 6, value, 16);
    return ec == std::errc() && end == text.data() + at + 6 && text[at + 2] != '-' ? value : -1;
  };
  std::vector<std::size_t> found;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos && at < text.size();
       at = text.find('\\', at)) {
    const int value = escaped(at);
    if (value < 0) {
      at += 2;  // another escape, or one the parser refuses anyway
      continue;
    }
    if (value >= 0xD800 && value <= 0xDBFF) {
      const int low = escaped(at + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        at += 12;
        continue;
      }
      found.push_back(at);
    } else if (value >= 0xDC00 && value <= 0xDFFF) {
      found.push_back(at);
    }
    at += 6;
  }
  return found;
}

// The string token that `text` starts with: both quotes included, or all
// of `text` when it has no closing quote.
struct StringToken {
  std::size_t length = 0;
  bool closed = false;
};

StringToken string_token(std::string_view text) {
  std::size_t at = 1;
  for (;;) {
    const std::size_t quote = text.find('"', at);
    if (quote == std::string_view::npos) return {text.size(), false};
    std::size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return {quote + 1, true};
    at = quote + 1;
  }
}

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a closed string token reads as JSON but for its surrogate escapes:
// no control character, only the escapes JSON has, valid UTF-8.
bool reads_but_for_surrogates(std::string_view token) {
  const std::string_view body = token.substr(1, token.size() - 2);
  for (std::size_t at = 0; at < body.size(); ++at) {
    if (static_cast<unsigned char>(body[at]) < 0x20) return false;
    if (body[at] != '\\') continue;
    const char escaped = body[++at];  // a backslash never ends a closed token's body
    if (escaped == 'u') {
      if (at + 4 >= body.size()) return false;
      for (std::size_t digit = at + 1; digit <= at + 4; ++digit) {
        if (!is_hex_digit(body[digit])) return false;
      }
      at += 4;
    } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
      return false;
    }
  }
  return !utf8_find_error(body).has_value();
}

}  // namespace

void Feed::arrive_at_token() {
  const bool noting = mode_ == FeedMode::Noting;
  const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
  if (*at_ == '"') {
    const auto [length, closed] = string_token(rest);
    const std::string_view token = rest.substr(0, length);
    std::vector<std::size_t> unpaired = noting && closed ? unpaired_surrogates(token) : std::vector<std::size_t>{};
    // A string that does not read for another fault too goes as it is: the
    // parser then fails on its first fault, as a whole read does.
    if (!unpaired.empty() && !reads_but_for_surrogates(token)) unpaired.clear();
    if (unpaired.empty()) {
      plain_left_ = length;
      return;
    }
    rewritten_.assign(rest.substr(0, length));
    for (const std::size_t escape : unpaired) rewritten_.replace(escape + 2, 4, "FFFD");
    begin_substitute(rewritten_.data(), length, length, true);
    return;
  }
  if (*at_ != '-' && !is_digit(*at_)) return;
  const NumberToken token = scan_number(rest);
  const std::string_view number = rest.substr(0, token.length);
  if (token.length < kLongNumber && !(noting && short_number_too_large(number, token))) {
    plain_left_ = token.length;
    return;
  }
  const char after = token.length < rest.size() ? rest[token.length] : ' ';
  const std::string_view stand_in = noting ? (token.negative ? "-0e0" : "0e0") : (token.negative ? "-1e999" : "1e999");
  bool too_large = false;
  const std::size_t size = number_substitute(number, token, after, stand_in, substitute_.data(), too_large);
  begin_substitute(substitute_.data(), size, token.length, noting && too_large);
}

void Feed::begin_substitute(const char* data, std::size_t size, std::size_t length, bool noted) {
  substitute_data_ = data;
  substitute_size_ = size;
  substitute_at_ = 0;
  resume_ = at_ + length;
  if (noted) {
    noted_ends_[last_noted_] = static_cast<std::size_t>(resume_ - begin_);
    last_noted_ ^= 1;
  }
}

}  // namespace qorvex::json_detail
