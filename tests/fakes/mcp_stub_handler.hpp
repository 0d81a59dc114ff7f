// A tool handler for the MCP session tests: "fast" answers at once, "slow"
// after the milliseconds given in its "ms" argument, "hold" once the test
// calls release_held(), all three on the session's blocking pool; "release"
// answers at once on the reading thread, then releases every "hold" call (so
// that a client over pipes releases them, its answer before theirs); "keep"
// keeps its answer back until a later "answer_kept" starts, which, on the
// reading thread, gives the kept answers and then its own; "fail" is refused
// with a JSON-RPC error and "throw" throws, both while the call is checked.
// tools/list refuses a cursor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_write.hpp"
#include "mcp_session.hpp"

namespace qorvex::testing {

class StubToolHandler final : public McpHandler {
 public:
  McpServerInfo server_info() const override {
    McpServerInfo info;
    info.name = "qorvex";
    info.version = "1.1.1";
    info.instructions =
        "Read-only local observations. Preserve snapshot_id across calls; resource IDs are opaque and "
        "observation-scoped. CPU percentages use the collected host-wide scale. Environment and parent/child "
        "usage can overlap; do not sum them. No actions or shell tools.";
    return info;
  }

  McpListAnswer list_tools(const JsonValue* params) override {
    if (params != nullptr) {
      for (const auto& [key, value] : params->members) {
        if (key == "cursor" && value.type != JsonValue::Type::Null) {
          return McpRpcError{kJsonRpcInvalidParams, "tools/list does not use cursors"};
        }
      }
    }
    return McpToolList{R"([{"name":"fast"},{"name":"slow"}])"};
  }

  McpCallCheck check_call(std::string name, std::optional<JsonValue> arguments) override {
    if (name == "throw") throw std::runtime_error("stub failure");
    if (name == "fail") return McpRpcError{kJsonRpcInvalidParams, "unknown tool: " + name};
    if (name == "release") {
      return McpCallStart([this](McpWorkerPool&, McpCallDone done) {
        done(answer("release"));
        release_held();
      });
    }
    if (name == "keep") {
      return McpCallStart([this](McpWorkerPool&, McpCallDone done) {
        std::lock_guard lock(mutex_);
        kept_.push_back(std::move(done));
      });
    }
    if (name == "answer_kept") {
      return McpCallStart([this](McpWorkerPool&, McpCallDone done) {
        std::vector<McpCallDone> kept;
        {
          std::lock_guard lock(mutex_);
          kept.swap(kept_);
        }
        for (auto& answer_kept : kept) answer_kept(answer("keep"));
        done(answer("answer_kept"));
      });
    }
    std::uint64_t wait_ms = 0;
    if (arguments) {
      for (const auto& [key, value] : arguments->members) {
        if (key == "ms" && value.type == JsonValue::Type::Unsigned) wait_ms = value.unsigned_;
      }
    }
    return McpCallStart([this, name = std::move(name), wait_ms](McpWorkerPool& blocking_pool, McpCallDone done) {
      blocking_pool.submit([this, name, wait_ms, done = std::move(done)] {
        if (name == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        if (name == "hold") {
          std::unique_lock lock(mutex_);
          released_changed_.wait(lock, [this] { return released_; });
          ++held_answering_;
          released_changed_.notify_all();
        }
        done(answer(name));
      });
    });
  }

  // Lets every "hold" call, waiting or later, answer.
  void release_held() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
  }
  // Waits until `count` released "hold" calls are about to answer, but not
  // past `until`; false when they have not come.
  bool wait_for_held_answers(std::size_t count, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return released_changed_.wait_until(lock, until, [&] { return held_answering_ >= count; });
  }

 private:
  static McpToolResult answer(const std::string& name) {
    std::string text = R"({"tool":)" + json_string_text(name) + "}";
    return McpToolResult{R"([{"type":"text","text":)" + json_string_text(text) + "}]", text, false};
  }

  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::size_t held_answering_ = 0;
  std::vector<McpCallDone> kept_;
};

}  // namespace qorvex::testing
