// Test helper for the stand-in programs of tests/fakes: a scope that points
// them at a scenario folder and a fresh log folder, and reads their calls back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvex::test {

// The time limit a test gives a product run of a stand-in that must finish:
// far above what any machine takes, however busy. A bound against a hang,
// not a timing; a test about a product limit keeps the product's own, with a
// stand-in that holds until the test releases it or ends.
inline constexpr std::chrono::nanoseconds kFinishingRunLimit = std::chrono::minutes(2);

// One call of a stand-in, read back from its log.
struct FakeCall {
  std::string tool;                        // "powershell", "wsl", "wslc", "docker" or "fake_tool"
  std::vector<std::string> args;           // without the program name
  std::optional<std::string> stdin_bytes;  // standard input, when anything arrived
  int rule = 0;                            // 1-based rule that answered, 0 for none
  std::uint64_t call = 0;                  // the call number the rule's counter gave, 0 without `call`
  std::uint64_t pid = 0;
  // When it began: nanoseconds of std::chrono::steady_clock, which every
  // process of the machine shares.
  std::int64_t started_ns = 0;
  std::optional<std::uint64_t> descendant_pid;  // with descendant-ms
  bool descendant_started = false;              // the descendant has logged that it runs
  std::optional<std::string> open_fds;          // with log-fds (POSIX): "0 1 2"
  std::optional<std::uint32_t> exit_code;       // absent when it did not finish (killed)
  bool held = false;                            // with hold: it has begun to wait for release()
};

// A folder of tests/fixtures by name, in the form the stand-ins open it.
std::string fixture_dir(std::string_view scenario);

// The running test binary, and its folder, where the stand-ins sit too.
std::string test_binary_path();
std::string test_binary_dir();

// A fresh empty folder in the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qorvex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points the stand-ins at a scenario (QORVEX_FAKE_SCENARIO) and at a fresh
// log folder (QORVEX_FAKE_LOG) for its lifetime, then restores both
// variables. The variables are process-wide: one scope at a time.
class FakeScope {
 public:
  // `scenario`: a folder name under tests/fixtures, or an absolute path.
  explicit FakeScope(std::string_view scenario);
  ~FakeScope();
  FakeScope(const FakeScope&) = delete;
  FakeScope& operator=(const FakeScope&) = delete;

  [[nodiscard]] const std::string& scenario_dir() const { return scenario_dir_; }
  [[nodiscard]] const std::string& log_dir() const { return log_.path(); }

  // Every logged call, in the order the calls started.
  [[nodiscard]] std::vector<FakeCall> calls() const;
  // The calls of one tool ("wsl", "docker", ...).
  [[nodiscard]] std::vector<FakeCall> calls(std::string_view tool) const;
  // Lets every call of a rule with `hold` go on, those waiting and those to come.
  void release() const;

 private:
  std::string scenario_dir_;
  TempDir log_;
  std::optional<std::string> previous_scenario_;
  std::optional<std::string> previous_log_;
};

// Sets (or with nullopt removes) one environment variable for its lifetime,
// then restores the previous value. Process-wide: one scope per variable.
class EnvVarScope {
 public:
  EnvVarScope(const char* name, const std::optional<std::string>& value);
  ~EnvVarScope();
  EnvVarScope(const EnvVarScope&) = delete;
  EnvVarScope& operator=(const EnvVarScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace qorvex::test
