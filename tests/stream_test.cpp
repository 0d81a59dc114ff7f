// The stream workers: waits and periods on a fake clock, each worker's cycles
// driven one by one with scripted samplers, the hand-overs between container
// workers, and the real workers against the stand-ins.
#include "stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_env.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------------------
// Fakes

// A clock that only moves when a worker sleeps (or a test moves it).
struct FakeClock {
  // The fake instant starts 1000 s past the zero time point. The scripted samples carry their own
  // instants from kT0, so this clock and the sample instants move independently, and a test that
  // needs a known clock reading sets time itself.
  MonoTime time = MonoTime{} + 1000s;
  // Holds each requested sleep length in call order. Tests compare it with the slices they expect,
  // count its entries, or add them up through slept().
  std::vector<nanoseconds> sleeps;
  // Runs after the length is recorded and the time has moved. A test uses it to set a stop flag at
  // a chosen slice or once a chosen total has been slept.
  std::function<void()> on_sleep;  // runs after every sleep

  // Builds the WorkerClock that the code under test takes. The now function reads time. The sleep
  // function records the length and moves time by it at once, and it ignores the flag it is given,
  // so no sleep here is cut short and any stop check has to happen between slices.
  WorkerClock clock() {
    // Both lambdas capture this, so the FakeClock must outlive every WorkerClock built from it.
    // Each test below keeps the FakeClock in scope for as long as it uses the clock.
    return WorkerClock{[this] { return time; },
                       [this](nanoseconds length, const WaitableFlag&) {
                         // Recording first and calling the hook last lets on_sleep see this sleep
                         // already counted in sleeps and in slept(). The tests that stop after 25
                         // sleeps, or after 1234 ms in all, depend on that.
                         sleeps.push_back(length);
                         time += length;
                         if (on_sleep) on_sleep();
                       }};
  }
  // Adds up every recorded sleep. For example, sleeps of 50, 50 and 20 ms give 120 ms.
  [[nodiscard]] nanoseconds slept() const {
    nanoseconds total{0};
    for (auto s : sleeps) total += s;
    return total;
  }
};

// Takes events with try_recv until the status is anything but Value. It therefore returns on Empty
// as well as on Disconnected and never blocks, and an event sent after the call waits for the next
// drain.
std::vector<StreamEvent> drain(Receiver<StreamEvent>& receiver) {
  std::vector<StreamEvent> events;
  for (;;) {
    auto got = receiver.try_recv();
    if (got.status != RecvStatus::Value) return events;
    events.push_back(std::move(*got.value));
  }
}

// The one event of `events`, of kind T; a test fails (by exception) otherwise.
template <typename T>
const T& only(const std::vector<StreamEvent>& events) {
  // Throwing rather than asserting lets this helper return a reference. gtest reports an exception
  // that escapes a test body as a failure of that test, and the text gives either the event count
  // or the variant index that was found.
  if (events.size() != 1) throw std::runtime_error(std::to_string(events.size()) + " events, not one");
  // get_if gives null for any other alternative of the StreamEvent variant, and the thrown text
  // then names that alternative's index.
  const T* event = std::get_if<T>(&events.front());
  if (event == nullptr) throw std::runtime_error("event index " + std::to_string(events.front().index()));
  return *event;
}

// Makes a process sample whose figures follow from pid: pid 7 gives the name "p7", a start_id of
// 70 and 4096 bytes of memory. Only cpu_time_secs changes between a test's samples, so a CPU share
// comes from the difference in cpu_seconds over the difference in the sample instants.
ProcessSample wsl_process(std::uint32_t pid, double cpu_seconds, std::optional<std::string> source = std::nullopt,
                          Environment environment = Environment::Wsl) {
  ProcessSample sample;
  sample.name = "p" + std::to_string(pid);
  sample.source = std::move(source);
  sample.start_id = pid * 10;
  sample.pid = pid;
  sample.environment = environment;
  sample.cpu_time_secs = cpu_seconds;
  sample.memory_bytes = 4096;
  return sample;
}

// Kernel counters at 100 ticks a second on 4 CPUs, with a fixed boot id and action scope. A test
// turns ticks and uptime into a kernel share: 100 ticks between uptimes of 10 s and 12 s is 1 CPU
// second out of 2 × 4 = 8, which is 12.5%.
SystemCounters kernel_counters(std::uint64_t user_ticks, double uptime) {
  SystemCounters counters;
  counters.boot_id = "boot-1";
  counters.action_scope = ActionScope{"Ubuntu", "boot-1", "4026531836", "4026531840", "1000"};
  counters.user = user_ticks;
  counters.uptime_seconds = uptime;
  counters.clock_ticks = 100.0;
  counters.cpu_count = 4;
  return counters;
}

// Puts the processes, the optional system section and the capture instant together in the order
// the DistroSample aggregate takes them. Elapsed time for the process shares is measured between
// these instants, since the current WSL cycle is given no clock.
DistroSample distro_sample(MonoTime at, std::vector<ProcessSample> processes,
                           std::optional<SystemCounters> system = std::nullopt) {
  return DistroSample{std::move(processes), std::move(system), at};
}

using SampleStep = std::function<Result<DistroSample>()>;

// A distro sampler that answers from a script the test can extend.
struct SamplerScript {
  // Each step runs once, in order, one per sample() call. Because the script is shared, a test may
  // push more steps between cycles.
  std::deque<SampleStep> steps;
  // Counts sample() calls, including those that find the script empty. Tests use it to show that a
  // distro was never sampled, or that a resample took place.
  int calls = 0;
};

// Answers sample() from a script that is shared with the test. The test keeps its handle on the
// script after the sampler has been moved into a worker.
class ScriptedSampler final : public DistroSampler {
 public:
  explicit ScriptedSampler(std::shared_ptr<SamplerScript> script) : script_(std::move(script)) {}
  Result<DistroSample> sample() override {
    ++script_->calls;
    // An exhausted script answers with an ordinary error instead of throwing. A worker that
    // samples more often than planned therefore reports "script ended" as a failure.
    if (script_->steps.empty()) return Error::msg("script ended");
    // The step is removed before it runs. A step that throws is still used up, and the next call
    // gets the step after it.
    auto step = std::move(script_->steps.front());
    script_->steps.pop_front();
    return step();
  }

 private:
  // Shared with the fixture, or with AdditionalFixture::scripts, which is how steps reach a
  // sampler the test no longer holds.
  std::shared_ptr<SamplerScript> script_;
};

// Returns a step that answers with a copy of sample each time it runs. The captured sample stays
// inside the step.
SampleStep gives(DistroSample sample) {
  return [sample = std::move(sample)] { return Result<DistroSample>(sample); };
}
// Returns a step that answers with an error whose message is exactly text. The worker tests then
// check which prefix each worker adds to it.
SampleStep fails(std::string text) {
  return [text = std::move(text)] { return Result<DistroSample>(Error::msg(text)); };
}

// The instant at which the scripted samples are taken. Offsets such as kT0 + 2s fix the elapsed
// time that each CPU share is measured over.
const MonoTime kT0 = MonoTime{} + 5000s;

// ---------------------------------------------------------------------------
// Waits and periods

TEST(StreamSlicedSleep, SlicesOfAtMostFiftyMilliseconds) {
  // Each case gives the time left to wait, whether the stop flag is set before the call, after
  // which slice it gets set, the slices the clock should see, and the expected return: true when
  // the whole wait passed without a stop.
  struct Case {
    const char* name;
    nanoseconds remaining;
    bool stop_before;
    int stop_after_slices;  // 0: never
    std::vector<nanoseconds> slices;
    bool goes_on;
  };
  // Worked cases: 120 ms is slept as 50 + 50 + 20, and 50 ms + 1 ns leaves a 1 ns slice. With the
  // flag already set, no slice is slept, even for a zero wait, and the call answers false.
  const std::vector<Case> cases = {
      {"zero", 0ns, false, 0, {}, true},
      {"one short slice", 30ms, false, 0, {30ms}, true},
      {"exactly one slice", 50ms, false, 0, {50ms}, true},
      {"two slices and a rest", 120ms, false, 0, {50ms, 50ms, 20ms}, true},
      {"odd nanoseconds", 50ms + 1ns, false, 0, {50ms, 1ns}, true},
      {"stop already set", 120ms, true, 0, {}, false},
      {"stop set during the wait", 1s, false, 2, {50ms, 50ms}, false},
      {"stop set at zero", 0ns, true, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitableFlag stop{c.stop_before};
    FakeClock fake;
    int slices = 0;
    // Counts the slices and sets the flag right after the chosen one. With stop_after_slices at 0
    // the pre-incremented count can never equal it, so the flag stays clear.
    fake.on_sleep = [&] {
      if (++slices == c.stop_after_slices) stop.store(true);
    };
    // The answer says whether the wait ran to its end: true means the caller goes on, false means
    // the flag was seen.
    EXPECT_EQ(stream_sliced_sleep(c.remaining, stop, fake.clock()), c.goes_on);
    EXPECT_EQ(fake.sleeps, c.slices);
  }
}

// With slice set to the largest duration, the whole wait is one sleep. This is for a clock whose
// own sleep wakes on the stop flag, so that slicing is no longer needed to notice it.
TEST(StreamSlicedSleep, AClockThatSeesTheStopFlagSleepsInOnePiece) {
  FakeClock fake;
  WorkerClock clock = fake.clock();
  // slice is a field of the WorkerClock built above. Changing it after clock() is enough, because
  // stream_sliced_sleep reads it from the clock it is given.
  clock.slice = nanoseconds::max();
  WaitableFlag stop;
  EXPECT_TRUE(stream_sliced_sleep(1234ms, stop, clock));
  EXPECT_EQ(fake.sleeps, std::vector<nanoseconds>{1234ms});
}

// The period is the interval, raised to two seconds for slow sources. A slow 500 ms interval gives
// 2 s, a slow 2001 ms interval stays 2001 ms, and fast sources keep their interval even below two
// seconds.
TEST(StreamWorkerPeriod, SlowSourcesWaitAtLeastTwoSeconds) {
  struct Case {
    Duration interval;
    bool slow;
    nanoseconds period;
  };
  // The last case has the largest seconds count. Its period is expected to saturate at
  // nanoseconds::max rather than wrap around.
  const std::vector<Case> cases = {
      {Duration::from_milliseconds(500), false, 500ms}, {Duration::from_milliseconds(500), true, 2s},
      {Duration::from_milliseconds(100), false, 100ms}, {Duration::from_milliseconds(2000), true, 2s},
      {Duration::from_milliseconds(2001), true, 2001ms}, {Duration::from_milliseconds(3000), false, 3s},
      {Duration{UINT64_MAX, 0}, true, nanoseconds::max()},
  };
  for (const auto& c : cases) {
    // The trace shows the interval's seconds and nanoseconds fields and the speed, so a failing
    // case can be told apart.
    SCOPED_TRACE(std::to_string(c.interval.seconds) + "s " + std::to_string(c.interval.nanoseconds) + "ns " +
                 (c.slow ? "slow" : "fast"));
    EXPECT_EQ(stream_worker_period(c.interval, c.slow), c.period);
  }
}

// Expects the elapsed time as a double of seconds. For example, 3 s + 1 ns gives 3.000000001, and
// an end before the start gives 0 instead of a negative figure.
TEST(StreamElapsedSeconds, WholeSecondsPlusNanosecondsAndNeverNegative) {
  EXPECT_EQ(stream_elapsed_seconds(kT0, kT0 + 1500ms), 1.5);
  EXPECT_EQ(stream_elapsed_seconds(kT0, kT0 + 3s + 1ns), 3.000000001);
  EXPECT_EQ(stream_elapsed_seconds(kT0 + 1s, kT0), 0.0);
  EXPECT_EQ(stream_elapsed_seconds(kT0, kT0), 0.0);
}

// The loop's cycle starts on a fake clock: each cycle takes `took`; the loop
// stops after `cycles` cycles.
struct LoopCase {
  const char* name;
  nanoseconds period;
  // The fake time each cycle adds before it returns; the case has one cycle per entry.
  std::vector<nanoseconds> took;  // one per cycle
  // One entry per cycle: the wait that cycle asks for, or empty to keep the period.
  std::vector<std::optional<nanoseconds>> wait;
  // The fake-clock instants at which each cycle should begin, counted from the first start.
  std::vector<nanoseconds> starts;  // offsets from the first start
};

// Worked cases at a 500 ms period. A 100 ms cycle is followed by a 400 ms sleep, so the next one
// starts at 500. A 700 ms cycle is late, so the next starts at 700 with no sleep. An asked 150 ms
// after a 30 ms cycle starts the next at 180, and then 500 later at 680.
TEST(StreamPeriodicLoop, CyclesKeepThePeriodOrTheWaitTheyAskFor) {
  const std::vector<LoopCase> cases = {
      {"short cycles keep the period", 500ms, {100ms, 10ms, 499ms}, {{}, {}, {}}, {0ms, 500ms, 1000ms}},
      {"a long cycle is followed at once", 500ms, {700ms, 500ms, 0ms}, {{}, {}, {}}, {0ms, 700ms, 1200ms}},
      {"a zero-length cycle waits the whole period", 2s, {0ms, 0ms}, {{}, {}}, {0ms, 2s}},
      {"an asked wait is not reduced by the cycle", 500ms, {30ms, 30ms, 30ms}, {150ms, {}, {}},
       {0ms, 180ms, 680ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitableFlag stop{false};
    FakeClock fake;
    const MonoTime first = fake.time;
    std::vector<nanoseconds> starts;
    std::size_t index = 0;
    // The lambda acts as a worker cycle. It records its start, moves the fake clock by its length,
    // returns the case's asked wait, and sets the stop flag in its last cycle so that the loop
    // ends.
    stream_periodic_loop(c.period, stop, fake.clock(), [&] {
      starts.push_back(fake.time - first);
      fake.time += c.took[index];
      // CycleResult is ended, then wait. ended is false here, so the loop goes on, and a present
      // wait replaces the period for the next gap.
      CycleResult result{false, c.wait[index]};
      if (++index == c.took.size()) stop.store(true);
      return result;
    });
    EXPECT_EQ(starts, c.starts);
    // The stop flag set during the last cycle ends the loop without a sleep.
    EXPECT_EQ(index, c.took.size());
  }
}

// Three checks. A flag set during a long wait ends the loop within one slice. A flag set before
// the start runs no cycle. A cycle that reports ended stops the loop without any sleep.
TEST(StreamPeriodicLoop, StopIsSeenWithinOneSliceAndAFailedSendEnds) {
  {
    WaitableFlag stop{false};
    FakeClock fake;
    int cycles = 0;
    // Sets the flag once at least 1234 ms have been slept in total. The loop has to notice it at
    // the next slice boundary, well before the 10 s period is over.
    fake.on_sleep = [&] {
      if (fake.slept() >= 1234ms) stop.store(true);  // set by "the UI" during the wait
    };
    stream_periodic_loop(10s, stop, fake.clock(), [&] {
      ++cycles;
      return CycleResult{};
    });
    EXPECT_EQ(cycles, 1);
    // With every slice at most kStreamSleepSlice, the total can pass 1234 ms by no more than one
    // slice.
    EXPECT_LE(fake.slept(), 1234ms + kStreamSleepSlice);
    for (auto s : fake.sleeps) EXPECT_LE(s, kStreamSleepSlice);
  }
  {
    WaitableFlag stop{true};
    FakeClock fake;
    int cycles = 0;
    stream_periodic_loop(1s, stop, fake.clock(), [&] {
      ++cycles;
      return CycleResult{};
    });
    EXPECT_EQ(cycles, 0);  // a stop flag set before the first cycle
  }
  {
    WaitableFlag stop{false};
    FakeClock fake;
    int cycles = 0;
    // Returning ended as true is what a cycle does after a failed send. The loop ends right after
    // that cycle.
    stream_periodic_loop(1s, stop, fake.clock(), [&] {
      ++cycles;
      return CycleResult{true, std::nullopt};
    });
    EXPECT_EQ(cycles, 1);
    EXPECT_TRUE(fake.sleeps.empty());
  }
}

// ---------------------------------------------------------------------------
// Current WSL

struct CurrentWslFixture {
  // Shared by the fixture and the worker's sampler, so tests push steps after the worker has been
  // built.
  std::shared_ptr<SamplerScript> script = std::make_shared<SamplerScript>();
  CurrentWslWorker worker{std::make_unique<ScriptedSampler>(script)};
  Channel<StreamEvent> channel = make_channel<StreamEvent>();
  // The logical CPU count the cycle reads. Tests change it between or during cycles to show when
  // it is read.
  std::atomic<std::uint32_t> count{4};

  // Runs one cycle and then drains the channel, so the events returned are exactly the ones this
  // cycle sent.
  std::pair<CycleResult, std::vector<StreamEvent>> cycle() {
    CycleResult result = stream_current_wsl_cycle(worker, channel.sender, count);
    return {result, drain(channel.receiver)};
  }
};

// Two successes two seconds apart. The first only sets the baseline and asks for a 150 ms wait so
// that the first figures come soon. The second sends rows and the kernel share and keeps the
// normal period.
TEST(StreamCurrentWsl, FirstSuccessSendsNothingAndWaits150ms) {
  CurrentWslFixture f;
  f.script->steps.push_back(gives(distro_sample(kT0, {wsl_process(1, 1.0)}, kernel_counters(0, 10.0))));
  f.script->steps.push_back(gives(distro_sample(kT0 + 2s, {wsl_process(1, 2.0)}, kernel_counters(100, 12.0))));

  auto [first, none] = f.cycle();
  EXPECT_FALSE(first.ended);
  ASSERT_TRUE(first.wait.has_value());
  EXPECT_EQ(*first.wait, 150ms);
  EXPECT_TRUE(none.empty());

  auto [second, events] = f.cycle();
  EXPECT_FALSE(second.ended);
  EXPECT_FALSE(second.wait.has_value());
  const auto& event = only<stream_event::CurrentWsl>(events);
  ASSERT_TRUE(event.update.value.ok());
  const auto& rows = *event.update.value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 1u);
  EXPECT_EQ(rows[0].cpu_percent, 12.5);  // 1 s of CPU over 2 s on 4 CPUs
  EXPECT_EQ(event.update.logical_cpu_count, 4u);
  ASSERT_TRUE(event.update.kernel_cpu_percent.has_value());
  EXPECT_EQ(*event.update.kernel_cpu_percent, 12.5);  // 100 ticks at 100 Hz over 2 s on 4 CPUs
  ASSERT_TRUE(event.update.system_counters.has_value());
  EXPECT_EQ(event.update.system_counters->user, 100u);
  ASSERT_TRUE(event.update.action_scope.has_value());
  EXPECT_EQ(event.update.action_scope->distro, "Ubuntu");
}

// Steps: a failure, a success at kT0, a second failure, then a success at kT0 + 4s. The final rows
// are measured against the kT0 sample: 3.0 − 1.0 = 2 CPU seconds over 4 s on 4 CPUs is 12.5%.
TEST(StreamCurrentWsl, FailuresKeepThePreviousSample) {
  CurrentWslFixture f;
  f.script->steps.push_back(fails("wsl.exe is not there"));
  f.script->steps.push_back(gives(distro_sample(kT0, {wsl_process(1, 1.0)})));
  f.script->steps.push_back(fails("second failure"));
  f.script->steps.push_back(gives(distro_sample(kT0 + 4s, {wsl_process(1, 3.0)})));

  // A failing first sample is sent at once; the worker then waits a whole period.
  auto [first, failed] = f.cycle();
  // A failure asks for no special wait, so the loop keeps its period. Only a first success asks
  // for the short 150 ms wait.
  EXPECT_FALSE(first.wait.has_value());
  const auto& failure = only<stream_event::CurrentWsl>(failed);
  ASSERT_FALSE(failure.update.value.ok());
  EXPECT_EQ(failure.update.value.error().message, "wsl.exe is not there");
  EXPECT_EQ(failure.update.logical_cpu_count, 4u);
  // A failure event carries only the error and the count. The kernel share, the scope and the
  // counters are all left empty.
  EXPECT_FALSE(failure.update.kernel_cpu_percent || failure.update.action_scope || failure.update.system_counters);

  EXPECT_TRUE(f.cycle().second.empty());  // the first success
  // Changed only between these cycles, to show that the failure event reads the count when it is
  // sent.
  f.count = 6;
  auto [third, again] = f.cycle();
  const auto& second_failure = only<stream_event::CurrentWsl>(again);
  EXPECT_EQ(second_failure.update.value.error().message, "second failure");
  EXPECT_EQ(second_failure.update.logical_cpu_count, 6u);  // the count read when the failure is sent
  // Set back so that the next success is measured on 4 CPUs.
  f.count = 4;

  // Measured against the sample from before the failure: 2 s of CPU over 4 s.
  auto [fourth, events] = f.cycle();
  const auto& event = only<stream_event::CurrentWsl>(events);
  ASSERT_TRUE(event.update.value.ok());
  ASSERT_EQ(event.update.value->size(), 1u);
  EXPECT_EQ((*event.update.value)[0].cpu_percent, 12.5);
  // The scope comes from the system section, and these samples were built without one.
  EXPECT_FALSE(event.update.action_scope.has_value());  // no system section
}

// Each case changes the shared count at one moment: inside the first sample step, between the
// cycles, or inside the second step. Only the steady case sends the kernel share and counters,
// while the scope is sent in every case.
TEST(StreamCurrentWsl, KernelCpuOnlyAcrossSteadyCyclesOfOneCount) {
  struct Case {
    const char* name;
    std::uint32_t change_during_first;   // 0: none; else the count set while sampling
    std::uint32_t change_between;        // 0: none
    std::uint32_t change_during_second;  // 0: none
    bool kernel;
  };
  const std::vector<Case> cases = {
      {"steady", 0, 0, 0, true},
      {"changed while the first sample ran", 8, 0, 0, false},
      {"changed while the second sample ran", 0, 0, 8, false},
      {"changed between the cycles", 0, 8, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentWslFixture f;
    // Builds a step that sets the count while the sample is being taken, so the worker reads one
    // count before sampling and another after. It captures f by reference, and f lives through the
    // case body.
    const auto step = [&](DistroSample sample, std::uint32_t change) -> SampleStep {
      return [&f, sample = std::move(sample), change] {
        if (change != 0) f.count = change;
        return Result<DistroSample>(sample);
      };
    };
    f.script->steps.push_back(step(distro_sample(kT0, {}, kernel_counters(0, 10.0)), c.change_during_first));
    f.script->steps.push_back(step(distro_sample(kT0 + 2s, {}, kernel_counters(100, 12.0)), c.change_during_second));
    EXPECT_TRUE(f.cycle().second.empty());
    if (c.change_between != 0) f.count = c.change_between;
    auto [result, events] = f.cycle();
    const auto& event = only<stream_event::CurrentWsl>(events);
    EXPECT_EQ(event.update.kernel_cpu_percent.has_value(), c.kernel);
    EXPECT_EQ(event.update.system_counters.has_value(), c.kernel);
    EXPECT_TRUE(event.update.action_scope.has_value());  // sent all the same
    // The event carries the count read when it is sent, which after any change is 8.
    EXPECT_EQ(event.update.logical_cpu_count, f.count.load());
  }
}

// Runs once with Docker and once without. A process marked with a build source and the Docker
// environment keeps both with Docker on. Under no_docker it comes back as a WSL row with its
// source cleared.
TEST(StreamCurrentWsl, NoDockerReturnsBuildKitProcessesToTheDistro) {
  for (bool no_docker : {false, true}) {
    SCOPED_TRACE(no_docker ? "--no-docker" : "with Docker");
    CurrentWslFixture f;
    f.worker.no_docker = no_docker;
    const auto marked = [](double cpu) { return wsl_process(7, cpu, "buildkit::abc123", Environment::Docker); };
    f.script->steps.push_back(gives(distro_sample(kT0, {marked(1.0)})));
    f.script->steps.push_back(gives(distro_sample(kT0 + 1s, {marked(1.5)})));
    (void)f.cycle();
    auto [result, events] = f.cycle();
    const auto& rows = *only<stream_event::CurrentWsl>(events).update.value;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].environment, no_docker ? Environment::Wsl : Environment::Docker);
    EXPECT_EQ(rows[0].source, no_docker ? std::nullopt : std::optional<std::string>("buildkit::abc123"));
  }
}

TEST(StreamCurrentWsl, AnExceptionBecomesTheFailureEvent) {
  CurrentWslFixture f;
  // A step that throws instead of returning. The cycle catches the exception and sends its text as
  // the failure, and the worker is not ended.
  f.script->steps.push_back([]() -> Result<DistroSample> { throw std::runtime_error("sampler broke"); });
  auto [result, events] = f.cycle();
  EXPECT_FALSE(result.ended);
  const auto& event = only<stream_event::CurrentWsl>(events);
  ASSERT_FALSE(event.update.value.ok());
  EXPECT_EQ(event.update.value.error().message, "sampler broke");
}

TEST(StreamCurrentWsl, AFailedSendEndsTheWorker) {
  CurrentWslFixture f;
  f.script->steps.push_back(fails("x"));
  { auto gone = std::move(f.channel.receiver); }
  // The only receiver was destroyed just above, so the failure's send fails and the cycle reports
  // ended.
  EXPECT_TRUE(f.cycle().first.ended);
}

// ---------------------------------------------------------------------------
// Windows host

WindowsSample windows_sample(MonoTime at, std::uint32_t cpus, std::uint64_t timestamp, std::uint64_t idle,
                             std::uint64_t total, double process_cpu) {
  // One Windows process with pid 100, plus host counters and a per-process timestamp. Process
  // shares are measured over the difference in process_timestamp and divided by cpus; the host
  // share comes from the changes in idle and total.
  WindowsSample sample;
  sample.processes = {wsl_process(100, process_cpu, std::nullopt, Environment::Windows)};
  sample.host_cpu = HostCpuCounters{idle, total};
  // 16 << 30 and 8 << 30 are 16 GiB and 8 GiB in bytes. The HostMemory event checks compare
  // against exactly this pair.
  sample.host_memory = HostMemory{std::uint64_t{16} << 30, std::uint64_t{8} << 30};
  sample.cpu_accounting = Sample{};
  sample.captured_at = at;
  sample.process_timestamp = timestamp;
  sample.logical_cpu_count = cpus;
  return sample;
}

// Drives the Windows worker through a scripted sampler function, with a fake clock for the
// instants it stamps and the count the cycle writes.
struct WindowsFixture {
  std::deque<std::function<Result<WindowsSample>()>> steps;
  int calls = 0;
  WindowsWorker worker;
  Channel<StreamEvent> channel = make_channel<StreamEvent>();
  std::atomic<std::uint32_t> count{1};
  FakeClock fake;

  WindowsFixture() {
    // The lambda captures this, so the fixture must stay where it was built. The tests declare it
    // once and never copy it.
    worker.sampler = [this]() -> Result<WindowsSample> {
      ++calls;
      // As with ScriptedSampler, an empty script gives an error, and calls counts every request,
      // including the resample.
      if (steps.empty()) return Error::msg("script ended");
      auto step = std::move(steps.front());
      steps.pop_front();
      return step();
    };
  }
  void give(WindowsSample sample) {
    steps.push_back([sample = std::move(sample)] { return Result<WindowsSample>(sample); });
  }
  std::pair<CycleResult, std::vector<StreamEvent>> cycle() {
    // Unlike the current WSL cycle, this one takes a clock; a failure is stamped with the clock's
    // time.
    CycleResult result = stream_windows_cycle(worker, channel.sender, count, fake.clock());
    return {result, drain(channel.receiver)};
  }
};

// First the count and memory, then results. The host share is 40%: idle rose by 600 out of a total
// rise of 1000, so 60% idle. The process share is 2 CPU seconds over 2 s on 8 CPUs.
TEST(StreamWindows, FirstSampleSendsCountAndMemoryThenResultsFollow) {
  WindowsFixture f;
  f.give(windows_sample(kT0, 8, 10'000'000, 0, 0, 1.0));
  f.give(windows_sample(kT0 + 1s, 8, 30'000'000, 600, 1000, 3.0));  // 2 s of process time, 40% busy

  // One sample cannot be measured, so the first cycle sends only the count and the host memory.
  auto [first, events] = f.cycle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<stream_event::CpuCount>(events[0]).count, 8u);  // before HostMemory
  const auto& memory = std::get<stream_event::HostMemory>(events[1]);
  EXPECT_EQ(memory.at, kT0);
  EXPECT_EQ(memory.memory, (HostMemory{std::uint64_t{16} << 30, std::uint64_t{8} << 30}));
  // The cycle also stores the sample's count in the shared atomic that the other workers read.
  EXPECT_EQ(f.count.load(), 8u);

  auto [second, more] = f.cycle();
  ASSERT_EQ(more.size(), 3u);
  // The count and memory events come again before each result; here they are told apart only by
  // their variant index.
  EXPECT_EQ(more[0].index(), 0u);
  EXPECT_EQ(more[1].index(), 1u);
  const auto& windows = std::get<stream_event::Windows>(more[2]);
  EXPECT_EQ(windows.at, kT0 + 1s);
  ASSERT_TRUE(windows.result.ok());
  const WindowsUpdate& update = *windows.result;
  EXPECT_EQ(update.logical_cpu_count, 8u);
  ASSERT_EQ(update.rows.size(), 1u);
  EXPECT_EQ(update.rows[0].cpu_percent, 12.5);  // 2 s over 2 s of timestamps on 8 CPUs
  ASSERT_TRUE(update.cpu_breakdown.has_value());
  EXPECT_EQ(update.cpu_breakdown->total, 40.0);
  EXPECT_EQ(update.host_cpu_percent, 40.0);
  // Two calls mean no resample, because the second sample had a busy share.
  EXPECT_EQ(f.calls, 2);
}

// The second sample's total equals the first, so there is no busy share and the sampler is called
// again at once. That fresh sample (idle 900 of a total rise of 1000, so 10% busy) replaces the
// second. The fourth repeats the third's counters, yet no further resample is made: calls ends at
// 4.
TEST(StreamWindows, TheBreakdownResampleHappensOnceInTheWorkersLife) {
  WindowsFixture f;
  f.give(windows_sample(kT0, 8, 10'000'000, 0, 1000, 1.0));
  f.give(windows_sample(kT0 + 1s, 8, 20'000'000, 0, 1000, 1.0));   // no busy share: resampled
  f.give(windows_sample(kT0 + 2s, 8, 30'000'000, 900, 2000, 1.0));  // the fresh sample: 10% busy
  f.give(windows_sample(kT0 + 3s, 8, 40'000'000, 900, 2000, 1.0));  // no busy share again: kept

  (void)f.cycle();
  auto [second, events] = f.cycle();
  EXPECT_EQ(f.calls, 3);
  const auto& windows = std::get<stream_event::Windows>(events.back());
  EXPECT_EQ(windows.at, kT0 + 2s);  // the fresh sample replaced the second
  ASSERT_TRUE(windows.result->cpu_breakdown.has_value());
  EXPECT_EQ(windows.result->cpu_breakdown->total, 10.0);

  auto [third, later] = f.cycle();
  EXPECT_EQ(f.calls, 4);
  const auto& no_breakdown = std::get<stream_event::Windows>(later.back());
  EXPECT_FALSE(no_breakdown.result->cpu_breakdown.has_value());
  EXPECT_FALSE(no_breakdown.result->host_cpu_percent.has_value());
}

TEST(StreamWindows, CountChangesAndBackwardTimestamps) {
  WindowsFixture f;
  // Turns off the one resample per worker life, so each cycle here samples once and a missing
  // breakdown is not retried.
  f.worker.resample_due = false;
  f.give(windows_sample(kT0, 8, 50'000'000, 0, 1000, 1.0));
  f.give(windows_sample(kT0 + 1s, 12, 60'000'000, 100, 2000, 2.0));  // another count
  f.give(windows_sample(kT0 + 2s, 12, 40'000'000, 1000, 3000, 3.0));  // timestamp went back; 10% busy

  (void)f.cycle();
  // The count went from 8 to 12 between these samples, so no process rows and no host figures are
  // measured across them.
  auto [second, events] = f.cycle();
  const auto& changed = std::get<stream_event::Windows>(events.back());
  EXPECT_TRUE(changed.result->rows.empty());
  EXPECT_FALSE(changed.result->cpu_breakdown.has_value());
  EXPECT_FALSE(changed.result->host_cpu_percent.has_value());
  EXPECT_EQ(changed.result->logical_cpu_count, 12u);
  EXPECT_EQ(f.count.load(), 12u);

  auto [third, later] = f.cycle();  // measured against the 12-CPU sample
  // The process timestamp fell from 60,000,000 to 40,000,000, so the rows are empty. The host
  // counters still give a share: 100 to 1000 idle is 900 out of a total rise of 1000, so 10% busy.
  const auto& backwards = std::get<stream_event::Windows>(later.back());
  EXPECT_TRUE(backwards.result->rows.empty());
  ASSERT_TRUE(backwards.result->cpu_breakdown.has_value());
  EXPECT_EQ(backwards.result->cpu_breakdown->total, 10.0);
}

TEST(StreamWindows, FailuresSendOnlyTheErrorAndKeepThePreviousSample) {
  WindowsFixture f;
  f.worker.resample_due = false;
  f.give(windows_sample(kT0, 8, 10'000'000, 0, 1000, 1.0));
  f.steps.push_back([] { return Result<WindowsSample>(Error::msg("powershell.exe timed out")); });
  f.steps.push_back([]() -> Result<WindowsSample> { throw std::runtime_error("bad_alloc, say"); });
  f.give(windows_sample(kT0 + 3s, 8, 40'000'000, 100, 2000, 4.0));

  (void)f.cycle();
  // A failure is stamped with the worker clock's reading, not with a sample's instant, so the fake
  // time is set to a known value here.
  f.fake.time = kT0 + 1s;
  auto [failed, events] = f.cycle();
  const auto& failure = only<stream_event::Windows>(events);
  EXPECT_EQ(failure.at, kT0 + 1s);  // the instant of the failure
  ASSERT_FALSE(failure.result.ok());
  // The Windows worker puts this prefix before the sampler's own error text.
  EXPECT_EQ(failure.result.error().message, "Windows collector unavailable: powershell.exe timed out");

  auto [thrown, more] = f.cycle();
  EXPECT_EQ(only<stream_event::Windows>(more).result.error().message,
            "Windows collector unavailable: bad_alloc, say");

  // After an error and an exception, the success at timestamp 40,000,000 and 4.0 s is measured
  // against the first sample at 10,000,000 and 1.0 s.
  auto [after, last] = f.cycle();
  const auto& windows = std::get<stream_event::Windows>(last.back());
  ASSERT_EQ(windows.result->rows.size(), 1u);
  EXPECT_EQ(windows.result->rows[0].cpu_percent, 12.5);  // 3 s over 3 s on 8 CPUs
}

// ---------------------------------------------------------------------------
// Windows applications

TEST(StreamWindowsApps, EveryRunIsSentThenTenSecondsPass) {
  // Each case gives a query and the text expected from it; an empty error text means a success
  // whose map is checked instead.
  struct Case {
    const char* name;
    std::function<Result<WindowsAppMetadata>()> query;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"success",
       [] {
         WindowsAppMetadata map;
         map[4] = WindowsProcessMetadata{4, 0, "System", std::nullopt, std::nullopt, 0};
         return Result<WindowsAppMetadata>(map);
       },
       ""},
      {"error", [] { return Result<WindowsAppMetadata>(Error::msg("no WMI")); },
       "Windows application metadata unavailable: no WMI"},
      {"exception", []() -> Result<WindowsAppMetadata> { throw std::runtime_error("oops"); },
       "Windows application metadata unavailable: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The worker is built from the query alone; a query that throws is caught by the cycle like
    // one that fails.
    WindowsAppsWorker worker{c.query};
    auto channel = make_channel<StreamEvent>();
    const CycleResult result = stream_windows_apps_cycle(worker, channel.sender);
    EXPECT_FALSE(result.ended);
    // All three outcomes ask for the same 10 s before the next run, whether or not the query
    // worked.
    EXPECT_EQ(result.wait, std::optional<nanoseconds>(10s));
    const auto events = drain(channel.receiver);
    const auto& event = only<stream_event::WindowsApps>(events);
    if (c.error.empty()) {
      ASSERT_TRUE(event.result.ok());
      EXPECT_EQ(event.result->at(4).name, "System");
    } else {
      ASSERT_FALSE(event.result.ok());
      EXPECT_EQ(event.result.error().message, c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Additional WSL

class ScriptedDiscovery final : public DistroDiscovery {
 public:
  // Answers list() from shared scripted listings, one per call.
  explicit ScriptedDiscovery(std::shared_ptr<std::deque<Result<std::vector<std::string>>>> lists)
      : lists_(std::move(lists)) {}
  Result<std::vector<std::string>> list() override {
    // An exhausted script gives an error, which the additional worker reports as a failed listing.
    if (lists_->empty()) return Error::msg("script ended");
    auto next = std::move(lists_->front());
    lists_->pop_front();
    return next;
  }

 private:
  std::shared_ptr<std::deque<Result<std::vector<std::string>>>> lists_;
};

// Drives the additional WSL worker. Its discovery lists from a shared script, and its sampler
// factory records each call and hands out samplers scripted per distro.
struct AdditionalFixture {
  std::shared_ptr<std::deque<Result<std::vector<std::string>>>> lists =
      std::make_shared<std::deque<Result<std::vector<std::string>>>>();
  // Keyed by distro name and made on demand by script() or by make_sampler, whichever comes first.
  // A test can therefore fill a distro's steps before the worker has made its sampler.
  std::map<std::string, std::shared_ptr<SamplerScript>> scripts;
  // Each make_sampler call as (distro, source), in call order, so tests can check which distros
  // got a sampler and with which source.
  std::vector<std::pair<std::string, std::optional<std::string>>> made;  // factory calls
  AdditionalWslWorker worker;
  Channel<StreamEvent> channel = make_channel<StreamEvent>();
  std::atomic<std::uint32_t> count{4};

  AdditionalFixture() {
    worker.primary = "Ubuntu";
    worker.discovery = std::make_unique<ScriptedDiscovery>(lists);
    // Captures this, so it must only be called while the fixture lives. The returned sampler
    // shares the distro's script.
    worker.make_sampler = [this](const std::string& distro, const std::optional<std::string>& source) {
      made.emplace_back(distro, source);
      auto& script = scripts[distro];
      if (!script) script = std::make_shared<SamplerScript>();
      return std::make_unique<ScriptedSampler>(script);
    };
  }
  SamplerScript& script(const std::string& name) {
    auto& script = scripts[name];
    if (!script) script = std::make_shared<SamplerScript>();
    return *script;
  }
  std::pair<CycleResult, std::vector<StreamEvent>> cycle() {
    CycleResult result = stream_additional_wsl_cycle(worker, channel.sender, count);
    return {result, drain(channel.receiver)};
  }
};

// A WSL process whose source is the distro name, which is how the additional rows are told apart.
ProcessSample distro_process(const std::string& distro, std::uint32_t pid, double cpu) {
  return wsl_process(pid, cpu, distro);
}

TEST(StreamAdditionalDistros, PairsForNewDistrosAndWhoIsSampled) {
  AdditionalFixture f;
  std::vector<AdditionalDistro> pairs;
  // Two existing pairs made directly through the factory; the factory calls are then cleared so
  // that only the listing's calls are checked.
  pairs.push_back(AdditionalDistro{"debian", f.worker.make_sampler("debian", "debian")});
  pairs.push_back(AdditionalDistro{"Stopped", f.worker.make_sampler("Stopped", "Stopped")});
  f.made.clear();
  f.script("debian").steps.push_back(gives(distro_sample(kT0, {})));
  f.script("Zed").steps.push_back(fails("Zed is broken"));
  // "Stopped" gets no steps: it is not in the listing, so its calls stay at zero.
  f.script("Alpine").steps.push_back(gives(distro_sample(kT0, {})));
  // Duplicates, the primary in another letter case, a known pair in another
  // letter case, and two new distros met out of byte order.
  f.lists->push_back(std::vector<std::string>{"Zed", "ubuntu", "DEBIAN", "Zed", "Alpine"});

  // The listing repeats "Zed", spells the primary as "ubuntu" and the known "debian" as "DEBIAN".
  // Only Alpine and Zed become new pairs. The matched pair keeps its own spelling in listed, and
  // debian and Alpine are sampled in pair order while Zed's error lands in failures.
  auto found = stream_sample_additional_distros(pairs, "Ubuntu", *f.worker.discovery, f.worker.make_sampler);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[2].name, "Alpine");  // new pairs in byte order of their names
  EXPECT_EQ(pairs[3].name, "Zed");
  using Made = std::pair<std::string, std::optional<std::string>>;
  // Each new pair's sampler is made with the distro name as its source.
  EXPECT_EQ(f.made, (std::vector<Made>{{"Alpine", "Alpine"}, {"Zed", "Zed"}}));
  EXPECT_EQ(found->listed, (std::set<std::string>{"Alpine", "Zed", "debian"}));  // not "Stopped"
  ASSERT_EQ(found->samples.size(), 2u);
  EXPECT_EQ(found->samples[0].first, "debian");  // in pair order
  EXPECT_EQ(found->samples[1].first, "Alpine");
  EXPECT_EQ(found->failures, (std::map<std::string, std::string>{{"Zed", "Zed is broken"}}));
  EXPECT_EQ(f.script("Stopped").calls, 0);
}

// A failed listing touches no pairs and prefixes the listing's text.
TEST(StreamAdditionalDistros, AListingErrorSamplesNothing) {
  AdditionalFixture f;
  std::vector<AdditionalDistro> pairs;
  f.lists->push_back(Error::msg("wsl.exe --list failed"));
  auto found = stream_sample_additional_distros(pairs, "Ubuntu", *f.worker.discovery, f.worker.make_sampler);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "additional WSL unavailable: wsl.exe --list failed");
  EXPECT_TRUE(pairs.empty());
}

// Keeps only the map entries whose names are in the list, compared byte for byte, so an empty list
// empties the map.
TEST(StreamAdditionalDistros, PruneKeepsOnlyTheNamedEntries) {
  std::map<std::string, DistroSample> previous;
  for (const char* name : {"a", "B", "c"}) previous[name] = DistroSample{};
  stream_prune_vanished_distros(previous, {"a", "b", "c"});  // byte for byte: "B" goes
  EXPECT_EQ(previous.size(), 2u);
  EXPECT_TRUE(previous.contains("a") && previous.contains("c"));
  stream_prune_vanished_distros(previous, {});
  EXPECT_TRUE(previous.empty());
}

// Throws the failure text, so a test that expected a success shows why it did not get one.
const AdditionalWslUpdate& additional_update(const std::vector<StreamEvent>& events) {
  const auto& event = only<stream_event::AdditionalWsl>(events);
  if (!event.update.value.ok()) throw std::runtime_error(event.update.value.error().message);
  return *event.update.value;
}

// Four listings with debian and fedora coming and going. A distro's first sample only sets its
// baseline; its rows come from its second. The count drops to 2 before the second cycle.
TEST(StreamAdditionalWsl, CyclesMeasureDistrosFromTheirSecondSample) {
  AdditionalFixture f;
  auto& debian = f.script("debian");
  auto& fedora = f.script("fedora");
  // cycle 1: debian new. cycle 2: debian measured, fedora new and failing.
  // cycle 3: debian gone, fedora measured against nothing yet. cycle 4: both
  // back; debian new again, fedora measured.
  f.lists->push_back(std::vector<std::string>{"debian"});
  f.lists->push_back(std::vector<std::string>{"debian", "fedora"});
  f.lists->push_back(std::vector<std::string>{"fedora"});
  f.lists->push_back(std::vector<std::string>{"fedora", "debian"});
  debian.steps.push_back(gives(distro_sample(kT0, {distro_process("debian", 1, 1.0)})));
  debian.steps.push_back(gives(distro_sample(kT0 + 2s, {distro_process("debian", 1, 2.0)})));
  debian.steps.push_back(gives(distro_sample(kT0 + 6s, {distro_process("debian", 1, 9.0)})));
  fedora.steps.push_back(fails("fedora is starting"));
  fedora.steps.push_back(gives(distro_sample(kT0 + 4s, {distro_process("fedora", 2, 5.0)})));
  fedora.steps.push_back(gives(distro_sample(kT0 + 6s, {distro_process("fedora", 2, 6.0)})));

  {
    auto [result, events] = f.cycle();
    const auto& update = additional_update(events);
    EXPECT_EQ(update.listed, (std::set<std::string>{"debian"}));
    EXPECT_TRUE(update.measured.empty());
    EXPECT_TRUE(update.rows.empty());
    EXPECT_EQ(only<stream_event::AdditionalWsl>(events).update.logical_cpu_count, 4u);
  }
  // Debian's second-cycle row: 2.0 − 1.0 = 1 CPU second over 2 s on 2 CPUs, which is 25%.
  f.count = 2;
  {
    auto [result, events] = f.cycle();
    const auto& update = additional_update(events);
    EXPECT_EQ(update.listed, (std::set<std::string>{"debian", "fedora"}));
    EXPECT_EQ(update.measured, (std::set<std::string>{"debian"}));
    EXPECT_EQ(update.failures, (std::map<std::string, std::string>{{"fedora", "fedora is starting"}}));
    ASSERT_EQ(update.rows.size(), 1u);
    EXPECT_EQ(update.rows[0].cpu_percent, 25.0);  // 1 s over 2 s on 2 CPUs
    EXPECT_EQ(only<stream_event::AdditionalWsl>(events).update.logical_cpu_count, 2u);
    // The additional event here carries no kernel share; its samples have no system section.
    EXPECT_FALSE(only<stream_event::AdditionalWsl>(events).update.kernel_cpu_percent.has_value());
  }
  {
    auto [result, events] = f.cycle();
    const auto& update = additional_update(events);
    EXPECT_EQ(update.listed, (std::set<std::string>{"fedora"}));
    EXPECT_TRUE(update.measured.empty());
    EXPECT_TRUE(update.failures.empty());
    // Debian's baseline is removed once it drops out of the listing. When it is listed again in
    // the fourth cycle, its sample there is a first sample and is not measured.
    EXPECT_FALSE(f.worker.previous.contains("debian"));  // pruned
  }
  {
    auto [result, events] = f.cycle();
    const auto& update = additional_update(events);
    // Fedora is measured here, from its kT0 + 4s sample to its kT0 + 6s one, on the count of 2 set
    // before the second cycle.
    EXPECT_EQ(update.measured, (std::set<std::string>{"fedora"}));
    ASSERT_EQ(update.rows.size(), 1u);
    EXPECT_EQ(update.rows[0].source, "fedora");
    EXPECT_EQ(update.rows[0].cpu_percent, 25.0);  // 1 s over 2 s on 2 CPUs
  }
  EXPECT_EQ(f.worker.pairs.size(), 2u);  // pairs are never removed
}

// A failed sample leaves the earlier one as the baseline: 3.0 − 1.0 = 2 s over 4 s on 4 CPUs.
TEST(StreamAdditionalWsl, AFailedDistroIsMeasuredAgainstItsOlderSample) {
  AdditionalFixture f;
  auto& debian = f.script("debian");
  for (int i = 0; i < 3; ++i) f.lists->push_back(std::vector<std::string>{"debian"});
  debian.steps.push_back(gives(distro_sample(kT0, {distro_process("debian", 1, 1.0)})));
  debian.steps.push_back(fails("busy"));
  debian.steps.push_back(gives(distro_sample(kT0 + 4s, {distro_process("debian", 1, 3.0)})));
  (void)f.cycle();
  (void)f.cycle();
  auto [result, events] = f.cycle();
  const auto& update = additional_update(events);
  ASSERT_EQ(update.rows.size(), 1u);
  EXPECT_EQ(update.rows[0].cpu_percent, 12.5);  // 2 s over 4 s on 4 CPUs
}

// A failed listing and a factory that throws both give a failure event with the same prefix, and
// neither ends the worker.
TEST(StreamAdditionalWsl, ListingErrorsAndExceptionsBecomeTheFailureEvent) {
  AdditionalFixture f;
  f.lists->push_back(Error::msg("no wsl.exe"));
  auto [first, events] = f.cycle();
  const auto& failure = only<stream_event::AdditionalWsl>(events);
  ASSERT_FALSE(failure.update.value.ok());
  EXPECT_EQ(failure.update.value.error().message, "additional WSL unavailable: no wsl.exe");
  EXPECT_EQ(failure.update.logical_cpu_count, 4u);

  // Replaces the factory so that making the sampler for the newly listed debian throws.
  f.worker.make_sampler = [](const std::string&, const std::optional<std::string>&) -> std::unique_ptr<DistroSampler> {
    throw std::runtime_error("cannot make a sampler");
  };
  f.lists->push_back(std::vector<std::string>{"debian"});
  auto [second, more] = f.cycle();
  EXPECT_FALSE(second.ended);
  EXPECT_EQ(only<stream_event::AdditionalWsl>(more).update.value.error().message,
            "additional WSL unavailable: cannot make a sampler");
}

TEST(StreamAdditionalWsl, NoDockerReturnsBuildKitProcessesToTheirDistro) {
  AdditionalFixture f;
  f.worker.no_docker = true;
  auto& debian = f.script("debian");
  const auto marked = [](double cpu) { return wsl_process(3, cpu, "buildkit:debian:abc", Environment::Docker); };
  for (int i = 0; i < 2; ++i) f.lists->push_back(std::vector<std::string>{"debian"});
  debian.steps.push_back(gives(distro_sample(kT0, {marked(1.0)})));
  debian.steps.push_back(gives(distro_sample(kT0 + 1s, {marked(2.0)})));
  (void)f.cycle();
  auto [result, events] = f.cycle();
  const auto& update = additional_update(events);
  ASSERT_EQ(update.rows.size(), 1u);
  EXPECT_EQ(update.rows[0].environment, Environment::Wsl);
  EXPECT_EQ(update.rows[0].source, "debian");
}

// ---------------------------------------------------------------------------
// Container statistics and hand-overs

ResourceRow container_row(Environment environment, const std::string& id) {
  // A container row of the given environment, named "name-" followed by its id.
  ResourceRow row;
  row.environment = environment;
  row.kind = ResourceKind::Container;
  row.id = id;
  row.name = "name-" + id;
  return row;
}

ResourceRow container_process(Environment environment, const std::string& container, std::uint32_t pid) {
  // A process row belonging to a container: its source is the container id and its id is the pid
  // as text, so row_ids lists pids.
  ResourceRow row;
  row.environment = environment;
  row.source = container;
  row.id = std::to_string(pid);
  row.pid = pid;
  row.name = "proc";
  return row;
}

// Marked available so the engine takes it as a working WSLC collection.
ContainerCollection wslc_collection(std::vector<std::string> ids) {
  ContainerCollection collection;
  for (const auto& id : ids) collection.rows.push_back(container_row(Environment::Wslc, id));
  collection.available = true;
  return collection;
}

// Entries with no processes, marked available.
DockerCollection docker_collection(std::vector<std::string> ids) {
  DockerCollection collection;
  for (const auto& id : ids) collection.entries.push_back(ContainerEntry{container_row(Environment::Docker, id), {}});
  collection.available = true;
  return collection;
}

// Collections are sent as statistics and offered to the processes worker while detail is set.
// Offering into a full slot, with detail cleared, or after the processes worker has gone does not
// end the statistics worker.
TEST(StreamStats, TheCollectionIsSentAndHandedOverWhileDetailIsWanted) {
  auto handover = make_handover<WslcHandover>();
  WslcStatsWorker worker{std::move(handover.sender)};
  std::vector<std::uint32_t> counts_used;
  // Records the count passed in and names the container "w" followed by the call number, so the
  // test can tell which call's collection was handed over.
  worker.collect = [&](std::uint32_t n) {
    counts_used.push_back(n);
    return Result<ContainerCollection>(wslc_collection({"w" + std::to_string(counts_used.size())}));
  };
  auto channel = make_channel<StreamEvent>();
  std::atomic<std::uint32_t> count{6};
  WaitableFlag detail{true};

  EXPECT_FALSE(stream_wslc_stats_cycle(worker, channel.sender, count, detail).ended);
  const auto events = drain(channel.receiver);
  const auto& stats = only<stream_event::WslcStats>(events);
  ASSERT_TRUE(stats.update.value.ok());
  EXPECT_EQ(stats.update.value->rows[0].id, "w1");
  EXPECT_EQ(stats.update.logical_cpu_count, 6u);

  // The slot still holds "w1": "w2" is dropped.
  EXPECT_FALSE(stream_wslc_stats_cycle(worker, channel.sender, count, detail).ended);
  EXPECT_EQ(drain(channel.receiver).size(), 1u);
  // Only the first cycle's collection is in the slot; it carries the count it was collected with.
  auto handed = handover.receiver.try_recv();
  ASSERT_EQ(handed.status, RecvStatus::Value);
  EXPECT_EQ(handed.value->collection.rows[0].id, "w1");
  EXPECT_EQ(handed.value->logical_cpu_count, 6u);
  // The slot holds one value, so it is empty once that one is taken.
  EXPECT_EQ(handover.receiver.try_recv().status, RecvStatus::Empty);

  // Without the detail flag nothing is handed over.
  detail.store(false);
  EXPECT_FALSE(stream_wslc_stats_cycle(worker, channel.sender, count, detail).ended);
  EXPECT_EQ(drain(channel.receiver).size(), 1u);
  EXPECT_EQ(handover.receiver.try_recv().status, RecvStatus::Empty);

  // A process worker that has gone refuses the offer; the statistics go on.
  detail.store(true);
  { auto gone = std::move(handover.receiver); }
  EXPECT_FALSE(stream_wslc_stats_cycle(worker, channel.sender, count, detail).ended);
  EXPECT_EQ(drain(channel.receiver).size(), 1u);
  // Each of the four cycles passed the shared count of 6 to collect, including the cycles where
  // nothing was handed over.
  EXPECT_EQ(counts_used, (std::vector<std::uint32_t>{6, 6, 6, 6}));
}

// Each case picks the runtime and whether collect fails or throws. The texts show the prefix each
// worker adds, and no failure is handed over.
TEST(StreamStats, FailuresAreSentWithTheirSourceTextAndNothingIsHandedOver) {
  struct Case {
    const char* name;
    bool docker;
    bool throws;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"WSLC error", false, false, "WSLC collector unavailable: stats failed"},
      {"WSLC exception", false, true, "WSLC collector unavailable: stats threw"},
      {"Docker error", true, false, "Docker collector unavailable: stats failed"},
      {"Docker exception", true, true, "Docker collector unavailable: stats threw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = make_channel<StreamEvent>();
    std::atomic<std::uint32_t> count{3};
    WaitableFlag detail{true};
    if (c.docker) {
      auto handover = make_handover<DockerHandover>();
      DockerStatsWorker worker{std::move(handover.sender)};
      // Captures the case by reference; the worker is used only within this case.
      worker.collect = [&](std::uint32_t) -> Result<DockerCollection> {
        if (c.throws) throw std::runtime_error("stats threw");
        return Error::msg("stats failed");
      };
      EXPECT_FALSE(stream_docker_stats_cycle(worker, channel.sender, count, detail).ended);
      const auto events = drain(channel.receiver);
      const auto& event = only<stream_event::DockerStats>(events);
      ASSERT_FALSE(event.update.value.ok());
      EXPECT_EQ(event.update.value.error().message, c.text);
      EXPECT_EQ(event.update.logical_cpu_count, 3u);
      EXPECT_EQ(handover.receiver.try_recv().status, RecvStatus::Empty);
    } else {
      auto handover = make_handover<WslcHandover>();
      WslcStatsWorker worker{std::move(handover.sender)};
      worker.collect = [&](std::uint32_t) -> Result<ContainerCollection> {
        if (c.throws) throw std::runtime_error("stats threw");
        return Error::msg("stats failed");
      };
      EXPECT_FALSE(stream_wslc_stats_cycle(worker, channel.sender, count, detail).ended);
      const auto events = drain(channel.receiver);
      const auto& event = only<stream_event::WslcStats>(events);
      ASSERT_FALSE(event.update.value.ok());
      EXPECT_EQ(event.update.value.error().message, c.text);
      EXPECT_EQ(handover.receiver.try_recv().status, RecvStatus::Empty);
    }
  }
}

// A Docker collection is handed over like a WSLC one, and a failed event send ends the worker
// first.
TEST(StreamStats, DockerCollectionsAreHandedOverToo) {
  auto handover = make_handover<DockerHandover>();
  DockerStatsWorker worker{std::move(handover.sender)};
  worker.collect = [](std::uint32_t) { return Result<DockerCollection>(docker_collection({"abc"})); };
  auto channel = make_channel<StreamEvent>();
  std::atomic<std::uint32_t> count{2};
  WaitableFlag detail{true};
  EXPECT_FALSE(stream_docker_stats_cycle(worker, channel.sender, count, detail).ended);
  const auto events = drain(channel.receiver);
  EXPECT_EQ(only<stream_event::DockerStats>(events).update.value->entries[0].container.id, "abc");
  auto handed = handover.receiver.try_recv();
  ASSERT_EQ(handed.status, RecvStatus::Value);
  EXPECT_EQ(handed.value->collection.entries[0].container.id, "abc");
  // A failed event send ends the worker before anything is handed over.
  { auto gone = std::move(channel.receiver); }
  // The receiver was destroyed just above. The send fails and the cycle reports ended before it
  // offers anything.
  EXPECT_TRUE(stream_docker_stats_cycle(worker, channel.sender, count, detail).ended);
  EXPECT_EQ(handover.receiver.try_recv().status, RecvStatus::Empty);
}

// ---------------------------------------------------------------------------
// Container processes

TEST(StreamPrepareHandover, WslcCarriesKeptEntriesOnlyForTheSameCount) {
  // What the processes worker listed earlier, at count 4: entry a with one process and entry b
  // with none.
  WslcHandover kept{wslc_collection({"a", "b"}), 4};
  kept.collection.entries = {ContainerEntry{container_row(Environment::Wslc, "a"),
                                            {container_process(Environment::Wslc, "a", 10)}},
                             ContainerEntry{container_row(Environment::Wslc, "b"), {}}};
  struct Case {
    const char* name;
    bool with_kept;
    std::uint32_t count;
    std::vector<std::string> kept_ids;
  };
  const std::vector<Case> cases = {
      {"same count", true, 4, {"a"}},
      {"count changed", true, 8, {}},
      {"nothing kept", false, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new hand-over brings rows a and c, a stale entry and a warning, which the preparation
    // replaces.
    WslcHandover handed{wslc_collection({"a", "c"}), c.count};
    handed.collection.entries = {ContainerEntry{container_row(Environment::Wslc, "stale"), {}}};
    handed.collection.warnings = {"old warning"};
    // With the same count, the entries become the kept ones whose ids are in the new rows, here
    // only a with its process. After a count change or with nothing kept they are empty. Warnings
    // are cleared in each case.
    stream_prepare_wslc_handover(c.with_kept ? std::optional(kept) : std::nullopt, handed);
    std::vector<std::string> ids;
    for (const auto& entry : handed.collection.entries) ids.push_back(entry.container.id);
    EXPECT_EQ(ids, c.kept_ids);
    EXPECT_TRUE(handed.collection.warnings.empty());
    if (!ids.empty()) {
      EXPECT_EQ(handed.collection.entries[0].processes.size(), 1u);
    }
  }
}

TEST(StreamPrepareHandover, DockerCopiesKeptProcessesByIdOrEmptiesThem) {
  // Two kept entries share id a, with pids 1 and 2, to show which one is copied.
  DockerHandover kept{docker_collection({"a", "a", "b"}), 4};
  kept.collection.entries[0].processes = {container_process(Environment::Docker, "a", 1)};
  kept.collection.entries[1].processes = {container_process(Environment::Docker, "a", 2)};
  const auto handed_with = [] {
    // The fresh hand-over: entry a with no processes, and entry "new" with its own process, which
    // the preparation has no kept entry to replace.
    DockerHandover handed{docker_collection({"a", "new"}), 4};
    handed.collection.entries[1].processes = {container_process(Environment::Docker, "new", 9)};
    handed.collection.warnings = {"old warning"};
    return handed;
  };
  {
    auto handed = handed_with();
    stream_prepare_docker_handover(kept, handed);
    ASSERT_EQ(handed.collection.entries[0].processes.size(), 1u);
    EXPECT_EQ(handed.collection.entries[0].processes[0].pid, 1u);  // the first kept entry of that id
    ASSERT_EQ(handed.collection.entries[1].processes.size(), 1u);  // left as it came
    EXPECT_TRUE(handed.collection.warnings.empty());
  }
  {
    auto handed = handed_with();
    // A count other than the kept one's 4, so nothing kept may be used.
    handed.logical_cpu_count = 8;
    stream_prepare_docker_handover(kept, handed);
    EXPECT_TRUE(handed.collection.entries[0].processes.empty());
    EXPECT_TRUE(handed.collection.entries[1].processes.empty());
  }
}

struct WslcProcessesFixture {
  Handover<WslcHandover> handover = make_handover<WslcHandover>();
  // handover is declared before worker, so it is built first and its receiver can be moved into
  // the worker here; reordering the members would move from a handover not yet built.
  WslcProcessesWorker worker{std::move(handover.receiver)};
  Channel<StreamEvent> channel = make_channel<StreamEvent>();
  WaitableFlag stop{false};
  FakeClock fake;
  // Each listing call's entry ids, and the count passed to it as the second of the pair.
  std::vector<std::pair<std::vector<std::string>, std::uint32_t>> listed;  // entry ids and warnings seen

  WslcProcessesFixture() {
    worker.list_processes = [this](ContainerCollection& collection, std::uint32_t count) {
      std::vector<std::string> ids;
      for (const auto& entry : collection.entries) ids.push_back(entry.container.id);
      // The listing must start with no warnings, since the worker's preparation clears the
      // hand-over's.
      EXPECT_TRUE(collection.warnings.empty());
      listed.emplace_back(ids, count);
      // What the listing does: one entry per row, a process each.
      collection.entries.clear();
      for (const auto& row : collection.rows) {
        collection.entries.push_back(
            ContainerEntry{row, {container_process(Environment::Wslc, row.id, static_cast<std::uint32_t>(count))}});
      }
      collection.warnings.push_back("listed with " + std::to_string(count));
    };
  }
  std::pair<CycleResult, std::vector<StreamEvent>> cycle() {
    // The cycle takes the stop flag and clock, since it waits for a hand-over when none is ready.
    CycleResult result = stream_wslc_processes_cycle(worker, channel.sender, stop, fake.clock());
    return {result, drain(channel.receiver)};
  }
};

TEST(StreamWslcProcesses, HandOversAreListedWithTheirCountAndKept) {
  WslcProcessesFixture f;
  ASSERT_EQ(f.handover.sender.try_send({wslc_collection({"a", "b"}), 4}), SendStatus::Sent);
  auto [first, events] = f.cycle();
  EXPECT_FALSE(first.ended);
  const auto& event = only<stream_event::WslcProcesses>(events);
  EXPECT_EQ(event.update.logical_cpu_count, 4u);
  EXPECT_EQ(event.update.value.entries.size(), 2u);
  EXPECT_EQ(event.update.value.warnings, std::vector<std::string>{"listed with 4"});
  ASSERT_TRUE(f.worker.kept.has_value());
  EXPECT_EQ(f.worker.kept->collection.entries.size(), 2u);

  // The next list starts from the kept entries of the containers still there.
  ASSERT_EQ(f.handover.sender.try_send({wslc_collection({"b", "c"}), 4}), SendStatus::Sent);
  (void)f.cycle();
  // After a change of the count it starts without them.
  ASSERT_EQ(f.handover.sender.try_send({wslc_collection({"b", "c"}), 8}), SendStatus::Sent);
  (void)f.cycle();
  using Listed = std::pair<std::vector<std::string>, std::uint32_t>;
  // The first listing starts with no entries at 4. The second starts with b, kept from the first
  // because b is still in the rows, while a is dropped. The third starts with none, since the
  // count is now 8.
  EXPECT_EQ(f.listed, (std::vector<Listed>{{{}, 4}, {{"b"}, 4}, {{}, 8}}));
  // A hand-over already in the slot is taken without a sleep on the fake clock.
  EXPECT_TRUE(f.fake.sleeps.empty());
}

// An idle channel is waited on until the stop flag is set (no wake before),
// and the flag ends the wait at once: no sleep, nothing listed or sent.
TEST(StreamWslcProcesses, AnIdleChannelIsWaitedOnUntilTheStopFlag) {
  WslcProcessesFixture f;
  const auto start = std::chrono::steady_clock::now();
  // A real thread sets the flag after 150 ms of real time. The cycle blocks on the flag itself
  // rather than sleeping on the fake clock, as the empty sleep list confirms.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    f.stop.store(true);
  });
  auto [result, events] = f.cycle();
  const auto waited = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_FALSE(result.ended);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(f.fake.sleeps.empty());
  EXPECT_TRUE(f.listed.empty());
}

// Once the statistics worker has gone, every receive answers at once; each
// cycle must still take the receive time-out (here on the fake clock) rather
// than spin.
TEST(StreamWslcProcesses, AGoneStatisticsWorkerDoesNotMakeItSpin) {
  // With the only sender gone, every receive reports a disconnected channel at once.
  WslcProcessesFixture f;
  { auto gone = std::move(f.handover.sender); }
  for (int i = 0; i < 10; ++i) {
    auto [result, events] = f.cycle();
    EXPECT_FALSE(result.ended);
    EXPECT_TRUE(events.empty());
  }
  // Each of the ten cycles slept kStreamHandoverWait on the fake clock, in slices no longer than
  // kStreamSleepSlice.
  EXPECT_EQ(f.fake.slept(), 10 * kStreamHandoverWait);
  for (auto s : f.fake.sleeps) EXPECT_LE(s, kStreamSleepSlice);

  // The whole worker ends at the first slice after the stop flag is set.
  auto stop = std::make_shared<WaitableFlag>(false);
  // sleeps already holds the ten cycles' sleeps. The hook sets the flag when the list reaches 25
  // entries, and the loop has to see it before another sleep.
  f.fake.on_sleep = [&] {
    if (f.fake.sleeps.size() == 25) stop->store(true);
  };
  // The worker is moved in and runs on this thread until it sees the flag, so the call returns.
  stream_wslc_processes_worker(std::move(f.worker), f.channel.sender, stop, f.fake.clock());
  EXPECT_EQ(f.fake.sleeps.size(), 25u);
  EXPECT_TRUE(drain(f.channel.receiver).empty());
}

TEST(StreamWslcProcesses, AListingExceptionBecomesTheWslcFailureAndTheWorkerGoesOn) {
  WslcProcessesFixture f;
  f.worker.list_processes = [](ContainerCollection&, std::uint32_t) { throw std::runtime_error("thread refused"); };
  ASSERT_EQ(f.handover.sender.try_send({wslc_collection({"a"}), 5}), SendStatus::Sent);
  auto [result, events] = f.cycle();
  EXPECT_FALSE(result.ended);
  const auto& event = only<stream_event::WslcStats>(events);
  ASSERT_FALSE(event.update.value.ok());
  EXPECT_EQ(event.update.value.error().message, "WSLC collector unavailable: thread refused");
  EXPECT_EQ(event.update.logical_cpu_count, 5u);
  // A failed listing keeps nothing, so the next hand-over starts without kept entries.
  EXPECT_FALSE(f.worker.kept.has_value());
}

TEST(StreamWslcProcesses, AFailedSendEndsTheWorker) {
  WslcProcessesFixture f;
  { auto gone = std::move(f.channel.receiver); }
  ASSERT_EQ(f.handover.sender.try_send({wslc_collection({"a"}), 5}), SendStatus::Sent);
  auto stop = std::make_shared<WaitableFlag>(false);
  // With no receiver, the first send fails and the worker returns after one listing; otherwise
  // this call would wait until the flag, which nobody sets.
  stream_wslc_processes_worker(std::move(f.worker), f.channel.sender, stop, f.fake.clock());  // returns
  EXPECT_EQ(f.listed.size(), 1u);
}

TEST(StreamDockerProcesses, HandOversKeepProcessesOfTheSameCount) {
  auto handover = make_handover<DockerHandover>();
  DockerProcessesWorker worker{std::move(handover.receiver)};
  // Per listing, the number of processes each entry already had when the listing began.
  std::vector<std::vector<std::size_t>> seen;  // process counts per entry at listing time
  worker.list_processes = [&](DockerCollection& collection, std::uint32_t count) {
    std::vector<std::size_t> sizes;
    for (auto& entry : collection.entries) {
      sizes.push_back(entry.processes.size());
      // Adds one process per entry, with the count as its pid.
      entry.processes.push_back(container_process(Environment::Docker, entry.container.id, count));
    }
    seen.push_back(sizes);
  };
  auto channel = make_channel<StreamEvent>();
  WaitableFlag stop{false};
  FakeClock fake;
  const auto cycle = [&] {
    (void)stream_docker_processes_cycle(worker, channel.sender, stop, fake.clock());
    return drain(channel.receiver);
  };
  ASSERT_EQ(handover.sender.try_send({docker_collection({"a"}), 4}), SendStatus::Sent);
  const auto first = cycle();
  EXPECT_EQ(only<stream_event::DockerProcesses>(first).update.value.entries[0].processes.size(), 1u);
  ASSERT_EQ(handover.sender.try_send({docker_collection({"a", "b"}), 4}), SendStatus::Sent);
  (void)cycle();
  ASSERT_EQ(handover.sender.try_send({docker_collection({"a", "b"}), 6}), SendStatus::Sent);
  const auto third = cycle();
  EXPECT_EQ(only<stream_event::DockerProcesses>(third).update.logical_cpu_count, 6u);
  // Listing one starts with nothing. Listing two starts with a's process, carried at the same
  // count, and b empty. Listing three starts with both empty, since the count changed to 6.
  EXPECT_EQ(seen, (std::vector<std::vector<std::size_t>>{{0}, {1, 0}, {0, 0}}));

  worker.list_processes = [](DockerCollection&, std::uint32_t) { throw std::runtime_error("boom"); };
  ASSERT_EQ(handover.sender.try_send({docker_collection({"a"}), 6}), SendStatus::Sent);
  const auto failed = cycle();
  // A Docker listing failure comes as a DockerStats failure, not as a processes event.
  EXPECT_EQ(only<stream_event::DockerStats>(failed).update.value.error().message,
            "Docker collector unavailable: boom");
}

// ---------------------------------------------------------------------------
// The real workers against the stand-ins

TEST(StreamWorkers, RealWorkersReportEverySourceAndEndOnTheStopFlag) {
  test::FakeScope scope("demo");
  auto channel = make_channel<StreamEvent>();
  auto stop = std::make_shared<WaitableFlag>(false);
  // Sets the flag when the test body is left by any path, including a failed ASSERT, so that the
  // detached workers end.
  struct StopOnExit {
    SharedFlag flag;
    ~StopOnExit() { flag->store(true); }
  } stop_on_exit{stop};
  // Shared pointers, because each worker thread takes its own share of the count, the detail flag
  // and the stop flag.
  auto count = std::make_shared<std::atomic<std::uint32_t>>(8);
  auto detail = std::make_shared<WaitableFlag>(true);
  const Duration interval = Duration::from_milliseconds(100);
  const DistroBackend backend = wsl_distro_backend();

  // One hand-over per runtime links its statistics worker, which owns the sender, to its processes
  // worker, which owns the receiver.
  auto wslc = make_handover<WslcHandover>();
  auto docker = make_handover<DockerHandover>();
  WslcProcessesWorker wslc_processes{std::move(wslc.receiver)};
  DockerProcessesWorker docker_processes{std::move(docker.receiver)};

  // Eight workers, one per source, with the real clock; each gets its own copy of the channel's
  // sender.
  std::vector<std::thread> threads;
  threads.emplace_back(stream_current_wsl_worker, channel.sender, interval, stop, count,
                       CurrentWslWorker{backend.make_sampler("Ubuntu", std::nullopt)}, stream_real_clock());
  threads.emplace_back(stream_additional_wsl_worker, channel.sender, interval, stop, count,
                       AdditionalWslWorker{{}, "Ubuntu", backend.make_discovery(), backend.make_sampler},
                       stream_real_clock());
  threads.emplace_back(stream_windows_worker, channel.sender, interval, stop, count, WindowsWorker{},
                       stream_real_clock());
  threads.emplace_back(stream_windows_apps_worker, channel.sender, stop, WindowsAppsWorker{}, stream_real_clock());
  threads.emplace_back(stream_wslc_stats_worker, channel.sender, WslcStatsWorker{std::move(wslc.sender)}, interval,
                       stop, count, detail, stream_real_clock());
  threads.emplace_back(stream_wslc_processes_worker, std::move(wslc_processes), channel.sender, stop,
                       stream_real_clock());
  threads.emplace_back(stream_docker_stats_worker, channel.sender, DockerStatsWorker{std::move(docker.sender)},
                       interval, stop, count, detail, stream_real_clock());
  threads.emplace_back(stream_docker_processes_worker, std::move(docker_processes), channel.sender, stop,
                       stream_real_clock());
  for (auto& thread : threads) thread.detach();  // as the stream engine runs them
  { auto ours = std::move(channel.sender); }       // only the workers hold senders now

  // About two seconds, longer only while some source has not been heard yet
  // (a slow machine, or wine starting its first programs).
  std::vector<int> seen(std::variant_size_v<StreamEvent>, 0);
  // The receive loop runs at least 2 s, and up to 60 s only while some event kind has not come.
  const auto started = std::chrono::steady_clock::now();
  const auto all_seen = [&] {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // Index 2 is skipped. The workers do not send it; only the engine does.
      if (i != 2 && seen[i] == 0) return false;  // Warnings come from the engine only
    }
    return true;
  };
  while (std::chrono::steady_clock::now() - started < 2s ||
         (!all_seen() && std::chrono::steady_clock::now() - started < 60s)) {
    auto got = channel.receiver.recv_for(100ms);
    // A disconnect here means every worker dropped its sender before the stop flag was set.
    ASSERT_NE(got.status, RecvStatus::Disconnected);
    // Counts each received event under its variant index.
    if (got.status == RecvStatus::Value) ++seen[got.value->index()];
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("event index " + std::to_string(i));
    if (i != 2) {
      EXPECT_GT(seen[i], 0);
    }
  }

  // Every worker ends on the stop flag: the last sender goes with it.
  stop->store(true);
  // From here the receiver is drained until all senders are dropped; the channel reports
  // Disconnected only once every worker has returned.
  const auto stopped = std::chrono::steady_clock::now();
  RecvStatus status = RecvStatus::Value;
  while (status != RecvStatus::Disconnected && std::chrono::steady_clock::now() - stopped < 60s) {
    status = channel.receiver.recv_for(1s).status;
  }
  EXPECT_EQ(status, RecvStatus::Disconnected);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  // Prints how long the workers took to end, in gtest's output style; it is not checked.
  std::printf("[          ] every worker ended %lld ms after the stop flag\n", static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace qorvex

// ===========================================================================
// Stream engine: events into the state, the composed snapshot, the thread
// ===========================================================================

namespace qorvex {
namespace {

// The exact warning texts that the composition tests compare snapshots with.
const char* const kProvisional = "non-Windows CPU is provisional until the Windows host CPU count is available";
const char* const kWslOnlyText =
    "--wsl-only uses the Windows host logical CPU count; host-process collection is disabled";
const char* const kHostCpuText = "Host CPU partition counters unavailable or inconsistent; CPU is N/A";
const char* const kOverlapWarmingUp =
    "WSL* CPU overlap unresolved: container collection unavailable or warming up; showing inclusive observations";

// Builds a set of source names for comparison with the state's loading and dependent sets.
std::set<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// A row with the given figures, whose name equals its id.
ResourceRow plain_row(Environment environment, ResourceKind kind, std::string id, double cpu = 1.0,
                      std::uint64_t memory = 100) {
  ResourceRow row;
  row.environment = environment;
  row.kind = kind;
  // name is copied from id before id is moved into row.id. In the other order, name would be
  // copied from a moved-from string.
  row.name = id;
  row.id = std::move(id);
  row.cpu_percent = cpu;
  row.memory_bytes = memory;
  return row;
}

// The ids of rows in order, so tests compare order and membership in one check.
std::vector<std::string> row_ids(const std::vector<ResourceRow>& rows) {
  std::vector<std::string> out;
  for (const ResourceRow& row : rows) out.push_back(row.id);
  return out;
}

// Events as the workers send them.
StreamEvent current_wsl(std::vector<ResourceRow> rows, std::uint32_t count,
                        std::optional<double> kernel = std::nullopt,
                        std::optional<SystemCounters> counters = std::nullopt) {
  // A current WSL result with a fixed action scope, and with an optional kernel share and
  // counters.
  WorkerUpdate<Result<std::vector<ResourceRow>>> update{.value = std::move(rows), .logical_cpu_count = count};
  update.kernel_cpu_percent = kernel;
  update.system_counters = std::move(counters);
  update.action_scope = ActionScope{"Ubuntu", "boot-1", "pid:[1]", "mnt:[2]", "1000"};
  return stream_event::CurrentWsl{std::move(update)};
}
StreamEvent current_wsl_failed(std::string text, std::uint32_t count) {
  // A current WSL failure; it carries only the error and the count.
  return stream_event::CurrentWsl{{.value = Error::msg(std::move(text)), .logical_cpu_count = count}};
}
StreamEvent windows_ok(MonoTime at, std::vector<ResourceRow> rows, std::uint32_t count,
                       std::optional<double> host_cpu = 12.5) {
  WindowsUpdate update;
  update.rows = std::move(rows);
  update.logical_cpu_count = count;
  update.host_cpu_percent = host_cpu;
  // With a host share, the breakdown's total equals it and the other figures are fixed; without
  // one, there is no breakdown.
  if (host_cpu) update.cpu_breakdown = CpuBreakdown{*host_cpu, 10.0, 2.0, 0.5};
  return stream_event::Windows{at, std::move(update)};
}
StreamEvent windows_failed(MonoTime at, std::string text) {
  return stream_event::Windows{at, Error::msg(std::move(text))};
}
// g++ 12 at -O2 takes the Error of the moved-from metadata result for
// uninitialised (a false -Wmaybe-uninitialized); the event is built from a
// result the optimiser cannot see through.
[[gnu::noinline]] StreamEvent apps_event(Result<WindowsAppMetadata>* result) {
  return stream_event::WindowsApps{std::move(*result)};
}
// An empty metadata map, built through apps_event.
StreamEvent apps_ok() {
  Result<WindowsAppMetadata> result{WindowsAppMetadata{}};
  return apps_event(&result);
}
// An additional WSL result carrying the given count; the empty update {} is a listing with no
// distros.
StreamEvent additional(AdditionalWslUpdate update, std::uint32_t count) {
  return stream_event::AdditionalWsl{{.value = std::move(update), .logical_cpu_count = count}};
}
StreamEvent wslc_stats(ContainerCollection collection, std::uint32_t count) {
  return stream_event::WslcStats{{.value = std::move(collection), .logical_cpu_count = count}};
}
StreamEvent wslc_processes(ContainerCollection collection, std::uint32_t count) {
  return stream_event::WslcProcesses{{.value = std::move(collection), .logical_cpu_count = count}};
}
StreamEvent docker_stats(DockerCollection collection, std::uint32_t count) {
  return stream_event::DockerStats{{.value = std::move(collection), .logical_cpu_count = count}};
}
StreamEvent docker_processes(DockerCollection collection, std::uint32_t count) {
  return stream_event::DockerProcesses{{.value = std::move(collection), .logical_cpu_count = count}};
}

// Holds the options, an instant the test moves, and the state built at kT0. apply and compose both
// use that instant.
struct Engine {
  CollectorOptions options{};
  MonoTime now = kT0;
  StreamState state;

  // A starting count of 8 matches the CpuCount that settles it in most tests.
  explicit Engine(CollectorOptions chosen = {}, std::uint32_t starting_count = 8)
      : options(chosen), state(stream_initial_state(chosen, starting_count, kT0)) {}
  // Answers whether the event was applied; results computed with a count the state no longer holds
  // are refused.
  bool apply(StreamEvent event) { return stream_apply_event(state, std::move(event), now); }
  // Const, so composing cannot change the state; a test below checks two compositions agree.
  [[nodiscard]] MonitorSnapshot compose() const { return stream_compose_snapshot(state, options, now); }
};

TEST(StreamEngineState, SourcesLoadingAtStartUp) {
  struct Case {
    const char* label;
    CollectorOptions options;
    std::set<std::string> loading;
  };
  // Default options, with every source on.
  CollectorOptions all;
  CollectorOptions wsl_only;
  wsl_only.wsl_only = true;
  CollectorOptions wsl_only_no_docker = wsl_only;
  wsl_only_no_docker.no_docker = true;
  CollectorOptions no_containers;
  no_containers.no_wslc = true;
  no_containers.no_docker = true;
  const std::vector<Case> cases = {
      {"every source", all,
       names({"Docker", "WSLC", "Windows", "Windows applications", "additional WSL", "current WSL"})},
      {"--wsl-only", wsl_only, names({"Docker", "current WSL"})},
      {"--wsl-only --no-docker", wsl_only_no_docker, names({"current WSL"})},
      {"--no-wslc --no-docker", no_containers,
       names({"Windows", "Windows applications", "additional WSL", "current WSL"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const StreamState state = stream_initial_state(c.options, 6, kT0);
    EXPECT_EQ(state.loading, c.loading);
    // Every loading source except the two Windows ones depends on the CPU count.
    std::set<std::string> dependent = c.loading;
    dependent.erase("Windows");
    dependent.erase("Windows applications");
    EXPECT_EQ(state.cpu_dependent_sources, dependent);
    EXPECT_EQ(state.logical_cpu_count, 6u);
    // With wsl_only the Windows count is known from the start; otherwise it starts provisional.
    EXPECT_EQ(state.windows_count_known, c.options.wsl_only);
    EXPECT_EQ(state.cpu_history.start, kT0);
    // The CPU history starts at kT0, with one slot per collection interval.
    EXPECT_EQ(state.cpu_history.slot_length, c.options.interval.to_chrono());
  }
}

TEST(StreamEngineState, CountRuleDropsOnlyStaleCpuDependentResults) {
  Engine engine;
  // Before the Windows count is known every result is accepted.
  EXPECT_TRUE(engine.apply(current_wsl({plain_row(Environment::Wsl, ResourceKind::Process, "a")}, 3)));
  EXPECT_EQ(row_ids(engine.state.wsl_rows), (std::vector<std::string>{"a"}));

  // The same count as the provisional one: only known from now on.
  EXPECT_TRUE(engine.apply(stream_event::CpuCount{8}));
  EXPECT_TRUE(engine.state.windows_count_known);
  EXPECT_EQ(row_ids(engine.state.wsl_rows), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(engine.state.loading.count("current WSL"));

  // A copy of the state to compare with after each refused event.
  const StreamState before = engine.state;
  // Every count-dependent event carries count 4 while the known count is 8. Each is refused and
  // leaves rows, loading and errors as they were.
  for (StreamEvent stale : {current_wsl({}, 4), current_wsl_failed("gone", 4), additional({}, 4),
                            wslc_stats(wslc_collection({"c1"}), 4), wslc_processes({}, 4),
                            docker_stats(docker_collection({"d1"}), 4), docker_processes({}, 4)}) {
    SCOPED_TRACE(stale.index());
    EXPECT_FALSE(engine.apply(std::move(stale)));
    EXPECT_EQ(row_ids(engine.state.wsl_rows), row_ids(before.wsl_rows));
    EXPECT_EQ(engine.state.loading, before.loading);
    EXPECT_EQ(engine.state.source_errors, before.source_errors);
    EXPECT_TRUE(engine.state.wslc.rows.empty());
    EXPECT_TRUE(engine.state.docker.entries.empty());
  }
  // Windows results are never dropped, whatever count they carry.
  EXPECT_TRUE(engine.apply(windows_ok(kT0, {plain_row(Environment::Windows, ResourceKind::Process, "w")}, 4)));
  // A Windows result is taken whatever its count, and its count becomes the state's logical count.
  EXPECT_EQ(engine.state.logical_cpu_count, 4u);
  EXPECT_TRUE(engine.apply(apps_ok()));
}

// Fills every source at count 8, then switches to 12 and checks what is cleared and what stays.
TEST(StreamEngineState, ANewCpuCountEmptiesWhatDependsOnIt) {
  Engine engine;
  engine.apply(stream_event::CpuCount{8});
  engine.apply(current_wsl({plain_row(Environment::Wsl, ResourceKind::Process, "a")}, 8, 40.0,
                           kernel_counters(1000, 100)));
  engine.apply(windows_ok(kT0, {plain_row(Environment::Windows, ResourceKind::Process, "w")}, 8));
  engine.apply(stream_event::HostMemory{kT0, HostMemory{1000, 250}});
  engine.apply(additional({.rows = {}, .listed = {"Debian"}, .measured = {}, .failures = {{"Debian", "x"}}}, 8));
  engine.apply(wslc_stats(wslc_collection({"c1"}), 8));
  engine.apply(docker_stats(docker_collection({"d1"}), 8));
  engine.apply(apps_ok());
  engine.apply(windows_failed(kT0, "Windows collector unavailable: x"));
  ASSERT_FALSE(engine.state.counter_histories.wsl.empty());

  // A new count is taken and answered with true.
  EXPECT_TRUE(engine.apply(stream_event::CpuCount{12}));
  const StreamState& s = engine.state;
  EXPECT_EQ(s.logical_cpu_count, 12u);
  EXPECT_TRUE(s.windows_count_known);
  EXPECT_FALSE(s.wsl_cpu_percent);
  EXPECT_FALSE(s.host_cpu_percent);
  EXPECT_FALSE(s.cpu_breakdown);
  EXPECT_TRUE(s.counter_histories.wsl.empty());
  EXPECT_TRUE(s.counter_histories.containers.empty());
  EXPECT_TRUE(s.wsl_rows.empty());
  EXPECT_TRUE(s.additional_rows.empty());
  EXPECT_TRUE(s.wslc.rows.empty());
  EXPECT_FALSE(s.wslc.available);
  EXPECT_TRUE(s.docker.entries.empty());
  // The sources that depend on the count load again; the Windows ones stay loaded.
  EXPECT_EQ(s.loading, names({"Docker", "WSLC", "additional WSL", "current WSL"}));
  // Kept: the Windows rows, the rings, the scope, the failures and errors.
  EXPECT_EQ(row_ids(s.windows_rows), (std::vector<std::string>{"w"}));
  EXPECT_EQ(s.cpu_history.entries.size(), 1u);
  EXPECT_TRUE(s.action_scope);
  EXPECT_EQ(s.additional_failures.size(), 1u);
  EXPECT_EQ(s.source_errors.count("Windows"), 1u);
}

TEST(StreamEngineState, AWindowsFailureClearsHostFiguresButKeepsRows) {
  Engine engine;
  engine.apply(stream_event::HostMemory{kT0, HostMemory{1000, 250}});
  ASSERT_EQ(engine.state.memory_history.entries.size(), 1u);
  EXPECT_TRUE(engine.state.memory_history.entries[0].valid);
  // The memory share is (1000 − 250) / 1000 = 75%.
  EXPECT_EQ(engine.state.memory_history.entries[0].value, 75.0);
  engine.apply(windows_ok(kT0, {plain_row(Environment::Windows, ResourceKind::Process, "w")}, 8));
  EXPECT_FALSE(engine.state.loading.count("Windows"));
  EXPECT_EQ(engine.state.host_cpu_percent, 12.5);

  engine.now = kT0 + 3s;
  // A Windows failure three seconds later adds invalid entries to both histories and clears the
  // host figures.
  engine.apply(windows_failed(kT0 + 3s, "Windows collector unavailable: boom"));
  const StreamState& s = engine.state;
  EXPECT_EQ(s.source_errors.at("Windows"), "Windows collector unavailable: boom");
  EXPECT_FALSE(s.host_cpu_percent);
  EXPECT_FALSE(s.cpu_breakdown);
  EXPECT_FALSE(s.host_memory);
  ASSERT_EQ(s.cpu_history.entries.size(), 2u);
  EXPECT_FALSE(s.cpu_history.entries[1].valid);
  ASSERT_EQ(s.memory_history.entries.size(), 2u);
  EXPECT_FALSE(s.memory_history.entries[1].valid);
  EXPECT_EQ(row_ids(s.windows_rows), (std::vector<std::string>{"w"}));

  const MonitorSnapshot snapshot = engine.compose();
  ASSERT_FALSE(snapshot.warnings.empty());
  // The source's error is the first warning; the host CPU text comes later.
  EXPECT_EQ(snapshot.warnings[0], "Windows collector unavailable: boom");
  EXPECT_NE(std::find(snapshot.warnings.begin(), snapshot.warnings.end(), kHostCpuText), snapshot.warnings.end());
  EXPECT_FALSE(snapshot.environment_totals.windows);

  // The next success removes the Windows error.
  engine.apply(windows_ok(kT0 + 6s, {}, 8));
  EXPECT_EQ(engine.state.source_errors.count("Windows"), 0u);
}

TEST(StreamEngineState, HostMemoryShareOnlyFromSoundFigures) {
  struct Case {
    std::optional<HostMemory> memory;
    bool valid;
    double share;
  };
  // 1000 and 250 give 75, and 1000 and 1000 give 0. A zero total, a second figure above the first,
  // or no memory at all gives an invalid entry with no share.
  const std::vector<Case> cases = {
      {HostMemory{1000, 250}, true, 75.0},  {HostMemory{1000, 1000}, true, 0.0},
      {HostMemory{0, 0}, false, 0.0},       {HostMemory{1000, 1001}, false, 0.0},
      {std::nullopt, false, 0.0},
  };
  for (const Case& c : cases) {
    Engine engine;
    engine.apply(stream_event::HostMemory{kT0, c.memory});
    EXPECT_EQ(engine.state.host_memory, c.memory);
    ASSERT_EQ(engine.state.memory_history.entries.size(), 1u);
    EXPECT_EQ(engine.state.memory_history.entries[0].valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(engine.state.memory_history.entries[0].value, c.share);
    }
  }
}

TEST(StreamEngineState, AdditionalWslLoadingAndRows) {
  // Two distros' rows, told apart by their source, to show that rows are kept per distro.
  auto debian_row = [](const std::string& id) {
    ResourceRow row = plain_row(Environment::Wsl, ResourceKind::Process, id);
    row.source = "Debian";
    return row;
  };
  auto alpine_row = [](const std::string& id) {
    ResourceRow row = plain_row(Environment::Wsl, ResourceKind::Process, id);
    row.source = "Alpine";
    return row;
  };
  Engine engine;
  // A distro sampled for the first time keeps the source loading.
  engine.apply(additional({.rows = {}, .listed = {"Debian"}, .measured = {}, .failures = {}}, 8));
  EXPECT_TRUE(engine.state.loading.count("additional WSL"));
  // Both measured: loaded, rows kept per distro.
  engine.apply(additional(
      {.rows = {debian_row("d1"), alpine_row("a1")}, .listed = {"Alpine", "Debian"}, .measured = {"Alpine", "Debian"}},
      8));
  EXPECT_FALSE(engine.state.loading.count("additional WSL"));
  EXPECT_EQ(row_ids(engine.state.additional_rows.at("Debian")), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(row_ids(engine.state.additional_rows.at("Alpine")), (std::vector<std::string>{"a1"}));
  // A new distro puts the source back into loading; one missing from the
  // list loses its rows; one listed but not measured keeps them.
  engine.apply(additional({.rows = {}, .listed = {"Debian", "Kali"}, .measured = {}}, 8));
  EXPECT_TRUE(engine.state.loading.count("additional WSL"));
  EXPECT_EQ(engine.state.additional_rows.count("Alpine"), 0u);
  EXPECT_EQ(row_ids(engine.state.additional_rows.at("Debian")), (std::vector<std::string>{"d1"}));
  // A failing distro ends the loading.
  engine.apply(additional({.rows = {}, .listed = {"Debian", "Kali"}, .measured = {}, .failures = {{"Kali", "no"}}}, 8));
  EXPECT_FALSE(engine.state.loading.count("additional WSL"));
  EXPECT_EQ(engine.state.additional_failures.at("Kali"), "no");
  // A failed listing: loaded, its text recorded.
  Engine failing;
  // A listing failure: the source is no longer loading, and its text is kept under the source's
  // name.
  failing.apply(stream_event::AdditionalWsl{{.value = Error::msg("additional WSL unavailable: x"),
                                             .logical_cpu_count = 8}});
  EXPECT_FALSE(failing.state.loading.count("additional WSL"));
  EXPECT_EQ(failing.state.source_errors.at("additional WSL"), "additional WSL unavailable: x");
}

TEST(StreamEngineState, WslcProcessListsAreCarriedOverById) {
  Engine engine;
  engine.apply(wslc_stats(wslc_collection({"c1", "c2"}), 8));
  // Statistics alone create no entries; entries come only from a processes event.
  EXPECT_TRUE(engine.state.wslc.entries.empty());

  ContainerCollection listed;
  listed.entries = {ContainerEntry{container_row(Environment::Wslc, "c9"), {container_process(Environment::Wslc, "c9", 9)}},
                    ContainerEntry{container_row(Environment::Wslc, "c1"), {container_process(Environment::Wslc, "c1", 1)}}};
  listed.warnings = {"listing warning"};
  // The c9 entry has no matching statistics row and is dropped; c1 is kept, and so are the
  // listing's warnings.
  engine.apply(wslc_processes(listed, 8));
  ASSERT_EQ(engine.state.wslc.entries.size(), 1u);
  EXPECT_EQ(engine.state.wslc.entries[0].container.id, "c1");
  EXPECT_EQ(engine.state.wslc_process_warnings, std::vector<std::string>{"listing warning"});

  // New statistics: c1 keeps its processes under its new row, c2 has none
  // yet, c3 is new.
  ContainerCollection next = wslc_collection({"c3", "c1"});
  // The second row is c1, with a new CPU figure, to show that the entry takes the new row.
  next.rows[1].cpu_percent = 42;
  engine.apply(wslc_stats(next, 8));
  ASSERT_EQ(engine.state.wslc.entries.size(), 1u);
  EXPECT_EQ(engine.state.wslc.entries[0].container.cpu_percent, 42);
  EXPECT_EQ(row_ids(engine.state.wslc.entries[0].processes), (std::vector<std::string>{"1"}));
  EXPECT_EQ(row_ids(engine.state.wslc.rows), (std::vector<std::string>{"c3", "c1"}));

  // A list for c3 appends its entry at the end.
  ContainerCollection third;
  third.entries = {ContainerEntry{container_row(Environment::Wslc, "c3"), {container_process(Environment::Wslc, "c3", 3)}}};
  engine.apply(wslc_processes(third, 8));
  ASSERT_EQ(engine.state.wslc.entries.size(), 2u);
  EXPECT_EQ(engine.state.wslc.entries[1].container.id, "c3");
  // Warnings come from the latest listing alone, and this one had none.
  EXPECT_TRUE(engine.state.wslc_process_warnings.empty());

  // c1 gone from the statistics: its entry goes with it.
  engine.apply(wslc_stats(wslc_collection({"c3"}), 8));
  ASSERT_EQ(engine.state.wslc.entries.size(), 1u);
  EXPECT_EQ(engine.state.wslc.entries[0].container.id, "c3");
}

TEST(StreamEngineState, DockerProcessRowsStayWithTheirContainers) {
  Engine engine;
  engine.apply(docker_stats(docker_collection({"d1", "d2"}), 8));
  DockerCollection listed = docker_collection({"d2", "d9"});
  listed.entries[0].processes = {container_process(Environment::Docker, "d2", 2)};
  listed.entries[1].processes = {container_process(Environment::Docker, "d9", 9)};
  engine.apply(docker_processes(listed, 8));
  // d1 got no listed processes. d9, absent from the statistics, is not added, and d2 keeps its
  // process.
  EXPECT_TRUE(engine.state.docker.entries[0].processes.empty());
  EXPECT_EQ(row_ids(engine.state.docker.entries[1].processes), (std::vector<std::string>{"2"}));

  engine.apply(docker_stats(docker_collection({"d3", "d2"}), 8));
  ASSERT_EQ(engine.state.docker.entries.size(), 2u);
  // d3 is new with no processes, and d2 keeps its process under the new statistics.
  EXPECT_TRUE(engine.state.docker.entries[0].processes.empty());
  EXPECT_EQ(row_ids(engine.state.docker.entries[1].processes), (std::vector<std::string>{"2"}));
}

// Runtimes may list two containers under one id: every hand-over takes the
// first of them, as a scan from the front would.
TEST(StreamEngineState, ContainersSharingAnIdMatchTheFirstOfThem) {
  Engine engine;
  ContainerCollection stats = wslc_collection({"c1", "c1", "c2"});
  stats.rows[0].cpu_percent = 1;
  stats.rows[1].cpu_percent = 2;
  engine.apply(wslc_stats(stats, 8));
  ContainerCollection listed;
  listed.entries = {ContainerEntry{container_row(Environment::Wslc, "c1"), {container_process(Environment::Wslc, "c1", 1)}},
                    ContainerEntry{container_row(Environment::Wslc, "c1"), {container_process(Environment::Wslc, "c1", 2)}}};
  engine.apply(wslc_processes(listed, 8));
  // The second c1 row finds the entry the first one added and renews it.
  ASSERT_EQ(engine.state.wslc.entries.size(), 1u);
  EXPECT_EQ(engine.state.wslc.entries[0].container.cpu_percent, 2);
  EXPECT_EQ(row_ids(engine.state.wslc.entries[0].processes), (std::vector<std::string>{"1"}));

  ContainerCollection next = wslc_collection({"c2", "c1", "c1"});
  next.rows[1].cpu_percent = 5;
  next.rows[2].cpu_percent = 6;
  engine.apply(wslc_stats(next, 8));
  ASSERT_EQ(engine.state.wslc.entries.size(), 1u);
  EXPECT_EQ(engine.state.wslc.entries[0].container.cpu_percent, 5);

  // Two Docker entries with one id. The listing's first d1 processes go to both.
  engine.apply(docker_stats(docker_collection({"d1", "d1"}), 8));
  DockerCollection processes = docker_collection({"d1", "d1"});
  processes.entries[0].processes = {container_process(Environment::Docker, "d1", 1)};
  processes.entries[1].processes = {container_process(Environment::Docker, "d1", 2)};
  engine.apply(docker_processes(processes, 8));
  EXPECT_EQ(row_ids(engine.state.docker.entries[0].processes), (std::vector<std::string>{"1"}));
  EXPECT_EQ(row_ids(engine.state.docker.entries[1].processes), (std::vector<std::string>{"1"}));
  // The second d1 entry's processes are changed by hand. The next statistics take d1's processes
  // from the first entry with that id, so pid 3 is not used.
  engine.state.docker.entries[1].processes = {container_process(Environment::Docker, "d1", 3)};
  engine.apply(docker_stats(docker_collection({"d1"}), 8));
  EXPECT_EQ(row_ids(engine.state.docker.entries[0].processes), (std::vector<std::string>{"1"}));
}

// ---- Composition ----

TEST(StreamEngineCompose, StartUpWithEverySourceLoading) {
  // Before any result: the engine's warning, then the loading list in byte order, the provisional
  // text and the overlap text.
  Engine engine;
  engine.apply(stream_event::Warnings{{"default distro lookup failed"}});
  const MonitorSnapshot snapshot = engine.compose();
  EXPECT_EQ(snapshot.warnings,
            (std::vector<std::string>{"default distro lookup failed",
                                      "loading: Docker, WSLC, Windows, Windows applications, additional WSL, current WSL",
                                      kProvisional, kOverlapWarmingUp}));
  EXPECT_EQ(snapshot.environment_totals, EnvironmentTotals{});
  EXPECT_TRUE(snapshot.cpu_overlap_unresolved);
  EXPECT_TRUE(snapshot.query_source);
  EXPECT_EQ(snapshot.host_logical_cpu_count, 8u);
}

// With wsl_only and no_docker and the count known, only the wsl-only text is left. The WSL total
// is the kernel share 7.5 with the rows' 50 bytes.
TEST(StreamEngineCompose, WslOnlyCarriesItsOwnTextLast) {
  CollectorOptions options;
  options.wsl_only = true;
  options.no_docker = true;
  Engine engine(options, 4);
  engine.apply(stream_event::CpuCount{4});
  engine.apply(stream_event::Warnings{{}});
  engine.apply(current_wsl({plain_row(Environment::Wsl, ResourceKind::Process, "a", 2.0, 50)}, 4, 7.5));
  const MonitorSnapshot snapshot = engine.compose();
  EXPECT_EQ(snapshot.warnings, std::vector<std::string>{kWslOnlyText});
  EXPECT_FALSE(snapshot.environment_totals.windows);
  EXPECT_FALSE(snapshot.environment_totals.wslc);
  EXPECT_EQ(snapshot.environment_totals.wsl, (EnvironmentUsage{7.5, 50}));
  EXPECT_FALSE(snapshot.cpu_overlap_unresolved);
  EXPECT_TRUE(snapshot.tree.windows_applications.empty());
}

// Every source delivered once, with the count known.
Engine settled_engine(CollectorOptions options = {}) {
  // Starts at 4 CPUs and then sends that count, an empty warning list and one result per source,
  // so nothing is loading.
  Engine engine(options, 4);
  engine.apply(stream_event::CpuCount{4});
  engine.apply(stream_event::Warnings{{}});
  engine.apply(current_wsl({plain_row(Environment::Wsl, ResourceKind::Process, "l1", 3.0, 300)}, 4, 20.0));
  engine.apply(windows_ok(kT0, {plain_row(Environment::Windows, ResourceKind::Process, "w1", 5.0, 500)}, 4));
  engine.apply(apps_ok());
  engine.apply(additional({}, 4));
  engine.apply(wslc_stats(wslc_collection({}), 4));
  engine.apply(docker_stats(docker_collection({}), 4));
  return engine;
}

TEST(StreamEngineCompose, KernelCpuStandsForWslWhenItsRowsAreNotValid) {
  Engine engine = settled_engine();
  // A failing additional distro makes the WSL rows' totals invalid.
  engine.apply(additional({.rows = {}, .listed = {"Kali"}, .measured = {}, .failures = {{"Kali", "no"}}}, 4));
  const MonitorSnapshot snapshot = engine.compose();
  // With the WSL rows invalid, the WSL CPU total falls back to the kernel share of 20 and memory
  // is unknown.
  EXPECT_EQ(snapshot.environment_totals.wsl, (EnvironmentUsage{20.0, std::nullopt}));
  EXPECT_FALSE(snapshot.environment_totals.docker);
  EXPECT_EQ(snapshot.environment_totals.windows, (EnvironmentUsage{5.0, 500}));
  // A failing additional distro gives a warning naming the distro, and it comes first.
  EXPECT_EQ(snapshot.warnings[0], "additional WSL Kali unavailable: no");
}

TEST(StreamEngineCompose, ContainerProcessRowsAndBuildKit) {
  CollectorOptions options;
  Engine engine = settled_engine(options);
  ResourceRow buildkit = plain_row(Environment::Docker, ResourceKind::Process, "77");
  buildkit.source = "buildkit::bk1";
  engine.apply(current_wsl({plain_row(Environment::Wsl, ResourceKind::Process, "l1"), buildkit}, 4, 20.0));
  engine.apply(docker_stats(docker_collection({"d1"}), 4));
  DockerCollection listed = docker_collection({"d1"});
  listed.entries[0].processes = {container_process(Environment::Docker, "d1", 5)};
  engine.apply(docker_processes(listed, 4));

  const MonitorSnapshot shown = engine.compose();
  ASSERT_TRUE(shown.query_source);
  // Expected row order: WSL, Windows, the container process 5, the build process 77, the container
  // d1, then the build's own row.
  EXPECT_EQ(row_ids(shown.query_source->rows), (std::vector<std::string>{"l1", "w1", "5", "77", "d1", "buildkit::bk1"}));

  // Hiding container processes takes 5 and 77 out of the rows, but they stay in the tree's
  // container groups.
  engine.options.show_container_processes = false;
  const MonitorSnapshot hidden = engine.compose();
  EXPECT_EQ(row_ids(hidden.query_source->rows), (std::vector<std::string>{"l1", "w1", "d1", "buildkit::bk1"}));
  // Still in the container groups of the tree.
  ASSERT_EQ(hidden.query_source->tree.docker_groups.size(), 2u);

  // Under no_docker, 77 is shown as a WSL process after l1, and the build's row goes.
  engine.options.no_docker = true;
  const MonitorSnapshot no_docker = engine.compose();
  EXPECT_EQ(row_ids(no_docker.query_source->rows), (std::vector<std::string>{"l1", "77", "w1", "d1"}));
}

TEST(StreamEngineCompose, OnlyStatisticsWarningsInvalidateTheWslcTotal) {
  Engine engine = settled_engine();
  ContainerCollection listed;
  listed.warnings = {"ps failed in c1"};
  engine.apply(wslc_stats(wslc_collection({"c1"}), 4));
  engine.apply(wslc_processes(listed, 4));
  // A listing warning alone leaves the WSLC total valid.
  EXPECT_TRUE(engine.compose().environment_totals.wslc);
  ContainerCollection warned = wslc_collection({"c1"});
  warned.warnings = {"c2 has no CPU figure"};
  engine.apply(wslc_stats(warned, 4));
  const MonitorSnapshot snapshot = engine.compose();
  EXPECT_FALSE(snapshot.environment_totals.wslc);
  // Statistics warnings come before the listing's.
  const auto first = std::find(snapshot.warnings.begin(), snapshot.warnings.end(), "c2 has no CPU figure");
  const auto second = std::find(snapshot.warnings.begin(), snapshot.warnings.end(), "ps failed in c1");
  EXPECT_LT(first, second);
}

TEST(StreamEngineCompose, OverlapResolvesOnceTheHistoriesSpanTheWindow) {
  // Interval 3 s: a window of 3 s and pairs at most 6 s apart.
  Engine engine = settled_engine();
  // A Docker probe for d1 with its own uptime and CPU seconds, stamped with the engine's now.
  auto probe = [](double uptime, double cpu_seconds, MonoTime at) {
    return ContainerProbe{"d1", CpuCounterSample{"cgroup-d1", "boot-1", at, uptime, cpu_seconds}};
  };
  // One round sends a WSL result with a kernel share and counters, then Docker statistics for d1
  // at 30% with a probe.
  auto round = [&](double wsl_uptime, std::uint64_t ticks, double container_uptime, double container_cpu) {
    engine.apply(current_wsl({plain_row(Environment::Wsl, ResourceKind::Process, "l1", 3.0, 300)}, 4, 60.0,
                             kernel_counters(ticks, wsl_uptime)));
    DockerCollection docker = docker_collection({"d1"});
    docker.entries[0].container.cpu_percent = 30.0;
    docker.probes = {probe(container_uptime, container_cpu, engine.now)};
    engine.apply(docker_stats(docker, 4));
  };
  // One round of samples cannot span the window, so the overlap stays unresolved and the WSL
  // figure is the inclusive 60.
  round(100.0, 1000, 99.5, 1.0);
  const MonitorSnapshot first = engine.compose();
  EXPECT_TRUE(first.cpu_overlap_unresolved);
  EXPECT_EQ(first.warnings.back(),
            "WSL* CPU overlap unresolved: common CPU window warming up or incomplete; showing inclusive observations");
  EXPECT_EQ(first.environment_totals.wsl->cpu_percent, 60.0);

  // Four seconds later the second round gives the histories two points.
  engine.now += 4s;
  round(103.0, 1600, 103.5, 5.0);
  const MonitorSnapshot second = engine.compose();
  // WSL: 6 CPU seconds in 3 s on 4 CPUs = 50 %; the container 3 s in 3 s = 25 %.
  EXPECT_FALSE(second.cpu_overlap_unresolved);
  // The WSL total of 25 is the kernel's 50 less the container's 25.
  EXPECT_EQ(second.environment_totals.wsl->cpu_percent, 25.0);
  EXPECT_EQ(second.environment_totals.docker->cpu_percent, 25.0);
  EXPECT_EQ(std::count(second.warnings.begin(), second.warnings.end(), kOverlapWarmingUp), 0);
}

TEST(StreamEngine, ComposingDoesNotChangeTheState) {
  Engine engine = settled_engine();
  const MonitorSnapshot a = engine.compose();
  const MonitorSnapshot b = engine.compose();
  EXPECT_EQ(a.warnings, b.warnings);
  EXPECT_EQ(a.query_source, b.query_source);
  EXPECT_EQ(a.environment_totals, b.environment_totals);
}

TEST(StreamEngine, PruneVanishedKeepsOnlyNamedDistros) {
  // "B" and "b" are kept apart, so only the exact name "B" stays.
  std::map<std::string, std::vector<ResourceRow>> rows = {{"A", {}}, {"B", {}}, {"b", {}}};
  stream_prune_vanished(rows, {"B", "C"});
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.count("B"), 1u);
  stream_prune_vanished(rows, {});
  EXPECT_TRUE(rows.empty());
}

// ---- The stream thread ----

// Every update until the stream thread drops its sender. The bound only
// guards against a hang: a thread that keeps its sender fails the test.
std::vector<StreamUpdate> updates_until_disconnected(Receiver<StreamUpdate>& receiver) {
  // A 60 s bound, so that a thread that never drops its sender fails the test instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::vector<StreamUpdate> updates;
  while (std::chrono::steady_clock::now() < give_up) {
    // Short receives, so the bound is checked between them.
    auto got = receiver.recv_for(100ms);
    if (got.status == RecvStatus::Disconnected) return updates;
    if (got.status == RecvStatus::Value) updates.push_back(std::move(*got.value));
  }
  ADD_FAILURE() << "the stream thread still holds its sender";
  return updates;
}

struct StartUpCase {
  const char* label;
  bool wsl_only;
  // Replaces distro selection; a failing one ends the start-up.
  std::function<Result<StreamDistroSelection>(const std::optional<std::string>&)> select;
  // Replaces the Windows count query. The cases that set it have wsl_only on, where the count
  // comes from this query at start-up.
  std::function<Result<std::uint32_t>()> count;
  // The exact text of the one StreamFailed update.
  std::string failure;
};

TEST(StreamRun, StartUpFailuresAreTheOnlyMessage) {
  auto selected = [](const std::optional<std::string>&) -> Result<StreamDistroSelection> {
    StreamDistroSelection selection;
    selection.primary = "Ubuntu";
    return selection;
  };
  // A selection error is sent as it is. A count error gets a prefix. A zero count is refused with
  // its own text.
  const std::vector<StartUpCase> cases = {
      {"selection", false, [](const std::optional<std::string>&) -> Result<StreamDistroSelection> {
         return Error::msg("WSL distro \"Nope\" is not running");
       },
       [] { return Result<std::uint32_t>(8u); }, "WSL distro \"Nope\" is not running"},
      {"count query", true, selected, [] { return Result<std::uint32_t>(Error::msg("powershell.exe failed")); },
       "Windows host CPU count unavailable: powershell.exe failed"},
      {"zero count", true, selected, [] { return Result<std::uint32_t>(0u); },
       "Windows host CPU count unavailable: zero logical CPU count"},
  };
  for (const StartUpCase& c : cases) {
    SCOPED_TRACE(c.label);
    CollectorOptions options;
    options.wsl_only = c.wsl_only;
    // Guarded settings that the stream reads; CollectorOptions is copied in.
    auto settings = std::make_shared<Guarded<CollectorOptions>>(options);
    auto stop = std::make_shared<WaitableFlag>(false);
    auto detail = std::make_shared<WaitableFlag>(false);
    StreamSources sources = stream_real_sources();
    sources.select_distros = c.select;
    sources.windows_cpu_count = c.count;
    auto [sender, receiver] = make_channel<StreamUpdate>();
    // Runs on this thread and returns once the failure is sent and the sender dropped.
    stream_run(settings, std::nullopt, detail, stop, std::move(sender), sources);
    const std::vector<StreamUpdate> updates = updates_until_disconnected(receiver);
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<StreamFailed>(updates[0]));
    EXPECT_EQ(std::get<StreamFailed>(updates[0]).text, c.failure);
    EXPECT_EQ(stop.use_count(), 1);  // no worker was started
  }
}

TEST(StreamRun, APoisonedSettingsMutexEndsTheStreamSilently) {
  auto settings = std::make_shared<Guarded<CollectorOptions>>(CollectorOptions{});
  // The update's closure throws inside the guard, and the guard's update passes the exception on.
  EXPECT_THROW((void)settings->update([](CollectorOptions&) { throw std::runtime_error("ui failed"); }),
               std::runtime_error);
  auto [sender, receiver] = make_channel<StreamUpdate>();
  stream_run(settings, std::nullopt, std::make_shared<WaitableFlag>(false),
             std::make_shared<WaitableFlag>(false), std::move(sender));
  // With the settings unusable, the stream ends without sending anything.
  EXPECT_TRUE(updates_until_disconnected(receiver).empty());
}

TEST(StreamRun, RealStreamSendsSnapshotsAndEndsEverythingOnStop) {
  test::FakeScope scope("demo");
  CollectorOptions options;
  options.interval = Duration::from_milliseconds(200);
  auto settings = std::make_shared<Guarded<CollectorOptions>>(options);
  auto stop = std::make_shared<WaitableFlag>(false);
  auto detail = std::make_shared<WaitableFlag>(true);
  struct StopOnExit {
    // Holds a raw pointer, so the share count the test checks at the end is not raised.
    WaitableFlag* flag;  // not a share of the flag: the test counts those
    ~StopOnExit() { flag->store(true); }
  } stop_on_exit{stop.get()};
  auto [sender, receiver] = make_channel<StreamUpdate>();
  // The stream thread takes the sender, the distro, the settings and both flags, and is detached,
  // so the test learns it has ended only from the channel and the share counts.
  std::thread(stream_thread_main, std::move(sender), std::optional<std::string>("Ubuntu"), settings, detail, stop)
      .detach();

  // Every wait below counts against one bound, which only guards against a
  // hang: a stream that runs on after the stop flag fails the test.
  const auto started = std::chrono::steady_clock::now();
  // One bound for every wait below.
  const auto give_up = started + 120s;
  const auto in_time = [&] { return std::chrono::steady_clock::now() < give_up; };

  // A few seconds of snapshots, longer only while some source still loads or
  // fewer than six have come (a slow machine, or wine starting its first
  // programs).
  std::size_t snapshots = 0;
  bool settled = false;
  // At least 3 s, then longer only while the latest snapshot still has a loading warning or at
  // most five snapshots have come.
  while (std::chrono::steady_clock::now() - started < 3s || ((!settled || snapshots <= 5) && in_time())) {
    auto got = receiver.recv_for(100ms);
    ASSERT_NE(got.status, RecvStatus::Disconnected);
    if (got.status != RecvStatus::Value) continue;
    ASSERT_TRUE(std::holds_alternative<MonitorSnapshot>(*got.value));
    const MonitorSnapshot& snapshot = std::get<MonitorSnapshot>(*got.value);
    ++snapshots;
    // Taken from the latest snapshot only, so a source that loads again clears it.
    settled = std::none_of(snapshot.warnings.begin(), snapshot.warnings.end(),
                           [](const std::string& text) { return text.starts_with("loading: "); });
    EXPECT_TRUE(snapshot.query_source);
  }
  EXPECT_GT(snapshots, 5u);
  EXPECT_TRUE(settled);

  // The stream thread drops its sender when it ends; every worker and the
  // stream thread drop their share of the stop and detail flags.
  stop->store(true);
  RecvStatus status = RecvStatus::Value;
  while (status != RecvStatus::Disconnected && in_time()) status = receiver.recv_for(100ms).status;
  // The stream dropped its sender after the stop flag.
  EXPECT_EQ(status, RecvStatus::Disconnected) << "the stream still sends after the stop flag";
  while ((stop.use_count() > 1 || detail.use_count() > 1) && in_time()) std::this_thread::sleep_for(10ms);
  // Each worker and the stream thread have dropped their shares of the flags.
  EXPECT_EQ(stop.use_count(), 1);
  EXPECT_EQ(detail.use_count(), 1);
  // The settings are shared by the stream alone, and it dropped them too.
  EXPECT_EQ(settings.use_count(), 1);
}

// A primary distro with no processes and no other distro running: the WSL
// side of a host whose containers are what the test watches, without wsl.exe.
class EmptyDistro final : public DistroSampler, public DistroDiscovery {
 public:
  // No processes, no system section, and the real steady clock's instant.
  Result<DistroSample> sample() override { return DistroSample{{}, std::nullopt, std::chrono::steady_clock::now()}; }
  // Lists only the primary, so no additional distro is sampled.
  Result<std::vector<std::string>> list() override { return std::vector<std::string>{"Ubuntu"}; }
};

// A selection with the empty primary sampler, an empty listing, and a factory that makes empty
// samplers.
Result<StreamDistroSelection> select_empty_distro(const std::optional<std::string>&) {
  StreamDistroSelection selection;
  selection.primary = "Ubuntu";
  selection.primary_sampler = std::make_unique<EmptyDistro>();
  selection.discovery = std::make_unique<EmptyDistro>();
  selection.make_sampler = [](const std::string&, const std::optional<std::string>&) {
    return std::make_unique<EmptyDistro>();
  };
  return selection;
}

// The Docker container rows of a snapshot.
std::vector<ResourceRow> docker_container_rows(const MonitorSnapshot& snapshot) {
  // Only the Docker container rows of the snapshot; process rows and other environments are left
  // out.
  std::vector<ResourceRow> rows;
  for (const ResourceRow& row : snapshot.rows) {
    if (row.environment == Environment::Docker && row.kind == ResourceKind::Container) rows.push_back(row);
  }
  return rows;
}

// Whether the "loading: …" warning names Docker. The names are listed in byte
// order, so Docker, when loading, comes first.
bool docker_loading(const MonitorSnapshot& snapshot) {
  // Matches the loading warning when it names Docker alone or Docker first.
  return std::any_of(snapshot.warnings.begin(), snapshot.warnings.end(), [](const std::string& text) {
    return text == "loading: Docker" || text.starts_with("loading: Docker, ");
  });
}

TEST(StreamRun, ContainerStatisticsOfTheStartingCountGoOnceTheHostsCountDiffers) {
  // The machine lets qorvex use 2 processors, the host samples say 8 and wait
  // until the test releases them: docker's first statistics are taken with 2,
  // its later ones with 8 (stats-first.jsonl, stats-later.jsonl).
  test::FakeScope scope("stream_count");
  CollectorOptions options;
  options.interval = Duration::from_milliseconds(200);
  // With WSLC off, Docker's statistics are the only container rows.
  options.no_wslc = true;
  auto settings = std::make_shared<Guarded<CollectorOptions>>(options);
  auto stop = std::make_shared<WaitableFlag>(false);
  auto detail = std::make_shared<WaitableFlag>(false);
  StreamSources sources = stream_real_sources();
  sources.select_distros = select_empty_distro;
  // The count the stream starts from, before the Windows count comes.
  sources.available_processors = [] { return 2u; };
  // Not a structured binding: clang 14 lets no lambda capture one.
  auto channel = make_channel<StreamUpdate>();
  // The lambda copies the shared pointers and sources and takes the sender. The try stops an
  // exception from leaving the detached thread, which would end the program.
  std::thread([=, sender = std::move(channel.sender)]() mutable {
    try {
      stream_run(settings, std::nullopt, detail, stop, std::move(sender), sources);
    } catch (...) {
      // The test sees the updates end.
    }
  }).detach();

  // Every wait below counts against one bound, which only guards against a
  // hang.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  // Checked by every wait below against the one bound.
  const auto in_time = [&] { return std::chrono::steady_clock::now() < give_up; };
  // On every way out the held sample goes on and the stream ends; the test
  // waits for its workers, so that none runs a stand-in into the next test.
  struct EndOnExit {
    // References to objects declared before this one, so they are still alive when its destructor
    // runs.
    const test::FakeScope& scope;
    const SharedFlag& stop;
    std::function<bool()> in_time;
    // Releases the held host samples, sets the flag, and waits until no worker holds a share of
    // it, so none runs on into the next test.
    ~EndOnExit() {
      scope.release();
      stop->store(true);
      while (stop.use_count() > 1 && in_time()) std::this_thread::sleep_for(10ms);
    }
  } end_on_exit{scope, stop, in_time};

  // The next snapshot; nothing once the stream has ended or the bound passed.
  const auto next_snapshot = [&]() -> std::optional<MonitorSnapshot> {
    // Gives up at the bound.
    while (in_time()) {
      auto got = channel.receiver.recv_for(100ms);
      if (got.status == RecvStatus::Disconnected) return std::nullopt;
      if (got.status != RecvStatus::Value) continue;
      if (auto* snapshot = std::get_if<MonitorSnapshot>(&*got.value)) return std::move(*snapshot);
      // A StreamFailed update is recorded as a failure, and the helper then answers empty.
      ADD_FAILURE() << std::get<StreamFailed>(*got.value).text;
      return std::nullopt;
    }
    return std::nullopt;
  };

  // The stream starts from the processors it may use.
  std::optional<MonitorSnapshot> snapshot = next_snapshot();
  ASSERT_TRUE(snapshot) << "the stream sent nothing";
  // The first snapshot uses the 2 processors the stream may use.
  EXPECT_EQ(snapshot->host_logical_cpu_count, 2u);

  // Until the Windows count is known nothing is dropped: the first statistics
  // are shown, 200% of one processor as 100% of 2.
  std::vector<ResourceRow> rows;
  while (snapshot && (rows = docker_container_rows(*snapshot)).empty()) snapshot = next_snapshot();
  // Until the Windows count is known, statistics taken with 2 are shown.
  ASSERT_TRUE(snapshot) << "no container statistics came while the host sample was held";
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "first");
  // 200% of one processor on 2 processors is 100%.
  EXPECT_EQ(rows[0].cpu_percent, 100.0);
  EXPECT_EQ(snapshot->host_logical_cpu_count, 2u);

  // The host's 8 arrives: what was computed with 2 goes, Docker loads again,
  // and only statistics taken with 8 end the loading.
  scope.release();
  // Releasing the host samples lets the host's 8 reach the stream.
  bool counted_eight = false;
  while ((snapshot = next_snapshot())) {
    // Snapshots still at 2 are skipped, but once 8 has been seen a return to another count fails
    // the test.
    if (snapshot->host_logical_cpu_count != 8) {
      ASSERT_FALSE(counted_eight) << "the count went from 8 to " << snapshot->host_logical_cpu_count;
      continue;
    }
    counted_eight = true;
    rows = docker_container_rows(*snapshot);
    for (const ResourceRow& row : rows) {
      // Statistics taken with 2 must not be shown once the count is 8.
      ASSERT_NE(row.id, "first") << "the first statistics, taken before the host's count was known, "
                                    "are shown with its 8";
    }
    if (rows.empty()) {
      // With no Docker rows after the change, Docker has to be loading again.
      ASSERT_TRUE(docker_loading(*snapshot)) << "Docker has no rows but does not load";
      continue;
    }
    EXPECT_FALSE(docker_loading(*snapshot));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "later");
    // The later statistics, taken with 8: 200% of one processor on 8 processors is 25%.
    EXPECT_EQ(rows[0].cpu_percent, 25.0);
    break;
  }
  ASSERT_TRUE(snapshot) << "no statistics taken with the host's count came"
                        << (counted_eight ? "" : ", nor did the count itself");

  // The flag ends the stream.
  stop->store(true);
  RecvStatus status = RecvStatus::Value;
  while (status != RecvStatus::Disconnected && in_time()) status = channel.receiver.recv_for(100ms).status;
  // The stream dropped its sender after the flag.
  EXPECT_EQ(status, RecvStatus::Disconnected) << "the stream still sends after the stop flag";
}

}  // namespace
}  // namespace qorvex
