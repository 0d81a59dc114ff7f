// The `mcp` command with a client that does not read its answers at once:
// a client that reads late, with its input still open, gets every answer
// once; whatever a client that stops reading does with its end of standard
// output, the server ends within the drain after the end of its input (plus
// the collection then running), starts no collection after the drain and
// leaves no stand-in running; and a client that goes while the server holds
// its input back is let go within the drain too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>

#include <cerrno>
#endif

#include "exec.hpp"
#include "fake_env.hpp"
#include "hang_bound.hpp"
#include "mcp_command_client.hpp"
#include "spawn.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;

constexpr double kDrainSeconds = 5.0;
// Room for a loaded machine on top of the drain and the running collection.
constexpr double kSlackSeconds = 15.0;
// Room for the server, which has taken its whole input before the client
// closes it, to handle the last lines it took and see the end of its input,
// and for a stand-in's start.
constexpr double kEndOfInputSeconds = 2.0;

using test::mcp_initialize_line;
using test::read_line;
using test::read_to_end;
using test::start_mcp_server;
using test::steady_ns;
using test::wait_exit;
using test::write_all;

std::string ping_line(int id) { return test::mcp_request_line(id, R"("method":"ping")"); }
// Answered at once, with the four tool definitions (some kilobytes).
std::string tools_list_line(int id) { return test::mcp_request_line(id, R"("method":"tools/list")"); }

enum class Output { Unread, ClosedAfterStart };

struct Case {
  const char* name;
  Output output;
  // Before the first gated call, which begins the first collection.
  int quick_calls;  // tools/list, answered at once
  int pings_before;
  // After it, sent once that collection has begun; then the input ends.
  int gated_calls;
  int pings_after;
  int collection_ms;  // how long the stand-in makes each collection take
};

// The server's end of input is tied to what it has taken: the first gated
// call begins a collection that the stand-in logs, so the server has read
// everything before it; only a few lines follow, and once the server has
// taken every byte of those (test::wait_until_taken) the client closes its
// input. The drain is counted from that close.
TEST(McpDrain, AClientThatStopsReadingDoesNotKeepTheServer) {
  const std::vector<Case> cases = {
      // Answers overfill the pipe, then collections queue behind each other.
      {"unread: quick calls, then gated ones", Output::Unread, 400, 0, 29, 0, 1000},
      {"unread: pings", Output::Unread, 0, 2500, 0, 0, 1000},
      // Writes fail at once: the drain ends then, and only the collection
      // that runs finishes.
      {"output closed: gated calls and pings", Output::ClosedAfterStart, 0, 0, 29, 50, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir scenario{"qorvex-mcp-unread"};
    std::ofstream(scenario.path() + "/wsl.rules", std::ios::binary)
        << "rule args --list --running --quiet\n  sleep-ms " << c.collection_ms << "\n  exit 1\n"
        << "rule any\n  exit 1\n";  // the other questions fail at once
    test::FakeScope scope(scenario.path());

    auto spawned = start_mcp_server();
    ASSERT_TRUE(spawned.ok()) << spawned.error().debug();
    ASSERT_TRUE(write_all(spawned->stdin_write, mcp_initialize_line()));
    if (c.output == Output::ClosedAfterStart) {
      EXPECT_EQ(read_line(spawned->stdout_read).substr(0, 24), R"({"jsonrpc":"2.0","id":1,)");
      spawned->stdout_read.close();
    }

    std::string before;
    std::string after;
    int id = 2;
    for (int n = 0; n < c.quick_calls; ++n) before += tools_list_line(id++);
    for (int n = 0; n < c.pings_before; ++n) before += ping_line(id++);
    before += test::mcp_gated_call_line(id++);
    for (int n = 0; n < c.gated_calls; ++n) after += test::mcp_gated_call_line(id++);
    for (int n = 0; n < c.pings_after; ++n) after += ping_line(id++);
    // On a thread of its own: a server that stops reading must not hang the test.
    auto input_closed = std::async(std::launch::async, [&] {
      bool sent = write_all(spawned->stdin_write, before);
      if (sent && !test::wait_for_a_collection(scope, 120s)) sent = false;
      sent = sent && write_all(spawned->stdin_write, after) && test::wait_until_taken(spawned->stdin_write, 120s);
      spawned->stdin_write.close();
      return std::make_pair(sent, std::chrono::steady_clock::now());
    });

    // The bound only guards against a hang; the check is below.
    std::chrono::steady_clock::time_point ended;
    const auto exit_code = wait_exit(*spawned, 300s, &ended);
    const auto [sent, closed_at] =
        test::get_within(input_closed, std::chrono::steady_clock::now() + 120s, "writing the requests");
    ASSERT_TRUE(exit_code.has_value()) << "still running 300 s later";
    EXPECT_TRUE(sent) << "a request could not be written, no collection began, or the server left input untaken";
    EXPECT_EQ(*exit_code, 0u);
    EXPECT_EQ(read_to_end(spawned->stderr_read), "");
    const double seconds = std::chrono::duration<double>(ended - closed_at).count();
    EXPECT_LT(seconds, kDrainSeconds + c.collection_ms / 1000.0 + kSlackSeconds);

    // The drain ends the drain time after the end of input, or at once when
    // the output has failed; the collections queued behind the gate would
    // start one a collection's time after another past it.
    const double drain_seconds = c.output == Output::Unread ? kDrainSeconds : 0.0;
    const std::int64_t drain_over_ns =
        steady_ns(closed_at) + static_cast<std::int64_t>((drain_seconds + kEndOfInputSeconds) * 1e9);
    const auto started = test::collections(scope);
    ASSERT_FALSE(started.empty());
    for (const auto& call : started) {
      EXPECT_LT(call.started_ns, drain_over_ns)
          << "a collection started " << (call.started_ns - steady_ns(closed_at)) / 1e9 << " s after the end of input";
    }
    // One at a time through the gate: no more than fit from the first to the
    // end of the drain.
    const std::int64_t collection_ns = std::int64_t{c.collection_ms} * 1'000'000;
    EXPECT_LE(started.size(), 1 + static_cast<std::size_t>((drain_over_ns - started.front().started_ns) / collection_ns));
    // Every stand-in ran to its own end: none was left running or killed.
    for (const auto& call : scope.calls("wsl")) EXPECT_TRUE(call.exit_code.has_value()) << "pid " << call.pid;
  }
}

// The IDs of the answer lines of a text, in order.
std::vector<int> answer_ids(std::string_view text) {
  std::vector<int> ids;
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    ids.push_back(line.substr(0, kHead.size()) == kHead ? std::atoi(std::string(line.substr(kHead.size(), 12)).c_str())
                                                        : -1);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return ids;
}

// A client that writes more requests than the answers the server may hold
// back (20,000 tools/list, about 84 MB of answers), reads nothing until the
// server has stopped reading its input, then reads with its input still
// open: it gets every answer, once and in order; then it closes its input and
// the server ends cleanly.
TEST(McpDrain, AClientThatReadsLateGetsEveryAnswer) {
  test::FakeScope scope("demo");
  auto spawned = start_mcp_server();
  ASSERT_TRUE(spawned.ok()) << spawned.error().debug();
  constexpr int kRequests = 20000;
  std::string requests = mcp_initialize_line();
  for (int id = 2; id < 2 + kRequests; ++id) requests += tools_list_line(id);

  std::atomic<std::size_t> sent{0};
  auto writing = std::async(std::launch::async, [&] {
    std::string_view rest = requests;
    while (!rest.empty()) {
      const std::size_t piece = std::min<std::size_t>(rest.size(), 4096);
      if (!write_all(spawned->stdin_write, rest.substr(0, piece))) return false;
      rest.remove_prefix(piece);
      sent += piece;
    }
    return true;
  });
  // Until the writes stall (the server holds the input back) or end.
  std::size_t seen = 0;
  bool stalled = false;
  for (int quiet = 0; quiet < 10 && sent < requests.size(); ++quiet) {
    std::this_thread::sleep_for(100ms);
    if (sent != seen) quiet = 0;
    seen = sent;
  }
  stalled = sent < requests.size();

  // Reads to the end of the output; with the input still open until every
  // answer has come (or none has come for a long while: a server that lost
  // some would otherwise hold the test for ever).
  std::atomic<std::ptrdiff_t> lines{0};
  auto reading = std::async(std::launch::async, [&] {
    std::string text;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      auto got = spawned->stdout_read.read(buffer);
      if (!got || *got == 0) return text;
      lines += std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got), '\n');
      text.append(buffer.data(), *got);
    }
  });
  for (auto [last, progress] = std::pair(std::ptrdiff_t{0}, std::chrono::steady_clock::now());
       lines < kRequests + 1 && std::chrono::steady_clock::now() - progress < 60s;) {
    std::this_thread::sleep_for(20ms);
    if (lines != last) std::tie(last, progress) = std::pair(lines.load(), std::chrono::steady_clock::now());
  }
  EXPECT_TRUE(test::get_within(writing, std::chrono::steady_clock::now() + 120s, "writing the requests"));
  spawned->stdin_write.close();
  const std::string answers =
      test::get_within(reading, std::chrono::steady_clock::now() + 120s, "reading the answers");
  std::chrono::steady_clock::time_point ended;
  const auto exit_code = wait_exit(*spawned, 120s, &ended);
  ASSERT_TRUE(exit_code.has_value());
  EXPECT_EQ(*exit_code, 0u);
  EXPECT_EQ(read_to_end(spawned->stderr_read), "");

  // The scenario needs the server to have held the input back.
  EXPECT_TRUE(stalled) << "the server read every request before the client read an answer";
  std::vector<int> want(kRequests + 1);
  for (int i = 0; i <= kRequests; ++i) want[static_cast<std::size_t>(i)] = i + 1;
  const std::vector<int> got = answer_ids(answers);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "answers out of order, missing or repeated";
}

// Writes `bytes` until the pipe has stayed full for a second (its reader has
// stopped reading) or all are written; returns how many were not. The writes
// never block for good: on POSIX they do not block at all; on Windows the
// write that waits is cancelled.
std::size_t write_until_held_back(PipeEnd& pipe, std::string_view bytes) {
#ifdef _WIN32
  struct Writer {
    HANDLE pipe;
    std::string_view rest;
    std::atomic<std::size_t> written{0};
  } writer{reinterpret_cast<HANDLE>(pipe.native()), bytes};
  auto body = [](void* context) -> DWORD {
    auto& w = *static_cast<Writer*>(context);
    while (!w.rest.empty()) {
      DWORD wrote = 0;
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(w.rest.size(), 4096));
      if (!WriteFile(w.pipe, w.rest.data(), piece, &wrote, nullptr)) return 1;
      w.rest.remove_prefix(wrote);
      w.written += wrote;
    }
    return 0;
  };
  HANDLE thread = CreateThread(nullptr, 0, body, &writer, 0, nullptr);
  if (thread == nullptr) return bytes.size();
  std::size_t seen = 0;
  for (auto last_progress = std::chrono::steady_clock::now();
       WaitForSingleObject(thread, 10) == WAIT_TIMEOUT && std::chrono::steady_clock::now() - last_progress < 1s;) {
    if (writer.written != seen) {
      seen = writer.written;
      last_progress = std::chrono::steady_clock::now();
    }
  }
  CancelSynchronousIo(thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return bytes.size() - writer.written;
#else
  const int fd = static_cast<int>(pipe.native());
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return bytes.size();
  for (auto last_progress = std::chrono::steady_clock::now();
       !bytes.empty() && std::chrono::steady_clock::now() - last_progress < 1s;) {
    auto written = pipe.write(std::span<const char>(bytes.data(), bytes.size()));
    if (written) {
      bytes.remove_prefix(*written);
      last_progress = std::chrono::steady_clock::now();
    } else if (written.error().code == static_cast<std::uint32_t>(EAGAIN)) {
      std::this_thread::sleep_for(10ms);
    } else {
      break;
    }
  }
  return bytes.size();
#endif
}

// A client that stops reading and closes its input while the server holds
// that input back (requests still unread): the server sees the end of its
// input while it waits and ends within the drain time from then.
TEST(McpDrain, AClientThatGoesWhileHeldBackIsLetGo) {
  test::FakeScope scope("demo");
  auto spawned = start_mcp_server();
  ASSERT_TRUE(spawned.ok()) << spawned.error().debug();
  std::string requests = mcp_initialize_line();
  for (int id = 2; id < 40000; ++id) requests += tools_list_line(id);
  EXPECT_GT(write_until_held_back(spawned->stdin_write, requests), 0u)
      << "the server read every request without being read";
  spawned->stdin_write.close();
  const auto closed_at = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ended;
  const auto exit_code = wait_exit(*spawned, 180s, &ended);
  ASSERT_TRUE(exit_code.has_value()) << "still running 180 s after its input ended";
  EXPECT_EQ(*exit_code, 0u);
  EXPECT_EQ(read_to_end(spawned->stderr_read), "");
  EXPECT_LT(std::chrono::duration<double>(ended - closed_at).count(), kDrainSeconds + kSlackSeconds);
}

}  // namespace
}  // namespace qorvex
