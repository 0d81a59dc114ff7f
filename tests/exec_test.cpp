// The command runner: quoting, output capture, time limits, the cleanup of
// everything a run started, the program lookup and run_with_input. The
// programs run are the stand-in fake_tool with the scenario fixtures/exec.
#include "exec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "exec_drain.hpp"
#include "fake_env.hpp"
#include "fakes/fake_common.hpp"
#include "spawn.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

namespace qorvex {
namespace {

using namespace std::chrono_literals;
using test::FakeCall;
using test::FakeScope;

constexpr std::string_view kTool = "fake_tool";

#ifdef _WIN32
constexpr std::string_view kExeSuffix = ".exe";
#else
constexpr std::string_view kExeSuffix = "";
#endif

// The stand-in's file beside the test binary.
std::filesystem::path tool_file() {
  return std::filesystem::path(test::test_binary_dir()) / (std::string(kTool) + std::string(kExeSuffix));
}

// Polls `done` until it holds; the bound only guards against a hang.
bool eventually(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

#ifdef _WIN32
bool process_gone(std::uint64_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;
  bool exited = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return exited;
}
#else
// The state letter and process group of a process from /proc/<pid>/stat;
// nothing when the process no longer exists.
std::optional<std::pair<char, long>> proc_state(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return std::nullopt;
  char state = line[paren + 2];
  long ppid = 0;
  long group = 0;
  std::istringstream(line.substr(paren + 3)) >> ppid >> group;
  return std::make_pair(state, group);
}

// A zombie counts as gone: it has been killed and only waits to be reaped.
bool process_gone(std::uint64_t pid) {
  auto state = proc_state(std::to_string(pid));
  return !state || state->first == 'Z' || state->first == 'X';
}

bool process_group_gone(std::uint64_t group) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool gone = true;
  while (dirent* entry = readdir(proc)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto state = proc_state(name);
    if (state && state->second == static_cast<long>(group) && state->first != 'Z' && state->first != 'X') {
      gone = false;
    }
  }
  closedir(proc);
  return gone;
}
#endif

std::optional<FakeCall> last_call(const FakeScope& scope) {
  auto calls = scope.calls();
  if (calls.empty()) return std::nullopt;
  return calls.back();
}

// ---------------------------------------------------------------- quoting

struct QuoteCase {
  std::string text;
  std::string runner;  // quote_windows_arg
  std::string usual;   // quote_windows_arg_usual
};

TEST(Exec, QuoteWindowsArg) {
  const std::vector<QuoteCase> cases = {
      {"letters", "letters", "letters"},
      {"", "\"\"", "\"\""},
      {"with space", "\"with space\"", "\"with space\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\"", "a\\\"b"},
      {"C:\\dir\\", "C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\"", "\"C:\\my dir\\\\\""},
      {"\\\\\"", "\"\\\\\\\\\\\"\"", "\\\\\\\\\\\""},
      {"x\\\\\"y", "\"x\\\\\\\\\\\"y\"", "x\\\\\\\\\\\"y"},
      {"a\\b", "a\\b", "a\\b"},
      {"vertical\vtab", "vertical\vtab", "vertical\vtab"},
      {"form\ffeed", "form\ffeed", "form\ffeed"},
      {"tab\there", "\"tab\there\"", "\"tab\there\""},
      {"new\nline", "\"new\nline\"", "new\nline"},
      {"carriage\rreturn", "\"carriage\rreturn\"", "carriage\rreturn"},
      {"end\\\\", "end\\\\", "end\\\\"},
      {"two words\\\\", "\"two words\\\\\\\\\"", "\"two words\\\\\\\\\""},
      {"ünï cödé", "\"ünï cödé\"", "\"ünï cödé\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quote_windows_arg(c.text), c.runner);
    EXPECT_EQ(quote_windows_arg_usual(c.text), c.usual);
  }
}

// Arguments reach the program as they were given, whatever they hold.
TEST(Exec, ArgumentsArriveUnchanged) {
  FakeScope scope("exec");
  const std::vector<std::string> args = {"",         "plain",        "with space", "quote\"inside", "C:\\dir\\",
                                         "C:\\my dir\\", "\\\\\"",   "tab\there",  "vertical\vtab", "new\nline",
                                         "ünïcödé",  "trailing\\\\", "\"\"",       "a\\\\b c"};
  for (bool with_input : {false, true}) {
    SCOPED_TRACE(with_input ? "run_with_input" : "run_command");
    auto result = with_input ? run_with_input(kTool, args, "", 30s) : run_command(kTool, args, 30s);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->stdout_bytes, "logged\n");
    auto call = last_call(scope);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->tool, "fake_tool");
    EXPECT_EQ(call->args, args);
  }
}

// ---------------------------------------------------------------- output

TEST(Exec, CapturesBothLargeStreamsWithExitCode) {
  FakeScope scope("exec");
  auto result = run_command(kTool, {"big-output"}, 60s);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->exit_code, 3u);
  std::string expected_out = fake::filler("stdout", 300000);
  std::string expected_err = fake::filler("stderr", 250000);
  ASSERT_EQ(result->stdout_bytes.size(), expected_out.size());
  ASSERT_EQ(result->stderr_bytes.size(), expected_err.size());
  EXPECT_TRUE(result->stdout_bytes == expected_out);
  EXPECT_TRUE(result->stderr_bytes == expected_err);
}

// A write of zero bytes does not end the output (a Windows pipe reader sees
// it as a successful read of nothing).
TEST(Exec, EmptyWriteDoesNotEndTheOutput) {
  FakeScope scope("exec");
  for (bool with_input : {false, true}) {
    SCOPED_TRACE(with_input ? "run_with_input" : "run_command");
    auto result = with_input ? run_with_input(kTool, {"empty-write"}, "", 30s) : run_command(kTool, {"empty-write"}, 30s);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->stdout_bytes, "after the empty write\n");
    EXPECT_EQ(result->exit_code, 0u);
  }
}

// ---------------------------------------------------------------- time limits

struct TimeOutCase {
  std::string name;
  std::vector<std::string> args;
  std::chrono::nanoseconds limit;
  bool with_input;
  std::string message;
};

// The cases run side by side, which also shows that runs do not wait for
// each other. Each stand-in must have started, logged its call and left its
// descendant before its limit passes: every limit is as long as the longest
// case's, which leaves a loaded machine time for that at no cost to the test.
TEST(Exec, TimeOutsKillEverythingTheRunStarted) {
  FakeScope scope("exec");
  const std::vector<TimeOutCase> cases = {
      {"sleeper", {"sleep"}, 5s, false, "command exceeded 5000 ms"},
      {"descendant holds stdout", {"leave-descendant"}, 5s, false, "command exceeded 5000 ms"},
      {"whole milliseconds", {"sleep"}, 5s + 900000ns, false, "command exceeded 5000 ms"},
      {"run_with_input sleeper", {"sleep"}, 5s, true, "command exceeded 5000 ms"},
  };
  std::vector<std::optional<Result<CommandOutput>>> results(cases.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back([&, i] {
        const TimeOutCase& c = cases[i];
        results[i] = c.with_input ? run_with_input(kTool, c.args, "", c.limit) : run_command(kTool, c.args, c.limit);
      });
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(results[i]);
    ASSERT_FALSE(results[i]->ok());
    EXPECT_EQ(results[i]->error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(results[i]->error().message, cases[i].message);
  }

  auto calls = scope.calls();
  ASSERT_EQ(calls.size(), cases.size());
  for (const FakeCall& call : calls) {
    SCOPED_TRACE(call.args.empty() ? std::string() : call.args[0]);
    if (call.args == std::vector<std::string>{"sleep"}) {
      EXPECT_FALSE(call.exit_code) << "the sleeper ran to its end";
    }
    if (call.descendant_pid) {
      EXPECT_TRUE(eventually([&] { return process_gone(*call.descendant_pid); }));
    }
#ifndef _WIN32
    // The child led its own process group; nothing of it is left.
    EXPECT_TRUE(eventually([&] { return process_group_gone(call.pid); }));
#else
    EXPECT_TRUE(eventually([&] { return process_gone(call.pid); }));
#endif
  }
  ASSERT_EQ(std::count_if(calls.begin(), calls.end(), [](const FakeCall& c) { return c.descendant_pid.has_value(); }),
            1);
}

// The run ends when the program exits; the descendant, which no longer holds
// an output, is killed on the way out.
TEST(Exec, ReturnsWhenOutputsAreClosedAndKillsTheDescendant) {
  FakeScope scope("exec");
  auto result = run_command(kTool, {"descendant-closed-outputs"}, 60s);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->stdout_bytes, "parent done\n");
  EXPECT_EQ(result->exit_code, 0u);
  auto call = last_call(scope);
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->descendant_pid);
  EXPECT_TRUE(eventually([&] { return process_gone(*call->descendant_pid); }));
#ifndef _WIN32
  EXPECT_TRUE(eventually([&] { return process_group_gone(call->pid); }));
#endif
}

#ifndef _WIN32
// Once the child has exited, a descendant that keeps standard output open is
// waited for, not polled in a loop: the waiting thread uses next to no CPU
// over the second the limit takes (a busy loop would use all of it).
TEST(Exec, WaitingForADescendantDoesNotSpin) {
  FakeScope scope("exec");
  const auto thread_cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto before = thread_cpu();
  auto result = run_command(kTool, {"leave-descendant"}, 1s);
  const auto used = thread_cpu() - before;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::TimedOut);
  EXPECT_LT(used, 250ms);
}
#endif

// Twelve quick runs on four threads all end while a run that the test holds
// is still going: runs do not wait for each other.
TEST(Exec, SlowRunDoesNotHoldUpFastOnes) {
  FakeScope scope("exec");
  std::atomic<bool> slow_done{false};
  std::optional<Result<CommandOutput>> slow;
  std::jthread slow_thread([&] {
    slow = run_command(kTool, {"hold"}, 120s);
    slow_done = true;
  });
  EXPECT_TRUE(eventually([&] {
    auto calls = scope.calls();
    return !calls.empty() && calls.front().held;
  })) << "the held run never started";
  std::vector<int> fast_ok(4, 0);
  {
    std::vector<std::jthread> fast;
    for (std::size_t t = 0; t < fast_ok.size(); ++t) {
      fast.emplace_back([&, t] {
        for (int run = 0; run < 3; ++run) {
          auto result = run_command(kTool, {"quick"}, 60s);
          if (result.ok() && result->stdout_bytes == "quick\n" && result->exit_code == 0) ++fast_ok[t];
        }
      });
    }
  }
  EXPECT_FALSE(slow_done.load());
  EXPECT_EQ(fast_ok, std::vector<int>(4, 3));
  scope.release();
  slow_thread.join();
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->ok()) << slow->error().message;
  EXPECT_EQ((*slow)->stdout_bytes, "released\n");
}

// ---------------------------------------------------------------- output cap

struct OutputCapCase {
  std::string name;
  std::vector<std::string> args;
  std::size_t cap;
  bool with_input;
  std::vector<std::string> messages;  // one of them; none: the run succeeds
  std::size_t stdout_size = 0;        // of a run that succeeds
  std::size_t stderr_size = 0;
};

// The error of a run of the stand-in whose outputs passed `cap`, naming
// either output (both were being read when it passed).
std::vector<std::string> over_cap_on_either(std::size_t cap) {
  return {command_output_over_cap(kTool, "standard output", cap).message,
          command_output_over_cap(kTool, "standard error", cap).message};
}

// Budgets of the tests alone: static, so that they outlive the pipe threads
// a Windows run leaves to end by themselves.
constinit CaptureBudget g_cap_test_budget{std::size_t{64} << 20};
constinit CaptureBudget g_shared_test_budget{800000};

// Past the cap on both outputs together the run ends, its child killed; up
// to the cap it goes on. The cap is given to the drain itself, so that the
// cases need not send 64 MiB. Whatever the end, the run's room goes back to
// the budget.
TEST(Exec, OutputPastTheCapEndsTheRun) {
  FakeScope scope("exec");
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::vector<OutputCapCase> cases = {
      {"stdout floods", {"flood-stdout"}, kMiB, false, {"fake_tool wrote more than 1 MiB to standard output"}},
      {"stderr floods", {"flood-stderr"}, kMiB, false, {"fake_tool wrote more than 1 MiB to standard error"}},
      {"run_with_input floods", {"flood-stdout"}, 2 * kMiB, true,
       {"fake_tool wrote more than 2 MiB to standard output"}},
      {"stdout only, exactly the cap", {"big-stdout"}, 300000, false, {}, 300000, 0},
      {"stdout only, one byte past", {"big-stdout"}, 299999, false,
       {"fake_tool wrote more than 299999 bytes to standard output"}},
      {"stderr only, exactly the cap", {"big-stderr"}, 250000, false, {}, 0, 250000},
      {"stderr only, one byte past", {"big-stderr"}, 249999, false,
       {"fake_tool wrote more than 249999 bytes to standard error"}},
      {"both interleaved, exactly the cap", {"big-output"}, 550000, false, {}, 300000, 250000},
      {"both interleaved, one byte past", {"big-output"}, 549999, false, over_cap_on_either(549999)},
      {"both interleaved, each under the cap alone", {"big-output"}, 400000, false, over_cap_on_either(400000)},
  };
  CaptureBudget& budget = g_cap_test_budget;
  for (const OutputCapCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.quote_arg = c.with_input ? quote_windows_arg_usual : quote_windows_arg;
    options.kill_on_close = !c.with_input;
    options.stdin_pipe = c.with_input;
    std::optional<std::string_view> input;
    if (c.with_input) input = "";
    std::optional<Result<CommandOutput>> result;
    {
      auto spawned = spawn_child(kTool, c.args, options);
      ASSERT_TRUE(spawned.ok()) << spawned.error().message;
      result = drain_child(*spawned, kTool, input, 60s, c.cap, budget);
    }
    EXPECT_TRUE(eventually([&] { return budget.held() == 0; })) << budget.held();
    if (c.messages.empty()) {
      ASSERT_TRUE(result->ok()) << result->error().message;
      EXPECT_EQ((*result)->stdout_bytes.size(), c.stdout_size);
      EXPECT_EQ((*result)->stderr_bytes.size(), c.stderr_size);
      EXPECT_EQ((*result)->exit_code, 3u);
      continue;
    }
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, ErrorKind::Other);
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), result->error().message), c.messages.end())
        << result->error().message;
    auto call = last_call(scope);
    ASSERT_TRUE(call);
    EXPECT_TRUE(eventually([&] { return process_gone(call->pid); }));
  }
}

#ifdef _WIN32
void kill_process(std::uint64_t pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}
#else
void kill_process(std::uint64_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }
#endif

// One run of `args` drained with the cap of the runs against `budget`.
Result<CommandOutput> run_against(CaptureBudget& budget, const std::vector<std::string>& args,
                                  std::chrono::nanoseconds limit) {
  SpawnOptions options;
  options.quote_arg = quote_windows_arg;
  auto spawned = spawn_child(kTool, args, options);
  if (!spawned) return std::move(spawned).error();
  return drain_child(*spawned, kTool, std::nullopt, limit, kCommandOutputCap, budget);
}

// Waits until the run of "hold-output" holds its 400,000 bytes against
// `budget` and the descendant that keeps its output open runs; returns that
// descendant's pid (nothing when the wait gave up). Not only started: under
// wine a console program killed while its console host starts leaves the
// host running on, holding the pipe ends it inherited, and the run would
// never see the end of its output.
std::optional<std::uint64_t> wait_for_held_output(const FakeScope& scope, const CaptureBudget& budget) {
  std::optional<std::uint64_t> descendant;
  const bool held = eventually([&] {
    for (const FakeCall& call : scope.calls()) {
      if (call.descendant_pid && call.descendant_started) descendant = call.descendant_pid;
    }
    return descendant && budget.held() >= 400000;
  });
  return held ? descendant : std::nullopt;
}

// Runs at once share one budget: a run that finds no room left fails as a
// run over its cap does, and a run gives its room back when it ends, by an
// error as well. The holding run captures 400,000 bytes in a room that
// doubles up to 512 KiB; 800,000 bytes leave a second run of 300,000 bytes
// less than the 512 KiB it needs.
TEST(Exec, RunsAtOnceShareTheBudget) {
  FakeScope scope("exec");
  CaptureBudget& budget = g_shared_test_budget;
  std::optional<Result<CommandOutput>> holding;
  std::thread holder([&] { holding = run_against(budget, {"hold-output"}, 60s); });
  const std::optional<std::uint64_t> descendant = wait_for_held_output(scope, budget);
  EXPECT_TRUE(descendant);

  auto past = run_against(budget, {"big-stdout"}, 60s);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message, "fake_tool wrote more than 64 MiB to standard output");
  auto refused = last_call(scope);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(eventually([&] { return process_gone(refused->pid); }));

  if (descendant) kill_process(*descendant);
  holder.join();
  ASSERT_TRUE(holding && holding->ok()) << (holding ? holding->error().message : "no run");
  EXPECT_EQ((*holding)->stdout_bytes.size(), 400000u);
  EXPECT_TRUE(eventually([&] { return budget.held() == 0; })) << budget.held();

  auto alone = run_against(budget, {"big-stdout"}, 60s);
  ASSERT_TRUE(alone.ok()) << alone.error().message;
  EXPECT_EQ(alone->stdout_bytes.size(), 300000u);
  EXPECT_EQ(budget.held(), 0u);

  // A run that times out gives its room back too.
  auto timed_out = run_against(budget, {"hold-output"}, 1s);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);
  EXPECT_TRUE(eventually([&] { return budget.held() == 0; })) << budget.held();
}

// The global budget is the one every run of run_command uses.
TEST(Exec, RunsUseTheProcessBudget) {
  FakeScope scope("exec");
  EXPECT_EQ(captured_output_budget().limit(), kCapturedOutputBudget);
  EXPECT_EQ(kCapturedOutputBudget, std::size_t{128} << 20);
  std::optional<Result<CommandOutput>> holding;
  std::thread holder([&] { holding = run_command(kTool, {"hold-output"}, 60s); });
  const std::optional<std::uint64_t> descendant = wait_for_held_output(scope, captured_output_budget());
  EXPECT_TRUE(descendant);
  if (descendant) kill_process(*descendant);
  holder.join();
  ASSERT_TRUE(holding && holding->ok()) << (holding ? holding->error().message : "no run");
  EXPECT_TRUE(eventually([&] { return captured_output_budget().held() == 0; }));
}

// The cap of run_command and run_with_input, as their error names it.
TEST(Exec, CapOfTheRunsIs64MiB) {
  EXPECT_EQ(kCommandOutputCap, std::size_t{64} << 20);
  EXPECT_EQ(command_output_over_cap("docker", "standard output", kCommandOutputCap).message,
            "docker wrote more than 64 MiB to standard output");
}

// ---------------------------------------------------------------- the end of the process

constexpr const char* kEndingHost = "QORVEX_EXEC_TEST_ENDING_HOST";

// How a run of the ending host stands when the host ends.
enum class EndingRunState {
  Running,    // the run goes on, on a thread of its own
  Failed,     // the run failed and left its child to run on
  Succeeded,  // the run returned its child's exit
};

// A run the ending host makes before it ends: the stand-in's one argument,
// and whether the run is made with run_with_input.
struct EndingRun {
  std::string name;
  std::string tool_arg;
  bool with_input = false;
  EndingRunState state = EndingRunState::Running;
};

const std::vector<EndingRun>& ending_runs() {
  static const std::vector<EndingRun> runs = {
      {"command", "sleep", false, EndingRunState::Running},
      // The wsl.exe script runs (run_with_input) too.
      {"input", "sleep", true, EndingRunState::Running},
#ifndef _WIN32
      // A child that closes its input unread, before the input fits in the
      // pipe: the write fails, and the sleeper is left to run on. (Wine never
      // fails a write blocked on a pipe whose reader closed it, so this is
      // checked on POSIX.)
      {"input-closed", "close-input", true, EndingRunState::Failed},
#endif
      // A child that exits at once, leaving a descendant that holds none of
      // its pipes.
      {"input-descendant", "descendant-closed-outputs", true, EndingRunState::Succeeded},
  };
  return runs;
}

const EndingRun* find_ending_run(std::string_view name) {
  for (const EndingRun& run : ending_runs()) {
    if (run.name == name) return &run;
  }
  return nullptr;
}

// The flags of a run of this test binary for the one test named: every
// GoogleTest setting its callers rely on. They read its exit code, count the
// stand-in calls of one run of that test, and look for "[  PASSED  ] 1 test."
// in its output: that test alone, once, without colours, in the default
// output (not the brief one).
std::vector<std::string> child_run_flags(const std::string& test_name) {
  return {"--gtest_filter=" + test_name, "--gtest_repeat=1", "--gtest_color=no", "--gtest_brief=0"};
}

// Whether GoogleTest reads the environment variable: its GTEST_ settings
// (sharding, colour, repetition, filter, output file, flag file...) and the
// few it takes from Bazel.
bool googletest_reads(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name.rfind("GTEST_", 0) == 0 || name == "TESTBRIDGE_TEST_ONLY" || name == "TESTBRIDGE_TEST_RUNNER_FAIL_FAST" ||
         name == "TEST_PREMATURE_EXIT_FILE" || name == "XML_OUTPUT_FILE";
}

// Leaves every variable GoogleTest reads out of this process's environment
// for its lifetime, then puts them back. A child run of this binary made
// meanwhile takes its settings from its flags alone: inherited sharding
// variables would make it a shard of its one test (every shard but the first
// would run nothing), GTEST_COLOR or GTEST_REPEAT would change what it
// prints and does, an output or exit file would be this process's.
class GoogleTestVariablesLeftOut {
 public:
  GoogleTestVariablesLeftOut() {
#ifdef _WIN32
    char** variables = _environ;
#else
    char** variables = environ;
#endif
    for (char** variable = variables; variable != nullptr && *variable != nullptr; ++variable) {
      const std::string_view entry(*variable);
      std::string name(entry.substr(0, entry.find('=')));
      if (!name.empty() && googletest_reads(name)) names_.push_back(std::move(name));
    }
    // Each scope keeps a pointer to its name: names_ no longer grows.
    for (const std::string& name : names_) scopes_.push_back(std::make_unique<test::EnvVarScope>(name.c_str(), std::nullopt));
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<test::EnvVarScope>> scopes_;
};

// This test binary run again for the one test named, its settings given
// whatever this process's environment holds.
Result<CommandOutput> run_this_binary(const std::string& test_name) {
  GoogleTestVariablesLeftOut left_out;
  return run_command(test::test_binary_path(), child_run_flags(test_name), 60s);
}

// This test binary run again by TheEndOfTheProcessEndsItsRuns, with
// kEndingHost set to "RUN HOW": makes the run named RUN (ending_runs), waits
// until its stand-in has logged its call (and, unless the run goes on, until
// the run has returned), then ends by std::exit (HOW "exit") or by the signal
// whose number HOW holds.
TEST(ExecEndingHost, RunThenEnd) {
  const char* variable = std::getenv(kEndingHost);
  if (variable == nullptr) GTEST_SKIP() << "only as the process that TheEndOfTheProcessEndsItsRuns ends";
#ifndef _WIN32
  // A host started with an end signal ignored (under nohup, say) keeps it
  // ignored, and the signal it sends itself would end nothing.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) (void)::signal(signal_number, SIG_DFL);
#endif
  exec_end_runs_with_process();
  std::string run_name;
  std::string how;
  std::istringstream(variable) >> run_name >> how;
  const EndingRun* run = find_ending_run(run_name);
  ASSERT_NE(run, nullptr) << run_name;
  const std::vector<std::string> args = {run->tool_arg};
  const std::string input = fake::filler("stdin", 1 << 20);  // more than a pipe holds
  // A copy of all it reads: a run still going when the host ends must not
  // read the table that the end destroys.
  const auto make_run = [with_input = run->with_input, args, input] {
    return with_input ? run_with_input(kTool, args, input, 60s) : run_command(kTool, args, 60s);
  };
  if (run->state == EndingRunState::Running) {
    std::thread([make_run] { (void)make_run(); }).detach();
  } else {
    auto result = make_run();
    if (run->state == EndingRunState::Failed) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, ErrorKind::Os) << result.error().message;
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->exit_code, 0u);
    }
  }
  const char* log_dir = std::getenv("QORVEX_FAKE_LOG");
  ASSERT_NE(log_dir, nullptr);
  const std::string log_file = fake::native_path(log_dir) + "/invocation-1";
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(log_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("\npid ") != std::string::npos;
  }));
  if (how == "exit") std::exit(0);
#ifndef _WIN32
  ::kill(::getpid(), std::stoi(how));
  for (;;) ::pause();  // the signal's default action ends the process
#endif
}

struct EndingCase {
  std::string run;  // a name of ending_runs()
  std::string how;  // "exit" or a signal number
  std::uint32_t exit_code;
};

// However the process ends, nothing its runs started is left afterwards: not
// a child still running (while its run goes on, or after its run failed),
// nor what a child that exited left behind.
TEST(Exec, TheEndOfTheProcessEndsItsRuns) {
  std::vector<EndingCase> cases;
  for (const EndingRun& run : ending_runs()) cases.push_back({run.name, "exit", 0});
#ifndef _WIN32
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    cases.push_back({"command", std::to_string(signal_number), 128u + static_cast<std::uint32_t>(signal_number)});
  }
  for (const char* run : {"input", "input-closed"}) {
    cases.push_back({run, std::to_string(SIGTERM), 128u + SIGTERM});
  }
#endif
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.run + " " + c.how);
    const EndingRun* run = find_ending_run(c.run);
    ASSERT_NE(run, nullptr);
    FakeScope scope("exec");
    test::EnvVarScope host(kEndingHost, c.run + " " + c.how);
    auto result = run_this_binary("ExecEndingHost.RunThenEnd");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->exit_code, c.exit_code) << result->stdout_bytes;
    auto calls = scope.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{run->tool_arg});
    if (run->state == EndingRunState::Succeeded) {
      EXPECT_EQ(calls[0].exit_code, std::optional<std::uint32_t>(0));
      ASSERT_TRUE(calls[0].descendant_pid);
      EXPECT_TRUE(eventually([&] { return process_gone(*calls[0].descendant_pid); }));
    } else {
      EXPECT_FALSE(calls[0].exit_code) << "the sleeper ran to its end";
      EXPECT_TRUE(eventually([&] { return process_gone(calls[0].pid); }));
    }
  }
}

// ---------------------------------------------------------------- errors

TEST(Exec, MissingProgramIsNotFound) {
  for (bool with_input : {false, true}) {
    SCOPED_TRACE(with_input ? "run_with_input" : "run_command");
    auto result = with_input ? run_with_input("qorvex-no-such-program", {}, "x", std::nullopt)
                             : run_command("qorvex-no-such-program", {"a"}, 5s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::Os);
    EXPECT_EQ(result.error().code, kErrorFileNotFound);
    EXPECT_TRUE(result.error().is_not_found());
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(Exec, RefusesNulCharacters) {
  FakeScope scope("exec");
  const std::string with_nul("quick\0rm", 8);
  std::vector<Result<CommandOutput>> results;
  results.push_back(run_command(kTool, {with_nul}, 5s));
  results.push_back(run_command(std::string("fake_tool\0x", 11), {}, 5s));
  results.push_back(run_with_input(kTool, {"cat", with_nul}, "input", 5s));
  for (const auto& result : results) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::Other);
    EXPECT_EQ(result.error().message, "command argument contains a NUL character");
  }
  EXPECT_TRUE(scope.calls().empty());
}

// ---------------------------------------------------------------- lookup

TEST(Exec, FindsProgramsBesideTheExecutable) {
  auto found = find_program(kTool);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(std::filesystem::path(*found), tool_file());
}

TEST(Exec, LookupIgnoresTheCurrentDirectory) {
  FakeScope scope("exec");
  test::TempDir planted_dir("qorvex-planted");
  std::string planted_file = "qorvex_planted" + std::string(kExeSuffix);
  std::filesystem::copy_file(tool_file(), std::filesystem::path(planted_dir.path()) / planted_file);
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(planted_dir.path());
  // Entries of PATH that name the current directory do not bring it back.
  const char* path_value = std::getenv("PATH");
  std::string previous_path = path_value ? path_value : "";
#ifdef _WIN32
  _putenv_s("PATH", (".;;.\\;" + previous_path).c_str());
#else
  setenv("PATH", (".::./:" + previous_path).c_str(), 1);
#endif
  auto by_name = run_command("qorvex_planted", {}, 10s);
  auto by_name_with_input = run_with_input("qorvex_planted", {}, "", 10s);
#ifdef _WIN32
  _putenv_s("PATH", previous_path.c_str());
#else
  setenv("PATH", previous_path.c_str(), 1);
#endif
  std::filesystem::current_path(previous);

  for (const auto* result : {&by_name, &by_name_with_input}) {
    ASSERT_FALSE(result->ok());
    EXPECT_TRUE(result->error().is_not_found()) << result->error().message;
  }
  EXPECT_TRUE(scope.calls().empty());

  // The same file runs when named with its path.
  auto by_path = run_command((std::filesystem::path(planted_dir.path()) / planted_file).string(), {}, 30s);
  ASSERT_TRUE(by_path.ok()) << by_path.error().message;
  ASSERT_EQ(scope.calls().size(), 1u);
  EXPECT_EQ(scope.calls()[0].tool, "qorvex_planted");
}

#ifndef _WIN32
// A child started while another run is going on gets none of that run's pipe
// ends: its descriptors are those of a child started alone, and the other run
// (held until the test releases it) ends while it still runs. (Windows
// restricts inheritance with a handle list, which wine does not honour, so
// this is checked on POSIX.)
TEST(Exec, ChildrenInheritOnlyTheirOwnPipes) {
  FakeScope scope("exec");
  auto alone = run_command(kTool, {"list-fds"}, 30s);
  ASSERT_TRUE(alone.ok()) << alone.error().message;
  auto baseline = last_call(scope);
  ASSERT_TRUE(baseline && baseline->open_fds);

  std::atomic<bool> held_done{false};
  std::jthread held_thread([&] {
    auto held = run_command(kTool, {"list-fds-held"}, 120s);
    EXPECT_TRUE(held.ok());
    held_done = true;
  });
  const bool holding = eventually([&] { return scope.calls().size() == 2 && scope.calls()[1].held; });
  if (!holding) scope.release();
  ASSERT_TRUE(holding);

  auto during = run_command(kTool, {"list-fds"}, 30s);
  EXPECT_FALSE(held_done.load());
  scope.release();
  ASSERT_TRUE(during.ok()) << during.error().message;
  auto calls = scope.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].open_fds, baseline->open_fds);
  EXPECT_EQ(calls[2].open_fds, baseline->open_fds);
}

// A descriptor that some other part of the program opened without
// close-on-exec does not reach the child either.
TEST(Exec, ChildrenDoNotInheritOtherDescriptors) {
  FakeScope scope("exec");
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto result = run_command(kTool, {"list-fds"}, 30s);
  ::close(stray);
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto call = last_call(scope);
  ASSERT_TRUE(call && call->open_fds);
  EXPECT_EQ(*call->open_fds, "0 1 2");
}
#endif

#ifndef _WIN32
// The signals blocked and ignored in a child that a run starts, as the
// masks of its /proc/self/status; nothing when the run failed.
struct ChildSignalMasks {
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
};

std::optional<ChildSignalMasks> started_child_signal_masks() {
  auto result = run_command("cat", {"/proc/self/status"}, 30s);
  EXPECT_TRUE(result.ok()) << result.error().message;
  if (!result.ok()) return std::nullopt;
  std::istringstream lines(result->stdout_bytes);
  std::string line;
  std::optional<unsigned long long> blocked;
  std::optional<unsigned long long> ignored;
  while (std::getline(lines, line)) {
    if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_TRUE(blocked && ignored) << result->stdout_bytes;
  if (!blocked || !ignored) return std::nullopt;
  return ChildSignalMasks{*blocked, *ignored};
}

constexpr unsigned long long signal_bit(int signal_number) { return 1ULL << (signal_number - 1); }

// The child starts with no signal blocked and SIGPIPE and SIGCHLD at their
// defaults, however the starting thread had them; with SIGCHLD ignored here
// the run still reads its child's end.
TEST(Exec, ChildrenStartWithDefaultSignals) {
  struct sigaction ignore {};
  struct sigaction previous_pipe {};
  struct sigaction previous_child {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous_child), 0);
  sigset_t blocked;
  sigset_t previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  auto masks = started_child_signal_masks();
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ::sigaction(SIGCHLD, &previous_child, nullptr);
  ASSERT_TRUE(masks);
  EXPECT_EQ(masks->blocked, 0u);
  EXPECT_EQ(masks->ignored & signal_bit(SIGPIPE), 0u) << std::hex << masks->ignored;
  EXPECT_EQ(masks->ignored & signal_bit(SIGCHLD), 0u) << std::hex << masks->ignored;
}

constexpr const char* kIgnoringHost = "QORVEX_EXEC_TEST_IGNORING_HOST";
constexpr const char* kIgnoringHostTest = "ExecIgnoringHost.RunsWithChildSignalIgnored";

// This test binary run again by RunsUnderAParentThatIgnoresSigchld, with
// kIgnoringHost set. "start": ignores SIGCHLD and becomes this binary again
// (exec) with "host", as a parent that ignores SIGCHLD starts a program.
// "host": checks that it began with SIGCHLD ignored, that its runs read their
// children's exit codes, and that its children begin with SIGCHLD at its
// default.
TEST(ExecIgnoringHost, RunsWithChildSignalIgnored) {
  const char* variable = std::getenv(kIgnoringHost);
  if (variable == nullptr) GTEST_SKIP() << "only as the process that RunsUnderAParentThatIgnoresSigchld starts";
  if (std::string_view(variable) == "start") {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, nullptr), 0);
    ASSERT_EQ(::setenv(kIgnoringHost, "host", 1), 0);
    std::string self = test::test_binary_path();
    std::vector<std::string> flags = child_run_flags(kIgnoringHostTest);
    std::vector<char*> argv = {self.data()};
    for (std::string& flag : flags) argv.push_back(flag.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    FAIL() << "exec failed: " << std::strerror(errno);
  }
  struct sigaction inherited {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &inherited), 0);
  ASSERT_EQ(inherited.sa_handler, SIG_IGN) << "began with SIGCHLD at its default";
  for (bool with_input : {false, true}) {
    SCOPED_TRACE(with_input ? "run_with_input" : "run_command");
    auto result = with_input ? run_with_input(kTool, {"big-output"}, "", 60s) : run_command(kTool, {"big-output"}, 60s);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->exit_code, 3u);
  }
  auto masks = started_child_signal_masks();
  ASSERT_TRUE(masks);
  EXPECT_EQ(masks->ignored & signal_bit(SIGCHLD), 0u) << std::hex << masks->ignored;
}

// A parent that ignores SIGCHLD hands that on to the programs it starts:
// their runs work all the same.
TEST(Exec, RunsUnderAParentThatIgnoresSigchld) {
  FakeScope scope("exec");
  test::EnvVarScope host(kIgnoringHost, std::string("start"));
  auto result = run_this_binary(kIgnoringHostTest);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->exit_code, 0u) << result->stdout_bytes;
  EXPECT_NE(result->stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos) << result->stdout_bytes;
  EXPECT_EQ(scope.calls().size(), 2u);
}

// A file that is found but cannot be executed is the exec's OS error.
TEST(Exec, UnexecutableProgramIsTheExecError) {
  test::TempDir dir;
  const std::string program = (std::filesystem::path(dir.path()) / "not-a-program").string();
  std::ofstream(program) << "\x01\x02 not a program\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto result = run_command(program, {}, 30s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Os);
  EXPECT_EQ(result.error().code, static_cast<std::uint32_t>(ENOEXEC));
}
#endif

// ---------------------------------------------------------------- run_with_input

TEST(Exec, RunWithInputPassesLargeInputThrough) {
  FakeScope scope("exec");
  std::string input = fake::filler("stdin", 1 << 20);
  auto result = run_with_input(kTool, {"cat"}, input, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->exit_code, 0u);
  ASSERT_EQ(result->stdout_bytes.size(), input.size());
  EXPECT_TRUE(result->stdout_bytes == input);
  auto call = last_call(scope);
  ASSERT_TRUE(call && call->stdin_bytes);
  EXPECT_TRUE(*call->stdin_bytes == input);
}

// A child that writes a lot before it reads its input does not deadlock the run.
TEST(Exec, RunWithInputDrainsOutputWhileWriting) {
  FakeScope scope("exec");
  std::string input = fake::filler("stdin", 1 << 20);
  auto result = run_with_input(kTool, {"output-before-input"}, input, 60s);
  ASSERT_TRUE(result.ok()) << result.error().message;
  std::string expected = fake::filler("stdout", 1000000) + input;
  ASSERT_EQ(result->stdout_bytes.size(), expected.size());
  EXPECT_TRUE(result->stdout_bytes == expected);
}

TEST(Exec, RunWithInputFailsWhenTheChildDoesNotRead) {
  FakeScope scope("exec");
  auto result = run_with_input(kTool, {"no-input"}, fake::filler("stdin", 4 << 20), 60s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Os) << result.error().message;
}

TEST(Exec, RunWithInputReportsExitCodeAndStderr) {
  FakeScope scope("exec");
  auto result = run_with_input(kTool, {"big-output"}, "", std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->exit_code, 3u);
  EXPECT_TRUE(result->stderr_bytes == fake::filler("stderr", 250000));
}

}  // namespace
}  // namespace qorvex
