// Test helper for the stand-in programs: environment scope, temporary
// folders and the reader of the stand-ins' call log.
#include "fake_env.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "fakes/fake_common.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qorvex::test {
namespace {

constexpr const char* kScenarioVariable = "QORVEX_FAKE_SCENARIO";
constexpr const char* kLogVariable = "QORVEX_FAKE_LOG";

// Keeps "unset" (nullopt) apart from an empty value, so a scope can later remove a variable that
// did not exist instead of leaving it set to "".
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // Also updates the process environment that children inherit; "" removes.
  _putenv_s(name, value ? value->c_str() : "");
#else
  // With nullopt the variable is removed; otherwise it is overwritten, since the third argument 1
  // replaces any existing value.
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
#endif
}

// A leading slash or backslash, or a drive letter such as "C:", counts as absolute; anything else
// is taken as a fixture name.
bool is_absolute(std::string_view path) {
  return (!path.empty() && (path.front() == '/' || path.front() == '\\')) || (path.size() >= 2 && path[1] == ':');
}

// One log file: lines "key value", and "arg N" / "stdin N" followed by N
// bytes and a line break. A log cut short by a kill ends where it ends.
FakeCall parse_log(const std::string& text) {
  FakeCall call;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t line_end = text.find('\n', at);
    // A final line without a line break belongs to a log cut short, so it is dropped and the
    // fields read so far are kept.
    if (line_end == std::string::npos) break;
    std::string line = text.substr(at, line_end - at);
    at = line_end + 1;
    std::size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (key == "arg" || key == "stdin") {
      std::size_t size = std::stoull(value);
      // If fewer than N payload bytes remain, the log was cut mid-payload, so parsing stops here.
      if (at + size > text.size()) break;
      std::string bytes = text.substr(at, size);
      // The +1 skips the line break after the payload. For "arg 3\nabc\n", `at` moves past "arg
      // 3\n", takes "abc", then lands after the final "\n".
      at += size + 1;
      if (key == "arg") {
        call.args.push_back(std::move(bytes));
      } else {
        // A second "stdin" record replaces the first; unknown keys fall through all branches and
        // are ignored.
        call.stdin_bytes = std::move(bytes);
      }
    } else if (key == "tool") {
      call.tool = value;
    } else if (key == "pid") {
      call.pid = std::stoull(value);
    } else if (key == "started") {
      call.started_ns = std::stoll(value);
    } else if (key == "rule") {
      call.rule = std::stoi(value);
    } else if (key == "call") {
      call.call = std::stoull(value);
    } else if (key == "descendant") {
      call.descendant_pid = std::stoull(value);
    } else if (key == "descendant-started") {
      call.descendant_started = true;
    } else if (key == "fds") {
      call.open_fds = value;
    } else if (key == "exit") {
      call.exit_code = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "held") {
      call.held = true;
    }
  }
  return call;
}

}  // namespace

std::string fixture_dir(std::string_view scenario) {
  return fake::native_path(std::string(QORVEX_TEST_FIXTURES) + "/" + std::string(scenario));
}

std::string test_binary_path() {
#ifdef _WIN32
  char buffer[MAX_PATH * 4];
  DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, length);
#else
  // Resolves the /proc/self/exe link, which names the running executable.
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

std::string test_binary_dir() {
  const std::string path = test_binary_path();
  // Cuts at the last separator of either kind; a path with no separator comes back whole.
  return path.substr(0, path.find_last_of("/\\"));
}

TempDir::TempDir(std::string_view prefix) {
  // The counter is shared by every TempDir in the process, and the pid and clock ticks keep names
  // apart across processes. The loop tries again whenever create_directory reports that the name
  // already exists.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string name = std::string(prefix) + "-" + std::to_string(fake::own_pid()) + "-" + std::to_string(counter++) +
                       "-" + std::to_string(ticks % 1000000);
    std::filesystem::path candidate = base / name;
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Members are initialised in declaration order, so both previous values are read before the body
// overwrites the variables.
FakeScope::FakeScope(std::string_view scenario)
    : scenario_dir_(is_absolute(scenario) ? fake::native_path(std::string(scenario)) : fixture_dir(scenario)),
      log_("qorvex-fake-log"),
      previous_scenario_(get_env(kScenarioVariable)),
      previous_log_(get_env(kLogVariable)) {
  set_env(kScenarioVariable, scenario_dir_);
  set_env(kLogVariable, log_.path());
}

FakeScope::~FakeScope() {
  // A nullopt previous value removes the variable instead of setting it to "".
  set_env(kScenarioVariable, previous_scenario_);
  set_env(kLogVariable, previous_log_);
}

std::vector<FakeCall> FakeScope::calls() const {
  // Files "invocation-N", N counting from 1 in the order the calls started.
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> files;
  std::error_code error;
  // With the error_code form, an unreadable folder yields no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(log_.path(), error)) {
    std::string name = entry.path().filename().string();
    constexpr std::string_view kPrefix = "invocation-";
    // This is a starts-with test, so other files such as "released" are skipped.
    if (name.rfind(kPrefix, 0) != 0) continue;
    files.emplace_back(std::stoull(name.substr(kPrefix.size())), entry.path());
  }
  // Sorting by the parsed number keeps "invocation-10" after "invocation-9", which sorting by file
  // name would not.
  std::sort(files.begin(), files.end());
  std::vector<FakeCall> calls;
  for (const auto& [number, path] : files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    calls.push_back(parse_log(text.str()));
  }
  return calls;
}

std::vector<FakeCall> FakeScope::calls(std::string_view tool) const {
  std::vector<FakeCall> all = calls();
  std::erase_if(all, [&](const FakeCall& call) { return call.tool != tool; });
  return all;
}

// The temporary ofstream creates an empty file named "released" in the log folder and closes it at
// the end of the statement.
void FakeScope::release() const { std::ofstream(std::filesystem::path(log_.path()) / "released", std::ios::binary); }

EnvVarScope::EnvVarScope(const char* name, const std::optional<std::string>& value)
    : name_(name), previous_(get_env(name)) {
  set_env(name, value);
}

EnvVarScope::~EnvVarScope() { set_env(name_, previous_); }

}  // namespace qorvex::test
