// The JSON parser's feed: the tokens it hands over in place of long numbers,
// and, noting, of the values the parser refuses though they are JSON.
#include "json_feed.hpp"

#include <charconv>
#include <system_error>
#include <vector>

#include "json_number.hpp"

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

// The bytes of the string that `text` starts with, both quotes included
// (all of `text` when it has no closing quote).
std::size_t string_length(std::string_view text) {
  std::size_t at = 1;
  for (;;) {
    const std::size_t quote = text.find('"', at);
    if (quote == std::string_view::npos) return text.size();
    std::size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    at = quote + 1;
  }
}

}  // namespace

void Feed::arrive_at_token() {
  const bool noting = mode_ == FeedMode::Noting;
  const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
  if (*at_ == '"') {
    const std::size_t length = string_length(rest);
    const std::vector<std::size_t> unpaired =
        noting ? unpaired_surrogates(rest.substr(0, length)) : std::vector<std::size_t>{};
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
