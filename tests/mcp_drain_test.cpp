// The `mcp` command with a client that stops reading its answers: whatever
// the client does with its end of standard output, the server ends within the
// drain after the end of its input (plus the collection then running), starts
// no collection after the drain and leaves no stand-in running.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exec.hpp"
#include "fake_env.hpp"
#include "spawn.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;

constexpr double kDrainSeconds = 5.0;
// Room for a loaded machine on top of the drain and the running collection.
constexpr double kSlackSeconds = 15.0;

std::string with_id(int id, const std::string& rest) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + rest + "}\n";
}
std::string initialize_line() {
  return with_id(1,
                 R"("method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
}
std::string ping_line(int id) { return with_id(id, R"("method":"ping")"); }
// Answered at once, with the four tool definitions (some kilobytes).
std::string tools_list_line(int id) { return with_id(id, R"("method":"tools/list")"); }
// A call that passes the collection gate and collects.
std::string gated_call_line(int id) {
  return with_id(id, R"("method":"tools/call","params":{"name":"get_system_summary","arguments":{"max_age_ms":0}})");
}

bool write_all(PipeEnd& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = pipe.write(std::span<const char>(bytes.data(), bytes.size()));
    if (!written) return false;
    bytes.remove_prefix(*written);
  }
  return true;
}

// Reads one line (the initialize answer).
std::string read_line(PipeEnd& pipe) {
  std::string line;
  char c = 0;
  for (;;) {
    auto got = pipe.read(std::span<char>(&c, 1));
    if (!got || *got == 0 || c == '\n') return line;
    line += c;
  }
}

std::string read_to_end(PipeEnd& pipe) {
  std::string text;
  std::vector<char> buffer(4096);
  for (;;) {
    auto got = pipe.read(buffer);
    if (!got || *got == 0) return text;
    text.append(buffer.data(), *got);
  }
}

enum class Output { Unread, ClosedAfterStart };

struct Case {
  const char* name;
  Output output;
  int quick_calls;  // tools/list, answered at once
  int pings;
  int gated_calls;
  int collection_ms;            // how long the stand-in makes each collection take
  std::size_t max_collections;  // the most that can start before the drain ends
};

TEST(McpDrain, AClientThatStopsReadingDoesNotKeepTheServer) {
  const std::vector<Case> cases = {
      // Answers overfill the pipe, then collections queue behind each other.
      {"unread: quick calls, then gated ones", Output::Unread, 400, 0, 30, 1000,
       1 + static_cast<std::size_t>((kDrainSeconds * 1000 + 2000) / 1000)},
      {"unread: pings", Output::Unread, 0, 2500, 0, 1000, 0},
      // Writes fail at once: the drain ends then, and only the collection
      // that runs finishes (allowing the reader 4 s to reach the end of input).
      {"output closed: gated calls and pings", Output::ClosedAfterStart, 0, 50, 30, 4000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir scenario{"qorvex-mcp-unread"};
    std::ofstream(scenario.path() + "/wsl.rules", std::ios::binary)
        << "rule args --list --running --quiet\n  sleep-ms " << c.collection_ms << "\n  exit 1\n"
        << "rule any\n  exit 1\n";  // the other questions fail at once
    test::FakeScope scope(scenario.path());

    SpawnOptions options;
    options.quote_arg = quote_windows_arg_usual;
    options.stdin_pipe = true;
    auto spawned = spawn_child("qorvex", {"mcp", "--wsl-only", "--interval-ms", "100"}, options);
    ASSERT_TRUE(spawned.ok()) << spawned.error().debug();
    ASSERT_TRUE(write_all(spawned->stdin_write, initialize_line()));
    if (c.output == Output::ClosedAfterStart) {
      EXPECT_EQ(read_line(spawned->stdout_read).substr(0, 24), R"({"jsonrpc":"2.0","id":1,)");
      spawned->stdout_read.close();
    }

    std::string requests;
    int id = 2;
    for (int n = 0; n < c.quick_calls; ++n) requests += tools_list_line(id++);
    for (int n = 0; n < c.gated_calls; ++n) requests += gated_call_line(id++);
    for (int n = 0; n < c.pings; ++n) requests += ping_line(id++);
    // On a thread of its own: a server that stops reading must not hang the test.
    auto input_closed = std::async(std::launch::async, [&] {
      const bool sent = write_all(spawned->stdin_write, requests);
      spawned->stdin_write.close();
      return std::make_pair(sent, std::chrono::steady_clock::now());
    });

    // The bound only guards against a hang; the check is below.
    const auto give_up = std::chrono::steady_clock::now() + 180s;
    std::optional<std::uint32_t> exit_code;
    while (!exit_code && std::chrono::steady_clock::now() < give_up) {
      auto state = spawned->child.try_wait();
      if (state) exit_code = *state;
      if (!exit_code) std::this_thread::sleep_for(20ms);
    }
    const auto ended = std::chrono::steady_clock::now();
    if (!exit_code) spawned->child.kill();
    const auto [sent, closed_at] = input_closed.get();
    ASSERT_TRUE(exit_code.has_value()) << "still running 180 s later";
    EXPECT_TRUE(sent);
    EXPECT_EQ(*exit_code, 0u);
    EXPECT_EQ(read_to_end(spawned->stderr_read), "");
    const double seconds = std::chrono::duration<double>(ended - closed_at).count();
    EXPECT_LT(seconds, kDrainSeconds + c.collection_ms / 1000.0 + kSlackSeconds);

    std::size_t collections = 0;
    for (const auto& call : scope.calls("wsl")) {
      if (call.args == std::vector<std::string>{"--list", "--running", "--quiet"}) ++collections;
      // Every stand-in ran to its own end: none was left running or killed.
      EXPECT_TRUE(call.exit_code.has_value()) << "pid " << call.pid;
    }
    EXPECT_LE(collections, c.max_collections);
    if (c.gated_calls > 0) {
      EXPECT_GE(collections, 1u);
    }
  }
}

}  // namespace
}  // namespace qorvex
