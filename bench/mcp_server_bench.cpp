// Tool calls through the whole MCP server: request line in, answer line out,
// over an in-process pipe; list_resources (limit 50 or 1000, by CPU) on a
// retained snapshot of the large simulated host, one call at a time, with the
// heap set up as `qorvex mcp` sets it. Reports the median and p99 latency and
// the calls per second; fails unless every answer is a result holding as
// many resources as the limit asks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "large_host.hpp"
#include "mcp.hpp"
#include "mcp_session.hpp"
#include "mcp_transport.hpp"
#include "query_service.hpp"

namespace {

using namespace qorvex;

// One direction of a pipe inside the process.
class Loopback final : public ByteSource, public ByteSink {
 public:
  Result<std::size_t> read(std::span<char> buffer) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !bytes_.empty() || closed_; });
    std::size_t n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Result<void> write_all(std::string_view bytes) override {
    {
      std::lock_guard lock(mutex_);
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    changed_.notify_all();
    return {};
  }
  // One line, without its line feed.
  std::string read_line() {
    std::unique_lock lock(mutex_);
    std::deque<char>::iterator nl;
    changed_.wait(lock, [&] { return (nl = std::find(bytes_.begin(), bytes_.end(), '\n')) != bytes_.end() || closed_; });
    if (nl == bytes_.end()) return {};
    std::string line(bytes_.begin(), nl);
    bytes_.erase(bytes_.begin(), nl + 1);
    return line;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<char> bytes_;
  bool closed_ = false;
};

// The resources of an answer line: its structured content holds one
// "resource_id" key per resource (the text item holds them escaped).
std::size_t resources_in(std::string_view answer) {
  std::size_t count = 0;
  for (std::size_t at = answer.find(R"("resource_id":)"); at != std::string_view::npos;
       at = answer.find(R"("resource_id":)", at + 1)) {
    ++count;
  }
  return count;
}

void BM_McpListResourcesThroughServer(benchmark::State& state) {
  const auto limit = static_cast<std::size_t>(state.range(0));
  const std::string epoch = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto service = std::make_shared<QueryService>(CollectorConfig{}, snapshot_store_new(epoch));
  std::string snapshot_id;
  service->store.update([&](SnapshotStore& store) {
    const MonoTime now = mono_clock_now();
    auto id = snapshot_store_insert(store, bench::large_host_snapshot(),
                                    CaptureTiming{std::chrono::system_clock::now(), now, now}, true);
    if (id.ok()) snapshot_id = *id;
  });
  if (snapshot_id.empty()) {
    state.SkipWithError("the large host was not retained");
    return;
  }

  Loopback to_server;
  auto to_client = std::make_shared<Loopback>();
  auto gate = std::make_shared<McpWorkerPool>(1);
  McpServer server(gate, [service](const std::string& tool, const Arguments& arguments) -> McpCallAnswer {
    return query_service_run(*service, tool, arguments, "windows_host");
  });
  McpWorkerPool pool(4);
  mcp_prepare_heap();
  std::thread session([&] { static_cast<void>(mcp_session_serve(to_server, to_client, server, pool)); });

  std::string escaped_id;
  for (char c : snapshot_id) {
    if (c == '"' || c == '\\') escaped_id += '\\';
    escaped_id += c;
  }
  static_cast<void>(to_server.write_all(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n"));
  static_cast<void>(to_client->read_line());
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_resources","arguments":{"snapshot_id":")" +
      escaped_id + R"(","limit":)" + std::to_string(limit) + R"(,"sort_by":"cpu"}}})" + "\n";

  std::vector<double> latencies;
  std::size_t bytes = 0;
  bool failed = false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    static_cast<void>(to_server.write_all(request));
    std::string answer = to_client->read_line();
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    bytes += answer.size();
    if (answer.find(R"("isError":false)") == std::string::npos || resources_in(answer) != limit) failed = true;
  }
  to_server.close();
  session.join();
  if (failed) state.SkipWithError("a call did not answer with a result of the rows asked for");
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_McpListResourcesThroughServer)->Arg(50)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
