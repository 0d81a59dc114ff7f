// A client of the `qorvex mcp` command over real pipes, for the tests that
// drive it: starting it, writing and reading its pipes, waiting for its end,
// and the collections its stand-in wsl.exe logged. Nothing here decides a
// test's outcome by time: every bound only guards against a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exec.hpp"
#include "fake_env.hpp"
#include "spawn.hpp"

#ifndef _WIN32
#include <sys/ioctl.h>
#endif

namespace qorvex::test {

inline std::string mcp_request_line(int id, const std::string& rest) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + rest + "}\n";
}
inline std::string mcp_initialize_line() {
  return mcp_request_line(
      1, R"("method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
}
// A call that passes the collection gate and collects.
inline std::string mcp_gated_call_line(int id) {
  return mcp_request_line(
      id, R"("method":"tools/call","params":{"name":"get_system_summary","arguments":{"max_age_ms":0}})");
}

inline Result<Spawned> start_mcp_server() {
  SpawnOptions options;
  options.quote_arg = quote_windows_arg_usual;
  options.stdin_pipe = true;
  return spawn_child("qorvex", {"mcp", "--wsl-only", "--interval-ms", "100"}, options);
}

inline bool write_all(PipeEnd& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = pipe.write(std::span<const char>(bytes.data(), bytes.size()));
    if (!written) return false;
    bytes.remove_prefix(*written);
  }
  return true;
}

// Waits until the reader of `pipe` has taken every byte written to it (none
// is left in the pipe), but not past `limit`; false when bytes are left. A
// server that has taken its whole input sees its end right after the close,
// but for the lines it still has to handle. Windows cannot tell this from
// the writing end of an anonymous pipe: there it is true at once, and a
// bound counted from the close also covers the server's reading of what
// was left in the pipe.
inline bool wait_until_taken(PipeEnd& pipe, std::chrono::seconds limit) {
#ifdef _WIN32
  static_cast<void>(pipe);
  static_cast<void>(limit);
  return true;
#else
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int left = 0;
    if (::ioctl(static_cast<int>(pipe.native()), FIONREAD, &left) != 0) return false;
    if (left == 0) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
#endif
}

// Reads one line (the initialize answer).
inline std::string read_line(PipeEnd& pipe) {
  std::string line;
  char c = 0;
  for (;;) {
    auto got = pipe.read(std::span<char>(&c, 1));
    if (!got || *got == 0 || c == '\n') return line;
    line += c;
  }
}

inline std::string read_to_end(PipeEnd& pipe) {
  std::string text;
  std::vector<char> buffer(4096);
  for (;;) {
    auto got = pipe.read(buffer);
    if (!got || *got == 0) return text;
    text.append(buffer.data(), *got);
  }
}

inline std::int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Waits for the child to exit, at most `limit`; kills it after that.
inline std::optional<std::uint32_t> wait_exit(Spawned& spawned, std::chrono::seconds limit,
                                              std::chrono::steady_clock::time_point* ended) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::optional<std::uint32_t> exit_code;
  while (!exit_code && std::chrono::steady_clock::now() < give_up) {
    auto state = spawned.child.try_wait();
    if (state) exit_code = *state;
    if (!exit_code) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *ended = std::chrono::steady_clock::now();
  if (!exit_code) spawned.child.kill();
  return exit_code;
}

// The calls of the stand-in wsl.exe that began a collection (each asks
// `--list --running --quiet` once), in the order they started.
inline std::vector<FakeCall> collections(const FakeScope& scope) {
  std::vector<FakeCall> found;
  for (auto& call : scope.calls("wsl")) {
    if (call.args == std::vector<std::string>{"--list", "--running", "--quiet"}) found.push_back(std::move(call));
  }
  return found;
}

// Waits until a collection has begun: the server has then read and handled
// every line before the gated call that began it. Its start, or nothing when
// none began within `limit`.
inline std::optional<std::int64_t> wait_for_a_collection(const FakeScope& scope, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto found = collections(scope);
    if (!found.empty()) return found.front().started_ns;
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qorvex::test
