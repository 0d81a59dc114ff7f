// Strict JSON reading: nlohmann-json's SAX parser builds our JsonValue tree
// (members in order, duplicates kept, positions recorded); the typed record
// reader on top reports missing, duplicate, mistyped and unknown-variant data.
// Error texts carry a reason and a position, never the text that was read.
#include "json_read.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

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

// A byte iterator whose position is shared by all its copies, so that the
// reader knows how many bytes the parser has pulled at every callback, and
// whether the parser has asked past the last byte (`end_seen`).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char** cursor, const char* fixed, bool* end_seen = nullptr)
      : cursor_(cursor), fixed_(fixed), end_seen_(end_seen) {}
  reference operator*() const { return *at(); }
  CountingIterator& operator++() {
    ++*cursor_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator copy = *this;
    ++*cursor_;
    return copy;
  }
  bool operator==(const CountingIterator& other) const {
    const bool same = at() == other.at();
    if (same) {
      if (end_seen_ != nullptr) *end_seen_ = true;
      if (other.end_seen_ != nullptr) *other.end_seen_ = true;
    }
    return same;
  }
  bool operator!=(const CountingIterator& other) const { return !(*this == other); }

 private:
  [[nodiscard]] const char* at() const { return cursor_ != nullptr ? *cursor_ : fixed_; }
  const char** cursor_;
  const char* fixed_;
  bool* end_seen_;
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

// What a filtered read keeps (json_read.hpp): the records sit at
// `record_depth` (0: each document is one; 1: each element of the document's
// array), and those at depth 1 go to `sink` as they end.
struct RecordFilter {
  std::span<const std::string_view> fields;
  std::size_t record_depth = 0;
  const JsonRecordSink* sink = nullptr;
};

// Builds the tree from SAX events. `cursor` is where the parser has read to.
// With a filter, only what it keeps is built; the rest is skipped as it comes.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const char* const* cursor, const bool* end_seen, PositionTracker& tracker,
              std::size_t max_values, const RecordFilter* filter)
      : text_(text),
        cursor_(cursor),
        end_seen_(end_seen),
        tracker_(tracker),
        values_left_(max_values),
        filter_(filter) {}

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
    if (skipped_open_ == 0) pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  template <typename Exception>
  bool parse_error(std::size_t /*position*/, const std::string& last_token, const Exception& ex) {
    return fail(reason_of(ex, last_token));
  }

  [[nodiscard]] bool done() const { return done_; }
  JsonValue& root() { return root_; }
  // Offset just past the last byte of the finished value.
  [[nodiscard]] std::size_t end_offset() const { return root_end_; }
  // The values the budget still allows.
  [[nodiscard]] std::size_t values_left() const { return values_left_; }
  std::optional<Error>& error() { return error_; }

 private:
  // How the value that starts now is kept: whole, as its type and position
  // only (an array or object, whose contents are then skipped), or not at all.
  enum class Keep { Whole, Shell, Not };

  [[nodiscard]] std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // The parser reads one byte past every number to see where it ends: the
  // number ends before that byte unless the parser met the end of the input.
  [[nodiscard]] std::size_t value_end(bool is_number) const {
    const std::size_t end = consumed();
    return is_number && !*end_seen_ && end > 0 ? end - 1 : end;
  }

  // Counts one more value: false (and the error) once the budget is spent.
  bool counted() {
    if (values_left_ == 0) return fail("too many values");
    --values_left_;
    return true;
  }

  // Decides how the value that starts now is kept, counting into its parent
  // what is not.
  Keep keep_next(JsonValue::Type type) {
    if (skipped_open_ > 0) {
      if (skipped_open_ == 1 && shell_ != nullptr) ++shell_->omitted;
      return Keep::Not;
    }
    const bool container = type == JsonValue::Type::Array || type == JsonValue::Type::Object;
    if (filter_ == nullptr) return Keep::Whole;
    const std::size_t depth = stack_.size();
    // Above the records only an array (of records) is read into; anything
    // else there is no record and is kept as its type.
    if (depth < filter_->record_depth) return type == JsonValue::Type::Object ? Keep::Shell : Keep::Whole;
    if (depth == filter_->record_depth) return Keep::Whole;
    // A member or element of a record: kept arrays and objects are shells,
    // so nothing is ever deeper than this.
    JsonValue& record = *stack_.back();
    const bool wanted =
        record.type == JsonValue::Type::Object
            ? std::find(filter_->fields.begin(), filter_->fields.end(), pending_key_) != filter_->fields.end()
            : record.elements.size() < filter_->fields.size();
    if (!wanted) {
      ++record.omitted;
      return Keep::Not;
    }
    return container ? Keep::Shell : Keep::Whole;
  }

  template <typename Fill>
  bool scalar(JsonValue::Type type, bool is_number, Fill fill) {
    if (!counted()) return false;
    const std::size_t end = value_end(is_number);
    // A digit right after a number can only follow a leading zero ("01").
    if (end < consumed() && text_[end] >= '0' && text_[end] <= '9') {
      return fail("syntax error while parsing value - invalid number; leading zeros are not allowed");
    }
    if (keep_next(type) == Keep::Not) return true;
    JsonValue value;
    value.type = type;
    fill(value);
    value.end = tracker_.at(end);
    place(std::move(value), end);
    hand_over_record();
    return true;
  }

  void place(JsonValue value, std::size_t end) {
    if (stack_.empty()) {
      root_ = std::move(value);
      root_end_ = end;
      done_ = true;
      return;
    }
    JsonValue& parent = *stack_.back();
    if (parent.type == JsonValue::Type::Array) {
      parent.elements.push_back(std::move(value));
    } else {
      parent.members.emplace_back(std::move(pending_key_), std::move(value));
      pending_key_.clear();
    }
  }

  JsonValue* placed_last() {
    if (stack_.empty()) return &root_;
    JsonValue& parent = *stack_.back();
    return parent.type == JsonValue::Type::Array ? &parent.elements.back() : &parent.members.back().second;
  }

  bool open(JsonValue::Type type) {
    const Keep keep = keep_next(type);
    if (keep == Keep::Not) {
      ++skipped_open_;
      return true;
    }
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    if (!counted()) return false;
    JsonValue value;
    value.type = type;
    // The records of an array are mostly alike: room for as many members or
    // elements as the one before saves growing each of them step by step.
    if (!stack_.empty() && stack_.back()->type == JsonValue::Type::Array && !stack_.back()->elements.empty()) {
      const JsonValue& previous = stack_.back()->elements.back();
      if (previous.type == type) {
        if (type == JsonValue::Type::Object) value.members.reserve(previous.members.size());
        if (type == JsonValue::Type::Array) value.elements.reserve(previous.elements.size());
      }
    }
    place(std::move(value), 0);
    done_ = false;
    if (keep == Keep::Shell) {
      shell_ = placed_last();
      skipped_open_ = 1;
      return true;
    }
    stack_.push_back(placed_last());
    return true;
  }

  bool close() {
    const std::size_t end = consumed();
    if (skipped_open_ > 0) {
      if (--skipped_open_ == 0 && shell_ != nullptr) {
        shell_->end = tracker_.at(end);
        if (stack_.empty()) {
          root_end_ = end;
          done_ = true;
        }
        shell_ = nullptr;
      }
      return true;
    }
    JsonValue* value = stack_.back();
    stack_.pop_back();
    value->end = tracker_.at(end);
    if (stack_.empty()) {
      root_end_ = end;
      done_ = true;
    }
    hand_over_record();
    return true;
  }

  // A record of an array that has just ended goes to the sink, and out of
  // the tree.
  void hand_over_record() {
    if (filter_ == nullptr || filter_->record_depth != 1 || stack_.size() != 1) return;
    JsonValue& records = *stack_.back();
    (*filter_->sink)(std::move(records.elements.back()));
    records.elements.pop_back();
    ++records.omitted;
  }

  bool fail(std::string reason) {
    error_ = json_error(reason, tracker_.at(consumed()));
    return false;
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
  const char* const* cursor_;
  const bool* end_seen_;
  PositionTracker& tracker_;
  std::size_t values_left_;
  const RecordFilter* filter_;
  JsonValue root_;
  std::size_t root_end_ = 0;
  bool done_ = false;
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
  std::size_t skipped_open_ = 0;  // arrays and objects open inside a value not kept, or inside a shell
  JsonValue* shell_ = nullptr;    // the kept array or object whose contents are being skipped
  std::optional<Error> error_;
};

// Parses one value starting at `start` (white space before it allowed) and
// returns it with the offset just past its last byte. `values_left` is the
// budget of values, less those the value took; `filter` (may be null) is what
// a filtered read keeps.
Result<std::pair<JsonValue, std::size_t>> parse_one(std::string_view text, std::size_t start,
                                                    PositionTracker& tracker, std::size_t& values_left,
                                                    const RecordFilter* filter) {
  while (start < text.size() && is_json_white_space(text[start])) ++start;
  // nlohmann skips a byte-order mark; JSON text has none.
  if (text.size() - start >= 3 && std::memcmp(text.data() + start, "\xEF\xBB\xBF", 3) == 0) {
    return json_error("syntax error while parsing value - invalid literal", tracker.at(start + 1));
  }
  const char* cursor = text.data() + start;
  bool end_seen = false;
  TreeBuilder builder(text, &cursor, &end_seen, tracker, values_left, filter);
  try {
    const CountingIterator first(&cursor, nullptr, &end_seen);
    const CountingIterator last(nullptr, text.data() + text.size());
    Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const Json::exception& ex) {
    const std::size_t offset = static_cast<std::size_t>(cursor - text.data());
    return json_error(ex.id == 406 ? "number out of range" : "invalid JSON", tracker.at(offset));
  }
  values_left = builder.values_left();
  if (builder.error()) return std::move(*builder.error());
  if (!builder.done()) {
    const std::size_t offset = static_cast<std::size_t>(cursor - text.data());
    return json_error("invalid JSON", tracker.at(offset));
  }
  return std::pair<JsonValue, std::size_t>(std::move(builder.root()), builder.end_offset());
}

// One value, then only white space.
Result<JsonValue> parse_document(std::string_view bytes, std::size_t max_values, const RecordFilter* filter) {
  PositionTracker tracker(bytes);
  auto parsed = parse_one(bytes, 0, tracker, max_values, filter);
  if (!parsed) return std::move(parsed).error();
  std::size_t pos = parsed->second;
  while (pos < bytes.size() && is_json_white_space(bytes[pos])) ++pos;
  if (pos < bytes.size()) return json_error("trailing characters", tracker.at(pos + 1));
  return std::move(parsed->first);
}

// Values one after another, each handed to `take` as it is read; returns how
// many there were.
template <typename Take>
Result<std::size_t> parse_documents(std::string_view bytes, std::size_t max_values, const RecordFilter* filter,
                                    Take take) {
  PositionTracker tracker(bytes);
  std::size_t count = 0;
  std::size_t pos = 0;
  for (;;) {
    while (pos < bytes.size() && is_json_white_space(bytes[pos])) ++pos;
    if (pos >= bytes.size()) break;
    auto parsed = parse_one(bytes, pos, tracker, max_values, filter);
    if (!parsed) return std::move(parsed).error();
    take(std::move(parsed->first));
    ++count;
    pos = parsed->second;
  }
  return count;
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

Error invalid_type(const JsonValue& value, std::string_view expected) {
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

Result<JsonValue> json_parse(std::string_view bytes, std::size_t max_values) {
  return parse_document(bytes, max_values, nullptr);
}

Result<std::vector<JsonValue>> json_parse_sequence(std::string_view bytes) {
  return json_parse_sequence(bytes, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<JsonValue>> json_parse_sequence(std::string_view bytes, std::size_t max_values) {
  std::vector<JsonValue> values;
  auto read = parse_documents(bytes, max_values, nullptr, [&](JsonValue&& value) { values.push_back(std::move(value)); });
  if (!read) return std::move(read).error();
  return values;
}

Result<JsonValue> json_parse_record(std::string_view bytes, std::span<const std::string_view> fields) {
  const RecordFilter filter{fields, 0, nullptr};
  return parse_document(bytes, std::numeric_limits<std::size_t>::max(), &filter);
}

Result<std::size_t> json_parse_record_sequence(std::string_view bytes, std::span<const std::string_view> fields,
                                               const JsonRecordSink& sink) {
  const RecordFilter filter{fields, 0, nullptr};
  return parse_documents(bytes, std::numeric_limits<std::size_t>::max(), &filter,
                         [&sink](JsonValue&& record) { sink(std::move(record)); });
}

Result<std::size_t> json_parse_record_array(std::string_view bytes, std::span<const std::string_view> fields,
                                            const JsonRecordSink& sink) {
  const RecordFilter filter{fields, 1, &sink};
  auto document = parse_document(bytes, std::numeric_limits<std::size_t>::max(), &filter);
  if (!document) return std::move(document).error();
  if (document->type != JsonValue::Type::Array) return invalid_type(*document, "a sequence");
  // Every record went to the sink; a scalar document was kept as it is.
  return document->omitted;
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
    // A filtered read keeps the elements a record reads and counts the rest.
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
      if (fields_[i] == field) return &value_->elements[i + skip_];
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
    case JsonValue::Type::Float: return value.floating;
    default: return invalid_type(value, "f64");
  }
}

Result<std::string> json_as_string(const JsonValue& value) {
  if (value.type != JsonValue::Type::String) return invalid_type(value, "a string");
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
