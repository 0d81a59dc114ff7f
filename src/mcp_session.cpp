// The MCP session: message reading, the start-up exchange, per-request
// metadata rules, default answers, tool requests handed to the handler in
// arrival order, cancellation and the drain. Answers are built with our JSON
// writer, keys in the protocol's own order.
#include "mcp_session.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "json_write.hpp"

namespace qorvex {

// ---------------------------------------------------------------------------
// Worker pool

McpWorkerPool::McpWorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

McpWorkerPool::~McpWorkerPool() {
  close();
  for (auto& thread : threads_) thread.join();
}

void McpWorkerPool::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  // The dropped jobs are destroyed here, outside the lock.
}

void McpWorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void McpWorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job's failure stays inside the job; the thread serves the next one.
    }
  }
}

// ---------------------------------------------------------------------------
// Versions

namespace {

bool is_supported_version(std::string_view version) {
  return std::find(kMcpSupportedVersions.begin(), kMcpSupportedVersions.end(), version) !=
         kMcpSupportedVersions.end();
}

}  // namespace

std::string mcp_negotiate_version(std::string_view requested) {
  if (requested < kMcpLatestVersion && is_supported_version(requested)) return std::string(requested);
  // The latest supported version before the threshold.
  std::string_view chosen;
  for (auto version : kMcpSupportedVersions) {
    if (version < kMcpLatestVersion && version > chosen) chosen = version;
  }
  return std::string(chosen);
}

namespace {

// ---------------------------------------------------------------------------
// Reading one message

const JsonValue* member(const JsonValue& object, std::string_view key) {
  const JsonValue* found = nullptr;
  for (const auto& [name, value] : object.members) {
    if (name == key) found = &value;  // the last of repeated keys counts
  }
  return found;
}
JsonValue* member(JsonValue& object, std::string_view key) {
  return const_cast<JsonValue*>(member(std::as_const(object), key));
}

bool is_null_or_absent(const JsonValue* value) { return value == nullptr || value->type == JsonValue::Type::Null; }

bool is_known_notification(std::string_view method) {
  return method == "notifications/initialized" || method == "notifications/cancelled" ||
         method == "notifications/progress" || method == "notifications/roots/list_changed";
}

// Where the string token that ends just before `stop` (its closing quote)
// begins: the nearest quote before it that no backslash escapes. `stop` when
// the bytes there do not end a string.
std::size_t string_token_start(std::string_view line, std::size_t stop) {
  if (stop < 2 || line[stop - 1] != '"') return stop;
  for (std::size_t at = stop - 1; at-- > 0;) {
    if (line[at] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < at && line[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
  }
  return stop;
}

// Where the number token that ends just before `stop` begins.
std::size_t number_token_start(std::string_view line, std::size_t stop) {
  auto is_number_byte = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::size_t start = stop;
  while (start > 0 && is_number_byte(line[start - 1])) --start;
  return start;
}

// The JSON text of a request ID exactly as it was received, cut from its
// line: a number keeps its own token (1, 1.0 and 1e0 stay distinct) and a
// string its escapes ("\u0031" is not written back as "1").
std::string id_text(const JsonValue& id, std::string_view line) {
  if (id.end.line == 1 && id.end.column <= line.size()) {
    const std::size_t stop = id.end.column;
    const std::size_t start = id.type == JsonValue::Type::String ? string_token_start(line, stop)
                                                                 : number_token_start(line, stop);
    if (start < stop) return std::string(line.substr(start, stop - start));
  }
  JsonWriter writer;
  writer.value(id);
  return writer.take();
}

// A key that matches the ID of a request with the requestId of a
// cancellation: the type and the value, not the token ("\u0031" matches "1";
// the number 1 does not match "1" nor 1.0, while 1.0 matches 1e0).
std::string id_key(const JsonValue& id) {
  JsonWriter writer;
  writer.value(id);
  return (id.type == JsonValue::Type::String ? "s" : "n") + writer.take();
}

bool is_id(const JsonValue& id) {
  using T = JsonValue::Type;
  return id.type == T::String || id.type == T::Unsigned || id.type == T::Integer || id.type == T::Float;
}

// The parts of a message that only some messages read: a method's own
// parameters (a tool call's `name` and `arguments`, the `cursor` of
// tools/list, the `protocolVersion` of initialize), the two keys of the
// request metadata, which the per-request steps read (the version) and
// validate (both), the `requestId` of a cancellation, and the `result` and
// `error` of an answer.
struct MessageParts {
  bool call = true;
  bool cursor = true;
  bool protocol_version = true;
  bool meta_version = true;
  bool meta_capabilities = true;
  bool request_id = true;
  bool response = true;
  bool operator==(const MessageParts&) const = default;

  [[nodiscard]] bool own_parts() const { return call || cursor || protocol_version; }
  [[nodiscard]] MessageParts without_own_parts() const {
    MessageParts parts = *this;
    parts.call = parts.cursor = parts.protocol_version = false;
    return parts;
  }
};

// What the session reads of a message line with the given parts, and what
// it hands the handler (a tool call's `arguments` whole); every other value
// is read past without being kept. Of a key given more than once only the
// last member counts, as it is the one read (in the arguments and the
// experimental and extensions objects too, which are read as maps). Past
// the value budget the top-level `jsonrpc`, `id` and `method`, the
// parameters' `requestId` and the declared version are still kept, so that
// the request can be answered, a cancellation can cancel and the parts that
// the request reads are known; so are a method's own parameters (of the
// arguments only their type), so that one the line lacks is missing and one
// of the wrong type is known wherever it stands. A method's own parameters
// are tallied apart, so that the read tells whether what it met lies in them
// alone.
struct MessageRules {
  JsonKeep scalar;         // a value whose type (and text, if a scalar) is read
  JsonKeep scalar_always;  // the same, kept past the budget too
  JsonKeep own_scalar;     // name, cursor, protocolVersion: kept past the budget too
  JsonKeep own_arguments;  // arguments: an object, read whole; past the budget, its type
  JsonKeep objects;        // experimental, extensions: an object of objects
  JsonKeep roots;          // listChanged
  JsonKeep capabilities;   // io.modelcontextprotocol/clientCapabilities
  JsonKeep meta;           // _meta
  JsonKeep params;
  JsonKeep root;

  explicit MessageRules(const MessageParts& parts) {
    scalar.kind = JsonKeep::Kind::TypeOnly;
    scalar_always = scalar;
    scalar_always.past_budget = true;
    own_scalar = scalar_always;
    own_scalar.apart = true;
    own_arguments.kind = JsonKeep::Kind::All;
    own_arguments.last_of_any_key = true;
    own_arguments.past_budget = true;
    own_arguments.apart = true;
    objects.kind = JsonKeep::Kind::Some;
    objects.other_members = &scalar;
    objects.last_of_any_key = true;
    roots.kind = JsonKeep::Kind::Some;
    roots.members = {{"listChanged", &scalar}};
    roots.last_of_a_key = true;
    capabilities.kind = JsonKeep::Kind::Some;
    capabilities.members = {{"experimental", &objects}, {"extensions", &objects}, {"roots", &roots},
                            {"sampling", &scalar},      {"elicitation", &scalar}};
    capabilities.elements = {&objects, &objects, &roots, &scalar, &scalar};
    capabilities.other_elements = &scalar;
    capabilities.last_of_a_key = true;
    meta.kind = JsonKeep::Kind::Some;
    if (parts.meta_version) meta.members.emplace_back(kMcpMetaVersionKey, &scalar_always);
    if (parts.meta_capabilities) meta.members.emplace_back(kMcpMetaCapabilitiesKey, &capabilities);
    meta.last_of_a_key = true;
    meta.past_budget = true;
    params.kind = JsonKeep::Kind::Some;
    params.members = {{"_meta", &meta}};
    if (parts.request_id) params.members.emplace_back("requestId", &scalar_always);
    if (parts.protocol_version) params.members.emplace_back("protocolVersion", &own_scalar);
    if (parts.cursor) params.members.emplace_back("cursor", &own_scalar);
    if (parts.call) {
      params.members.emplace_back("name", &own_scalar);
      params.members.emplace_back("arguments", &own_arguments);
    }
    params.last_of_a_key = true;
    params.past_budget = true;
    root.kind = JsonKeep::Kind::Some;
    root.members = {{"jsonrpc", &scalar_always}, {"id", &scalar_always}, {"method", &scalar_always},
                    {"params", &params}};
    if (parts.response) {
      root.members.emplace_back("result", &scalar);
      root.members.emplace_back("error", &scalar);
    }
    root.last_of_a_key = true;
    root.past_budget = true;
  }
  // The rules point at each other.
  MessageRules(const MessageRules&) = delete;
  MessageRules& operator=(const MessageRules&) = delete;
};

struct Message {
  // OverLimit: a request that holds more than the reading takes (`limit`).
  enum class Kind { Skip, Invalid, Request, OverLimit, Notification, Response };
  // More values than the budget allows, values nested too deep, a number
  // beyond a double's range, a string with an unpaired surrogate escape.
  enum class Limit { Values, Depth, Number, Surrogate };
  Kind kind = Kind::Skip;
  JsonValue root;
  std::string method;
  std::string id_json;     // requests and OverLimit
  std::string cancel_key;  // notifications/cancelled
  const JsonValue* params = nullptr;  // an object or null
  std::size_t line_bytes = 0;
  Limit limit = Limit::Values;  // OverLimit, or a Request whose own parts are over it
  // OverLimit: what the read met outside the method's own parameters, where
  // the read alone tells it (JsonKept::outside_apart).
  std::optional<JsonMet> outside_apart;
  // A Request whose method's own parameters were over a limit and are not
  // read: answered with the limit once the per-request steps let it through.
  bool own_parts_over_limit = false;
};

// The limit a read met, the first in this order: values, depth, number,
// surrogate.
Message::Limit limit_of(const JsonMet& met) {
  if (met.over_budget) return Message::Limit::Values;
  if (met.too_deep) return Message::Limit::Depth;
  if (met.out_of_range) return Message::Limit::Number;
  return Message::Limit::Surrogate;
}

// Whether the own parameters a read holds have the shapes the standard gives
// the methods handled here, by the types the read met, whatever limit the
// line also meets (a value it cannot hold is stored as one of its type; one
// past the value budget is stored all the same). Those the read leaves out
// (`parts`) are not looked at.
bool own_parts_readable(const Message& request, const MessageParts& parts) {
  const JsonValue* p = request.params;
  if (request.method == "initialize" && parts.protocol_version) {
    const JsonValue* requested = p == nullptr ? nullptr : member(*p, "protocolVersion");
    return requested != nullptr && requested->type == JsonValue::Type::String;
  }
  if (request.method == "tools/call" && parts.call) {
    const JsonValue* name = p == nullptr ? nullptr : member(*p, "name");
    if (name == nullptr || name->type != JsonValue::Type::String) return false;
    const JsonValue* arguments = member(*p, "arguments");
    return is_null_or_absent(arguments) || arguments->type == JsonValue::Type::Object;
  }
  if (request.method == "tools/list" && parts.cursor) {
    const JsonValue* cursor = p == nullptr ? nullptr : member(*p, "cursor");
    return is_null_or_absent(cursor) || cursor->type == JsonValue::Type::String;
  }
  return true;
}

// A line read with every part (`parts` the default) or with some.
Message read_message(std::string_view line, std::size_t max_values, const MessageParts& parts) {
  static const MessageRules every_part{MessageParts{}};
  const std::optional<MessageRules> some_parts =
      parts == MessageParts{} ? std::nullopt : std::optional<MessageRules>(std::in_place, parts);
  Message message;
  message.line_bytes = line.size();
  auto parsed = json_parse_kept(line, some_parts ? some_parts->root : every_part.root, max_values);
  // Not JSON at all: skipped.
  if (!parsed) return message;
  message.root = std::move(parsed->value);
  message.kind = Message::Kind::Invalid;
  const JsonValue& root = message.root;
  if (root.type != JsonValue::Type::Object) return message;
  const JsonValue* version = member(root, "jsonrpc");
  if (version == nullptr || version->type != JsonValue::Type::String || version->string != "2.0") return message;
  const JsonValue* id = member(root, "id");
  const JsonValue* method = member(root, "method");
  if (method == nullptr) {
    if (id != nullptr && is_id(*id) && (member(root, "result") != nullptr || member(root, "error") != nullptr)) {
      message.kind = Message::Kind::Response;
    }
    return message;
  }
  if (method->type != JsonValue::Type::String) return message;
  // Moved out of the tree, not copied: the name of a method the server does
  // not offer is echoed in its answer, and may be megabytes long.
  message.method = std::move(member(message.root, "method")->string);
  // A notification of a name the server does not know is skipped whatever
  // its parameters hold.
  if (id == nullptr && !is_known_notification(message.method)) {
    message.kind = Message::Kind::Skip;
    return message;
  }
  const JsonValue* params = member(root, "params");
  if (!is_null_or_absent(params)) {
    if (params->type != JsonValue::Type::Object) return message;
    const JsonValue* meta = member(*params, "_meta");
    if (!is_null_or_absent(meta) && meta->type != JsonValue::Type::Object) return message;
    message.params = params;
  }

  if (id == nullptr) {
    if (message.method == "notifications/cancelled") {
      const JsonValue* request_id = message.params == nullptr ? nullptr : member(*message.params, "requestId");
      if (request_id == nullptr || !is_id(*request_id)) {
        message.kind = Message::Kind::Skip;
        return message;
      }
      // A requestId that holds an unpaired surrogate escape (read as U+FFFD)
      // names no request in progress, since such an ID is refused at its
      // limit: it cancels nothing, as one beyond a double's range does.
      if (!request_id->unpaired_surrogate) message.cancel_key = id_key(*request_id);
    }
    message.kind = Message::Kind::Notification;
    return message;
  }
  if (!is_id(*id)) return message;
  message.id_json = id_text(*id, line);
  // Parameters of the wrong shape for its method: not a readable request,
  // whatever limit the line also meets and whatever the per-request steps
  // would say.
  if (!own_parts_readable(message, parts)) return message;
  if (parsed->any()) {
    // Its parameters were not all read: answered with the limit, not served.
    message.kind = Message::Kind::OverLimit;
    message.limit = limit_of(*parsed);
    message.outside_apart = parsed->outside_apart;
    return message;
  }
  message.kind = Message::Kind::Request;
  return message;
}

// ---------------------------------------------------------------------------
// Request metadata

const JsonValue* meta_of(const Message& request) {
  if (request.params == nullptr) return nullptr;
  const JsonValue* meta = member(*request.params, "_meta");
  return is_null_or_absent(meta) ? nullptr : meta;
}

// A view into the request: a declared version is echoed in the -32022
// answer, and may be megabytes long.
std::optional<std::string_view> declared_version(const Message& request) {
  const JsonValue* meta = meta_of(request);
  if (meta == nullptr) return std::nullopt;
  const JsonValue* version = member(*meta, kMcpMetaVersionKey);
  if (version == nullptr || version->type != JsonValue::Type::String) return std::nullopt;
  return version->string;
}

bool is_object_or_null(const JsonValue& value) {
  return value.type == JsonValue::Type::Null || value.type == JsonValue::Type::Object;
}

// experimental: a map of objects.
bool reads_as_experimental(const JsonValue& value) {
  if (value.type == JsonValue::Type::Null) return true;
  if (value.type != JsonValue::Type::Object) return false;
  return std::all_of(value.members.begin(), value.members.end(),
                     [](const auto& entry) { return entry.second.type == JsonValue::Type::Object; });
}

// roots: an object whose listChanged, when given, is a boolean.
bool reads_as_roots(const JsonValue& value) {
  if (value.type == JsonValue::Type::Null) return true;
  if (value.type != JsonValue::Type::Object) return false;
  const JsonValue* list_changed = member(value, "listChanged");
  return is_null_or_absent(list_changed) || list_changed->type == JsonValue::Type::Boolean;
}

// The client-capabilities record: an object with the optional members
// experimental, extensions, roots, sampling and elicitation, or an array of
// exactly these five in this order.
bool reads_as_client_capabilities(const JsonValue& value) {
  const JsonValue* experimental = nullptr;
  const JsonValue* extensions = nullptr;
  const JsonValue* roots = nullptr;
  const JsonValue* sampling = nullptr;
  const JsonValue* elicitation = nullptr;
  if (value.type == JsonValue::Type::Object) {
    experimental = member(value, "experimental");
    extensions = member(value, "extensions");
    roots = member(value, "roots");
    sampling = member(value, "sampling");
    elicitation = member(value, "elicitation");
  } else if (value.type == JsonValue::Type::Array && value.elements.size() == 5) {
    experimental = &value.elements[0];
    extensions = &value.elements[1];
    roots = &value.elements[2];
    sampling = &value.elements[3];
    elicitation = &value.elements[4];
  } else {
    return false;
  }
  return (experimental == nullptr || reads_as_experimental(*experimental)) &&
         (extensions == nullptr || reads_as_experimental(*extensions)) &&
         (roots == nullptr || reads_as_roots(*roots)) && (sampling == nullptr || is_object_or_null(*sampling)) &&
         (elicitation == nullptr || is_object_or_null(*elicitation));
}

// The metadata keys that are missing or malformed, in table order.
std::vector<std::string_view> failing_meta_keys(const Message& request) {
  std::vector<std::string_view> failing;
  const JsonValue* meta = meta_of(request);
  const JsonValue* version = meta == nullptr ? nullptr : member(*meta, kMcpMetaVersionKey);
  if (version == nullptr || version->type != JsonValue::Type::String) failing.push_back(kMcpMetaVersionKey);
  const JsonValue* capabilities = meta == nullptr ? nullptr : member(*meta, kMcpMetaCapabilitiesKey);
  if (capabilities == nullptr || !reads_as_client_capabilities(*capabilities)) {
    failing.push_back(kMcpMetaCapabilitiesKey);
  }
  return failing;
}

// ---------------------------------------------------------------------------
// Answers

constexpr std::string_view kAnswerHead = R"({"jsonrpc":"2.0","id":)";
constexpr std::string_view kResultKey = R"(,"result":)";

// The parts one after another in a buffer reserved at their total size.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text += part;
  return text;
}

// Every answer line is made whole, its line feed included, in a buffer of
// its size: a line waiting to be written holds no more than it says.
std::string result_line(std::string_view id_json, std::string_view result_json) {
  return joined({kAnswerHead, id_json, kResultKey, result_json, "}\n"});
}

// What an error answer line holds besides its ID, its message and its data:
// {"jsonrpc":"2.0","id":,"error":{"code":-2147483648,"message":}} and the
// line feed.
constexpr std::size_t kErrorLineFrame = 64;

// An error answer up to its message, in a writer with room for the whole line
// and `data_bytes` of data: an echoed method name, argument key or version
// can make an answer megabytes long, and a buffer grown by doubling would
// hold up to twice that and copy it at each step. The caller may add the
// `data` member, then ends the line with error_line_end.
JsonWriter error_line_begin(std::string_view id_json, int code, std::string_view message,
                            std::size_t data_bytes = 0) {
  JsonWriter writer;
  writer.reserve(kErrorLineFrame + id_json.size() + json_string_size(message) + data_bytes);
  writer.begin_object();
  writer.member("jsonrpc", "2.0");
  writer.key("id");
  writer.raw(id_json);
  writer.key("error");
  writer.begin_object();
  writer.key("code");
  writer.signed_number(code);
  writer.member("message", message);
  return writer;
}

std::string error_line_end(JsonWriter& writer) {
  writer.end_object();
  writer.end_object();
  std::string line = writer.take();
  line.push_back('\n');
  return line;
}

std::string error_line(std::string_view id_json, int code, std::string_view message) {
  JsonWriter writer = error_line_begin(id_json, code, message);
  return error_line_end(writer);
}

// The answer to JSON that is not a readable message: with the line's ID when
// the line is an object whose `id` is a valid ID, else without one.
std::string invalid_request_line(const Message& message, std::string_view line) {
  const JsonValue* id = message.root.type == JsonValue::Type::Object ? member(message.root, "id") : nullptr;
  if (id == nullptr || !is_id(*id)) return R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})" "\n";
  return error_line(id_text(*id, line), -32600, "Invalid request");
}

// The answer to a request that holds more than the reading takes.
std::string over_limit_line(const Message& request, std::size_t max_values) {
  const int code = request.method == "tools/call" ? kJsonRpcInvalidParams : -32600;
  switch (request.limit) {
    case Message::Limit::Values: break;
    case Message::Limit::Depth:
      return error_line(request.id_json, code,
                        "request too deep: arrays and objects nested more than " + std::to_string(kJsonMaxDepth) +
                            " levels to read in one message");
    case Message::Limit::Number:
      return error_line(request.id_json, code,
                        "number out of range: the request holds a number whose magnitude is beyond "
                        "1.7976931348623157e308, the range of a double");
    case Message::Limit::Surrogate:
      return error_line(request.id_json, code,
                        "invalid string: the request holds an escaped UTF-16 surrogate (U+D800 to U+DFFF) "
                        "that is not half of a pair, which no UTF-8 text holds");
  }
  return error_line(request.id_json, code,
                    "request too large: more than " + std::to_string(max_values) +
                        " JSON values to read in one message");
}

// The -32022 answer, written once into its line: `requested` is echoed from
// the request as it stands.
std::string unsupported_version_line(std::string_view id_json, std::string_view requested) {
  // ,"data":{"requested":,"supported":[]} and the versions with their quotes
  // and commas.
  std::size_t data_bytes = 40 + json_string_size(requested);
  for (auto version : kMcpSupportedVersions) data_bytes += version.size() + 3;
  JsonWriter writer = error_line_begin(id_json, -32022, "Unsupported protocol version", data_bytes);
  writer.key("data");
  writer.begin_object();
  writer.member("requested", requested);
  writer.key("supported");
  writer.begin_array();
  for (auto version : kMcpSupportedVersions) writer.string(version);
  writer.end_array();
  writer.end_object();
  return error_line_end(writer);
}

std::string meta_error_line(std::string_view id_json, const std::vector<std::string_view>& failing) {
  std::string message = "request _meta is missing or has malformed required fields: ";
  for (std::size_t i = 0; i < failing.size(); ++i) {
    if (i > 0) message += ", ";
    message += failing[i];
  }
  return error_line(id_json, -32602, message);
}

void write_server_info_object(JsonWriter& writer, const McpServerInfo& info) {
  writer.begin_object();
  writer.member("name", info.name);
  writer.member("version", info.version);
  writer.end_object();
}

std::string initialize_result(const McpServerInfo& info, std::string_view version) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("protocolVersion", version);
  writer.key("capabilities");
  writer.raw(R"({"tools":{}})");
  writer.key("serverInfo");
  write_server_info_object(writer, info);
  writer.member("instructions", info.instructions);
  writer.end_object();
  return writer.take();
}

std::string discovery_result(const McpServerInfo& info) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("resultType", "complete");
  writer.key("supportedVersions");
  writer.begin_array();
  for (auto version : kMcpSupportedVersions) writer.string(version);
  writer.end_array();
  writer.key("capabilities");
  writer.raw(R"({"tools":{}})");
  writer.member("instructions", info.instructions);
  writer.key("ttlMs");
  writer.unsigned_number(0);
  writer.member("cacheScope", "private");
  writer.key("_meta");
  writer.begin_object();
  writer.key("io.modelcontextprotocol/serverInfo");
  write_server_info_object(writer, info);
  writer.end_object();
  writer.end_object();
  return writer.take();
}

// A list result: the list under `key`, with the cache members when current.
std::string list_result(std::string_view key, std::string_view list_json, bool current) {
  std::string text = current ? R"({"resultType":"complete","ttlMs":0,"cacheScope":"private",)" : "{";
  text += json_string_text(key);
  text += ':';
  text += list_json;
  text += '}';
  return text;
}

// The whole answer line of a tool result, its line feed included, made in one
// buffer of its final size: a large result is copied once, into the line.
std::string tool_result_line(std::string_view id_json, const McpToolResult& result, bool current) {
  return joined({kAnswerHead, id_json, kResultKey,
                 current ? R"({"resultType":"complete","content":)" : R"({"content":)", result.content_json,
                 R"(,"structuredContent":)", result.structured_json, R"(,"isError":)",
                 result.is_error ? "true" : "false", "}}\n"});
}

// ---------------------------------------------------------------------------
// The session

// The calls in flight that share one ID (several calls may): a cancellation
// of that ID counts once for all of them, so that it costs the same however
// many share it. A call is cancelled when a cancellation of its ID came
// after it was accepted.
struct IdGroup {
  std::size_t calls = 0;
  std::uint64_t cancellations = 0;
};
using InFlightIds = std::map<std::string, IdGroup>;

struct InFlight {
  InFlightIds::iterator id_group;
  std::uint64_t cancellations_before = 0;  // of its ID, when it was accepted
  std::size_t line_bytes = 0;

  [[nodiscard]] bool cancelled() const { return id_group->second.cancellations != cancellations_before; }
};

// State shared with the answers of tool calls, which may arrive after the
// session has returned, and with the writer thread.
struct SharedState {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, InFlight> in_flight;
  InFlightIds in_flight_ids;
  std::size_t in_flight_bytes = 0;
  std::uint64_t next_serial = 0;
  bool output_failed = false;  // nothing more can be written
  // How the reading thread queues an answer while the session runs (it
  // waits for room, watching the input); used and changed only on that
  // thread, so it needs no lock.
  std::function<void(std::string)> write_on_reader;
};

std::shared_ptr<LineWriter> session_writer(std::shared_ptr<ByteSink> output, const McpSessionLimits& limits,
                                           const std::shared_ptr<SharedState>& shared) {
  return std::make_shared<LineWriter>(std::move(output), limits.max_queued_answer_bytes, [shared] {
    {
      std::lock_guard lock(shared->mutex);
      shared->output_failed = true;
    }
    shared->changed.notify_all();
  });
}

// How often a reader that waits for room in the answer queue looks whether
// the input's writer has gone.
constexpr std::chrono::milliseconds kHangUpCheck{50};

class Session {
 public:
  Session(ByteSource& input, std::shared_ptr<ByteSink> output, McpHandler& handler, McpWorkerPool& pool,
          const McpSessionLimits& limits)
      : input_(input),
        handler_(handler),
        pool_(pool),
        limits_(limits),
        info_(handler.server_info()),
        shared_(std::make_shared<SharedState>()),
        writer_(session_writer(std::move(output), limits, shared_)) {
    shared_->write_on_reader = [this](std::string line) { write(std::move(line)); };
  }
  ~Session() { shared_->write_on_reader = nullptr; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<void> serve();

 private:
  struct Rules {
    bool classic = false;
    bool current = false;
  };

  // Queues an answer of the reader's own, a whole line. While the queue has
  // no room the reader waits (and reads no more input), looking every
  // kHangUpCheck whether the input's writer has gone; once it has, the
  // drain's time runs from then, and an answer still waiting when it is over
  // is lost, as one that cannot be written. `context` names an answer of the
  // start-up exchange, whose failed write fails the start (start_failure).
  void write(std::string line, std::string_view context = {}) {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const auto until = input_gone_at_ ? drain_deadline() : now + kHangUpCheck;
      if (writer_->send_until(line, until, context) != LineWriter::Sent::Full) return;
      if (input_gone_at_) {
        if (std::chrono::steady_clock::now() >= drain_deadline()) {
          drain_over_ = true;
          return;
        }
      } else if (input_.hung_up()) {
        input_gone_at_ = std::chrono::steady_clock::now();
      }
    }
  }
  // The start error when an answer of the start-up exchange could not be
  // written; the writer writes nothing after a failure, so the first failed
  // line decides.
  Result<void> start_failure() const {
    auto failure = writer_->failure();
    if (!failure || failure->context.empty()) return {};
    return Error::msg("transport error: " + failure->context + ": " + failure->error.message);
  }
  // The end of the drain: the drain time after the input's writer went, or
  // after now (the end of input just read).
  [[nodiscard]] std::chrono::steady_clock::time_point drain_deadline() const {
    return (input_gone_at_ ? *input_gone_at_ : std::chrono::steady_clock::now()) + limits_.drain;
  }

  // What is read of a request's metadata, by its method, its declared
  // version and the state of the session (`started` or not yet): the one
  // decision that the per-request steps and the parts read of a request
  // follow.
  enum class MetadataStep {
    Unread,              // initialize, and a ping before the start
    UnsupportedVersion,  // refused for its declared version, the capabilities unread
    VersionOnly,         // the declared version read, the capabilities not validated
    Validated,           // both keys validated
  };
  [[nodiscard]] MetadataStep metadata_step(const Message& request, bool started) const;
  // The per-request steps: nullopt when the request was answered with an error.
  std::optional<Rules> check_request(const Message& request);
  // The parts that the session reads of a request, by its method and the
  // state of the session (`started` or not yet).
  [[nodiscard]] MessageParts parts_read(const Message& request, bool started) const;
  // A request over a limit, read once more with only the parts the session
  // reads of it, so that values it never reads refuse nothing; its first
  // read is dropped before. When one still over a limit has its metadata
  // validated by the steps and the limit lies in its own parameters alone,
  // it comes back as a Request, marked to be answered with that limit once
  // the per-request steps let it through.
  [[nodiscard]] Message read_again(std::string_view line, Message over, bool started) const;
  // Answers a request whose own parameters are over a limit with it: true
  // when it did.
  bool refused_own_parts(const Message& request) {
    if (!request.own_parts_over_limit) return false;
    write(over_limit_line(request, limits_.max_line_values));
    return true;
  }
  void handle(Message& request);
  void start_tool_call(Message& request, bool current);
  void cancel(const std::string& key);
  void drain(std::chrono::steady_clock::time_point deadline);
  Result<void> fail_start(std::string message);

  ByteSource& input_;
  McpHandler& handler_;
  McpWorkerPool& pool_;
  McpSessionLimits limits_;
  McpServerInfo info_;
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<LineWriter> writer_;
  std::optional<std::string> negotiated_;
  bool metadata_mode_ = false;
  // When the reader, waiting for room, saw that the input's writer had gone.
  std::optional<std::chrono::steady_clock::time_point> input_gone_at_;
  bool drain_over_ = false;  // the drain time passed while the reader waited
};

Session::MetadataStep Session::metadata_step(const Message& request, bool started) const {
  // Before the start a ping is answered whatever its metadata, and every
  // other request but initialize has it validated before its version is
  // looked at.
  if (request.method == "initialize" || (!started && request.method == "ping")) return MetadataStep::Unread;
  if (!started) return MetadataStep::Validated;
  // Once started, an unsupported declared version is refused before the
  // metadata would be validated.
  const std::optional<std::string_view> declared = declared_version(request);
  if (declared && !is_supported_version(*declared)) return MetadataStep::UnsupportedVersion;
  const bool validated =
      request.method == "server/discover" || metadata_mode_ || (declared && *declared >= kMcpLatestVersion);
  return validated ? MetadataStep::Validated : MetadataStep::VersionOnly;
}

MessageParts Session::parts_read(const Message& request, bool started) const {
  const MetadataStep step = metadata_step(request, started);
  MessageParts parts;
  // A request refused for its declared version is refused before its own
  // parameters would be read, as before its capabilities would be.
  const bool own = step != MetadataStep::UnsupportedVersion;
  parts.call = own && request.method == "tools/call";
  parts.cursor = own && request.method == "tools/list";
  parts.protocol_version = own && request.method == "initialize";
  parts.meta_version = step != MetadataStep::Unread;
  parts.meta_capabilities = step == MetadataStep::Validated;
  // A request has a method and an ID: it is no cancellation (a
  // notification) and no answer.
  parts.request_id = false;
  parts.response = false;
  return parts;
}

Message Session::read_again(std::string_view line, Message over, bool started) const {
  const MessageParts parts = parts_read(over, started);
  // Only one read's tree beside the line: the first goes before the next.
  over = Message{};
  Message again = read_message(line, limits_.max_line_values, parts);
  // Still over where the steps read no more than its declared version (one
  // they do not refuse as unsupported, which may not even be a string, such
  // as 1e400 or 5): answered with the limit, whether it lies there or in
  // its own parameters.
  if (again.kind != Message::Kind::OverLimit || !parts.own_parts() || !parts.meta_capabilities) return again;
  // Where they validate its metadata, what lies outside its own parameters
  // alone says whether they refuse it before those would be read, or
  // whether the limit lies in what they read.
  if (again.outside_apart) {
    if (again.outside_apart->any()) {
      again.limit = limit_of(*again.outside_apart);
    } else {
      again.kind = Message::Kind::Request;
      again.own_parts_over_limit = true;
    }
    return again;
  }
  // Its own parameters took a share of the budget that the rest went past:
  // only a read without them tells whether the rest holds more than the
  // budget.
  const Message::Limit limit = again.limit;
  again = Message{};
  again = read_message(line, limits_.max_line_values, parts.without_own_parts());
  if (again.kind == Message::Kind::Request) {
    again.own_parts_over_limit = true;
    again.limit = limit;
  }
  return again;
}

std::optional<Session::Rules> Session::check_request(const Message& request) {
  const std::optional<std::string_view> declared = declared_version(request);
  std::optional<std::string_view> effective = declared;
  if (!effective && negotiated_) effective = *negotiated_;
  bool validated = false;
  switch (metadata_step(request, true)) {
    case MetadataStep::UnsupportedVersion:
      write(unsupported_version_line(request.id_json, *declared));
      return std::nullopt;
    case MetadataStep::Validated:
      if (auto failing = failing_meta_keys(request); !failing.empty()) {
        write(meta_error_line(request.id_json, failing));
        return std::nullopt;
      }
      validated = true;
      break;
    case MetadataStep::Unread:
    case MetadataStep::VersionOnly:
      break;
  }
  Rules rules;
  rules.classic = !validated && (!effective || *effective < kMcpLatestVersion);
  rules.current = effective && *effective >= kMcpLatestVersion;
  return rules;
}

void Session::handle(Message& request) {
  auto rules = check_request(request);
  if (!rules) return;
  const std::string& method = request.method;
  const std::string& id = request.id_json;
  // The limit of its own parameters is answered only now that the steps let
  // it through.
  if (refused_own_parts(request)) return;
  if (method == "initialize") {
    const JsonValue* requested = member(*request.params, "protocolVersion");
    write(result_line(id, initialize_result(info_, mcp_negotiate_version(requested->string))));
  } else if (method == "ping") {
    write(rules->classic ? result_line(id, "{}") : error_line(id, -32601, "ping"));
  } else if (method == "server/discover") {
    write(result_line(id, discovery_result(info_)));
  } else if (method == "completion/complete") {
    write(result_line(id, rules->current ? R"({"resultType":"complete","completion":{"values":[]}})"
                                         : R"({"completion":{"values":[]}})"));
  } else if (method == "prompts/list") {
    write(result_line(id, list_result("prompts", "[]", rules->current)));
  } else if (method == "resources/list") {
    write(result_line(id, list_result("resources", "[]", rules->current)));
  } else if (method == "resources/templates/list") {
    write(result_line(id, list_result("resourceTemplates", "[]", rules->current)));
  } else if (method == "tools/list") {
    McpListAnswer answer = McpRpcError{kJsonRpcInternalError, "internal error"};
    try {
      answer = handler_.list_tools(request.params);
    } catch (...) {
    }
    if (const auto* tools = std::get_if<McpToolList>(&answer)) {
      write(result_line(id, list_result("tools", tools->tools_json, rules->current)));
    } else {
      const auto& error = std::get<McpRpcError>(answer);
      write(error_line(id, error.code, error.message));
    }
  } else if (method == "tools/call") {
    start_tool_call(request, rules->current);
  } else {
    // Every other method, the ones the server does not offer (prompts/get,
    // resources/read, the subscriptions, logging and tasks methods) included.
    write(error_line(id, -32601, method));
  }
}

void Session::start_tool_call(Message& request, bool current) {
  // The name and the arguments are moved out of the parsed line, never copied.
  JsonValue& params = *member(request.root, "params");
  std::string name = std::move(member(params, "name")->string);
  std::optional<JsonValue> arguments;
  if (JsonValue* given = member(params, "arguments"); !is_null_or_absent(given)) arguments = std::move(*given);

  // Checked before the bounds: a refused call holds nothing and is answered
  // with its own error, however many calls are in progress.
  McpCallCheck checked = McpRpcError{kJsonRpcInternalError, "internal error"};
  try {
    checked = handler_.check_call(std::move(name), std::move(arguments));
  } catch (...) {
    // A handler that throws refuses the call with the internal error.
  }
  if (const auto* refused = std::get_if<McpRpcError>(&checked)) {
    write(error_line(request.id_json, refused->code, refused->message));
    return;
  }

  // The key that cancellations of its ID match, made only for a call that
  // can be cancelled.
  std::string key = id_key(*member(request.root, "id"));
  std::uint64_t serial = 0;
  {
    // The bound keeps memory in check without holding up the reader: pings,
    // cancellations and the end of input are still read while calls wait.
    std::lock_guard lock(shared_->mutex);
    const std::size_t bytes_left =
        limits_.max_in_flight_bytes - std::min(limits_.max_in_flight_bytes, shared_->in_flight_bytes);
    if (shared_->in_flight.size() < limits_.max_in_flight && request.line_bytes <= bytes_left) {
      serial = ++shared_->next_serial;  // from 1: 0 marks a refused call
      const auto id_group = shared_->in_flight_ids.try_emplace(std::move(key)).first;
      ++id_group->second.calls;
      shared_->in_flight.emplace(serial, InFlight{id_group, id_group->second.cancellations, request.line_bytes});
      shared_->in_flight_bytes += request.line_bytes;
    }
  }
  if (serial == 0) {
    write(error_line(request.id_json, kJsonRpcServerBusy, "too many requests in progress"));
    return;
  }

  // Answers once; later calls (a handler that answers twice) are ignored.
  auto answered = std::make_shared<std::once_flag>();
  McpCallDone done = [shared = shared_, writer = writer_, serial, id = request.id_json, current, answered,
                      reader = std::this_thread::get_id()](McpCallAnswer answer) {
    std::call_once(*answered, [&] {
      std::string line;
      if (const auto* result = std::get_if<McpToolResult>(&answer)) {
        line = tool_result_line(id, *result, current);
      } else {
        const auto& error = std::get<McpRpcError>(answer);
        line = error_line(id, error.code, error.message);
      }
      // Whoever answers waits while the writer's queue is full, and a
      // cancelled call's answer is never queued. A worker waits until there
      // is room, the session has closed the writer or the call is
      // cancelled: that is asked under the writer's lock as the answer
      // comes, each time it wakes and as it enters the queue, so that a
      // cancellation read at any moment before keeps it out. The reading
      // thread (an answer given as its call starts, or kept and given as a
      // later call starts) asks once: it is the thread that reads
      // cancellations, so none can come between its ask and the queue; it
      // then waits as the session's own answers do, watching the input.
      const std::function<bool()> cancelled = [&] {
        std::lock_guard lock(shared->mutex);
        auto entry = shared->in_flight.find(serial);
        return entry != shared->in_flight.end() && entry->second.cancelled();
      };
      if (std::this_thread::get_id() != reader) {
        static_cast<void>(writer->send(std::move(line), cancelled));
      } else if (!cancelled()) {
        if (shared->write_on_reader) {
          shared->write_on_reader(std::move(line));
        } else {
          static_cast<void>(writer->post(std::move(line)));
        }
      }
      // Only once the answer is queued does the call stop counting as in
      // flight; the drain then waits for the queue to be written.
      {
        std::lock_guard lock(shared->mutex);
        auto entry = shared->in_flight.find(serial);
        if (entry != shared->in_flight.end()) {
          shared->in_flight_bytes -= entry->second.line_bytes;
          if (--entry->second.id_group->second.calls == 0) shared->in_flight_ids.erase(entry->second.id_group);
          shared->in_flight.erase(entry);
        }
      }
      shared->changed.notify_all();
    });
  };

  // On this thread, so that calls reach the handler's queues in the order
  // they arrived.
  try {
    std::get<McpCallStart>(checked)(pool_, done);
  } catch (...) {
    done(McpRpcError{kJsonRpcInternalError, "internal error"});
  }
}

// Marks every call in flight under the ID of `key` as cancelled; their
// answers that wait for room in the writer's queue are dropped.
void Session::cancel(const std::string& key) {
  {
    std::lock_guard lock(shared_->mutex);
    const auto group = shared_->in_flight_ids.find(key);
    if (group == shared_->in_flight_ids.end()) return;
    ++group->second.cancellations;
  }
  writer_->recheck();
}

// The drain ends once everything is answered and written, the output has
// failed, or the drain time has passed, whatever the peer does. Then the
// queues close before the writer, so that no call starts after the drain.
void Session::drain(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_until(lock, deadline, [&] { return shared_->in_flight.empty() || shared_->output_failed; });
  }
  static_cast<void>(writer_->wait_written(deadline));
  try {
    handler_.end_session();
  } catch (...) {
  }
  pool_.close();
  writer_->close();
}

Result<void> Session::serve() {
  LineReader reader(input_, limits_.max_line_bytes);
  std::string line;
  bool started = false;
  for (;;) {
    // Once the input's writer has gone, the rest of the input is read only
    // within the drain time.
    if (drain_over_ || (input_gone_at_ && std::chrono::steady_clock::now() >= drain_deadline())) break;
    auto status = reader.next(line);
    if (!status || *status == LineReader::Status::End) break;
    if (auto failed = start_failure(); !failed) {
      drain(std::chrono::steady_clock::now());
      return failed;
    }
    if (*status == LineReader::Status::TooLong) continue;
    Message message = read_message(line, limits_.max_line_values, {});
    // What the request holds past the limits may lie only in parts it does
    // not read.
    if (message.kind == Message::Kind::OverLimit) message = read_again(line, std::move(message), started);
    switch (message.kind) {
      case Message::Kind::Skip:
        continue;
      case Message::Kind::Invalid:
        write(invalid_request_line(message, line));
        continue;
      case Message::Kind::OverLimit:
        write(over_limit_line(message, limits_.max_line_values));
        continue;
      case Message::Kind::Notification:
        if (!started) return fail_start("first message is not an initialize request");
        if (!message.cancel_key.empty()) cancel(message.cancel_key);
        continue;
      case Message::Kind::Response:
        if (!started) return fail_start("first message is not an initialize request");
        continue;  // the server sends no requests: answers are dropped
      case Message::Kind::Request:
        break;
    }
    if (started) {
      handle(message);
      continue;
    }

    // The start-up exchange.
    const std::string& id = message.id_json;
    if (message.method == "ping") {
      write(result_line(id, "{}"), "sending pre-init ping response");
    } else if (message.method == "initialize") {
      const JsonValue* requested = member(*message.params, "protocolVersion");
      std::string version = mcp_negotiate_version(requested->string);
      write(result_line(id, initialize_result(info_, version)), "sending initialize response");
      negotiated_ = std::move(version);
      started = true;
    } else {
      auto failing = failing_meta_keys(message);
      if (!failing.empty()) {
        write(meta_error_line(id, failing), "sending pre-init metadata error response");
        continue;
      }
      const std::string_view declared = *declared_version(message);
      if (!is_supported_version(declared)) {
        const char* context = message.method == "server/discover" ? "sending bootstrap request response"
                                                                  : "sending unsupported inline version response";
        write(unsupported_version_line(id, declared), context);
        continue;
      }
      if (message.method == "server/discover") {
        write(result_line(id, discovery_result(info_)), "sending bootstrap request response");
        continue;
      }
      metadata_mode_ = true;
      started = true;
      handle(message);
    }
  }
  // The end of input: the drain time counts from here, or from when the
  // input's writer was seen to go.
  drain(drain_deadline());
  if (auto failed = start_failure(); !failed) return failed;
  if (!started) return Error::msg("connection closed: initialize request");
  return {};
}

// A start that fails on a message: the answers queued before it still get
// their chance to be written, within the drain time.
Result<void> Session::fail_start(std::string message) {
  drain(drain_deadline());
  if (auto failed = start_failure(); !failed) return failed;
  return Error::msg(std::move(message));
}

}  // namespace

Result<void> mcp_session_serve(ByteSource& input, std::shared_ptr<ByteSink> output, McpHandler& handler,
                               McpWorkerPool& pool, const McpSessionLimits& limits) {
  Session session(input, std::move(output), handler, pool, limits);
  return session.serve();
}

}  // namespace qorvex
