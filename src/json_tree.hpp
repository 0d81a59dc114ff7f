// The tree of one JSON value, built from the parser's events by the rules of
// a read (json_read's JsonKeep) within a budget of stored values, with the
// position where each value ends. It never runs the parser itself
// (json_document does) and needs none of its headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json_feed.hpp"
#include "json_read.hpp"
#include "result.hpp"

namespace qorvex::json_detail {

// What a read does with a value it cannot hold as the text gives it: a value
// nested deeper than kJsonMaxDepth arrays and objects (the tree's destructor
// and copies recurse), and a value the parser refuses though it is JSON (a
// number beyond a double's range, a string with an unpaired surrogate escape).
enum class ReadKind {
  // Fails on either wherever it stands.
  Whole,
  // Fails on neither: a value too deep where it would be stored is read past
  // unstored, one the parser refuses is stored marked (json_document reads
  // again over a Noting feed for it), and JsonKept says which it met.
  ByRules,
};

// Turns byte offsets (which only grow) into line and column.
class PositionTracker {
 public:
  explicit PositionTracker(std::string_view text) : text_(text) {}

  // The position after the first `offset` bytes have been read.
  JsonPosition at(std::size_t offset) {
    if (offset < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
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
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// No index: of a key that its object's rule does not name, or of a member
// not yet stored.
inline constexpr std::size_t kNotNamed = static_cast<std::size_t>(-1);

// Counts of what a read met.
struct Counts {
  std::size_t counted = 0;       // values stored within the budget
  std::size_t past_budget = 0;   // values kept when the budget was spent
  std::size_t out_of_range = 0;  // numbers beyond a double's range, stored
  std::size_t unpaired = 0;      // strings and keys with an unpaired surrogate escape, stored
  std::size_t too_deep = 0;      // values read past for their depth

  Counts& operator+=(const Counts& more) {
    counted += more.counted;
    past_budget += more.past_budget;
    out_of_range += more.out_of_range;
    unpaired += more.unpaired;
    too_deep += more.too_deep;
    return *this;
  }
  Counts& operator-=(const Counts& share) {
    counted -= share.counted;
    past_budget -= share.past_budget;
    out_of_range -= share.out_of_range;
    unpaired -= share.unpaired;
    too_deep -= share.too_deep;
    return *this;
  }
};

// What a read has met so far, counted so that a stored member can take back
// its share when a later member of its key replaces it: everything, and the
// part of it met in members whose rules say `apart`. Inside a stored member
// whose rule says `apart` nothing is counted apart until it ends, and then
// all it met is (end_member), so the three places that count apart as they
// meet a value (take, begin_member, open) do so only for one not stored.
struct Tally {
  Counts all;
  Counts apart;

  Tally& operator-=(const Tally& share) {
    all -= share.all;
    apart -= share.apart;
    return *this;
  }
  // What was met between `before` and this.
  [[nodiscard]] Tally since(const Tally& before) const {
    Tally share = *this;
    share -= before;
    return share;
  }
};

// What a builder holds of the arrays and objects it has open. The reader of a
// text keeps one for the builders of all its documents, so that a sequence of
// many small documents does not make it anew for each.
struct OpenValues {
  // A stored array or object that is still open.
  struct Frame {
    JsonValue* value = nullptr;
    const JsonKeep* rule = nullptr;
    std::size_t elements = 0;  // an array's elements so far, stored or not
    std::size_t named = 0;     // an object's: where the keys its rule names begin in `named`
    std::size_t member_of = kNotNamed;  // the named key (in `named`) whose member it is
    // An object whose rule keeps the last member of any key: its key map in
    // `key_maps`.
    std::size_t keys = kNotNamed;
  };
  // A key named by the rule of an open object: its members kept so far, where
  // the last one stored is among the object's members, and the read's tally
  // as that member began and as it ended (its share).
  struct NamedKey {
    std::size_t kept = 0;
    std::size_t last = kNotNamed;
    Tally began;
    Tally ended;
  };
  // The key map of an open object whose rule keeps the last member of any
  // key: the slot in `named` of each key its rule does not name, ordered by
  // the key's hash and then by the key itself, so that finding a key takes
  // O(log n) comparisons whatever keys a client picks (an unordered map's
  // bucket is the hash modulo a count its size gives, which a client can
  // aim at), and a key's text is compared only where two hashes are equal.
  // A slot's key is that of its object's member that the slot's `last`
  // names: the slot is made once that member is placed.
  struct KeySlot {
    std::size_t hash = 0;
    std::size_t slot = 0;  // the index in `named`, of all the open objects' keys
  };
  struct KeyProbe {
    std::size_t hash = 0;
    std::string_view key;
  };
  struct KeyOrder {
    using is_transparent = void;
    const std::vector<NamedKey>* named = nullptr;
    const JsonValue* object = nullptr;

    [[nodiscard]] std::string_view key(const KeySlot& at) const {
      return object->members[(*named)[at.slot].last].first;
    }
    bool operator()(const KeySlot& a, const KeySlot& b) const {
      return a.hash != b.hash ? a.hash < b.hash : key(a) < key(b);
    }
    bool operator()(const KeySlot& a, const KeyProbe& b) const {
      return a.hash != b.hash ? a.hash < b.hash : key(a) < b.key;
    }
    bool operator()(const KeyProbe& a, const KeySlot& b) const {
      return a.hash != b.hash ? a.hash < b.hash : a.key < key(b);
    }
  };
  using KeyMap = std::set<KeySlot, KeyOrder>;

  std::vector<Frame> frames;
  // The named keys of the open objects, the innermost last: first the keys
  // its rule names, then, where its rule keeps the last member of any key,
  // each other key of a stored member, as it comes.
  std::vector<NamedKey> named;
  // The key maps of the open objects that have one, the innermost last.
  // Kept for later objects (a builder's `key_depth_` of them in use).
  std::vector<KeyMap> key_maps;
};

// Builds the tree from the parser's events, storing what the rules keep
// within the budget of values. A value that is not stored is read past as it
// comes and counted into its parent's `omitted`; an element of an array whose
// rule has an `element_sink` is handed there as it ends. Past the budget only
// `past_budget` values are stored. Over a Noting feed, the values it noted
// are read past where they are not stored; where they are, a number beyond a
// double's range is stored as an infinity of its sign and a string with an
// unpaired surrogate escape with U+FFFD in its place and marked. Too deep
// values are as ReadKind says. The first `skip_handed` elements that would be
// handed were handed by an earlier read of the same text and are dropped.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const Feed& feed, PositionTracker& tracker, OpenValues& open, ReadKind kind,
              const JsonKeep& keep, std::size_t max_values, std::size_t skip_handed)
      : text_(text),
        feed_(feed),
        tracker_(tracker),
        frames_(open.frames),
        named_(open.named),
        key_maps_(open.key_maps),
        kind_(kind),
        keep_(keep),
        values_left_(max_values),
        skip_handed_(skip_handed) {
    // A read that failed left its values open.
    frames_.clear();
    named_.clear();
  }

  // The parser's events.
  bool null();
  bool boolean(bool v);
  bool number_integer(std::int64_t v);
  bool number_unsigned(std::uint64_t v);
  bool number_float(double v, const std::string& text);
  bool string(std::string& v);
  template <typename Binary>
  bool binary(Binary& /*v*/) {
    return fail("unexpected binary value");
  }
  bool start_object(std::size_t elements);
  bool start_array(std::size_t elements);
  bool key(std::string& k);
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <typename Exception>
  bool parse_error(std::size_t /*position*/, const std::string& last_token, const Exception& ex) {
    // The parser refused a value that is JSON: a number beyond a double's
    // range, a string with an unpaired surrogate escape.
    refused_json_ = ex.id == 406 || (ex.id == 101 && std::string_view(ex.what()).find("invalid string: surrogate") !=
                                                         std::string_view::npos);
    return fail(ex.id == 406 ? std::string("number out of range") : parse_error_reason(ex.what(), last_token));
  }

  // After the parse: whether a whole value was read, the value with what the
  // read met, the offset just past its last byte.
  [[nodiscard]] bool done() const { return done_; }
  JsonKept& kept();
  [[nodiscard]] std::size_t end_offset() const { return root_end_; }
  // The parser refused a value that a Noting feed hands over readable.
  [[nodiscard]] bool refused_json() const { return refused_json_; }
  // The elements handed to sinks.
  [[nodiscard]] std::size_t handed() const { return handed_; }
  std::optional<Error>& error() { return error_; }

 private:
  using Frame = OpenValues::Frame;
  using NamedKey = OpenValues::NamedKey;
  // What becomes of the next value.
  struct Placement {
    const JsonKeep* rule = nullptr;  // its rule; nullptr when it is skipped
    bool store = false;              // it is stored
    bool counted = false;            // within the budget
    std::size_t member_of = kNotNamed;  // stored as a member of this named key (in `named_`)
    bool replaces = false;              // in the place of that key's last member
    bool apart = false;                 // a member whose rule says `apart`
    // The hash of a key that its object's map meets for the first time: the
    // map takes the key once its member is placed.
    std::optional<std::size_t> new_key_hash;
  };

  // Our reason for a parse error: nlohmann's message without its prefix and
  // without the text it read, which may be anything from the input.
  static std::string parse_error_reason(std::string_view what, const std::string& last_token);

  [[nodiscard]] std::size_t consumed() const { return feed_.consumed(); }
  [[nodiscard]] std::size_t value_end(bool is_number) const;
  [[nodiscard]] Placement placement() const;
  // Where an object's rule keeps the last member of any key, which of the
  // object's named keys a key that its rule does not name is (counted from
  // the object's first, `Frame::named`, as pending_named_ holds it), as
  // found in the object's key map by the key's hash and text: its slot less
  // `Frame::named`. kNotNamed while no member of it is stored: the key's
  // hash is then noted as met for the first time (pending_new_key_hash_).
  std::size_t named_index_in_map(const Frame& object, std::string_view key);
  void begin_member(Placement& next);
  void begin_value(const Placement& next);
  void take(const Placement& next);
  // A stored member of a named key has ended: its share of the tally is
  // known, and a member whose rule says `apart` counts apart whole.
  void end_member(std::size_t member_of, bool apart);
  // A scalar of `type`, which `fill` gives its value only when it is stored.
  template <typename Fill>
  bool scalar(JsonValue::Type type, bool is_number, Fill fill);
  JsonValue* place(JsonValue value, std::size_t end, const Placement& next);
  bool open(JsonValue::Type type);
  bool close();
  void hand_over();
  bool fail(const std::string& reason);

  std::string_view text_;
  const Feed& feed_;
  PositionTracker& tracker_;
  std::vector<Frame>& frames_;
  std::vector<NamedKey>& named_;
  std::vector<OpenValues::KeyMap>& key_maps_;
  std::size_t key_depth_ = 0;  // of key_maps_ in use
  ReadKind kind_;
  const JsonKeep& keep_;
  std::size_t values_left_;
  std::size_t skip_handed_;
  std::size_t handed_ = 0;
  JsonKept kept_;
  Tally tally_;
  bool refused_json_ = false;
  std::size_t root_end_ = 0;
  bool done_ = false;
  std::size_t skipped_depth_ = 0;  // open arrays and objects that are not stored
  std::string pending_key_;
  const JsonKeep* pending_rule_ = nullptr;
  std::size_t pending_named_ = kNotNamed;  // which of its object's named keys it is
  // The hash of a key of its object's map met for the first time, to make
  // the key a slot once a member of it is stored (Placement::new_key_hash).
  std::optional<std::size_t> pending_new_key_hash_;
  // Its key held an unpaired surrogate escape, and its member is kept.
  bool pending_key_unpaired_ = false;
  std::optional<Error> error_;
};

}  // namespace qorvex::json_detail
