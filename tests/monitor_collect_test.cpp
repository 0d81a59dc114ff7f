// The one-shot measurement over scripted sources: the order of the calls,
// the warnings in their order, the fatal and optional failures, the edge
// cases of a measurement, and one run against the stand-in programs.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "container_test_support.hpp"
#include "docker.hpp"
#include "fake_env.hpp"
#include "monitor.hpp"
#include "winhost.hpp"
#include "wslc.hpp"

namespace qorvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fake clock starts an hour past the zero time point, and every elapsed-time check below
// measures `now() - kStart`; distro samples are also stamped from this point, three seconds per
// call.
const MonoTime kStart = MonoTime{} + std::chrono::hours(1);
// Written into both the distro system counters and every container probe sample, so all samples in
// one measurement report the same boot id.
constexpr const char* kBoot = "01234567-89ab-cdef-0123-456789abcdef";

// A scripted host: every source logs its call and answers from the fields
// below. The default answers make a sound measurement on 4 logical CPUs with
// a 3 s interval: the primary WSL distro Ubuntu (a shell, with `buildkit`
// also a BuildKit process; its kernel one CPU busy), the additional distro
// Debian, two
// Windows samples, the WSLC container w1 and the Docker container d1, each a
// fifth of a CPU busy in its cgroup.
class FakeWorld {
 public:
  // WSL.
  Result<std::optional<std::string>> default_distro = std::optional<std::string>("Ubuntu");
  // Each listing, whether the selection's running list or a pass's discovery, takes the entry at
  // index min(listings so far, size - 1); with the one default entry every listing answers Ubuntu
  // and Debian.
  std::vector<std::vector<std::string>> running = {{"Ubuntu", "Debian"}};  // per listing; the last repeats
  // Call numbers count from 1 per distro, so {"Ubuntu", 2} fails only Ubuntu's second sample,
  // which is pass 2.
  std::set<std::pair<std::string, int>> failing_samples;                  // (distro, call)
  // wsl.exe runs that hang until their time limit, which the clock then shows.
  std::map<std::string, int> stuck_from;  // distro -> first call that hangs
  // Makes the default-distro question time out, which moves the fake clock forward by one run
  // limit.
  bool default_stuck = false;
  // Makes both the selection's running list and every discovery listing time out, since both go
  // through next_running.
  bool listing_stuck = false;
  // Adds a Docker-environment process to Ubuntu's sample, used to check where BuildKit rows end up
  // with and without the Docker collector.
  bool buildkit = false;
  // Windows.
  std::vector<std::uint32_t> windows_counts = {4, 4, 4};
  // The initial sample and the resample share one counter, so call 2 is the second Windows call of
  // either kind.
  std::set<int> failing_windows;  // calls of sample_windows
  bool count_fails = false;
  // When set, the metadata query fails with this text after its delay has passed.
  std::optional<std::string> metadata_error;
  // Time the metadata query takes on the fake clock; it is added whether or not the query then
  // fails.
  std::chrono::nanoseconds metadata_takes{0};
  // Containers: statistics calls that fail, throw or list nothing.
  std::set<int> wslc_failing;
  // Calls listed here answer available but with no rows and no probes.
  std::set<int> wslc_empty;
  // The throw happens on the container thread inside the stats call, not on the main thread.
  bool wslc_throws = false;
  std::set<int> docker_failing;

  // The container threads log while the main thread does, so every log access holds the mutex.
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(text));
  }
  // Returns a copy, so callers can search it after the lock is released.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The calls of the main thread (every container call left out).
  std::vector<std::string> main_log() {
    auto all = log();
    std::erase_if(all, [](const std::string& line) {
      // Container threads run alongside the main thread, so their lines interleave in no fixed
      // order; dropping every "wslc", "docker" and "container sleep" line leaves a sequence that
      // can be compared exactly.
      return line.starts_with("wslc") || line.starts_with("docker") || line.starts_with("container");
    });
    return all;
  }
  // The clock never follows real time: only the main thread's sleep, a timed-out run and the
  // metadata delay move it.
  MonoTime now() {
    std::lock_guard lock(mutex_);
    return clock_;
  }
  void advance(std::chrono::nanoseconds length) {
    std::lock_guard lock(mutex_);
    clock_ += length;
  }

  Result<DistroSample> sample_distro(const std::string& name) {
    // Per-distro counter starting at 1, so the first pass is call 1 for every distro.
    const int call = ++distro_calls_[name];
    record("sample " + name);
    // Once a distro's call reaches the hanging point, this and every later call time out and each
    // advances the clock again, so the elapsed-time checks show how many runs were actually made.
    if (const auto stuck = stuck_from.find(name); stuck != stuck_from.end() && call >= stuck->second) {
      return time_out();
    }
    if (failing_samples.contains({name, call})) return Error::msg(name + " sampling failed");
    DistroSample sample;
    // Stamped three seconds apart by call number, independent of the fake clock: call 1 at kStart,
    // call 2 at kStart + 3 s, call 3 at kStart + 6 s.
    sample.captured_at = kStart + seconds(3) * (call - 1);
    // A cumulative value that grows by one per call, so each process shows the same steady
    // increase between any two passes.
    const double pass = call;
    if (name == "Ubuntu") {
      // Ubuntu's shell is pid 10 with 4096 bytes, which shows up as the row "wsl:10" and in the
      // WSL memory total.
      sample.processes.push_back(ProcessSample{"bash", std::nullopt, 0, 10, Environment::Wsl, pass, 4096});
      if (buildkit) {
        // pid 11 tagged with the source "buildkit::abc"; with the Docker collector off it
        // reappears as "wsl:11" and raises the WSL CPU total from 15 to 20.
        sample.processes.push_back(
            ProcessSample{"buildkit-runc", "buildkit::abc", 0, 11, Environment::Docker, pass / 2, 1024});
      }
      SystemCounters counters;
      counters.boot_id = kBoot;
      // 300 user ticks per call at 100 ticks per second over 3 s of uptime: 300 / 100 = 3 s of CPU
      // in 3 s, one CPU busy, which on the 4 Windows logical CPUs is the 25 % the tests start
      // from.
      counters.user = static_cast<std::uint64_t>(300 * (call - 1));
      counters.uptime_seconds = 100.0 + 3.0 * (call - 1);
      counters.clock_ticks = 100;
      // Differs from the Windows count of 4, and the snapshot still reports 4, so the host count
      // comes from the Windows side.
      counters.cpu_count = 8;
      sample.system = counters;
    } else {
      // Every other distro has one process, pid 20 with 512 bytes, carrying the distro name as its
      // source.
      sample.processes.push_back(ProcessSample{"sleep", name, 0, 20, Environment::Wsl, pass, 512});
    }
    return sample;
  }

  // The label tells initial samples from resamples in the log, while the call number is shared.
  Result<WindowsSample> sample_windows(std::string_view what) {
    const int call = ++windows_calls_;
    record(std::string(what));
    if (failing_windows.contains(call)) return Error::msg("host sample failed");
    WindowsSample sample;
    const auto k = static_cast<std::uint64_t>(call);
    // The System process (pid 4, 1000 bytes) and vmmemWSL (pid 50, 2000 bytes); the Windows memory
    // total of 1000 shows the VM host's memory is left out.
    sample.processes = {
        ProcessSample{"System", std::nullopt, 1, 4, Environment::Windows, 1.0 * call, 1000},
        ProcessSample{"vmmemWSL", std::nullopt, 2, 50, Environment::Windows, 2.0 * call, 2000},
    };
    // Both counters grow linearly with the call number, so each interval shows the same partition
    // of host CPU.
    sample.host_cpu = HostCpuCounters{1000 * k, 4000 * k};
    // The snapshot's host memory is expected to equal exactly this pair.
    sample.host_memory = HostMemory{16 << 20, 8 << 20};
    sample.cpu_accounting = Sample{};
    // Unlike the distro samples, stamped from the fake clock, so a slow step between samples shows
    // in this timestamp.
    sample.captured_at = now();
    // Grows by the same step per call, matching the fixed spacing of the other counters.
    sample.process_timestamp = 30'000'000 * k;
    // Indexed by call - 1, so the list needs an entry for every Windows call the measurement
    // makes; setting {4, 8, 8} makes the count change between the first and second sample.
    sample.logical_cpu_count = windows_counts.at(static_cast<std::size_t>(call - 1));
    return sample;
  }

  // Between calls uptime grows by 3 and the CPU value by 0.6: 0.6 / 3 = 0.2 of a CPU, a fifth,
  // which is 5 % of 4 logical CPUs and is what is subtracted from WSL for each container.
  static CpuCounterSample probe_sample(const std::string& key, int call) {
    return CpuCounterSample{key, kBoot, kStart + seconds(call), 100.5 + 3.0 * (call - 1), 0.6 * (call - 1)};
  }

  Result<ContainerCollection> wslc_stats(std::uint32_t count) {
    const int call = ++wslc_calls_;
    record("wslc stats " + std::to_string(count));
    // This reaches monitor_collect as an exception from the container thread; the expected result
    // is a "panicked" warning and no WSLC totals.
    if (wslc_throws) throw std::runtime_error("boom");
    if (wslc_failing.contains(call)) return Error::msg("wslc stats failed");
    ContainerCollection collection;
    collection.available = true;
    // Returning here, before any row or probe is added, leaves nothing to measure, which the
    // measurement must handle without waiting a container window.
    if (wslc_empty.contains(call)) return collection;
    // w1 reports 6 % CPU and 300 bytes, yet the WSLC total is expected to be 5 %, the figure the
    // probes give.
    ResourceRow row = test::container_row("w1", "api", Environment::Wslc);
    row.cpu_percent = 6.0;
    row.memory_bytes = 300;
    collection.rows.push_back(row);
    // The probe key is passed through unchanged; only its pairing with w1 and the captured values
    // matter here.
    collection.probes.push_back(ContainerProbe{"w1", probe_sample("5:6", call)});
    return collection;
  }

  Result<DockerCollection> docker_stats(std::uint32_t count) {
    const int call = ++docker_calls_;
    record("docker stats " + std::to_string(count));
    // Docker has no throwing or empty cases; only failing call numbers are scripted.
    if (docker_failing.contains(call)) return Error::msg("docker stats failed");
    DockerCollection collection;
    collection.available = true;
    ResourceRow row = test::container_row("d1", "web", Environment::Docker);
    row.cpu_percent = 7.0;
    row.memory_bytes = 700;
    // The second member of the entry is left empty.
    collection.entries.push_back(ContainerEntry{row, {}});
    collection.probes.push_back(ContainerProbe{"d1", probe_sample("42:77", call)});
    return collection;
  }

  // Every container gets a single process with id 1, giving the rows "wslc:w1:1" and
  // "docker:d1:1"; its CPU is 4 % divided by the count passed in.
  static Result<std::vector<ResourceRow>> list_processes(const std::string& id, std::uint32_t count) {
    ResourceRow row = test::process_of(id, 1, id == "w1" ? Environment::Wslc : Environment::Docker);
    row.cpu_percent = 4.0 / count;
    return std::vector<ResourceRow>{row};
  }

  // Each lambda captures this world, so the world must outlive every use of the returned sources,
  // including the container threads.
  MonitorSources sources() {
    MonitorSources s;
    s.wsl.default_distro = [this]() -> Result<std::optional<std::string>> {
      record("default distro");
      // A stuck answer still logs the call first, so the log shows the question was asked once.
      if (default_stuck) return time_out();
      return default_distro;
    };
    // Shares next_running with discovery, so one counter orders selection and pass listings
    // together.
    s.wsl.running_distros = [this] { return next_running("running distros"); };
    // The second argument is ignored; each sampler forwards to sample_distro by name, so call
    // counts are per distro name rather than per sampler object.
    s.wsl.make_sampler = [this](const std::string& distro, const std::optional<std::string>&) {
      return std::unique_ptr<DistroSampler>(std::make_unique<Sampler>(*this, distro));
    };
    s.wsl.make_discovery = [this] { return std::unique_ptr<DistroDiscovery>(std::make_unique<Discovery>(*this)); };
    s.sample_windows = [this] { return sample_windows("windows sample"); };
    s.resample = [this] { return sample_windows("windows resample"); };
    // Logged so tests can see when the count is queried; with --wsl-only it comes right after the
    // first pass.
    s.logical_cpu_count = [this]() -> Result<std::uint32_t> {
      record("cpu count");
      if (count_fails) return Error::msg("count failed");
      return 4u;
    };
    s.app_metadata = [this]() -> Result<WindowsAppMetadata> {
      record("metadata");
      // Advancing before the error check makes a failed query take as long as a successful one.
      advance(metadata_takes);
      if (metadata_error) return Error::msg(*metadata_error);
      return WindowsAppMetadata{};
    };
    s.wslc_stats = [this](std::uint32_t count) { return wslc_stats(count); };
    s.wslc_processes = [this](ContainerCollection& collection, std::uint32_t count) {
      record("wslc processes");
      // Runs the real per-container collection with the scripted list_processes, so its handling
      // of the collection is what gets checked.
      wslc_collect_container_processes(collection, count, list_processes);
    };
    s.docker_stats = [this](std::uint32_t count) { return docker_stats(count); };
    s.docker_processes = [this](DockerCollection& collection, std::uint32_t count) {
      record("docker processes");
      docker_collect_container_processes(collection, count, list_processes);
    };
    s.sleep = [this](std::chrono::nanoseconds length) {
      const auto ms = std::chrono::duration_cast<milliseconds>(length).count();
      // main_thread_ is taken when the world is built, so the world must be built on the thread
      // that calls monitor_collect; only that thread's sleeps move the clock.
      if (std::this_thread::get_id() == main_thread_) {
        record("sleep " + std::to_string(ms));
        advance(length);
      } else {
        // Container waits are only logged, so the fake clock measures the main thread alone.
        record("container sleep " + std::to_string(ms));
      }
    };
    s.now = [this] { return now(); };
    return s;
  }

 private:
  // Reads nothing itself: each sample call goes straight to the world under this distro's name.
  class Sampler final : public DistroSampler {
   public:
    Sampler(FakeWorld& world, std::string distro) : world_(world), distro_(std::move(distro)) {}
    Result<DistroSample> sample() override { return world_.sample_distro(distro_); }

   private:
    FakeWorld& world_;
    std::string distro_;
  };
  // Every discovery listing goes through the same counter as the selection's running list.
  class Discovery final : public DistroDiscovery {
   public:
    explicit Discovery(FakeWorld& world) : world_(world) {}
    Result<std::vector<std::string>> list() override { return world_.next_running("discovery"); }

   private:
    FakeWorld& world_;
  };

  // One run that ran into the time limit of the wsl.exe runs.
  Error time_out() {
    // Moves the clock by the run limit; the tests' 63 s totals are this one limit plus the 3 s
    // interval.
    advance(kWslRunLimit);
    return Error::timed_out("command exceeded 60000 ms");
  }

  Result<std::vector<std::string>> next_running(const std::string& what) {
    record(what);
    if (listing_stuck) return time_out();
    // With the four-entry list used for a distro vanishing, the selection gets index 0, passes 1
    // to 3 get 1 to 3, and any later listing keeps index 3.
    const std::size_t call = std::min(running_calls_++, running.size() - 1);
    return running[call];
  }

  // Guards the log and the clock, which container threads reach through record and now.
  std::mutex mutex_;
  std::vector<std::string> log_;
  MonoTime clock_ = kStart;
  // Keyed by distro name, counting from zero before each name's first sample.
  std::map<std::string, int> distro_calls_;
  int windows_calls_ = 0;
  int wslc_calls_ = 0;
  int docker_calls_ = 0;
  // Counts listings of either kind; next_running clamps it to the last scripted entry.
  std::size_t running_calls_ = 0;
  std::thread::id main_thread_ = std::this_thread::get_id();
};

// Sets a 3 s interval before the change runs, so a change may replace it; captureless lambdas
// convert to this function pointer.
CollectorConfig config_with(void (*change)(CollectorOptions&) = nullptr) {
  CollectorConfig config;
  config.options.interval = Duration{3, 0};
  if (change) change(config.options);
  return config;
}

// On failure the error is reported and an empty snapshot returned, so the test body keeps running
// and its later expectations fail visibly instead of crashing.
MonitorSnapshot collect(FakeWorld& world, const CollectorConfig& config = config_with()) {
  auto snapshot = monitor_collect(config, world.sources());
  EXPECT_TRUE(snapshot.ok()) << snapshot.error().message;
  return snapshot.ok() ? std::move(*snapshot) : MonitorSnapshot{};
}

std::vector<std::string> row_ids(const std::vector<ResourceRow>& rows) {
  std::vector<std::string> out;
  // Formats each row as environment text and id, for example "wsl:10" or "docker:d1:1".
  for (const auto& row : rows) out.push_back(std::string(environment_text(row.environment)) + ":" + row.id);
  return out;
}

// Finds the nth match counting from zero: `nth--` runs only when the line matches, so nth = 2
// returns the third match.
std::size_t index_of(const std::vector<std::string>& log, const std::string& line, std::size_t nth = 0) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == line && nth-- == 0) return i;
  }
  ADD_FAILURE() << "not in the log: " << line;
  // On a miss the log size is returned after recording a failure, so comparisons using the index
  // still run.
  return log.size();
}

TEST(MonitorCollect, SoundMeasurement) {
  FakeWorld world;
  const MonitorSnapshot snapshot = collect(world);

  // One distro selection, three WSL passes with discovery in each, Windows samples around the
  // interval, and metadata last; container calls are checked separately below.
  EXPECT_EQ(world.main_log(), (std::vector<std::string>{
                                  "default distro", "running distros",                     // selection
                                  "sample Ubuntu", "discovery", "sample Debian",           // pass 1
                                  "windows sample",                                        // Windows 1
                                  "sleep 3000",                                            // the interval
                                  "sample Ubuntu", "discovery", "sample Debian",           // pass 2
                                  "sample Ubuntu", "discovery", "sample Debian",           // pass 3
                                  "windows sample",                                        // Windows 2
                                  "metadata",
                              }));
  // The container threads start after the first Windows sample and are joined
  // before pass 3; each takes two samples a container window apart.
  const auto log = world.log();
  const std::size_t windows_first = index_of(log, "windows sample");
  // The third "sample Ubuntu" opens pass 3, so the container work must finish before this index.
  const std::size_t pass3 = index_of(log, "sample Ubuntu", 2);
  for (const std::string tool : {"wslc", "docker"}) {
    SCOPED_TRACE(tool);
    // A tool's first stats call follows the first Windows sample, its second precedes the process
    // listing, and the listing precedes pass 3.
    EXPECT_GT(index_of(log, tool + " stats 4"), windows_first);
    EXPECT_LT(index_of(log, tool + " stats 4", 1), index_of(log, tool + " processes"));
    EXPECT_LT(index_of(log, tool + " processes"), pass3);
  }
  // Each of the two container threads waits once for the whole 3 s interval between its samples.
  EXPECT_EQ(std::count(log.begin(), log.end(), "container sleep 3000"), 2);

  EXPECT_EQ(snapshot.warnings, std::vector<std::string>{});
  ASSERT_TRUE(snapshot.query_source.has_value());
  // WSL rows come first, then Windows, then each container with its process; the Docker process
  // row is expected before its container row.
  EXPECT_EQ(row_ids(snapshot.query_source->rows),
            (std::vector<std::string>{"wsl:10", "wsl:20", "windows:4", "windows:50", "wslc:w1", "wslc:w1:1",
                                      "docker:d1:1", "docker:d1"}));
  EXPECT_EQ(snapshot.host_logical_cpu_count, 4u);
  ASSERT_TRUE(snapshot.cpu_breakdown.has_value());
  // The host CPU figure is the total of the breakdown.
  EXPECT_EQ(snapshot.host_cpu_percent, snapshot.cpu_breakdown->total);
  EXPECT_EQ(snapshot.host_memory, (HostMemory{16 << 20, 8 << 20}));
  EXPECT_FALSE(snapshot.cpu_overlap_unresolved);

  // The overlap: WSL one CPU (25 %) less w1 and d1 (5 % each).
  const EnvironmentTotals& totals = snapshot.environment_totals;
  ASSERT_TRUE(totals.windows && totals.wsl && totals.wslc && totals.docker);
  // The kernel's one busy CPU is 25 % of 4; w1 and d1 at 5 % each are subtracted, leaving 15.
  EXPECT_DOUBLE_EQ(*totals.wsl->cpu_percent, 15.0);
  EXPECT_DOUBLE_EQ(*totals.wslc->cpu_percent, 5.0);
  EXPECT_DOUBLE_EQ(*totals.docker->cpu_percent, 5.0);
  EXPECT_EQ(totals.wsl->memory_bytes, 4096u + 512u);
  EXPECT_EQ(totals.docker->memory_bytes, 700u);
  // System's 1000 bytes only; vmmemWSL's 2000 are not added.
  EXPECT_EQ(totals.windows->memory_bytes, 1000u);  // the VM host is not counted

  // Attribution: the WSL VM host carries the WSL rows and d1.
  ASSERT_EQ(snapshot.tree.groups.size(), 1u);
  EXPECT_EQ(snapshot.tree.wslc_groups.size(), 1u);
  // System is the only application, since vmmemWSL is not treated as one.
  EXPECT_EQ(snapshot.tree.windows_applications.size(), 1u);  // System; the VM host is no application
}

// Each case breaks one required step, and the measurement must fail with that step's error instead
// of returning a snapshot.
TEST(MonitorCollect, FatalSteps) {
  struct Case {
    std::string name;
    void (*change)(FakeWorld&);
    bool wsl_only;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"selection",
       [](FakeWorld& w) {
         // A failing default plus a running list that is one empty listing leaves no distro, so
         // the error names both discovery failures.
         w.default_distro = Error::msg("no default");
         w.running = {{}};
       },
       false, "no WSL distribution is available; install one or pass --distro NAME; discovery failures: "
              "default WSL distro discovery unavailable: no default"},
      {"pass 1", [](FakeWorld& w) { w.failing_samples = {{"Ubuntu", 1}}; }, false, "Ubuntu sampling failed"},
      {"pass 3", [](FakeWorld& w) { w.failing_samples = {{"Ubuntu", 3}}; }, false, "Ubuntu sampling failed"},
      {"Windows 1", [](FakeWorld& w) { w.failing_windows = {1}; }, false, "host sample failed"},
      {"Windows 2", [](FakeWorld& w) { w.failing_windows = {2}; }, false, "host sample failed"},
      {"--wsl-only count", [](FakeWorld& w) { w.count_fails = true; }, true, "count failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    c.change(world);
    CollectorConfig config = config_with();
    // Only the CPU-count case needs --wsl-only, because only that mode asks for the count
    // separately.
    config.options.wsl_only = c.wsl_only;
    const auto snapshot = monitor_collect(config, world.sources());
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error().message, c.error);
  }
}

TEST(MonitorCollect, NothingRunsAfterAFatalWindowsSample) {
  FakeWorld world;
  world.failing_windows = {1};
  ASSERT_FALSE(monitor_collect(config_with(), world.sources()).ok());
  const auto log = world.log();
  // The failing first Windows sample is the last logged call, so neither the interval nor the
  // container threads follow it.
  EXPECT_EQ(log.back(), "windows sample");
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("wslc"); }), 0);
}

TEST(MonitorCollect, WslOnly) {
  FakeWorld world;
  world.running = {{"Ubuntu", "Debian"}};
  const MonitorSnapshot snapshot = collect(world, config_with([](CollectorOptions& o) { o.wsl_only = true; }));
  const auto main_log = world.main_log();
  // --wsl-only samples only the primary distro, with no discovery and no Windows samples, and asks
  // for the CPU count after the first pass.
  EXPECT_EQ(main_log, (std::vector<std::string>{"default distro", "sample Ubuntu", "cpu count", "sleep 3000",
                                                "sample Ubuntu", "sample Ubuntu"}));
  const auto log = world.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("wslc"); }), 0);
  // Docker still lists its processes once, while WSLC is never called.
  EXPECT_EQ(std::count(log.begin(), log.end(), "docker processes"), 1);
  EXPECT_EQ(snapshot.warnings, std::vector<std::string>{
                                   "--wsl-only uses the Windows logical CPU count but disables Windows host "
                                   "attribution"});
  for (const auto& row : snapshot.query_source->rows) EXPECT_NE(row.environment, Environment::Windows);
  EXPECT_TRUE(snapshot.tree.groups.empty());
  // With no Windows attribution, the shell's row stays unmapped; Debian's process is absent
  // because only Ubuntu is sampled.
  EXPECT_EQ(row_ids(snapshot.tree.unmapped_children), (std::vector<std::string>{"wsl:10"}));
  EXPECT_FALSE(snapshot.cpu_breakdown.has_value());
  EXPECT_FALSE(snapshot.environment_totals.windows.has_value());
}

TEST(MonitorCollect, SelectionWarningOnceAndTotalsAbsent) {
  FakeWorld world;
  world.default_distro = Error::msg("wsl.exe hung up");
  const MonitorSnapshot snapshot = collect(world);
  ASSERT_FALSE(snapshot.warnings.empty());
  // The selection falls back to the running list and reports the default-distro failure once, not
  // once per pass.
  EXPECT_EQ(snapshot.warnings.front(), "default WSL distro discovery unavailable: wsl.exe hung up");
  EXPECT_EQ(std::count(snapshot.warnings.begin(), snapshot.warnings.end(), snapshot.warnings.front()), 1);
  EXPECT_EQ(snapshot.environment_totals.wsl->memory_bytes, std::nullopt);  // kernel CPU only
  EXPECT_FALSE(snapshot.environment_totals.docker.has_value());
  EXPECT_TRUE(snapshot.environment_totals.wslc.has_value());
}

TEST(MonitorCollect, PassTwoFails) {
  FakeWorld world;
  world.failing_samples = {{"Ubuntu", 2}};
  const MonitorSnapshot snapshot = collect(world);
  // Ubuntu's second sample fails, yet the measurement continues and warns once.
  EXPECT_EQ(std::count(snapshot.warnings.begin(), snapshot.warnings.end(),
                       "additional WSL sampling unavailable: Ubuntu sampling failed"),
            1);
  EXPECT_EQ(row_ids(snapshot.query_source->rows).front(), "wsl:10");
  ASSERT_TRUE(snapshot.environment_totals.wsl.has_value());
  EXPECT_FALSE(snapshot.environment_totals.wsl->memory_bytes.has_value());
  // WSL stays inclusive at the kernel's full 25 %, with no container subtracted, and Docker totals
  // are absent.
  EXPECT_DOUBLE_EQ(*snapshot.environment_totals.wsl->cpu_percent, 25.0);  // inclusive: Docker needs WSL valid
  EXPECT_FALSE(snapshot.environment_totals.docker.has_value());
}

TEST(MonitorCollect, EmptyFirstWslcSampleDoesNotWait) {
  FakeWorld world;
  // With Docker off and the first WSLC sample empty, the second stats call follows at once with no
  // container wait.
  world.wslc_empty = {1};
  collect(world, config_with([](CollectorOptions& o) { o.no_docker = true; }));
  const auto log = world.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "container sleep 3000"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "wslc stats 4"), 2);
}

TEST(MonitorCollect, ContainerWindowIsAtLeastTwoSeconds) {
  FakeWorld world;
  // At a 100 ms interval the main thread sleeps 100 ms, while each container thread still waits
  // 2000 ms between samples.
  collect(world, config_with([](CollectorOptions& o) { o.interval = Duration{0, 100'000'000}; }));
  const auto log = world.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "sleep 100"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "container sleep 2000"), 2);
}

TEST(MonitorCollect, DockerFirstSampleFails) {
  FakeWorld world;
  // Docker's first stats call fails, so no second call is made, yet the BuildKit process still
  // forms a Docker group under its own source.
  world.docker_failing = {1};
  world.buildkit = true;
  const MonitorSnapshot snapshot = collect(world);
  EXPECT_EQ(snapshot.warnings, (std::vector<std::string>{
                                   "Docker collector unavailable: docker stats failed",
                                   "WSL* CPU overlap unresolved: container collection unavailable or warming up; "
                                   "showing inclusive observations",
                               }));
  const auto log = world.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "docker stats 4"), 1);
  EXPECT_FALSE(snapshot.environment_totals.docker.has_value());
  ASSERT_EQ(snapshot.tree.docker_groups.size(), 1u);
  EXPECT_EQ(snapshot.tree.docker_groups[0].container.id, "buildkit::abc");
}

TEST(MonitorCollect, ContainerThreadThatThrows) {
  FakeWorld world;
  world.wslc_throws = true;
  const MonitorSnapshot snapshot = collect(world);
  // The exception comes back as the first warning; without WSLC totals the CPU overlap stays
  // unresolved.
  EXPECT_EQ(snapshot.warnings.front(), "WSLC collector unavailable: WSLC collector panicked");
  EXPECT_FALSE(snapshot.environment_totals.wslc.has_value());
  // Without WSLC the overlap cannot account for every container.
  EXPECT_TRUE(snapshot.cpu_overlap_unresolved);
}

TEST(MonitorCollect, CpuCountChangesBetweenWindowsSamples) {
  FakeWorld world;
  // The first Windows sample reports 4 CPUs and the second 8, so containers are discarded and host
  // CPU becomes N/A, while the reported count is the later 8.
  world.windows_counts = {4, 8, 8};
  const MonitorSnapshot snapshot = collect(world);
  EXPECT_EQ(snapshot.warnings,
            (std::vector<std::string>{
                "Windows logical CPU count changed (4 -> 8)",
                "container collector results discarded because the Windows logical CPU count changed during "
                "sampling (4 -> 8)",
                "Host CPU partition counters unavailable or inconsistent; CPU is N/A",
                "WSL* CPU overlap unresolved: container collection unavailable or warming up; showing inclusive "
                "observations",
            }));
  EXPECT_EQ(row_ids(snapshot.query_source->rows), (std::vector<std::string>{"wsl:10", "wsl:20"}));
  EXPECT_FALSE(snapshot.environment_totals.windows.has_value());
  EXPECT_FALSE(snapshot.environment_totals.wsl.has_value());  // no kernel CPU across a count change either
  EXPECT_EQ(snapshot.host_logical_cpu_count, 8u);
}

TEST(MonitorCollect, DistroMissingFromPassThree) {
  FakeWorld world;
  // The fourth listing, pass 3's discovery, no longer includes Debian, so Debian is dropped with a
  // warning and the WSL memory total is absent.
  world.running = {{"Ubuntu", "Debian"}, {"Ubuntu", "Debian"}, {"Ubuntu", "Debian"}, {"Ubuntu"}};
  const MonitorSnapshot snapshot = collect(world);
  EXPECT_EQ(snapshot.warnings.front(), "additional WSL Debian unavailable: distribution is no longer running");
  for (const auto& row : snapshot.query_source->rows) EXPECT_NE(row.source, std::optional<std::string>("Debian"));
  EXPECT_FALSE(snapshot.environment_totals.wsl->memory_bytes.has_value());
}

TEST(MonitorCollect, MetadataFailureAndOrderOfWarnings) {
  FakeWorld world;
  world.metadata_error = "metadata query failed";
  // Debian fails in pass 2 and WSLC in its second stats call; the warnings are expected in this
  // pass, containers, metadata, overlap order.
  world.wslc_failing = {2};
  world.failing_samples = {{"Debian", 2}};
  const MonitorSnapshot snapshot = collect(world);
  EXPECT_EQ(snapshot.warnings, (std::vector<std::string>{
                                   "additional WSL Debian unavailable: Debian sampling failed",
                                   "WSLC collector unavailable: wslc stats failed",
                                   "Windows application metadata unavailable: metadata query failed",
                                   "WSL* CPU overlap unresolved: container collection unavailable or warming up; "
                                   "showing inclusive observations",
                               }));
  EXPECT_EQ(snapshot.tree.windows_applications.size(), 1u);
}

// The samples are measured against the instant right after the last WSL
// pass: a metadata query that takes half a minute leaves them fresh.
TEST(MonitorCollect, SlowMetadataQueryLeavesTheSamplesFresh) {
  FakeWorld world;
  // The 30 s metadata delay falls after the last WSL pass, so the samples still count as fresh and
  // the result matches the sound measurement.
  world.metadata_takes = seconds(30);
  const MonitorSnapshot snapshot = collect(world);
  EXPECT_FALSE(snapshot.cpu_overlap_unresolved);
  EXPECT_EQ(snapshot.warnings, std::vector<std::string>{});
  EXPECT_DOUBLE_EQ(*snapshot.environment_totals.wsl->cpu_percent, 15.0);
}

TEST(MonitorCollect, NoDockerReturnsBuildKitRowsToTheirDistro) {
  FakeWorld world;
  world.buildkit = true;
  // Without the Docker collector the BuildKit process becomes the WSL row "wsl:11", and no Docker
  // rows appear.
  const MonitorSnapshot snapshot = collect(world, config_with([](CollectorOptions& o) { o.no_docker = true; }));
  EXPECT_EQ(row_ids(snapshot.query_source->rows),
            (std::vector<std::string>{"wsl:10", "wsl:11", "wsl:20", "windows:4", "windows:50", "wslc:w1",
                                      "wslc:w1:1"}));
  EXPECT_FALSE(snapshot.environment_totals.docker.has_value());
  EXPECT_DOUBLE_EQ(*snapshot.environment_totals.wsl->cpu_percent, 20.0);
}

// A wsl.exe run that timed out is not run again within the measurement: its
// later passes report it as the first did, and the measurement waits for the
// time limit once per question.
TEST(MonitorCollect, StuckWslRunsAreWaitedForOnce) {
  // The message time_out gives, which every stuck run reports.
  const std::string stuck = "command exceeded 60000 ms";
  const auto count = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  {
    SCOPED_TRACE("an additional distro");
    FakeWorld world;
    // Debian hangs from its first sample: it is sampled once, warned about once, and the clock
    // shows one run limit plus the 3 s interval.
    world.stuck_from = {{"Debian", 1}};
    const MonitorSnapshot snapshot = collect(world);
    EXPECT_EQ(count(world.main_log(), "sample Debian"), 1);
    EXPECT_EQ(count(world.main_log(), "sample Ubuntu"), 3);
    ASSERT_FALSE(snapshot.warnings.empty());
    EXPECT_EQ(snapshot.warnings.front(), "additional WSL Debian unavailable: " + stuck);
    EXPECT_EQ(count(snapshot.warnings, snapshot.warnings.front()), 1);
    EXPECT_EQ(world.now() - kStart, seconds(63));  // one time limit and the interval
  }
  {
    SCOPED_TRACE("the running list");
    FakeWorld world;
    // Both listings time out: the running list is asked once, no discovery follows, and only the
    // primary distro is sampled.
    world.listing_stuck = true;
    const MonitorSnapshot snapshot = collect(world);
    EXPECT_EQ(world.main_log(), (std::vector<std::string>{"default distro", "running distros", "sample Ubuntu",
                                                          "windows sample", "sleep 3000", "sample Ubuntu",
                                                          "sample Ubuntu", "windows sample", "metadata"}));
    ASSERT_FALSE(snapshot.warnings.empty());
    EXPECT_EQ(snapshot.warnings.front(), "additional WSL distro discovery unavailable: " + stuck);
    EXPECT_EQ(world.now() - kStart, seconds(63));
  }
  {
    SCOPED_TRACE("no answer at all");
    FakeWorld world;
    // Default and list both hang: the measurement fails after two questions, 60 s each, giving 120
    // s.
    world.default_stuck = true;
    world.listing_stuck = true;
    const auto snapshot = monitor_collect(config_with(), world.sources());
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error().message,
              "no WSL distribution is available; install one or pass --distro NAME; discovery failures: "
              "default WSL distro discovery unavailable: " + stuck +
                  "; additional WSL distro discovery unavailable: " + stuck);
    EXPECT_EQ(world.main_log(), (std::vector<std::string>{"default distro", "running distros"}));
    EXPECT_EQ(world.now() - kStart, seconds(120));  // two questions, each asked once
  }
  {
    SCOPED_TRACE("the primary distro from pass 2 on");
    FakeWorld world;
    // Ubuntu hangs from pass 2: that run costs one limit, pass 3 reports the same error without a
    // new run, and the total is 63 s.
    world.stuck_from = {{"Ubuntu", 2}};
    const auto snapshot = monitor_collect(config_with(), world.sources());
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error().message, stuck);  // pass 3 fails as pass 2 did, without a run
    EXPECT_EQ(count(world.main_log(), "sample Ubuntu"), 2);
    EXPECT_EQ(world.now() - kStart, seconds(63));
  }
}

TEST(MonitorSameDistros, NamesIgnoringCaseNotOneToOne) {
  using List = std::vector<std::pair<std::string, DistroSample>>;
  // Debian and debian both match DEBIAN, so the pair counts as the same even though Alpine in the
  // second list matches nothing; reversed, Alpine finds no match, and the two-entry list does not
  // match the one-entry list.
  const List a = {{"Debian", {}}, {"debian", {}}};
  const List b = {{"DEBIAN", {}}, {"Alpine", {}}};
  EXPECT_TRUE(monitor_same_distros(a, b));
  EXPECT_FALSE(monitor_same_distros(b, a));
  EXPECT_FALSE(monitor_same_distros(a, List{{"Debian", {}}}));
  // Two empty lists count as the same.
  EXPECT_TRUE(monitor_same_distros(List{}, List{}));
}

#ifndef _WIN32
// The program's own sources against the stand-ins: Windows from fixtures,
// WSL with this machine's /proc, WSLC and Docker from fixtures. Every run
// gets a limit far above any machine's time: what the stand-ins answer is
// checked here, not the product's limits.
MonitorSources sources_of_finishing_runs() {
  using test::kFinishingRunLimit;
  // Starts from the program's default sources, so the WSL side reads this machine's /proc, and
  // replaces each Windows and container source with one using kFinishingRunLimit.
  MonitorSources sources = monitor_default_sources();
  sources.sample_windows = [] { return sample_windows_host(kFinishingRunLimit); };
  sources.resample = [] { return sample_windows_host(kFinishingRunLimit); };
  sources.logical_cpu_count = [] { return windows_logical_cpu_count(kFinishingRunLimit); };
  sources.app_metadata = [] { return collect_windows_app_metadata(kFinishingRunLimit); };
  sources.wslc_stats = [](std::uint32_t count) {
    // The program name is given explicitly so the scope's fixture answers it.
    return wslc_collect_stats_with_program("wslc.exe", count, test::kFinishingStatsLimits);
  };
  sources.wslc_processes = [](ContainerCollection& collection, std::uint32_t count) {
    wslc_collect_container_processes(collection, count, [](const std::string& id, std::uint32_t cpus) {
      return wslc_list_container_processes(id, cpus, kFinishingRunLimit);
    });
  };
  sources.docker_stats = [](std::uint32_t count) {
    return docker_collect_stats_with_program("docker", count, test::kFinishingStatsLimits);
  };
  sources.docker_processes = [](DockerCollection& collection, std::uint32_t count) {
    docker_collect_container_processes(collection, count, [](const std::string& id, std::uint32_t cpus) {
      return docker_top(id, cpus, kFinishingRunLimit);
    });
  };
  return sources;
}

TEST(MonitorCollect, AgainstTheStandIns) {
  // The scope supplies the "oneshot" fixtures and records every program call for the checks below.
  test::FakeScope scope("oneshot");
  CollectorConfig config;
  // A 100 ms interval keeps the run short; the container window still applies its own minimum.
  config.options.interval = Duration{0, 100'000'000};
  const auto snapshot = monitor_collect(config, sources_of_finishing_runs());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  ASSERT_TRUE(snapshot->query_source.has_value());
  const auto& rows = snapshot->query_source->rows;
  // True when any row has both the given environment and kind.
  const auto has = [&](Environment environment, ResourceKind kind) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const ResourceRow& row) { return row.environment == environment && row.kind == kind; });
  };
  EXPECT_TRUE(has(Environment::Wsl, ResourceKind::Process));
  EXPECT_TRUE(has(Environment::Wslc, ResourceKind::Container));
  EXPECT_TRUE(has(Environment::Docker, ResourceKind::Container));
  EXPECT_TRUE(has(Environment::Docker, ResourceKind::Process));  // from docker top
  // The host count comes from the Windows fixture, not from this machine.
  EXPECT_EQ(snapshot->host_logical_cpu_count, 8u);
  for (const auto& warning : snapshot->warnings) {
    EXPECT_EQ(warning.find("panicked"), std::string::npos) << warning;
  }
  // At least one powershell call shows the Windows sources really ran.
  EXPECT_FALSE(scope.calls("powershell").empty());

  // wslc.exe: the statistics twice, each followed by a probe of both
  // containers, then one listing of each container (w2's answer is this
  // machine's own ps, whose output may need the second attempt).
  std::map<std::string, std::size_t> wslc_calls;
  for (const auto& call : scope.calls("wslc")) {
    const auto arg = [&](std::size_t i) { return i < call.args.size() ? call.args[i] : std::string(); };
    // Stats calls are counted together; every other call is keyed by its first three arguments,
    // such as "exec w1 sh".
    ++wslc_calls[arg(0) == "stats" ? "stats" : arg(0) + " " + arg(1) + " " + arg(2)];
  }
  EXPECT_EQ(wslc_calls["stats"], 2u);
  EXPECT_EQ(wslc_calls["exec w1 sh"], 2u);
  EXPECT_EQ(wslc_calls["exec w2 sh"], 2u);
  EXPECT_EQ(wslc_calls["exec w1 ps"], 1u);
  // w2's listing may need one retry, so one or two calls are accepted.
  EXPECT_GE(wslc_calls["exec w2 ps"], 1u);
  EXPECT_LE(wslc_calls["exec w2 ps"], 2u);
  // After the expected keys are removed, any leftover key is an unexpected wslc.exe call, and the
  // first is printed.
  std::erase_if(wslc_calls, [](const auto& entry) {
    return entry.first == "stats" || entry.first.starts_with("exec w1 ") || entry.first.starts_with("exec w2 ");
  });
  EXPECT_TRUE(wslc_calls.empty()) << wslc_calls.begin()->first;
}
#endif

}  // namespace
}  // namespace qorvex
