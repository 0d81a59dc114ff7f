// Strict JSON reading: nlohmann-json's SAX parser builds our JsonValue tree
// (members in order, duplicates kept, positions recorded); the typed record
// reader on top reports missing, duplicate, mistyped and unknown-variant data.
// Error texts carry a reason and a position, never the text that was read.
#include "json_read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

namespace qorvex {

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;


namespace {

// Deeper documents are refused: the tree's destructor and copies recurse.
constexpr std::size_t kMaxDepth = 128;

// Numbers at least this long never reach the parser as they are written: it
// would keep two growing copies of their text while it reads them (and glibc's
// strtod takes far more for a long integer). It reads a short number of the
// same value in their place (number_substitute).
constexpr std::size_t kLongNumber = 64;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The longest JSON number at the start of a text, and its parts; length 0
// when the text does not start with one.
struct NumberToken {
  std::size_t length = 0;
  bool negative = false;
  bool zero_integer = false;  // the integer part is "0"
  bool fraction = false;
  bool exponent = false;
};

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

// The short number the parser reads in place of a long one, written into
// `out` (room for 40 bytes); returns its length. Where the parser will take
// the byte after the number as part of it (a point or an exponent after
// which no digit follows), it fails inside the number whatever its value: a
// number of the same parts fails there alike. Otherwise the same value in its
// shortest exponent form (a number this long is read as a floating-point one:
// no 64-bit integer has 64 digits), which takes no byte that can follow the
// long one: a zero of its sign when it is too small, and when it is too large
// `too_large` (a number out of a double's range of the same sign, which the
// parser refuses alike, or a zero of that sign for a read that notes such
// numbers itself); `took_too_large` says whether it did.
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

// Whether a number shorter than kLongNumber is beyond a double's range (too
// large): only one with an exponent can be.
bool short_number_too_large(std::string_view number, const NumberToken& token) {
  if (!token.exponent) return false;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc::result_out_of_range && number_overflows(number, token);
}

// Where a text holds kLongNumber digits in a row, looked for once for all
// the documents read from it: a sequence of many documents must not look
// through the rest of its text again for each one.
class LongDigitRuns {
 public:
  explicit LongDigitRuns(std::string_view text) : text_(text) {}

  // Whether the text from `from` on holds such a run.
  bool from(std::size_t from) {
    // The run found last answers while kLongNumber of its digits lie at or
    // after `from`; none found means none further on.
    if (!searched_ || from < searched_from_ || (run_first_ != kNone && run_last_ < from + kLongNumber)) {
      search(from);
    }
    return run_first_ != kNone;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // The first run from `from` on (its digits before `from` not counted).
  // Such a run covers at least one byte whose offset from `from` is a
  // multiple of half its length: only those bytes are looked at, and the run
  // of digits around one of them.
  void search(std::size_t from) {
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

  std::string_view text_;
  bool searched_ = false;
  std::size_t searched_from_ = 0;
  std::size_t run_first_ = kNone;
  std::size_t run_last_ = 0;
};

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

// The bytes the parser reads: the text from `start`, with every long number
// (outside strings) handed over as its substitute when the text may hold one
// (`watching`).
//
// A feed that is `noting` also hands over, readable, the two kinds of value
// that the parser refuses though they are JSON: a number beyond a double's
// range, as a zero of its sign, and a string holding an unpaired surrogate
// escape, with U+FFFD escaped in the escape's place. It tells by where such a
// value ends that it was one (noted_at), so that a read can go past it where
// it keeps nothing of it.
//
// Every iterator copy shares one feed, so that the reader knows at each
// callback how many bytes of the text the parser has pulled (`consumed`), and
// whether it asked past the last one (`end_seen`).
class Feed {
 public:
  Feed(std::string_view text, std::size_t start, bool watching, bool noting)
      : begin_(text.data()),
        at_(text.data() + start),
        end_(text.data() + text.size()),
        watching_(watching || noting),
        noting_(noting) {
    arrive();
  }

  // Whether the text may hold a long number. When not, its bytes are handed
  // out as they are, by the plain_ functions.
  [[nodiscard]] bool watching() const { return watching_; }

  [[nodiscard]] const char& plain_current() const { return *at_; }
  void plain_advance() { ++at_; }
  bool plain_at_end() {
    if (at_ != end_) return false;
    end_seen_ = true;
    return true;
  }

  [[nodiscard]] const char& current() const {
    return substitute_size_ > 0 ? substitute_data_[substitute_at_] : *at_;
  }
  bool at_end() {
    const bool ended = substitute_size_ == 0 && at_ == end_;
    if (ended) end_seen_ = true;
    return ended;
  }
  void advance() {
    if (substitute_size_ > 0) {
      if (++substitute_at_ < substitute_size_) return;
      substitute_size_ = substitute_at_ = 0;
      at_ = resume_;
    } else {
      if (plain_left_ > 0) --plain_left_;
      ++at_;
    }
    arrive();
  }

  // Bytes of the text read; inside a substitute, its bytes read count as the
  // first bytes of what it stands for.
  [[nodiscard]] std::size_t consumed() const { return static_cast<std::size_t>(at_ - begin_) + substitute_at_; }
  [[nodiscard]] bool end_seen() const { return end_seen_; }

  // Whether the number or string that ends at offset `end` was handed over
  // in place of one the parser refuses (by a noting feed). The parser reports
  // a value at most one byte after its end, so the feed can have begun at
  // most one more token since: the last two such values are enough to tell.
  [[nodiscard]] bool noted_at(std::size_t end) const { return end == noted_ends_[0] || end == noted_ends_[1]; }

 private:
  // At a byte that begins a token (not inside a string or a number): a
  // string or a short number is handed out byte by byte without another
  // look; the first byte of a long number starts its substitute, and so does
  // a value a noting feed notes.
  void arrive() {
    if (!watching_ || plain_left_ > 0 || at_ == end_) return;
    const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
    if (*at_ == '"') {
      const std::size_t length = string_length(rest);
      const std::vector<std::size_t> unpaired =
          noting_ ? unpaired_surrogates(rest.substr(0, length)) : std::vector<std::size_t>{};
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
    if (token.length < kLongNumber && !(noting_ && short_number_too_large(number, token))) {
      plain_left_ = token.length;
      return;
    }
    const char after = token.length < rest.size() ? rest[token.length] : ' ';
    const std::string_view stand_in = noting_ ? (token.negative ? "-0e0" : "0e0")
                                              : (token.negative ? "-1e999" : "1e999");
    bool too_large = false;
    const std::size_t size = number_substitute(number, token, after, stand_in, substitute_.data(), too_large);
    begin_substitute(substitute_.data(), size, token.length, noting_ && too_large);
  }

  // Hands out `size` bytes from `data` in place of the next `length` bytes of
  // the text, noting where they end when `noted`.
  void begin_substitute(const char* data, std::size_t size, std::size_t length, bool noted) {
    substitute_data_ = data;
    substitute_size_ = size;
    substitute_at_ = 0;
    resume_ = at_ + length;
    if (noted) {
      noted_ends_[last_noted_] = static_cast<std::size_t>(resume_ - begin_);
      last_noted_ ^= 1;
    }
  }

  // The bytes of the string that `text` starts with, both quotes included
  // (all of `text` when it has no closing quote).
  static std::size_t string_length(std::string_view text) {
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

  static constexpr std::size_t kNoEnd = std::numeric_limits<std::size_t>::max();

  const char* begin_;
  const char* at_;
  const char* end_;
  bool watching_;
  bool noting_;
  bool end_seen_ = false;
  std::size_t plain_left_ = 0;  // bytes of a string or short number still to hand out
  std::array<char, 40> substitute_{};  // a long number's
  std::string rewritten_;              // a string's, with its unpaired surrogates replaced
  const char* substitute_data_ = nullptr;
  std::size_t substitute_size_ = 0;
  std::size_t substitute_at_ = 0;
  const char* resume_ = nullptr;
  std::array<std::size_t, 2> noted_ends_{kNoEnd, kNoEnd};
  std::size_t last_noted_ = 0;
};

// The parser's input iterator over a feed; the default one is the end. Over
// a text with no long number (kWatching false) it costs what a pointer does.
template <bool kWatching>
class FeedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit FeedIterator(Feed* feed = nullptr) : feed_(feed) {}
  reference operator*() const {
    if constexpr (kWatching) return feed_->current();
    return feed_->plain_current();
  }
  FeedIterator& operator++() {
    step();
    return *this;
  }
  FeedIterator operator++(int) {
    FeedIterator copy = *this;
    step();
    return copy;
  }
  bool operator==(const FeedIterator& other) const {
    if (feed_ == other.feed_) return true;
    Feed* feed = feed_ != nullptr ? feed_ : other.feed_;
    if constexpr (kWatching) return feed->at_end();
    return feed->plain_at_end();
  }
  bool operator!=(const FeedIterator& other) const { return !(*this == other); }

 private:
  void step() {
    if constexpr (kWatching) {
      feed_->advance();
    } else {
      feed_->plain_advance();
    }
  }
  Feed* feed_;
};

inline bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Turns byte offsets (which only grow) into line and column.
class PositionTracker {
 public:
  explicit PositionTracker(std::string_view text) : text_(text) {}

  // The position after the first `offset` bytes have been read.
  JsonPosition at(std::size_t offset) {
    if (offset < scanned_) rewind();
    while (scanned_ < offset) {
      const void* hit = std::memchr(text_.data() + scanned_, '\n', offset - scanned_);
      if (hit == nullptr) {
        scanned_ = offset;
        break;
      }
      const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      ++line_;
      line_start_ = nl + 1;
      scanned_ = nl + 1;
    }
    return JsonPosition{line_, offset - line_start_};
  }

 private:
  void rewind() {
    scanned_ = 0;
    line_ = 1;
    line_start_ = 0;
  }
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

using Json = nlohmann::json;

// Whether the member `key` of an object kept by `rule` is kept, and by which
// rule (nullptr: whole).
std::pair<bool, const JsonKeep*> member_rule(const JsonKeep* rule, std::string_view key) {
  if (rule == nullptr || rule->kind == JsonKeep::Kind::All) return {true, nullptr};
  if (rule->kind == JsonKeep::Kind::TypeOnly) return {false, nullptr};
  for (const auto& [name, child] : rule->members) {
    if (name == key) return {true, child};
  }
  return {rule->other_members != nullptr, rule->other_members};
}

// The same for the element at `index` of an array.
std::pair<bool, const JsonKeep*> element_rule(const JsonKeep* rule, std::size_t index) {
  if (rule == nullptr || rule->kind == JsonKeep::Kind::All) return {true, nullptr};
  if (rule->kind == JsonKeep::Kind::TypeOnly) return {false, nullptr};
  if (index < rule->elements.size()) return {true, rule->elements[index]};
  return {rule->other_elements != nullptr, rule->other_elements};
}

// Builds the tree from SAX events, storing what the rules keep within the
// budget of values (`keep` nullptr: everything). A value that is not stored
// is read past as it comes and counted into its parent's `omitted`; an
// element of an array whose rule has an `element_sink` goes there as it ends.
// Over the budget it either fails ("too many values") or goes on, storing
// only `past_budget` values. Over a noting feed, the values it noted are read
// past where they are not stored; where they are, a number beyond a double's
// range is stored as an infinity of its sign (`out_of_range`) and a string
// with an unpaired surrogate escape with U+FFFD in its place and marked
// (`unpaired_surrogate`). The first `skip_handed` elements that would go to a
// sink went there in an earlier read of the same text and are dropped.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const Feed& feed, PositionTracker& tracker, const JsonKeep* keep,
              std::size_t max_values, bool fail_over_budget, std::size_t skip_handed)
      : text_(text),
        feed_(feed),
        tracker_(tracker),
        keep_(keep),
        values_left_(max_values),
        fail_over_budget_(fail_over_budget),
        skip_handed_(skip_handed) {}

  bool null() {
    return scalar(JsonValue::Type::Null, false, [](JsonValue&) {});
  }
  bool boolean(bool v) {
    return scalar(JsonValue::Type::Boolean, false, [v](JsonValue& value) { value.boolean = v; });
  }
  bool number_integer(Json::number_integer_t v) {
    if (v < 0) return scalar(JsonValue::Type::Integer, true, [v](JsonValue& value) { value.integer = v; });
    // "-0": keep the sign as a floating-point negative zero.
    return scalar(JsonValue::Type::Float, true, [](JsonValue& value) { value.floating = -0.0; });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return scalar(JsonValue::Type::Unsigned, true, [v](JsonValue& value) { value.unsigned_ = v; });
  }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
    return scalar(JsonValue::Type::Float, true, [v](JsonValue& value) { value.floating = v; });
  }
  bool string(Json::string_t& v) {
    return scalar(JsonValue::Type::String, false, [&v](JsonValue& value) { value.string = std::move(v); });
  }
  bool binary(Json::binary_t& /*v*/) { return fail("unexpected binary value"); }
  bool start_object(std::size_t /*elements*/) { return open(JsonValue::Type::Object); }
  bool start_array(std::size_t /*elements*/) { return open(JsonValue::Type::Array); }
  bool key(Json::string_t& k) {
    if (skipped_depth_ > 0) return true;
    std::tie(pending_kept_, pending_rule_) = member_rule(frames_.back().rule, k);
    if (pending_kept_ && feed_.noted_at(consumed())) unpaired_surrogate_ = true;
    // A key that is not kept leaves the parser its text's room.
    if (pending_kept_) pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  template <typename Exception>
  bool parse_error(std::size_t /*position*/, const std::string& last_token, const Exception& ex) {
    refused_json_ = refuses_json(ex);
    return fail(reason_of(ex, last_token));
  }

  [[nodiscard]] bool done() const { return done_; }
  JsonValue& root() { return root_; }
  // Offset just past the last byte of the finished value.
  [[nodiscard]] std::size_t end_offset() const { return root_end_; }
  // The values the budget still allows.
  [[nodiscard]] std::size_t values_left() const { return values_left_; }
  [[nodiscard]] bool over_budget() const { return over_budget_; }
  // A stored number was beyond a double's range.
  [[nodiscard]] bool out_of_range() const { return out_of_range_; }
  // A stored string or key held an unpaired surrogate escape.
  [[nodiscard]] bool unpaired_surrogate() const { return unpaired_surrogate_; }
  // The parser refused a value that a noting feed hands over readable.
  [[nodiscard]] bool refused_json() const { return refused_json_; }
  // The elements that went to sinks.
  [[nodiscard]] std::size_t handed() const { return handed_; }
  std::optional<Error>& error() { return error_; }

 private:
  // A stored array or object that is still open.
  struct Frame {
    JsonValue* value = nullptr;
    const JsonKeep* rule = nullptr;
    std::size_t elements = 0;  // an array's elements so far, stored or not
  };
  // What becomes of the next value.
  struct Placement {
    bool kept = false;     // its rule keeps it
    bool store = false;    // it is stored
    bool counted = false;  // within the budget
    const JsonKeep* rule = nullptr;
  };

  [[nodiscard]] std::size_t consumed() const { return feed_.consumed(); }

  // The parser reads one byte past every number to see where it ends: the
  // number ends before that byte unless the parser met the end of the input.
  [[nodiscard]] std::size_t value_end(bool is_number) const {
    const std::size_t end = consumed();
    return is_number && !feed_.end_seen() && end > 0 ? end - 1 : end;
  }

  [[nodiscard]] Placement placement() const {
    Placement next;
    if (skipped_depth_ > 0) return next;
    next.kept = true;
    next.rule = keep_;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      if (parent.value->type == JsonValue::Type::Object) {
        next.kept = pending_kept_;
        next.rule = pending_rule_;
      } else {
        std::tie(next.kept, next.rule) = element_rule(parent.rule, parent.elements);
      }
    }
    if (!next.kept) return next;
    if (values_left_ > 0) {
      next.store = next.counted = true;
    } else if (fail_over_budget_) {
      next.store = true;  // refused by take()
    } else {
      next.store = next.rule != nullptr && next.rule->past_budget &&
                   (frames_.empty() || frames_.back().value->type == JsonValue::Type::Object);
    }
    return next;
  }

  // A value begins: one more element of the array it is in, and one more
  // value its parent goes past when it is not stored.
  void begin_value(const Placement& next) {
    if (skipped_depth_ > 0 || frames_.empty()) return;
    Frame& parent = frames_.back();
    if (parent.value->type == JsonValue::Type::Array) ++parent.elements;
    if (!next.store) ++parent.value->omitted;
  }

  // Counts a kept value against the budget: false (and the error) once it is
  // spent, when that fails the parse.
  bool take(const Placement& next) {
    if (!next.kept) return true;
    if (next.counted) {
      --values_left_;
      return true;
    }
    if (fail_over_budget_) return fail("too many values");
    over_budget_ = true;
    return true;
  }

  // A scalar of `type`, which `fill` gives its value only when it is stored.
  template <typename Fill>
  bool scalar(JsonValue::Type type, bool is_number, Fill fill) {
    const Placement next = placement();
    begin_value(next);
    if (!take(next)) return false;
    const std::size_t end = value_end(is_number);
    // A digit right after a number can only follow a leading zero ("01").
    if (end < consumed() && is_digit(text_[end])) {
      return fail("syntax error while parsing value - invalid number; leading zeros are not allowed");
    }
    if (!next.store) {
      if (skipped_depth_ == 0 && frames_.empty()) {
        root_end_ = end;
        done_ = true;
      }
      return true;
    }
    JsonValue value;
    value.type = type;
    fill(value);
    if (feed_.noted_at(end)) {
      if (is_number) {
        // The parser read a zero of its sign in its place.
        value.type = JsonValue::Type::Float;
        value.floating = std::copysign(std::numeric_limits<double>::infinity(), value.floating);
        out_of_range_ = true;
      } else {
        value.unpaired_surrogate = true;
        unpaired_surrogate_ = true;
      }
    }
    value.end = tracker_.at(end);
    place(std::move(value), end, next);
    hand_over();
    return true;
  }

  // Puts a stored value in its place and returns where it is.
  JsonValue* place(JsonValue value, std::size_t end, const Placement& next) {
    if (frames_.empty()) {
      root_ = std::move(value);
      root_end_ = end;
      done_ = true;
      return &root_;
    }
    JsonValue& parent = *frames_.back().value;
    if (parent.type == JsonValue::Type::Array) {
      parent.elements.push_back(std::move(value));
      return &parent.elements.back();
    }
    if (!next.counted) {
      // Past the budget a member takes the place of the last one of its key.
      for (auto member = parent.members.rbegin(); member != parent.members.rend(); ++member) {
        if (member->first != pending_key_) continue;
        member->second = std::move(value);
        ++parent.omitted;
        return &member->second;
      }
    }
    parent.members.emplace_back(std::move(pending_key_), std::move(value));
    pending_key_.clear();
    return &parent.members.back().second;
  }

  bool open(JsonValue::Type type) {
    if (skipped_depth_ > 0) {
      ++skipped_depth_;
      return true;
    }
    const Placement next = placement();
    begin_value(next);
    if (next.store && frames_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    if (!take(next)) return false;
    done_ = false;
    if (!next.store) {
      ++skipped_depth_;
      return true;
    }
    JsonValue value;
    value.type = type;
    // The records of an array are mostly alike: room for as many members or
    // elements as the one before saves growing each of them step by step.
    if (!frames_.empty() && frames_.back().value->type == JsonValue::Type::Array &&
        !frames_.back().value->elements.empty()) {
      const JsonValue& previous = frames_.back().value->elements.back();
      if (previous.type == type) {
        if (type == JsonValue::Type::Object) value.members.reserve(previous.members.size());
        if (type == JsonValue::Type::Array) value.elements.reserve(previous.elements.size());
      }
    }
    JsonValue* placed = place(std::move(value), 0, next);
    frames_.push_back(Frame{placed, next.rule, 0});
    return true;
  }

  bool close() {
    const std::size_t end = consumed();
    if (skipped_depth_ > 0) {
      if (--skipped_depth_ == 0 && frames_.empty()) {
        root_end_ = end;
        done_ = true;
      }
      return true;
    }
    JsonValue* value = frames_.back().value;
    frames_.pop_back();
    value->end = tracker_.at(end);
    if (frames_.empty()) {
      root_end_ = end;
      done_ = true;
    }
    hand_over();
    return true;
  }

  // An element that has just ended goes to its array's sink, when the
  // array's rule names one, and out of the tree.
  void hand_over() {
    if (frames_.empty()) return;
    const Frame& parent = frames_.back();
    if (parent.rule == nullptr || parent.rule->element_sink == nullptr ||
        parent.value->type != JsonValue::Type::Array) {
      return;
    }
    JsonValue& array = *parent.value;
    if (skip_handed_ > 0) {
      --skip_handed_;
    } else {
      (*parent.rule->element_sink)(std::move(array.elements.back()));
    }
    ++handed_;
    array.elements.pop_back();
    ++array.omitted;
  }

  bool fail(std::string reason) {
    error_ = json_error(reason, tracker_.at(consumed()));
    return false;
  }

  // Whether the parser refused a value that is JSON: a number beyond a
  // double's range, a string with an unpaired surrogate escape.
  template <typename Exception>
  static bool refuses_json(const Exception& ex) {
    return ex.id == 406 || (ex.id == 101 && std::string_view(ex.what()).find("invalid string: surrogate") !=
                                                std::string_view::npos);
  }

  template <typename Exception>
  static std::string reason_of(const Exception& ex, const std::string& last_token) {
    // Our reason: nlohmann's message without its prefix and without the
    // text it read, which may be anything from the input.
    if (ex.id == 406) return "number out of range";
    std::string what = ex.what();
    const std::size_t colon = what.find(": ");
    if (what.compare(0, 27, "[json.exception.parse_error") != 0 || colon == std::string::npos) {
      return "invalid JSON";
    }
    std::string reason = what.substr(colon + 2);
    const std::string last_read = "; last read: '" + last_token + "'";
    const std::size_t at = reason.find(last_read);
    if (at != std::string::npos) {
      reason.erase(at, last_read.size());
    } else if (reason.find("; last read: ") != std::string::npos) {
      return "invalid JSON";
    }
    return reason;
  }

  std::string_view text_;
  const Feed& feed_;
  PositionTracker& tracker_;
  const JsonKeep* keep_;
  std::size_t values_left_;
  bool fail_over_budget_;
  bool over_budget_ = false;
  bool out_of_range_ = false;
  bool unpaired_surrogate_ = false;
  bool refused_json_ = false;
  std::size_t skip_handed_;
  std::size_t handed_ = 0;
  JsonValue root_;
  std::size_t root_end_ = 0;
  bool done_ = false;
  std::vector<Frame> frames_;
  std::size_t skipped_depth_ = 0;  // open arrays and objects that are not stored
  std::string pending_key_;
  bool pending_kept_ = true;
  const JsonKeep* pending_rule_ = nullptr;
  std::optional<Error> error_;
};

struct ParsedValue {
  JsonValue value;
  std::size_t end = 0;  // the offset just past its last byte
  bool over_budget = false;
  bool out_of_range = false;
  bool unpaired_surrogate = false;
};

// One run of the parser over a feed into a builder; false when the parser
// threw (`error` then says why). `refused_json`: it refused a value that a
// noting feed hands over readable.
bool run_parser(Feed& feed, TreeBuilder& builder, PositionTracker& tracker, std::optional<Error>& error,
                bool& refused_json) {
  try {
    if (feed.watching()) {
      Json::sax_parse(FeedIterator<true>(&feed), FeedIterator<true>(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/false);
    } else {
      Json::sax_parse(FeedIterator<false>(&feed), FeedIterator<false>(), &builder,
                      nlohmann::json::input_format_t::json, /*strict=*/false);
    }
  } catch (const Json::exception& ex) {
    refused_json = ex.id == 406;
    error = json_error(refused_json ? "number out of range" : "invalid JSON", tracker.at(feed.consumed()));
    return false;
  }
  refused_json = builder.refused_json();
  return true;
}

// What a run gave: the value, or the first error.
Result<ParsedValue> finish_one(const Feed& feed, TreeBuilder& builder, PositionTracker& tracker,
                               std::optional<Error>& thrown, std::size_t& values_left) {
  if (thrown) return std::move(*thrown);
  values_left = builder.values_left();
  if (builder.error()) return std::move(*builder.error());
  if (!builder.done()) return json_error("invalid JSON", tracker.at(feed.consumed()));
  return ParsedValue{std::move(builder.root()), builder.end_offset(), builder.over_budget(), builder.out_of_range(),
                     builder.unpaired_surrogate()};
}

// Parses one value starting at `start` (white space before it allowed).
// `values_left` is the budget of values, less those the value took. A read
// by rules that met a value the parser refuses though it is JSON reads the
// value again over a noting feed: the rules may keep nothing of it. The
// first read is the usual one, as such values are rare, and it stopped at the
// first of them: what it handed to sinks before is not handed again.
Result<ParsedValue> parse_one(std::string_view text, std::size_t start, PositionTracker& tracker,
                              LongDigitRuns& long_runs, std::size_t& values_left, const JsonKeep* keep,
                              bool fail_over_budget) {
  while (start < text.size() && is_json_white_space(text[start])) ++start;
  // nlohmann skips a byte-order mark; JSON text has none.
  if (text.size() - start >= 3 && std::memcmp(text.data() + start, "\xEF\xBB\xBF", 3) == 0) {
    return json_error("syntax error while parsing value - invalid literal", tracker.at(start + 1));
  }
  // The tracker as it was, for a second read: rewound to the start of the
  // text, it would look through all the documents before this one again.
  const PositionTracker before = tracker;
  Feed feed(text, start, long_runs.from(start), false);
  TreeBuilder builder(text, feed, tracker, keep, values_left, fail_over_budget, 0);
  std::optional<Error> thrown;
  bool refused_json = false;
  run_parser(feed, builder, tracker, thrown, refused_json);
  if (refused_json && keep != nullptr) {
    tracker = before;
    Feed noting(text, start, true, true);
    TreeBuilder again(text, noting, tracker, keep, values_left, fail_over_budget, builder.handed());
    thrown.reset();
    run_parser(noting, again, tracker, thrown, refused_json);
    return finish_one(noting, again, tracker, thrown, values_left);
  }
  return finish_one(feed, builder, tracker, thrown, values_left);
}

std::string_view type_word(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Boolean: return "boolean";
    case JsonValue::Type::Integer:
    case JsonValue::Type::Unsigned: return "integer";
    case JsonValue::Type::Float: return "floating point";
    case JsonValue::Type::String: return "string";
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  return "value";
}

// A number beyond a double's range that a read by rules stored as an
// infinity: no typed reading takes it.
bool is_out_of_range(const JsonValue& value) {
  return value.type == JsonValue::Type::Float && !std::isfinite(value.floating);
}

Error invalid_type(const JsonValue& value, std::string_view expected) {
  if (is_out_of_range(value)) return json_error("number out of range", value.end);
  std::string reason = "invalid type: ";
  reason += type_word(value);
  reason += ", expected ";
  reason += expected;
  return json_error(reason, value.end);
}

Error invalid_value(const JsonValue& value, std::string_view expected) {
  std::string reason = "invalid value: ";
  reason += type_word(value);
  reason += ", expected ";
  reason += expected;
  return json_error(reason, value.end);
}

Error field_error(std::string_view what, std::string_view field, const JsonPosition& at) {
  std::string reason(what);
  reason += " `";
  reason += field;
  reason += '`';
  return json_error(reason, at);
}

std::string variants_text(std::initializer_list<std::string_view> variants) {
  std::string text;
  const std::size_t n = variants.size();
  if (n == 0) return "no variants";
  if (n >= 3) text = "one of ";
  std::size_t i = 0;
  for (std::string_view v : variants) {
    if (i > 0) text += n == 2 ? " or " : ", ";
    text += '`';
    text += v;
    text += '`';
    ++i;
  }
  return text;
}

}  // namespace

Error json_error(std::string_view reason, const JsonPosition& at) {
  std::string text(reason);
  text += " at line ";
  text += std::to_string(at.line);
  text += " column ";
  text += std::to_string(at.column);
  return Error::msg(std::move(text));
}

std::string_view json_type_name(const JsonValue& value) { return type_word(value); }

Result<JsonValue> json_parse(std::string_view bytes) {
  return json_parse(bytes, std::numeric_limits<std::size_t>::max());
}

namespace {

// One value, then only white space.
Result<ParsedValue> parse_document(std::string_view bytes, std::size_t max_values, const JsonKeep* keep,
                                   bool fail_over_budget) {
  PositionTracker tracker(bytes);
  LongDigitRuns long_runs(bytes);
  auto parsed = parse_one(bytes, 0, tracker, long_runs, max_values, keep, fail_over_budget);
  if (!parsed) return std::move(parsed).error();
  std::size_t pos = parsed->end;
  while (pos < bytes.size() && is_json_white_space(bytes[pos])) ++pos;
  if (pos < bytes.size()) return json_error("trailing characters", tracker.at(pos + 1));
  return parsed;
}

// Values one after another, each handed to `take` as it is read, with
// `max_values` counted over all of them; returns how many there were.
template <typename Take>
Result<std::size_t> parse_documents(std::string_view bytes, std::size_t max_values, const JsonKeep* keep,
                                    Take take) {
  PositionTracker tracker(bytes);
  LongDigitRuns long_runs(bytes);
  std::size_t count = 0;
  std::size_t pos = 0;
  for (;;) {
    while (pos < bytes.size() && is_json_white_space(bytes[pos])) ++pos;
    if (pos >= bytes.size()) break;
    auto parsed = parse_one(bytes, pos, tracker, long_runs, max_values, keep, true);
    if (!parsed) return std::move(parsed).error();
    take(std::move(parsed->value));
    ++count;
    pos = parsed->end;
  }
  return count;
}

// The rules of a read of records that takes `fields`: of an object record
// its members of those keys, of an array record its first fields.size()
// elements, each as its type (a scalar whole, an array or object without its
// contents). `records` reads an array of such records, each going to `sink`
// as it ends.
struct RecordRules {
  JsonKeep field;
  JsonKeep record;
  JsonKeep records;

  RecordRules(std::span<const std::string_view> fields, const JsonRecordSink* sink) {
    field.kind = JsonKeep::Kind::TypeOnly;
    record.kind = JsonKeep::Kind::Some;
    record.members.reserve(fields.size());
    record.elements.reserve(fields.size());
    for (std::string_view name : fields) {
      record.members.emplace_back(name, &field);
      record.elements.push_back(&field);
    }
    records.kind = JsonKeep::Kind::Some;
    records.other_elements = &record;
    records.element_sink = sink;
  }
  // The rules point at each other.
  RecordRules(const RecordRules&) = delete;
  RecordRules& operator=(const RecordRules&) = delete;
};

constexpr std::size_t kNoBudget = std::numeric_limits<std::size_t>::max();

}  // namespace

Result<JsonValue> json_parse(std::string_view bytes, std::size_t max_values) {
  auto parsed = parse_document(bytes, max_values, nullptr, true);
  if (!parsed) return std::move(parsed).error();
  return std::move(parsed->value);
}

const JsonKeep& json_keep_all() {
  static const JsonKeep all;
  return all;
}

Result<JsonKept> json_parse_kept(std::string_view bytes, const JsonKeep& keep, std::size_t max_values) {
  auto parsed = parse_document(bytes, max_values, &keep, false);
  if (!parsed) return std::move(parsed).error();
  return JsonKept{std::move(parsed->value), parsed->over_budget, parsed->out_of_range, parsed->unpaired_surrogate};
}

Result<std::vector<JsonValue>> json_parse_sequence(std::string_view bytes) {
  return json_parse_sequence(bytes, kNoBudget);
}

Result<std::vector<JsonValue>> json_parse_sequence(std::string_view bytes, std::size_t max_values) {
  std::vector<JsonValue> values;
  auto read = parse_documents(bytes, max_values, nullptr, [&](JsonValue&& value) { values.push_back(std::move(value)); });
  if (!read) return std::move(read).error();
  return values;
}

Result<JsonValue> json_parse_record(std::string_view bytes, std::span<const std::string_view> fields) {
  const RecordRules rules(fields, nullptr);
  auto parsed = parse_document(bytes, kNoBudget, &rules.record, true);
  if (!parsed) return std::move(parsed).error();
  return std::move(parsed->value);
}

Result<std::size_t> json_parse_record_sequence(std::string_view bytes, std::span<const std::string_view> fields,
                                               const JsonRecordSink& sink) {
  const RecordRules rules(fields, nullptr);
  return parse_documents(bytes, kNoBudget, &rules.record, [&sink](JsonValue&& record) { sink(std::move(record)); });
}

Result<std::size_t> json_parse_record_array(std::string_view bytes, std::span<const std::string_view> fields,
                                            const JsonRecordSink& sink) {
  const RecordRules rules(fields, &sink);
  auto document = parse_document(bytes, kNoBudget, &rules.records, true);
  if (!document) return std::move(document).error();
  if (document->value.type != JsonValue::Type::Array) return invalid_type(document->value, "a sequence");
  // Every record went to the sink; a scalar document was kept as it is.
  return document->value.omitted;
}

// ---- typed reading ----

Result<JsonRecord> JsonRecord::open(const JsonValue& value, std::string_view expected,
                                    std::initializer_list<std::string_view> fields) {
  return open_with(value, expected, std::span(fields.begin(), fields.size()), 0);
}

Result<JsonRecord> JsonRecord::open(const JsonValue& value, std::string_view expected,
                                    std::span<const std::string_view> fields) {
  return open_with(value, expected, fields, 0);
}

Result<JsonRecord> JsonRecord::open_variant(const JsonValue& value, std::string_view expected,
                                            std::initializer_list<std::string_view> fields) {
  return open_with(value, expected, std::span(fields.begin(), fields.size()), 1);
}

Result<JsonRecord> JsonRecord::open_tagged(const JsonValue& value, std::string_view expected) {
  if (value.type != JsonValue::Type::Object && value.type != JsonValue::Type::Array) {
    return invalid_type(value, expected);
  }
  JsonRecord record;
  record.value_ = &value;
  record.expected_ = expected;
  record.skip_ = 0;
  return record;
}

Result<JsonRecord> JsonRecord::open_with(const JsonValue& value, std::string_view expected,
                                         std::span<const std::string_view> fields, std::size_t skip) {
  if (value.type == JsonValue::Type::Array) {
    // A read by rules keeps the elements a record reads and counts the rest.
    const std::size_t count = value.elements.size() + value.omitted;
    const std::size_t given = count >= skip ? count - skip : 0;
    if (given != fields.size()) {
      return json_error("invalid length " + std::to_string(given) + ", expected " + std::string(expected) +
                            " with " + std::to_string(fields.size()) +
                            (fields.size() == 1 ? " element" : " elements"),
                        value.end);
    }
  } else if (value.type != JsonValue::Type::Object) {
    return invalid_type(value, expected);
  }
  JsonRecord record;
  record.value_ = &value;
  record.expected_ = expected;
  record.fields_.assign(fields.begin(), fields.end());
  record.skip_ = skip;
  return record;
}

Result<const JsonValue*> JsonRecord::optional(std::string_view field) const {
  if (value_->type == JsonValue::Type::Array) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] != field) continue;
      // An element its read did not keep is absent.
      if (i + skip_ >= value_->elements.size()) return nullptr;
      return &value_->elements[i + skip_];
    }
    return nullptr;
  }
  const JsonValue* found = nullptr;
  for (const auto& [key, member] : value_->members) {
    if (key != field) continue;
    if (found != nullptr) return field_error("duplicate field", field, member.end);
    found = &member;
  }
  return found;
}

Result<const JsonValue*> JsonRecord::required(std::string_view field) const {
  auto found = optional(field);
  if (!found) return found;
  if (*found == nullptr) return field_error("missing field", field, value_->end);
  return found;
}

namespace {

template <typename T, typename Convert>
Result<T> read_required(const JsonRecord& record, std::string_view field, Convert convert) {
  auto found = record.required(field);
  if (!found) return std::move(found).error();
  return convert(**found);
}

template <typename T, typename Convert>
Result<std::optional<T>> read_optional(const JsonRecord& record, std::string_view field, Convert convert) {
  auto found = record.optional(field);
  if (!found) return std::move(found).error();
  if (*found == nullptr || (*found)->type == JsonValue::Type::Null) return std::optional<T>();
  auto value = convert(**found);
  if (!value) return std::move(value).error();
  return std::optional<T>(std::move(*value));
}

}  // namespace

Result<std::string> JsonRecord::required_string(std::string_view field) const {
  return read_required<std::string>(*this, field, json_as_string);
}
Result<std::uint64_t> JsonRecord::required_u64(std::string_view field) const {
  return read_required<std::uint64_t>(*this, field, json_as_u64);
}
Result<std::uint32_t> JsonRecord::required_u32(std::string_view field) const {
  return read_required<std::uint32_t>(*this, field, json_as_u32);
}
Result<double> JsonRecord::required_f64(std::string_view field) const {
  return read_required<double>(*this, field, json_as_f64);
}
Result<bool> JsonRecord::required_bool(std::string_view field) const {
  return read_required<bool>(*this, field, json_as_bool);
}
Result<std::optional<std::string>> JsonRecord::optional_string(std::string_view field) const {
  return read_optional<std::string>(*this, field, json_as_string);
}
Result<std::optional<std::uint64_t>> JsonRecord::optional_u64(std::string_view field) const {
  return read_optional<std::uint64_t>(*this, field, json_as_u64);
}
Result<std::optional<std::uint32_t>> JsonRecord::optional_u32(std::string_view field) const {
  return read_optional<std::uint32_t>(*this, field, json_as_u32);
}
Result<std::optional<double>> JsonRecord::optional_f64(std::string_view field) const {
  return read_optional<double>(*this, field, json_as_f64);
}
Result<std::optional<bool>> JsonRecord::optional_bool(std::string_view field) const {
  return read_optional<bool>(*this, field, json_as_bool);
}

Result<std::string> JsonRecord::tag(std::string_view tag_field,
                                    std::initializer_list<std::string_view> variants) const {
  const JsonValue* tag_value = nullptr;
  if (value_->type == JsonValue::Type::Array) {
    if (value_->elements.empty()) return field_error("missing field", tag_field, value_->end);
    tag_value = &value_->elements.front();
  } else {
    for (const auto& [key, member] : value_->members) {
      if (key != tag_field) continue;
      if (tag_value != nullptr) return field_error("duplicate field", tag_field, member.end);
      tag_value = &member;
    }
    if (tag_value == nullptr) return field_error("missing field", tag_field, value_->end);
  }
  if (tag_value->type != JsonValue::Type::String) return invalid_type(*tag_value, "variant identifier");
  for (std::string_view v : variants) {
    if (tag_value->string == v) return tag_value->string;
  }
  return json_error("unknown variant, expected " + variants_text(variants), tag_value->end);
}

Result<std::uint64_t> json_as_u64(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Unsigned: return value.unsigned_;
    case JsonValue::Type::Integer: return invalid_value(value, "u64");
    default: return invalid_type(value, "u64");
  }
}

Result<std::uint32_t> json_as_u32(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Unsigned:
      if (value.unsigned_ > std::numeric_limits<std::uint32_t>::max()) return invalid_value(value, "u32");
      return static_cast<std::uint32_t>(value.unsigned_);
    case JsonValue::Type::Integer: return invalid_value(value, "u32");
    default: return invalid_type(value, "u32");
  }
}

Result<double> json_as_f64(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Unsigned: return static_cast<double>(value.unsigned_);
    case JsonValue::Type::Integer: return static_cast<double>(value.integer);
    case JsonValue::Type::Float:
      if (is_out_of_range(value)) return invalid_type(value, "f64");
      return value.floating;
    default: return invalid_type(value, "f64");
  }
}

Result<std::string> json_as_string(const JsonValue& value) {
  if (value.type != JsonValue::Type::String) return invalid_type(value, "a string");
  if (value.unpaired_surrogate) return json_error("invalid string: unpaired surrogate escape", value.end);
  return value.string;
}

Result<bool> json_as_bool(const JsonValue& value) {
  if (value.type != JsonValue::Type::Boolean) return invalid_type(value, "a boolean");
  return value.boolean;
}

Result<const std::vector<JsonValue>*> json_as_array(const JsonValue& value) {
  if (value.type != JsonValue::Type::Array) return invalid_type(value, "a sequence");
  return &value.elements;
}

}  // namespace qorvex
