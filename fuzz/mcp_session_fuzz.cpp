// Fuzzes the MCP session's framing and message reading: the input bytes are
// one connection's standard input, answered by a handler that replies at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mcp_session.hpp"

namespace {

class BytesSource final : public qorvex::ByteSource {
 public:
  BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  qorvex::Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = buffer.size() < size_ - at_ ? buffer.size() : size_ - at_;
    // Short reads, so that lines cross read boundaries.
    if (n > 7) n = 7;
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(data_[at_ + i]);
    at_ += n;
    return n;
  }
  // Every byte is there from the start.
  bool hung_up() override { return true; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class NullSink final : public qorvex::ByteSink {
 public:
  qorvex::Result<void> write_all(std::string_view) override { return {}; }
};

class EchoHandler final : public qorvex::McpHandler {
 public:
  qorvex::McpServerInfo server_info() const override { return {"2026-07-28", "fuzz", "1", "text"}; }
  qorvex::McpListAnswer list_tools(const qorvex::JsonValue*) override { return qorvex::McpToolList{"[]"}; }
  qorvex::McpCallCheck check_call(std::string, std::optional<qorvex::JsonValue>) override {
    return qorvex::McpCallStart([](qorvex::McpWorkerPool&, qorvex::McpCallDone done) {
      done(qorvex::McpToolResult{"[]", "{}", false});
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorvex::McpWorkerPool pool(1);  // the session closes it
  BytesSource source(data, size);
  auto sink = std::make_shared<NullSink>();
  EchoHandler handler;
  qorvex::McpSessionLimits limits;
  limits.max_line_bytes = 4096;
  limits.max_line_values = 512;  // lines on both sides of the value budget, read or skipped
  static_cast<void>(qorvex::mcp_session_serve(source, sink, handler, pool, limits));
  return 0;
}
