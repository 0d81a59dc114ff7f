// The termination action: request checks, hex encoding, the deadline, the
// wsl.exe arguments, the outcome texts, and (POSIX) the real python3 helper
// run by the wsl.exe stand-in against processes the test starts.
#include "action.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fake_env.hpp"

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Declared here so that posix_spawnp in Target can hand the spawned sleep this test process's own
// environment.
extern char** environ;
#endif

namespace qorvex {
namespace {

using namespace std::chrono_literals;
using test::FakeScope;
using test::TempDir;

// The four refusals of action_build_request, in the order it checks: a missing scope wins over any
// row, the kind over the PID, the PID over the start identity (the "kind before pid" and "pid
// before start" cases hold two faults each).
const char* const kRefusedNoScope = "Termination unavailable: primary WSL identity is not ready";
const char* const kRefusedKind = "Unsupported target: only ordinary primary WSL processes can be terminated";
const char* const kRefusedPid = "Unsupported target: missing PID or init process";
const char* const kRefusedStart = "Unverifiable target: process start identity is unavailable";

// The texts action_outcome_text gives for each result line of the helper.
const char* const kStale = "Target disappeared or its identity changed; no signal sent.";
const char* const kDenied = "Permission denied; no privilege escalation attempted.";
const char* const kExpired = "Termination deadline expired; no signal sent.";
const char* const kAccepted = "SIGTERM accepted; the process may still be running. Check subsequent observations.";
const char* const kUnsupported = "Termination requires Python 3.9+ with pidfd support in the target WSL.";
// Given for a run that finished but whose output is not one readable result line, or whose result
// is "failed"; a run that itself errored gets kDispatchFailed instead.
const char* const kUnavailable =
    "Dispatch failed or result unavailable. Requires Python 3.9+ and pidfd in WSL; check the target before "
    "retrying.";
const char* const kDispatchFailed = "Dispatch failed or timed out; outcome unknown. Check the target before retrying.";

// The five scope fields in their declared order: distro, boot, PID namespace, mount namespace,
// uid; the last four reappear as helper arguments 9 to 12.
ActionScope sample_scope() {
  return ActionScope{"Ubuntu", "0b5c6f5e-1a2b-4c3d-8e9f-001122334455", "pid:[4026531836]", "mnt:[4026531841]",
                     "1000"};
}

// A row that passes every check of action_build_request once a scope is given: WSL environment,
// Process kind, no source, and the caller's PID and start identity; each case below changes
// exactly one of these.
ResourceRow wsl_process(std::uint32_t pid, std::uint64_t start_id, std::string name) {
  ResourceRow row;
  row.environment = Environment::Wsl;
  row.kind = ResourceKind::Process;
  row.id = std::to_string(pid);
  row.pid = pid;
  row.start_id = start_id;
  row.name = std::move(name);
  return row;
}

// Writes `rules` as the wsl.exe rules of a scenario folder of the test's own.
struct WslScenario {
  // Each scenario has its own TempDir, whose path is what FakeScope is given.
  TempDir dir{"qorvex-action"};
  explicit WslScenario(const std::string& rules) {
    // Binary mode writes the rules byte for byte, with no newline translation on Windows.
    std::ofstream(dir.path() + "/wsl.rules", std::ios::binary) << rules;
  }
};

// ---------------------------------------------------------------- requests

struct RequestCase {
  std::string label;
  bool with_scope = true;
  ResourceRow row;
  // Empty when the request is expected to build.
  std::optional<std::string> refusal{};
};

TEST(Action, BuildRequestChecksInOrder) {
  // Starts from the accepted row and applies one change, so each case differs from "accepted" only
  // by what its label names.
  auto row_with = [](auto change) {
    ResourceRow row = wsl_process(4242, 987654, "worker");
    change(row);
    return row;
  };
  const std::vector<RequestCase> cases = {
      {"accepted", true, wsl_process(4242, 987654, "worker")},
      {"no scope, refusable row", false, row_with([](ResourceRow& r) { r.environment = Environment::Docker; }),
       kRefusedNoScope},
      {"no scope, good row", false, wsl_process(4242, 987654, "worker"), kRefusedNoScope},
      {"windows process", true, row_with([](ResourceRow& r) { r.environment = Environment::Windows; }),
       kRefusedKind},
      {"wslc process", true, row_with([](ResourceRow& r) { r.environment = Environment::Wslc; }), kRefusedKind},
      {"docker process", true, row_with([](ResourceRow& r) { r.environment = Environment::Docker; }),
       kRefusedKind},
      {"additional distro process", true, row_with([](ResourceRow& r) { r.source = "Debian"; }), kRefusedKind},
      {"container", true, row_with([](ResourceRow& r) { r.kind = ResourceKind::Container; }), kRefusedKind},
      {"application", true, row_with([](ResourceRow& r) { r.kind = ResourceKind::Application; }), kRefusedKind},
      {"infra", true, row_with([](ResourceRow& r) { r.kind = ResourceKind::Infra; }), kRefusedKind},
      {"host", true, row_with([](ResourceRow& r) { r.kind = ResourceKind::Host; }), kRefusedKind},
      {"kind before pid", true,
       row_with([](ResourceRow& r) {
         // Both kind and PID are bad here; the kind refusal is expected, so the kind is checked
         // first.
         r.kind = ResourceKind::Container;
         r.pid.reset();
       }),
       kRefusedKind},
      {"pid 0", true, row_with([](ResourceRow& r) { r.pid = 0; }), kRefusedPid},
      {"pid 1", true, row_with([](ResourceRow& r) { r.pid = 1; }), kRefusedPid},
      {"no pid", true, row_with([](ResourceRow& r) { r.pid.reset(); }), kRefusedPid},
      {"pid before start", true,
       row_with([](ResourceRow& r) {
         // PID 1 with no start identity must give the PID refusal, so the PID is checked before
         // the start identity.
         r.pid = 1;
         r.start_id.reset();
       }),
       kRefusedPid},
      {"pid 2", true, row_with([](ResourceRow& r) { r.pid = 2; })},
      {"start 0", true, row_with([](ResourceRow& r) { r.start_id = 0; }), kRefusedStart},
      {"no start", true, row_with([](ResourceRow& r) { r.start_id.reset(); }), kRefusedStart},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<ActionScope> scope;
    // Cases with with_scope false pass an empty optional, which is refused before the row is
    // looked at.
    if (c.with_scope) scope = sample_scope();
    auto request = action_build_request(scope, c.row);
    if (c.refusal) {
      ASSERT_FALSE(request.ok());
      EXPECT_EQ(request.error().message, *c.refusal);
      continue;
    }
    // A built request copies scope, name, PID and start identity from its inputs, is always for
    // the WSL environment and carries no source.
    ASSERT_TRUE(request.ok()) << request.error().message;
    EXPECT_EQ(request->action_scope, sample_scope());
    EXPECT_EQ(request->name, c.row.name);
    EXPECT_FALSE(request->source.has_value());
    EXPECT_EQ(request->start_id, *c.row.start_id);
    EXPECT_EQ(request->pid, *c.row.pid);
    EXPECT_EQ(request->environment, Environment::Wsl);
  }
}

// Tab, line feed, DEL and the two-byte \xc2\x85 each become one space; \xc2\xa0 and the multi-byte
// letters of the last case are stored unchanged.
TEST(Action, RequestNamesAreSanitised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\tb", "a b"},
      {"line\nfeed", "line feed"},
      {"next\xc2\x85line", "next line"},
      {"del\x7f", "del "},
      {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},
      {"\xd0\xbf\xd1\x80\xd0\xbe\xd1\x86\xd0\xb5\xd1\x81\xd1\x81", "\xd0\xbf\xd1\x80\xd0\xbe\xd1\x86\xd0\xb5\xd1\x81\xd1\x81"},
  };
  for (const auto& [name, stored] : cases) {
    SCOPED_TRACE(name);
    auto request = action_build_request(sample_scope(), wsl_process(300, 77, name));
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->name, stored);
  }
}

TEST(Action, RequestsCompareEveryField) {
  // The dereference assumes the build succeeds; wsl_process gives a row that passes every check.
  const TerminationRequest base = *action_build_request(sample_scope(), wsl_process(300, 77, "a"));
  TerminationRequest same = base;
  EXPECT_EQ(base, same);
  EXPECT_TRUE(action_scope_eq(base, same));

  // operator== covers the start identity, while action_scope_eq compares only the scope, so this
  // pair differs for the first and matches for the second.
  TerminationRequest other_start = base;
  other_start.start_id = 78;
  EXPECT_NE(base, other_start);
  EXPECT_TRUE(action_scope_eq(base, other_start));

  // Member pointers run the same check over all five scope fields: appending "x" to any one of
  // them must break both comparisons.
  for (std::string ActionScope::*field : {&ActionScope::distro, &ActionScope::boot, &ActionScope::pid_namespace,
                                          &ActionScope::mount_namespace, &ActionScope::uid}) {
    TerminationRequest changed = base;
    changed.action_scope.*field += "x";
    EXPECT_NE(base, changed);
    EXPECT_FALSE(action_scope_eq(base, changed));
  }
}

// ---------------------------------------------------------------- helper run

TEST(Action, HexEncode) {
  EXPECT_EQ(hex_encode("abc"), "616263");
  EXPECT_EQ(hex_encode(""), "");
  // The length-taking constructor keeps the leading NUL byte, which a plain literal would end the
  // string at; each byte gives two lowercase hex digits.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Action, DeadlineIsTenWholeSecondsAfterNow) {
  using std::chrono::system_clock;
  // The deadline is now in whole seconds plus 10: 1'700'000'000'999 ms truncates to 1'700'000'000
  // and gives 1'700'000'010, while a time before the epoch counts as 0 and gives 10.
  EXPECT_EQ(action_deadline(system_clock::time_point{}), 10U);
  EXPECT_EQ(action_deadline(system_clock::time_point{1'700'000'000'999ms}), 1'700'000'010U);
  EXPECT_EQ(action_deadline(system_clock::time_point{-5s}), 10U);
  EXPECT_EQ(action_deadline(system_clock::time_point{-1ms}), 10U);
}

TEST(Action, HelperArgumentsInOrder) {
  TerminationRequest request = *action_build_request(sample_scope(), wsl_process(4242, 987654, "worker"));
  request.action_scope.distro = "My Distro";
  // Argument indices used later: 1 distro, 6 the -c code, 7 PID, 8 start identity, 9 boot, 10 and
  // 11 namespaces, 12 uid, 13 deadline.
  const std::vector<std::string> args = action_helper_args(request, 1'700'000'010);
  ASSERT_EQ(args.size(), 14U);
  // The helper program enters only as hex digits inside a fixed exec(bytes.fromhex(...)) wrapper,
  // so none of its quotes or line breaks appear on the command line.
  const std::string code = "exec(bytes.fromhex('" + hex_encode(action_helper_program()) + "'))";
  const std::vector<std::string> expected = {"--distribution",
                                             "My Distro",
                                             "--exec",
                                             "python3",
                                             "-I",
                                             "-c",
                                             code,
                                             "4242",
                                             "987654",
                                             "0b5c6f5e-1a2b-4c3d-8e9f-001122334455",
                                             "pid:[4026531836]",
                                             "mnt:[4026531841]",
                                             "1000",
                                             "1700000010"};
  EXPECT_EQ(args, expected);
  // The whole command line must stay well inside Windows' 32767 characters.
  EXPECT_LT(code.size(), 8000U);
}

struct OutcomeCase {
  std::string stdout_bytes;
  std::uint32_t exit_code;
  std::string text;
};

TEST(Action, OutcomeTexts) {
  // Standard output must be exactly one "QORVEX_ACTION:" line once white space around it is
  // trimmed (blank lines, CRLF, and in the last case \xc2\xa0 and \xe2\x80\x83 too); "accepted"
  // counts only with exit 0, the other named results hold whatever the exit code, and anything
  // else is unavailable.
  const std::vector<OutcomeCase> cases = {
      {"QORVEX_ACTION:accepted\n", 0, kAccepted},
      {"\n\n  QORVEX_ACTION:accepted\r\n", 0, kAccepted},
      {"QORVEX_ACTION:accepted", 1, kUnavailable},
      {"QORVEX_ACTION:accepted\nmore\n", 0, kUnavailable},
      {"QORVEX_ACTION:stale\n", 1, kStale},
      {"QORVEX_ACTION:stale\n", 0, kStale},
      {"QORVEX_ACTION:denied\n", 1, kDenied},
      {"QORVEX_ACTION:denied", 7, kDenied},
      {"QORVEX_ACTION:expired\n", 1, kExpired},
      {"QORVEX_ACTION:expired\n", 0, kExpired},
      {"QORVEX_ACTION:unsupported\n", 1, kUnsupported},
      {"QORVEX_ACTION:unsupported\n", 0, kUnsupported},
      {"QORVEX_ACTION:failed\n", 1, kUnavailable},
      {"QORVEX_ACTION:failed\n", 0, kUnavailable},
      {"", 0, kUnavailable},
      {"", 1, kUnavailable},
      {"qorvex_action:accepted", 0, kUnavailable},
      {"QORVEX_ACTION: accepted", 0, kUnavailable},
      {"QORVEX_ACTION:accepted\xff", 0, kUnavailable},
      {"\xc2\xa0QORVEX_ACTION:stale\xe2\x80\x83", 1, kStale},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stdout_bytes) + " exit " + std::to_string(c.exit_code));
    // Standard error is passed as "ignored" and never changes the text.
    EXPECT_EQ(action_outcome_text(CommandOutput{c.stdout_bytes, "ignored", c.exit_code}), c.text);
  }
  // A run that returned an error rather than output (a timeout, a program not found) maps to
  // kDispatchFailed.
  EXPECT_EQ(action_outcome_text(Error::timed_out("command exceeded 12000 ms")), kDispatchFailed);
  EXPECT_EQ(action_outcome_text(Error::os(kErrorFileNotFound, "not found")), kDispatchFailed);
}

// The stand-in's answers reach the mapping unchanged; standard error is not read.
// Each row's rule matches its distro, a whole argument of its own: a rule
// that looked for digits inside any argument would also match the deadline,
// the clock's seconds, in the last one.
TEST(Action, RunThroughTheStandIn) {
  // The accepting distro answers with CRLF line ends and puts a stale line on standard error,
  // which must not be read; the unreadable one says accepted but exits 1; slow sleeps 20 s.
  WslScenario scenario(
      "rule prefix --distribution accepting\n"
      "  stdout-text \"\\r\\nQORVEX_ACTION:accepted\\r\\n\"\n"
      "  stderr-text \"QORVEX_ACTION:stale\\n\"\n"
      "rule prefix --distribution unreadable\n"
      "  stdout-text \"QORVEX_ACTION:accepted\\n\"\n"
      "  exit 1\n"
      "rule prefix --distribution denying\n"
      "  stdout-text \"QORVEX_ACTION:denied\\n\"\n"
      "  exit 1\n"
      "rule prefix --distribution slow\n"
      "  sleep-ms 20000\n");
  FakeScope scope(scenario.dir.path());
  // Builds the accepted request and swaps only the distro, the one argument the rules match on.
  auto request_to = [](const char* distro) {
    auto request = action_build_request(sample_scope(), wsl_process(4242, 5, "x"));
    if (request.ok()) request->action_scope.distro = distro;
    return request;
  };
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"accepting", kAccepted}, {"unreadable", kUnavailable}, {"denying", kDenied}};
  for (const auto& [distro, text] : cases) {
    SCOPED_TRACE(distro);
    auto request = request_to(distro);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(action_run_helper(*request, test::kFinishingRunLimit), text);
  }
  // Only the three table runs are counted here; the slow run comes after this check.
  auto calls = scope.calls("wsl");
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].args.size(), 14U);
  EXPECT_EQ(calls[0].args[1], "accepting");
  EXPECT_EQ(calls[0].args[7], "4242");

  // A run past its limit is killed and reported as dispatch failed.
  auto slow = request_to("slow");
  ASSERT_TRUE(slow.ok());
  // The 300 ms limit ends the 20000 ms sleep, and the resulting timeout error maps to
  // kDispatchFailed.
  EXPECT_EQ(action_run_helper_with(*slow, action_deadline(std::chrono::system_clock::now()), 300ms),
            kDispatchFailed);
}

// ---------------------------------------------------------------- worker

TEST(Action, WorkerSendsOneOutcomeThenDisconnects) {
  WslScenario scenario(
      "rule any\n"
      "  stdout-text \"QORVEX_ACTION:expired\\n\"\n"
      "  exit 1\n");
  FakeScope scope(scenario.dir.path());
  auto request = action_build_request(sample_scope(), wsl_process(4242, 5, "x"));
  ASSERT_TRUE(request.ok());
  auto [sender, receiver] = make_channel<std::string>();
  // The worker owns the moved sender; once it returns and the sender goes, the receiver sees
  // Disconnected after the one value.
  std::thread worker(action_worker, std::move(sender), *request, test::kFinishingRunLimit);
  // The 30 s bound turns a hung worker into a failed status instead of a test that never ends.
  Received<std::string> first = receiver.recv_for(30s);
  ASSERT_EQ(first.status, RecvStatus::Value);
  EXPECT_EQ(*first.value, kExpired);
  EXPECT_EQ(receiver.recv_for(30s).status, RecvStatus::Disconnected);
  worker.join();
  EXPECT_EQ(scope.calls("wsl").size(), 1U);
}

TEST(Action, WorkerDiscardsTheOutcomeWithoutReceiver) {
  WslScenario scenario(
      "rule any\n"
      "  stdout-text \"QORVEX_ACTION:stale\\n\"\n");
  FakeScope scope(scenario.dir.path());
  auto request = action_build_request(sample_scope(), wsl_process(4242, 5, "x"));
  ASSERT_TRUE(request.ok());
  auto channel = make_channel<std::string>();
  { auto gone = std::move(channel.receiver); }
  std::thread worker(action_worker, std::move(channel.sender), *request, test::kFinishingRunLimit);
  worker.join();
  EXPECT_EQ(scope.calls("wsl").size(), 1U);
}

// ---------------------------------------------------------------- real helper

#ifndef _WIN32

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_link(const std::string& path) {
  // readlink writes no terminating NUL, so the buffer is cut to the returned length, and a failure
  // (-1) leaves it empty.
  std::string buffer(4096, '\0');
  ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
  buffer.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return buffer;
}

// This system's own scope, as the collector would have read it.
ActionScope local_scope(std::string uid = std::to_string(geteuid())) {
  // boot_id ends in a newline, which is stripped so the value matches the helper's own reading.
  std::string boot = read_text("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  // The namespace links read as "pid:[N]" and "mnt:[N]", the same form sample_scope uses; uid
  // defaults to this process's effective uid.
  return ActionScope{"Local", boot, read_link("/proc/self/ns/pid"), read_link("/proc/self/ns/mnt"),
                     std::move(uid)};
}

// A `sleep` the test starts, killed and reaped when the object goes.
// `program` may be a path to a link to sleep: its file name becomes the
// process name.
class Target {
 public:
  explicit Target(const std::string& program = "sleep") {
    // posix_spawnp takes non-const char pointers, hence writable arrays; argv[0] stays "sleep"
    // even when `program` is a link.
    char sleep[] = "sleep";
    char seconds[] = "infinity";  // ended by the test, however long it takes
    char* argv[] = {sleep, seconds, nullptr};
    // A spawn failure leaves pid -1, which every test rejects with ASSERT_GT before using the
    // target.
    if (posix_spawnp(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Target() {
    // Only a target not yet reaped is killed, and it is then waited for, so no child outlives the
    // test as a zombie.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      wait_status();
    }
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Field 22 of its stat line: the start time in clock ticks since boot.
  [[nodiscard]] std::uint64_t start_time() const {
    const std::string stat = read_text("/proc/" + std::to_string(pid_) + "/stat");
    // The text after the last ")" starts at field 3 (state); twenty words on, the last one read is
    // field 22.
    std::istringstream words(stat.substr(stat.rfind(')') + 1));
    std::string word;
    for (int index = 0; index <= 19; ++index) words >> word;
    return std::stoull(word);
  }

  // Whether it still runs (false once it ended; then `signal` is set).
  bool running() {
    if (reaped_) return false;
    int status = 0;
    // With WNOHANG a return of 0 means the child still runs; any other return records the status
    // and marks it reaped.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    record(status);
    return false;
  }

  // Waits for it to end and returns the signal that ended it (0 for none).
  int wait_status() {
    if (!reaped_) {
      int status = 0;
      // Retries a wait interrupted by a signal.
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      record(status);
    }
    return signal_;
  }

 private:
  void record(int status) {
    reaped_ = true;
    // A normal exit records 0, so wait_status can tell a SIGTERM end from any other.
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int signal_ = 0;
};

// Whether python3's pidfd_open reports ENOSYS here (a kernel without pidfd).
// Any other failure, a python3 without pidfd_open included, is left to the
// tests to show.
bool pidfd_open_reports_enosys() {
  // Asks for a pidfd of this test's own process; only an OSError with ENOSYS exits 3, and a
  // missing pidfd_open raises an uncaught error whose exit status is not 3.
  const std::string probe =
      "python3 -I -c 'import errno, os\n"
      "try: os.pidfd_open(" + std::to_string(getpid()) + ")\n"
      "except OSError as error: raise SystemExit(3 if error.errno == errno.ENOSYS else 0)' 2>/dev/null";
  // On POSIX std::system returns a wait status, hence WIFEXITED and WEXITSTATUS.
  const int status = std::system(probe.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

// Every run with --distribution is run as its --exec command here, so the real helper meets the
// processes this test starts.
constexpr std::string_view kRunLocally =
    "rule prefix --distribution\n"
    "  mode run-exec\n";

// The helper's outcome, with a deadline and a limit that no machine's speed
// reaches (PastDeadlineIsExpired gives a deadline of its own).
std::string run_helper(const TerminationRequest& request) {
  // The sum is cast back to system_clock's own duration before action_deadline takes it; the
  // deadline then lies kFinishingRunLimit plus 10 s ahead.
  const auto far = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::now() + test::kFinishingRunLimit);
  return action_run_helper_with(request, action_deadline(far), test::kFinishingRunLimit);
}

class ActionHelper : public testing::Test {
 protected:
  void SetUp() override {
    // Without pidfd these tests could only show "unsupported", so they are skipped.
    if (pidfd_open_reports_enosys()) GTEST_SKIP() << "pidfd_open reports ENOSYS here";
  }

  TerminationRequest request_for(const Target& target, ActionScope scope) {
    // Uses the target's real PID and stat start time, so the request matches the live process
    // unless a test changes it.
    auto request = action_build_request(scope, wsl_process(static_cast<std::uint32_t>(target.pid()),
                                                           target.start_time(), "sleep"));
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot return a value from a non-void
    // function.
    EXPECT_TRUE(request.ok());
    return *request;
  }

  // The helper's own result line and exit code for these arguments.
  static CommandOutput run_args(const std::vector<std::string>& args) {
    // Calls wsl.exe directly with hand-edited arguments, bypassing action_helper_args, so a test
    // can break one argument at a time.
    auto run = run_command("wsl.exe", args, test::kFinishingRunLimit);
    EXPECT_TRUE(run.ok()) << run.error().message;
    // An empty CommandOutput on failure makes the caller's checks fail instead of reading a
    // missing value.
    return run.ok() ? *run : CommandOutput{};
  }

  // Declared before `scope`, so the folder exists when FakeScope is built from its path (members
  // start in declaration order).
  WslScenario scenario{std::string(kRunLocally)};
  FakeScope scope{scenario.dir.path()};
};

TEST_F(ActionHelper, AcceptedSendsSigterm) {
  Target target;
  ASSERT_GT(target.pid(), 0);
  EXPECT_EQ(run_helper(request_for(target, local_scope())), kAccepted);
  // The outcome text alone is not enough: the target must really have ended by SIGTERM.
  EXPECT_EQ(target.wait_status(), SIGTERM);
}

// The bundled hosts that `scripts/demo` and the terminal tests run against
// take a confirmed termination through to this machine's process.
TEST_F(ActionHelper, AcceptedOnTheBundledHosts) {
  for (const char* host : {"demo", "simulated_host"}) {
    SCOPED_TRACE(host);
    // A second FakeScope, named after each bundled host, is made inside the fixture's own; the
    // helper must still reach the local target through it.
    FakeScope bundled(host);
    Target target;
    ASSERT_GT(target.pid(), 0);
    EXPECT_EQ(run_helper(request_for(target, local_scope())), kAccepted);
    EXPECT_EQ(target.wait_status(), SIGTERM);
  }
}

TEST_F(ActionHelper, StaleTargetsAreNotSignalled) {
  struct StaleCase {
    std::string label;
    std::function<void(TerminationRequest&)> change;
  };
  const std::vector<StaleCase> cases = {
      {"restarted: other start time", [](TerminationRequest& r) { r.start_id += 1; }},
      {"other boot", [](TerminationRequest& r) { r.action_scope.boot = "00000000-0000-0000-0000-000000000000"; }},
      {"other pid namespace", [](TerminationRequest& r) { r.action_scope.pid_namespace = "pid:[1]"; }},
      {"other mount namespace", [](TerminationRequest& r) { r.action_scope.mount_namespace = "mnt:[1]"; }},
      {"other user", [](TerminationRequest& r) { r.action_scope.uid = std::to_string(geteuid() + 1); }},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.label);
    Target target;
    ASSERT_GT(target.pid(), 0);
    TerminationRequest request = request_for(target, local_scope());
    c.change(request);
    EXPECT_EQ(run_helper(request), kStale);
    EXPECT_TRUE(target.running());
  }
}

TEST_F(ActionHelper, GoneTargetIsStale) {
  TerminationRequest request;
  {
    Target target;
    ASSERT_GT(target.pid(), 0);
    // The target is killed and reaped when the block ends, so the request points at a process that
    // is gone.
    request = request_for(target, local_scope());
  }
  EXPECT_EQ(run_helper(request), kStale);
}

TEST_F(ActionHelper, PastDeadlineIsExpired) {
  Target target;
  ASSERT_GT(target.pid(), 0);
  // Ten seconds after a moment twenty seconds back: a deadline already ten seconds past.
  const std::uint64_t past = action_deadline(std::chrono::system_clock::now() - 20s);
  EXPECT_EQ(action_run_helper_with(request_for(target, local_scope()), past, test::kFinishingRunLimit), kExpired);
  EXPECT_TRUE(target.running());
}

// Puts python code before the helper's own, in the same module, so that it
// can stand in for what the helper calls.
void run_first(std::vector<std::string>& args, const std::string& code) { args[6] = code + "\n" + args[6]; }

// os.pidfd_open raising the OSError of `error` (an errno name).
std::function<void(std::vector<std::string>&)> pidfd_open_raising(const std::string& error) {
  // The errno name is captured by value and becomes errno.NAME in the raised OSError.
  return [error](std::vector<std::string>& args) {
    run_first(args, "import errno, os\n"
                    "def pidfd_open(pid, flags=0):\n"
                    "    raise OSError(errno." + error + ", os.strerror(errno." + error + "))\n"
                    "os.pidfd_open = pidfd_open");
  };
}

// At exit, writes to standard error how many pidfds the helper opened and
// how many of them are still open.
void count_pidfds(std::vector<std::string>& args) {
  // Wraps the real pidfd_open to keep every descriptor it returns; one counts as still open while
  // its /proc/self/fd link names a pidfd.
  run_first(args,
            "import atexit, os, sys\n"
            "pidfd_open, pidfds = os.pidfd_open, []\n"
            "def counted(pid, flags=0):\n"
            "    pidfds.append(pidfd_open(pid, flags))\n"
            "    return pidfds[-1]\n"
            "def still_open(fd):\n"
            "    try:\n"
            "        return 'pidfd' in os.readlink('/proc/self/fd/%d' % fd)\n"
            "    except OSError:\n"
            "        return False\n"
            "os.pidfd_open = counted\n"
            "atexit.register(lambda: print('pidfds opened %d, left open %d'\n"
            "                              % (len(pidfds), sum(map(still_open, pidfds))), file=sys.stderr))");
}

TEST_F(ActionHelper, ResultLinesWithoutSignal) {
  Target target;
  ASSERT_GT(target.pid(), 0);
  // A deadline of 4'000'000'000 seconds is far enough ahead that no case here expires unless it
  // sets its own.
  const std::vector<std::string> good = action_helper_args(request_for(target, local_scope()), 4'000'000'000);
  struct ArgsCase {
    std::string label;
    std::function<void(std::vector<std::string>&)> change;
    std::string line;
    const char* text;
    std::string stderr_bytes{};
  };
  // Unreadable or missing arguments give "failed"; PID 1, start 0, a missing pidfd API, ENOSYS and
  // EINVAL give "unsupported"; ESRCH stale; EPERM denied; EMFILE failed.
  const std::vector<ArgsCase> cases = {
      {"pid not a number", [](auto& a) { a[7] = "12x"; }, "QORVEX_ACTION:failed\n", kUnavailable},
      {"uid not a number", [](auto& a) { a[12] = "root"; }, "QORVEX_ACTION:failed\n", kUnavailable},
      {"deadline not a number", [](auto& a) { a[13] = "soon"; }, "QORVEX_ACTION:failed\n", kUnavailable},
      {"missing deadline", [](auto& a) { a.pop_back(); }, "QORVEX_ACTION:failed\n", kUnavailable},
      {"pid 1", [](auto& a) { a[7] = "1"; }, "QORVEX_ACTION:unsupported\n", kUnsupported},
      {"start 0", [](auto& a) { a[8] = "0"; }, "QORVEX_ACTION:unsupported\n", kUnsupported},
      {"no os.pidfd_open", [](auto& a) { run_first(a, "import os\ndel os.pidfd_open"); },
       "QORVEX_ACTION:unsupported\n", kUnsupported},
      {"no signal.pidfd_send_signal", [](auto& a) { run_first(a, "import signal\ndel signal.pidfd_send_signal"); },
       "QORVEX_ACTION:unsupported\n", kUnsupported},
      {"pidfd_open: ENOSYS", pidfd_open_raising("ENOSYS"), "QORVEX_ACTION:unsupported\n", kUnsupported},
      {"pidfd_open: EINVAL", pidfd_open_raising("EINVAL"), "QORVEX_ACTION:unsupported\n", kUnsupported},
      {"pidfd_open: ESRCH", pidfd_open_raising("ESRCH"), "QORVEX_ACTION:stale\n", kStale},
      {"pidfd_open: EPERM", pidfd_open_raising("EPERM"), "QORVEX_ACTION:denied\n", kDenied},
      {"pidfd_open: EMFILE", pidfd_open_raising("EMFILE"), "QORVEX_ACTION:failed\n", kUnavailable},
      {"pidfd closed when stale",
       [](auto& a) {
         // A start identity one higher makes the target look restarted; the pidfd opened for it
         // must still be closed.
         a[8] = std::to_string(std::stoull(a[8]) + 1);
         count_pidfds(a);
       },
       "QORVEX_ACTION:stale\n", kStale, "pidfds opened 1, left open 0\n"},
      {"pidfd closed when expired",
       [](auto& a) {
         // A deadline of 1 second is long past; the expected count shows one pidfd is opened
         // before it is reported expired, and then closed.
         a[13] = "1";
         count_pidfds(a);
       },
       "QORVEX_ACTION:expired\n", kExpired, "pidfds opened 1, left open 0\n"},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = good;
    c.change(args);
    const CommandOutput output = run_args(args);
    EXPECT_EQ(output.stdout_bytes, c.line);
    EXPECT_EQ(output.stderr_bytes, c.stderr_bytes);
    // Every outcome here exits 1 and leaves the target running; only the accepted run at the end
    // signals it.
    EXPECT_EQ(output.exit_code, 1U);
    EXPECT_EQ(action_outcome_text(output), c.text);
    EXPECT_TRUE(target.running());
  }
  // The unaltered arguments open exactly one pidfd, close it, and end the target with SIGTERM.
  std::vector<std::string> args = good;
  count_pidfds(args);
  const CommandOutput accepted = run_args(args);
  EXPECT_EQ(action_outcome_text(accepted), kAccepted);
  EXPECT_EQ(accepted.stderr_bytes, "pidfds opened 1, left open 0\n");
  EXPECT_EQ(target.wait_status(), SIGTERM);
}

// The file of `program` in PATH, or empty.
std::string find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  // PATH is split on ":" and the first executable match wins.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string file = dir + "/" + program;
    if (access(file.c_str(), X_OK) == 0) return file;
  }
  return {};
}

// The start time is taken after the last ")" of the stat line, so a process
// name with parentheses and blanks moves no field.
TEST_F(ActionHelper, TargetNamesWithParentheses) {
  const std::string sleep = find_in_path("sleep");
  ASSERT_FALSE(sleep.empty());
  TempDir links{"qorvex-action-names"};
  struct NameCase {
    std::string name;
    bool restarted;
    const char* text;
  };
  // Names with ")" and blanks would shift the stat fields if they were split before the last ")";
  // the last case repeats the first name with a wrong start identity to show it is still checked.
  const std::vector<NameCase> cases = {
      {"x) 1 2 3 (y", false, kAccepted},
      {"a) b)", false, kAccepted},
      {") (", false, kAccepted},
      {"x) 1 2 3 (y", true, kStale},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The link's file name becomes the process name.
    const std::string link = links.path() + "/" + c.name;
    // The first and last names are the same, and create_symlink fails on an existing path, so any
    // earlier link is removed first.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(sleep, link);
    Target target(link);
    ASSERT_GT(target.pid(), 0);
    // The names stay within the 15 characters comm keeps, so comm shows the whole link name,
    // proving the process name came from it.
    ASSERT_EQ(read_text("/proc/" + std::to_string(target.pid()) + "/comm"), c.name + "\n");
    TerminationRequest request = request_for(target, local_scope());
    if (c.restarted) request.start_id += 1;
    EXPECT_EQ(run_helper(request), c.text);
    if (c.restarted) {
      EXPECT_TRUE(target.running());
    } else {
      EXPECT_EQ(target.wait_status(), SIGTERM);
    }
  }
}

// The helper runs as another user with that user's id as its argument, so
// only the kernel's permission check stands between it and the target.
TEST(ActionHelperAsOtherUser, IsDenied) {
  // Runs as uid and gid 65534 with no supplementary groups.
  constexpr const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  if (pidfd_open_reports_enosys()) GTEST_SKIP() << "pidfd_open reports ENOSYS here";
  // The other user may not reach a python3 under root's home: the system's own.
  constexpr const char* kSystemPath = "/usr/bin:/bin";
  const std::string probe =
      std::string("env PATH=") + kSystemPath + " " + kAsNobody + " python3 -I -c pass 2>/dev/null";
  // Switching user needs root, and python3 must start as that user; otherwise the test is skipped.
  if (geteuid() != 0 || std::system(probe.c_str()) != 0) {
    GTEST_SKIP() << "cannot run python3 as another user here";
  }
  // Adds the system PATH and the setpriv prefix to the local-run rules, so the helper itself runs
  // as the other user.
  WslScenario as_nobody(std::string(kRunLocally) + "  env PATH " + kSystemPath + "\n  exec-prefix " + kAsNobody +
                        "\n");
  FakeScope scope(as_nobody.dir.path());
  Target target;
  ASSERT_GT(target.pid(), 0);
  auto request = action_build_request(
      local_scope("65534"), wsl_process(static_cast<std::uint32_t>(target.pid()), target.start_time(), "sleep"));
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(run_helper(*request), kDenied);
  EXPECT_TRUE(target.running());
}

#endif

}  // namespace
}  // namespace qorvex
