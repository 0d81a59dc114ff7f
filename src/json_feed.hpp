// The bytes the JSON parser reads of a text: as they are, or with each long
// number handed over as a short one of the same value (json_number), and for
// a second read the values the parser refuses though they are JSON handed
// over readable and noted. The feed knows tokens, not documents or rules.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace qorvex::json_detail {

enum class FeedMode {
  // The text as it is: it holds no long number, so its bytes are handed out
  // as a plain pointer hands them.
  Plain,
  // Every long number (outside strings) handed over as its substitute.
  Watching,
  // As Watching, and the two kinds of value that the parser refuses though
  // they are JSON handed over readable: a number beyond a double's range as
  // a zero of its sign, and a string holding an unpaired surrogate escape
  // with U+FFFD escaped in the escape's place (when it reads but for those:
  // a string with another fault goes as it is, to fail as a whole read
  // fails). Where such a value ends is noted (noted_at), so that a read can
  // go past it where it stores nothing of it.
  Noting,
};

// One read's bytes from `start` on. Every iterator copy shares one feed, so
// that the reader knows at each callback how many bytes of the text the
// parser has pulled (`consumed`), and whether it asked past the last one
// (`end_seen`).
class Feed {
 public:
  Feed(std::string_view text, std::size_t start, FeedMode mode)
      : begin_(text.data()), at_(text.data() + start), end_(text.data() + text.size()), mode_(mode) {
    arrive();
  }

  [[nodiscard]] FeedMode mode() const { return mode_; }

  // The Plain mode's steps.
  [[nodiscard]] const char& plain_current() const { return *at_; }
  void plain_advance() { ++at_; }
  bool plain_at_end() {
    if (at_ != end_) return false;
    end_seen_ = true;
    return true;
  }

  // The steps of the other modes.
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
  // in place of one the parser refuses (by a Noting feed). The parser reports
  // a value at most one byte after its end, so the feed can have begun at
  // most one more token since: the last two such values are enough to tell.
  [[nodiscard]] bool noted_at(std::size_t end) const { return end == noted_ends_[0] || end == noted_ends_[1]; }

 private:
  // At a byte that begins a token (not inside a string or a number): a
  // string or a short number is handed out byte by byte without another
  // look; the first byte of a long number starts its substitute, and so does
  // a value a Noting feed notes.
  void arrive() {
    if (mode_ == FeedMode::Plain || plain_left_ > 0 || at_ == end_) return;
    arrive_at_token();
  }
  void arrive_at_token();

  // Hands out `size` bytes from `data` in place of the next `length` bytes of
  // the text, noting where they end when `noted`.
  void begin_substitute(const char* data, std::size_t size, std::size_t length, bool noted);

  static constexpr std::size_t kNoEnd = std::numeric_limits<std::size_t>::max();

  const char* begin_;
  const char* at_;
  const char* end_;
  FeedMode mode_;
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

}  // namespace qorvex::json_detail
