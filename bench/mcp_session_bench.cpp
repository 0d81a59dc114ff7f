// The MCP session's reading side against shapes of input, in memory: many
// small requests in one read or one byte a read; cancellations while many tool
// calls are in progress (per cancellation, against the calls held, of IDs none
// of them has, of their own IDs and of one ID they all share); tool calls
// whose arguments hold many small values. Each case checks the answers it
// claims to have drawn out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "mcp_session.hpp"

namespace {

using namespace qorvex;

// Serves its bytes `chunk` at a time, and calls `at_end` once they are all read.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(const std::string& bytes, std::size_t chunk, std::function<void()> at_end)
      : bytes_(bytes), chunk_(chunk), at_end_(std::move(at_end)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    if (n == 0 && at_end_) std::exchange(at_end_, nullptr)();
    return n;
  }

 private:
  const std::string& bytes_;
  std::size_t chunk_;
  std::function<void()> at_end_;
  std::size_t at_ = 0;
};

// Counts the answer lines and drops them.
class CountingSink final : public ByteSink {
 public:
  Result<void> write_all(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    lines_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    return {};
  }
  std::size_t lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::size_t lines_ = 0;
};

// Accepts every call and holds it unanswered until the input ends; then
// answers them all with an error.
class HoldingHandler final : public McpHandler {
 public:
  McpServerInfo server_info() const override { return {}; }
  McpListAnswer list_tools(const JsonValue*) override { return McpToolList{"[]"}; }
  McpCallCheck check_call(std::string, std::optional<JsonValue> arguments) override {
    if (arguments) values += arguments->members.size();
    return McpCallStart([this](McpWorkerPool&, McpCallDone done) {
      held.push_back(std::move(done));
      ++held_count;
    });
  }
  void release() {
    for (auto& done : held) done(McpRpcError{kJsonRpcInternalError, "released"});
    held.clear();
  }
  std::vector<McpCallDone> held;
  std::size_t held_count = 0;
  std::size_t values = 0;
};

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})"
    "\n";

std::string call_line(std::size_t id, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"t","arguments":)" + arguments + "}}\n";
}

struct SessionFigures {
  std::size_t answers = 0;
  std::size_t held = 0;
  std::size_t values = 0;
};

SessionFigures serve(const std::string& input, std::size_t chunk) {
  HoldingHandler handler;
  ChunkSource source(input, chunk, [&handler] { handler.release(); });
  auto sink = std::make_shared<CountingSink>();
  McpWorkerPool pool(1);
  McpSessionLimits limits;
  limits.drain = std::chrono::milliseconds(60000);
  SessionFigures figures;
  auto served = mcp_session_serve(source, sink, handler, pool, limits);
  if (!served) return figures;
  figures.held = handler.held_count;
  figures.values = handler.values;
  figures.answers = sink->lines();
  return figures;
}

// arg 0: pings in one input; arg 1: bytes a read (0: the whole input at once).
void BM_McpSessionPings(benchmark::State& state) {
  const auto pings = static_cast<std::size_t>(state.range(0));
  const auto chunk = state.range(1) == 0 ? std::size_t{1} << 30 : static_cast<std::size_t>(state.range(1));
  std::string input = kInit;
  for (std::size_t i = 1; i <= pings; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
  }
  std::size_t answers = 0;
  for (auto _ : state) answers = serve(input, chunk).answers;
  if (answers != pings + 1) state.SkipWithError("pings went unanswered");
  state.counters["requests"] = static_cast<double>(pings);
  state.counters["per_request"] =
      benchmark::Counter(static_cast<double>(pings), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_McpSessionPings)
    ->Args({4096, 0})
    ->Args({16384, 0})
    ->Args({32768, 0})
    ->Args({4096, 1})
    ->Args({16384, 1})
    ->Args({32768, 1})
    ->Unit(benchmark::kMillisecond);

// arg 0: tool calls held in progress; 4096 cancellations of IDs none of them
// has follow them.
void BM_McpSessionCancelsWhileHeld(benchmark::State& state) {
  const auto calls = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kCancels = 4096;
  std::string input = kInit;
  for (std::size_t i = 1; i <= calls; ++i) input += call_line(i);
  for (std::size_t i = 0; i < kCancels; ++i) {
    input += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"x)" +
             std::to_string(i) + "\"}}\n";
  }
  SessionFigures figures;
  for (auto _ : state) figures = serve(input, std::size_t{1} << 30);
  if (figures.held != calls) state.SkipWithError("calls were not all held");
  state.counters["held"] = static_cast<double>(figures.held);
  state.counters["cancels"] = static_cast<double>(kCancels);
}
BENCHMARK(BM_McpSessionCancelsWhileHeld)->Arg(512)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// 4,096 tool calls held in progress, then 20,000 cancellations that each name
// one of them. arg 0: 1 when every call shares one ID (each cancellation names
// all of them), 0 when each call has its own ID.
void BM_McpSessionCancelsOfHeldCalls(benchmark::State& state) {
  const bool shared_id = state.range(0) == 1;
  constexpr std::size_t kCalls = 4096;
  constexpr std::size_t kCancels = 20000;
  std::string input = kInit;
  for (std::size_t i = 1; i <= kCalls; ++i) input += call_line(shared_id ? 1 : i);
  for (std::size_t i = 0; i < kCancels; ++i) {
    input += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
             std::to_string(shared_id ? 1 : 1 + i % kCalls) + "}}\n";
  }
  SessionFigures figures;
  for (auto _ : state) figures = serve(input, std::size_t{1} << 30);
  // Every call was held, and every one was cancelled before it was answered.
  if (figures.held != kCalls) state.SkipWithError("calls were not all held");
  if (figures.answers != 1) state.SkipWithError("a cancelled call was answered");
  state.counters["held"] = static_cast<double>(figures.held);
  state.counters["cancels"] = static_cast<double>(kCancels);
}
BENCHMARK(BM_McpSessionCancelsOfHeldCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// arg 0: small values in each call's arguments (one object member each); 64 calls.
void BM_McpSessionManySmallArguments(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kCalls = 64;
  std::string arguments = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) arguments += ',';
    arguments += "\"k" + std::to_string(i) + "\":0";
  }
  arguments += '}';
  std::string input = kInit;
  for (std::size_t i = 1; i <= kCalls; ++i) input += call_line(i, arguments);
  SessionFigures figures;
  for (auto _ : state) figures = serve(input, std::size_t{1} << 30);
  if (figures.values != kCalls * members) state.SkipWithError("argument values were not all handed over");
  state.counters["values"] = static_cast<double>(figures.values);
}
BENCHMARK(BM_McpSessionManySmallArguments)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
