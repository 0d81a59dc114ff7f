// The tree builder: the parser's events to stored values by the rules of a
// read, within its budget, with positions.
#include "json_tree.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "json_number.hpp"

namespace qorvex {

// Here, where values are made, so that making and moving them inlines.
JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

const JsonKeep& json_keep_all() {
  static const JsonKeep all;
  return all;
}

namespace json_detail {

namespace {

// The rule of the member `key` of an object stored by `rule`, nullptr when
// the member is skipped; `named` is the index of the key in the rule's
// `members`, or kNotNamed.
const JsonKeep* member_rule(const JsonKeep& rule, std::string_view key, std::size_t& named) {
  named = kNotNamed;
  if (rule.kind == JsonKeep::Kind::All) return &json_keep_all();
  if (rule.kind == JsonKeep::Kind::TypeOnly) return nullptr;
  for (std::size_t i = 0; i < rule.members.size(); ++i) {
    if (rule.members[i].first != key) continue;
    named = i;
    return rule.members[i].second;
  }
  return rule.other_members;
}

// The same for the element at `index` of an array.
const JsonKeep* element_rule(const JsonKeep& rule, std::size_t index) {
  if (rule.kind == JsonKeep::Kind::All) return &json_keep_all();
  if (rule.kind == JsonKeep::Kind::TypeOnly) return nullptr;
  if (index < rule.elements.size()) return rule.elements[index];
  return rule.other_elements;
}

// Whether an object's rule keeps only the last member of a named key.
bool keeps_last(const JsonKeep& rule) { return rule.last_of_a_key || rule.last_of_any_key; }

// What counts say a read met.
JsonMet met_of(const Counts& counts) {
  JsonMet met;
  met.over_budget = counts.past_budget > 0;
  met.out_of_range = counts.out_of_range > 0;
  met.unpaired_surrogate = counts.unpaired > 0;
  met.too_deep = counts.too_deep > 0;
  return met;
}

}  // namespace

template <typename Fill>
bool TreeBuilder::scalar(JsonValue::Type type, bool is_number, Fill fill) {
  Placement next = placement();
  begin_member(next);
  begin_value(next);
  take(next);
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
      ++tally_.all.out_of_range;
    } else {
      value.unpaired_surrogate = true;
      ++tally_.all.unpaired;
    }
  }
  value.end = tracker_.at(end);
  place(std::move(value), end, next);
  end_member(next.member_of, next.apart);
  hand_over();
  return true;
}

bool TreeBuilder::null() {
  return scalar(JsonValue::Type::Null, false, [](JsonValue&) {});
}

bool TreeBuilder::boolean(bool v) {
  return scalar(JsonValue::Type::Boolean, false, [v](JsonValue& value) { value.boolean = v; });
}

bool TreeBuilder::number_integer(std::int64_t v) {
  if (v < 0) return scalar(JsonValue::Type::Integer, true, [v](JsonValue& value) { value.integer = v; });
  // "-0": keep the sign as a floating-point negative zero.
  return scalar(JsonValue::Type::Float, true, [](JsonValue& value) { value.floating = -0.0; });
}

bool TreeBuilder::number_unsigned(std::uint64_t v) {
  return scalar(JsonValue::Type::Unsigned, true, [v](JsonValue& value) { value.unsigned_ = v; });
}

bool TreeBuilder::number_float(double v, const std::string& /*text*/) {
  return scalar(JsonValue::Type::Float, true, [v](JsonValue& value) { value.floating = v; });
}

bool TreeBuilder::string(std::string& v) {
  return scalar(JsonValue::Type::String, false, [&v](JsonValue& value) { value.string = std::move(v); });
}

bool TreeBuilder::start_object(std::size_t /*elements*/) { return open(JsonValue::Type::Object); }

bool TreeBuilder::start_array(std::size_t /*elements*/) { return open(JsonValue::Type::Array); }

bool TreeBuilder::key(std::string& k) {
  if (skipped_depth_ > 0) return true;
  const Frame& object = frames_.back();
  pending_rule_ = member_rule(*object.rule, k, pending_named_);
  if (pending_rule_ != nullptr && pending_named_ == kNotNamed && object.keys != kNotNamed) {
    pending_named_ = named_index_in_map(object, k);
  }
  if (pending_rule_ != nullptr && pending_named_ != kNotNamed &&
      named_[object.named + pending_named_].kept++ >= object.rule->most_of_a_key) {
    pending_rule_ = nullptr;
  }
  // Counted with its member (begin_member), so that a member that replaces it
  // takes the key's count back too.
  pending_key_unpaired_ = pending_rule_ != nullptr && feed_.noted_at(consumed());
  // A key that is not kept leaves the parser its text's room.
  if (pending_rule_ != nullptr) pending_key_ = std::move(k);
  return true;
}

std::string TreeBuilder::parse_error_reason(std::string_view what, const std::string& last_token) {
  const std::size_t colon = what.find(": ");
  if (what.compare(0, 27, "[json.exception.parse_error") != 0 || colon == std::string_view::npos) {
    return "invalid JSON";
  }
  std::string reason(what.substr(colon + 2));
  const std::string last_read = "; last read: '" + last_token + "'";
  const std::size_t at = reason.find(last_read);
  if (at != std::string::npos) {
    reason.erase(at, last_read.size());
  } else if (reason.find("; last read: ") != std::string::npos) {
    return "invalid JSON";
  }
  return reason;
}

// The parser reads one byte past every number to see where it ends: the
// number ends before that byte unless the parser met the end of the input.
std::size_t TreeBuilder::value_end(bool is_number) const {
  const std::size_t end = consumed();
  return is_number && !feed_.end_seen() && end > 0 ? end - 1 : end;
}

TreeBuilder::Placement TreeBuilder::placement() const {
  Placement next;
  if (skipped_depth_ > 0) return next;
  next.rule = &keep_;
  if (!frames_.empty()) {
    const Frame& parent = frames_.back();
    next.rule = parent.value->type == JsonValue::Type::Object ? pending_rule_
                                                               : element_rule(*parent.rule, parent.elements);
  }
  if (next.rule == nullptr) return next;
  const bool named_member =
      !frames_.empty() && frames_.back().value->type == JsonValue::Type::Object && pending_named_ != kNotNamed;
  // A member that takes the place of the last one of its key, where its
  // object's rule keeps only the last, has the budget that one took.
  std::size_t values_left = values_left_;
  if (named_member && keeps_last(*frames_.back().rule)) {
    const NamedKey& named = named_[frames_.back().named + pending_named_];
    if (named.last != kNotNamed) values_left += named.ended.all.counted - named.began.all.counted;
  }
  next.apart = named_member && next.rule->apart;
  if (values_left > 0) {
    next.store = next.counted = true;
  } else {
    next.store = next.rule->past_budget && (frames_.empty() || named_member);
  }
  if (next.store && named_member) next.member_of = frames_.back().named + pending_named_;
  return next;
}

// A stored member of a named key begins. When it is to take the place of the
// last member of its key (its object's rule keeps only the last, or the
// budget is spent), that one's share of the tally counts no more: the budget
// it took is free again, for this member too.
void TreeBuilder::begin_member(Placement& next) {
  // The member of a key met for the first time in its object's map is the
  // value that follows the key, if any.
  const std::optional<std::size_t> new_key_hash = std::exchange(pending_new_key_hash_, std::nullopt);
  const bool key_unpaired = std::exchange(pending_key_unpaired_, false);
  if (new_key_hash && next.store) {
    next.member_of = named_.size();
    next.new_key_hash = new_key_hash;
    named_.emplace_back();
  }
  if (next.member_of != kNotNamed) {
    NamedKey& named = named_[next.member_of];
    if (named.last != kNotNamed && (keeps_last(*frames_.back().rule) || !next.counted)) {
      next.replaces = true;
      const Tally share = named.ended.since(named.began);
      tally_ -= share;
      values_left_ += share.all.counted;
      if (values_left_ > 0) next.counted = true;
    }
    named.began = tally_;
  }
  if (key_unpaired) {
    ++tally_.all.unpaired;
    // A stored member counts apart as it ends (end_member).
    if (next.apart && !next.store) ++tally_.apart.unpaired;
  }
}

std::size_t TreeBuilder::named_index_in_map(const Frame& object, std::string_view key) {
  const std::size_t hash = std::hash<std::string_view>{}(key);
  const OpenValues::KeyMap& map = key_maps_[object.keys];
  const auto found = map.find(OpenValues::KeyProbe{hash, key});
  if (found != map.end()) return found->slot - object.named;
  pending_new_key_hash_ = hash;
  return kNotNamed;
}

// A value begins: one more element of the array it is in, and one more
// value its parent omits when it is not stored.
void TreeBuilder::begin_value(const Placement& next) {
  if (skipped_depth_ > 0 || frames_.empty()) return;
  Frame& parent = frames_.back();
  if (parent.value->type == JsonValue::Type::Array) ++parent.elements;
  if (!next.store) ++parent.value->omitted;
}

// Counts a kept value against the budget, or notes that it is spent.
void TreeBuilder::take(const Placement& next) {
  if (next.rule == nullptr) return;
  if (next.counted) {
    --values_left_;
    ++tally_.all.counted;
  } else {
    ++tally_.all.past_budget;
    // A stored member counts apart as it ends (end_member).
    if (next.apart && !next.store) ++tally_.apart.past_budget;
  }
}

void TreeBuilder::end_member(std::size_t member_of, bool apart) {
  if (member_of == kNotNamed) return;
  NamedKey& named = named_[member_of];
  if (apart) {
    // All it met counts apart, what it met apart inside it once.
    Counts inside = tally_.all;
    inside -= named.began.all;
    tally_.apart = named.began.apart;
    tally_.apart += inside;
  }
  named.ended = tally_;
}

// Puts a stored value in its place and returns where it is.
JsonValue* TreeBuilder::place(JsonValue value, std::size_t end, const Placement& next) {
  if (frames_.empty()) {
    kept_.value = std::move(value);
    root_end_ = end;
    done_ = true;
    return &kept_.value;
  }
  const Frame& frame = frames_.back();
  JsonValue& parent = *frame.value;
  if (parent.type == JsonValue::Type::Array) {
    parent.elements.push_back(std::move(value));
    return &parent.elements.back();
  }
  // A member that replaces the last one of its key (begin_member) takes its
  // place.
  if (next.replaces) {
    JsonValue& member = parent.members[named_[next.member_of].last].second;
    member = std::move(value);
    ++parent.omitted;
    return &member;
  }
  parent.members.emplace_back(std::move(pending_key_), std::move(value));
  pending_key_.clear();
  if (next.member_of != kNotNamed) named_[next.member_of].last = parent.members.size() - 1;
  // Its key is now at hand for the map's comparisons.
  if (next.new_key_hash) key_maps_[frame.keys].insert(OpenValues::KeySlot{*next.new_key_hash, next.member_of});
  return &parent.members.back().second;
}

bool TreeBuilder::open(JsonValue::Type type) {
  if (skipped_depth_ > 0) {
    ++skipped_depth_;
    return true;
  }
  Placement next = placement();
  if (next.store && frames_.size() >= kJsonMaxDepth) {
    if (kind_ == ReadKind::Whole) return fail("recursion limit exceeded");
    ++tally_.all.too_deep;
    if (next.apart) ++tally_.apart.too_deep;
    next = Placement{};  // read past like a skipped value
  }
  begin_member(next);
  begin_value(next);
  take(next);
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
  frames_.push_back(Frame{placed, next.rule, 0, named_.size(), next.member_of});
  if (type == JsonValue::Type::Object && next.rule->kind == JsonKeep::Kind::Some) {
    named_.resize(named_.size() + next.rule->members.size());
  }
  if (type == JsonValue::Type::Object && next.rule->last_of_any_key) {
    const OpenValues::KeyOrder order{&named_, placed};
    if (key_depth_ == key_maps_.size()) {
      key_maps_.emplace_back(order);
    } else {
      key_maps_[key_depth_] = OpenValues::KeyMap(order);
    }
    frames_.back().keys = key_depth_++;
  }
  return true;
}

bool TreeBuilder::close() {
  const std::size_t end = consumed();
  if (skipped_depth_ > 0) {
    if (--skipped_depth_ == 0 && frames_.empty()) {
      root_end_ = end;
      done_ = true;
    }
    return true;
  }
  JsonValue* value = frames_.back().value;
  const std::size_t member_of = frames_.back().member_of;
  const bool apart = frames_.back().rule->apart;
  if (frames_.back().keys != kNotNamed) --key_depth_;
  named_.resize(frames_.back().named);
  frames_.pop_back();
  end_member(member_of, apart);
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
void TreeBuilder::hand_over() {
  if (frames_.empty()) return;
  const Frame& parent = frames_.back();
  if (parent.rule->element_sink == nullptr || parent.value->type != JsonValue::Type::Array) return;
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

JsonKept& TreeBuilder::kept() {
  static_cast<JsonMet&>(kept_) = met_of(tally_.all);
  Counts outside = tally_.all;
  outside -= tally_.apart;
  // Values outside went past the budget while members tallied apart held
  // some of it: without them, those might have been stored.
  if (outside.past_budget > 0 && tally_.apart.counted > 0) {
    kept_.outside_apart.reset();
  } else {
    kept_.outside_apart = met_of(outside);
  }
  return kept_;
}

bool TreeBuilder::fail(const std::string& reason) {
  error_ = json_error(reason, tracker_.at(consumed()));
  return false;
}

}  // namespace json_detail
}  // namespace qorvex
