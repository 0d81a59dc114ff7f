// Reading JSON documents: the parser (nlohmann-json's SAX interface) over a
// feed into a tree builder, read a second time where the first read met a
// value the parser refuses though it is JSON, and documents one after another.
#include "json_document.hpp"

#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "json_feed.hpp"
#include "json_number.hpp"
#include "json_tree.hpp"

namespace qorvex::json_detail {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kNoBudget = std::numeric_limits<std::size_t>::max();

// The parser's input iterator over a feed; the default one is the end. The
// Plain one costs what a pointer does; the Watching one steps a Watching or a
// Noting feed alike (they differ in what they substitute, not in how). Here,
// where the parser is, so that the parser's reading of bytes inlines it.
template <FeedMode kMode>
class FeedIterator {
  static_assert(kMode == FeedMode::Plain || kMode == FeedMode::Watching);

 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit FeedIterator(Feed* feed = nullptr) : feed_(feed) {}
  reference operator*() const {
    if constexpr (kMode == FeedMode::Plain) return feed_->plain_current();
    return feed_->current();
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
    if constexpr (kMode == FeedMode::Plain) return feed->plain_at_end();
    return feed->at_end();
  }
  bool operator!=(const FeedIterator& other) const { return !(*this == other); }

 private:
  void step() {
    if constexpr (kMode == FeedMode::Plain) {
      feed_->plain_advance();
    } else {
      feed_->advance();
    }
  }
  Feed* feed_;
};

// The text read, with what every document read from it shares.
struct Source {
  explicit Source(std::string_view bytes) : text(bytes), tracker(bytes), long_runs(bytes) {}
  std::string_view text;
  PositionTracker tracker;
  LongDigitRuns long_runs;
  OpenValues open;
};

struct ReadValue {
  JsonKept kept;
  std::size_t end = 0;  // the offset just past its last byte
};

// One read of the value at `start` over a feed of `mode`.
struct OneRead {
  Result<ReadValue> value = ReadValue{};  // or the first error
  bool refused_json = false;              // the parser refused a value that is JSON
  std::size_t handed = 0;                 // elements handed to sinks
};

OneRead read_once(Source& source, std::size_t start, FeedMode mode, ReadKind kind, const JsonKeep& keep,
                  std::size_t max_values, std::size_t skip_handed) {
  Feed feed(source.text, start, mode);
  TreeBuilder builder(source.text, feed, source.tracker, source.open, kind, keep, max_values, skip_handed);
  OneRead read;
  try {
    if (mode == FeedMode::Plain) {
      Json::sax_parse(FeedIterator<FeedMode::Plain>(&feed), FeedIterator<FeedMode::Plain>(), &builder,
                      Json::input_format_t::json, /*strict=*/false);
    } else {
      Json::sax_parse(FeedIterator<FeedMode::Watching>(&feed), FeedIterator<FeedMode::Watching>(), &builder,
                      Json::input_format_t::json, /*strict=*/false);
    }
  } catch (const Json::exception& ex) {
    read.refused_json = ex.id == 406;
    read.handed = builder.handed();
    read.value = json_error(read.refused_json ? "number out of range" : "invalid JSON",
                            source.tracker.at(feed.consumed()));
    return read;
  }
  read.refused_json = builder.refused_json();
  read.handed = builder.handed();
  if (builder.error()) {
    read.value = std::move(*builder.error());
  } else if (!builder.done()) {
    read.value = json_error("invalid JSON", source.tracker.at(feed.consumed()));
  } else {
    read.value = ReadValue{std::move(builder.kept()), builder.end_offset()};
  }
  return read;
}

// The value at `start`, where the caller's white space has been gone past.
//
// The parser refuses two kinds of value that are JSON: a number beyond a
// double's range and a string with an unpaired surrogate escape. A whole read
// fails on them wherever they stand; a read by rules stores them marked where
// its rules store them. Such values are rare, so a read by rules first reads
// as a whole read does (over a Plain or a Watching feed), and only when the
// parser refused one reads the value once more, over a Noting feed that hands such values
// over readable and tells the builder where they end. The second read starts
// its positions where the first did (rewound to the start of the text, it
// would look through the documents before this one again), and the elements
// the first read handed to sinks before it stopped are not handed again.
Result<ReadValue> read_value(Source& source, std::size_t start, const JsonKeep& keep, std::size_t max_values,
                             ReadKind kind) {
  // nlohmann skips a byte-order mark; JSON text has none.
  if (source.text.size() - start >= 3 && std::memcmp(source.text.data() + start, "\xEF\xBB\xBF", 3) == 0) {
    return json_error("syntax error while parsing value - invalid literal", source.tracker.at(start + 1));
  }
  const PositionTracker before = source.tracker;
  const FeedMode mode = source.long_runs.from(start) ? FeedMode::Watching : FeedMode::Plain;
  OneRead first = read_once(source, start, mode, kind, keep, max_values, 0);
  if (!first.refused_json || kind == ReadKind::Whole) return std::move(first.value);
  source.tracker = before;
  return std::move(read_once(source, start, FeedMode::Noting, kind, keep, max_values, first.handed).value);
}

std::size_t past_spacing(std::string_view text, std::size_t pos, Spacing spacing) {
  while (pos < text.size() && is_spacing(text[pos], spacing)) ++pos;
  return pos;
}

}  // namespace

Result<JsonKept> read_document(std::string_view text, std::size_t from, const JsonKeep& keep,
                               std::size_t max_values, ReadKind kind, Spacing spacing) {
  Source source(text);
  auto read = read_value(source, past_spacing(text, from, spacing), keep, max_values, kind);
  if (!read) return std::move(read).error();
  const std::size_t pos = past_spacing(text, read->end, spacing);
  if (pos < text.size()) return json_error("trailing characters", source.tracker.at(pos + 1));
  return std::move(read->kept);
}

Result<std::size_t> read_documents(std::string_view text, std::size_t from, const JsonKeep& keep,
                                   const JsonRecordSink& sink, Spacing spacing) {
  Source source(text);
  std::size_t count = 0;
  std::size_t pos = from;
  for (;;) {
    pos = past_spacing(text, pos, spacing);
    if (pos >= text.size()) break;
    auto read = read_value(source, pos, keep, kNoBudget, ReadKind::ByRules);
    if (!read) return std::move(read).error();
    sink(std::move(read->kept.value));
    ++count;
    pos = read->end;
  }
  return count;
}

}  // namespace qorvex::json_detail
