// Long JSON numbers for the reader's feed: the parts of a number token, the
// short number of the same value that the parser reads in place of a long one
// (it would otherwise keep two growing copies of its text), and the search for
// runs of digits long enough to need one. No parsing of documents here.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

namespace qorvex::json_detail {

// Numbers at least this long never reach the parser as they are written.
inline constexpr std::size_t kLongNumber = 64;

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

NumberToken scan_number(std::string_view text);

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
                              std::string_view too_large, char* out, bool& took_too_large);

// Whether a number shorter than kLongNumber is beyond a double's range (too
// large): only one with an exponent can be.
bool short_number_too_large(std::string_view number, const NumberToken& token);

// Where a text holds kLongNumber digits in a row, looked for once for all
// the documents read from it: a sequence of many documents must not look
// through the rest of its text again for each one.
class LongDigitRuns {
 public:
  explicit LongDigitRuns(std::string_view text) : text_(text) {}

  // Whether the text from `from` on holds such a run.
  bool from(std::size_t from);

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void search(std::size_t from);

  std::string_view text_;
  bool searched_ = false;
  std::size_t searched_from_ = 0;
  std::size_t run_first_ = kNone;
  std::size_t run_last_ = 0;
};

}  // namespace qorvex::json_detail
