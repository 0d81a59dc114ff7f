// Continuous sampling for the interactive mode: the per-source stream workers,
// the events they send and the hand-overs between them. The workers run on
// detached threads. Then the stream engine that starts and merges them, and
// the snapshot it composes after every event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "collector.hpp"
#include "docker.hpp"
#include "guarded.hpp"
#include "guest_cpu.hpp"
#include "monitor.hpp"
#include "multiwsl.hpp"
#include "options.hpp"
#include "records.hpp"
#include "result.hpp"
#include "waitable_flag.hpp"
#include "winhost.hpp"
#include "wslc.hpp"

namespace qorvex {

// ===========================================================================
// Shared values, time and waiting
// ===========================================================================

// Values shared between the terminal UI, the stream thread and the workers.
// Shared ownership: a detached worker may outlive everyone else that holds them.
using SharedFlag = std::shared_ptr<WaitableFlag>;
using SharedCount = std::shared_ptr<std::atomic<std::uint32_t>>;

inline constexpr std::chrono::nanoseconds kStreamSleepSlice = std::chrono::milliseconds(50);

// How a worker tells time and waits. The program's is the steady clock and a
// wait on the stop flag; tests drive the workers with a fake one.
struct WorkerClock {
  std::function<MonoTime()> now;
  // Waits the length, or less once the stop flag is set.
  std::function<void(std::chrono::nanoseconds, const WaitableFlag& stop)> sleep;
  // The longest single sleep of a sliced wait. A clock whose sleep ends when
  // the stop flag is set needs no slices: it sees the flag at once.
  std::chrono::nanoseconds slice = kStreamSleepSlice;
};

// The steady clock; its sleep waits on the stop flag in one piece, waking
// only at the end or when the flag is set.
WorkerClock stream_real_clock();
inline constexpr std::chrono::nanoseconds kStreamHandoverWait = std::chrono::milliseconds(100);
// How long the stream thread and a process worker wait for their next message
// in one go. Their waits end as soon as the stop flag is set, so this bounds
// a wait but is not how they notice the flag: idle, they do not wake at all.
inline constexpr std::chrono::nanoseconds kStreamIdleWait = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kStreamFirstWslWait = std::chrono::milliseconds(150);
inline constexpr std::chrono::nanoseconds kStreamAppsWait = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kStreamMinSlowPeriod = std::chrono::seconds(2);

// Waits `remaining` in slices of at most the clock's slice (50 ms unless the
// clock's sleep sees the stop flag itself), looking at the stop flag before
// every slice. False when the stop flag is set at the end: the worker must end.
[[nodiscard]] bool stream_sliced_sleep(std::chrono::nanoseconds remaining, const WaitableFlag& stop,
                                       const WorkerClock& clock);

// A worker's period: the interval, or for the slow sources (additional WSL,
// container statistics) the interval but at least 2 seconds.
std::chrono::nanoseconds stream_worker_period(Duration interval, bool slow_source);

// Seconds from `previous` to `current` (0 when `current` is earlier), as whole
// seconds plus nanoseconds / 1e9.
double stream_elapsed_seconds(MonoTime previous, MonoTime current);

// ===========================================================================
// Events
// ===========================================================================

// A result of the current-WSL, additional-WSL or container workers, with the
// logical CPU count it was computed with. Only the current-WSL worker fills
// the first three fields.
template <typename V>
struct WorkerUpdate {
  std::optional<double> kernel_cpu_percent{};
  std::optional<ActionScope> action_scope{};
  std::optional<SystemCounters> system_counters{};  // present exactly with kernel_cpu_percent
  V value;
  std::uint32_t logical_cpu_count = 0;
};

// A successful Windows result.
struct WindowsUpdate {
  std::optional<double> host_cpu_percent{};  // the breakdown's total
  std::vector<ResourceRow> rows{};
  std::uint32_t logical_cpu_count = 0;
  std::optional<CpuBreakdown> cpu_breakdown{};
};

// A successful additional-WSL result. Names are those of the sampler pairs.
struct AdditionalWslUpdate {
  std::vector<ResourceRow> rows{};                // distros measured this cycle, in sampling order
  std::set<std::string> listed{};                 // running distros whose sampler ran this cycle
  std::set<std::string> measured{};               // the distros whose rows are in `rows`
  std::map<std::string, std::string> failures{};  // distro name -> error text
};

// The variants of StreamEvent. A result that can fail is a Result whose error
// message is the whole text shown for the source.
namespace stream_event {
struct CpuCount {
  std::uint32_t count = 0;
};
struct HostMemory {
  MonoTime at{};
  std::optional<qorvex::HostMemory> memory{};
};
struct Warnings {
  std::vector<std::string> texts{};
};
struct CurrentWsl {
  WorkerUpdate<Result<std::vector<ResourceRow>>> update;
};
struct Windows {
  MonoTime at{};
  Result<WindowsUpdate> result;
};
struct WindowsApps {
  Result<WindowsAppMetadata> result;
};
struct AdditionalWsl {
  WorkerUpdate<Result<AdditionalWslUpdate>> update;
};
struct WslcStats {
  WorkerUpdate<Result<ContainerCollection>> update;
};
struct WslcProcesses {
  WorkerUpdate<ContainerCollection> update;
};
struct DockerStats {
  WorkerUpdate<Result<DockerCollection>> update;
};
struct DockerProcesses {
  WorkerUpdate<DockerCollection> update;
};
}  // namespace stream_event

// One message from a worker (or the stream engine) to the stream thread.
using StreamEvent =
    std::variant<stream_event::CpuCount, stream_event::HostMemory, stream_event::Warnings, stream_event::CurrentWsl,
                 stream_event::Windows, stream_event::WindowsApps, stream_event::AdditionalWsl,
                 stream_event::WslcStats, stream_event::WslcProcesses, stream_event::DockerStats,
                 stream_event::DockerProcesses>;

// A container list handed from a statistics worker to its process worker,
// with the count the statistics worker used.
template <typename C>
struct ContainerHandover {
  C collection;
  std::uint32_t logical_cpu_count = 0;
};
using WslcHandover = ContainerHandover<ContainerCollection>;
using DockerHandover = ContainerHandover<DockerCollection>;

// ===========================================================================
// Workers
// ===========================================================================
// Each worker is a record of its private state and what it samples with, a
// cycle function that samples once and sends what it found, and a start
// function that runs the cycles on the calling thread until the worker ends.
// A collector error, and an exception thrown while sampling, becomes the
// source's failure event; nothing a worker meets ends it but the stop flag and
// a failed send (the stream thread is gone).

// What one cycle tells its loop.
struct CycleResult {
  bool ended = false;                             // a send failed: the worker ends
  std::optional<std::chrono::nanoseconds> wait{};  // this wait instead of the rest of the period
};

// Runs cycles until one ends the worker or the stop flag is set: the first
// cycle at once, each next one `period` after the previous one began (at once
// when a cycle took longer), or after the wait a cycle asked for.
void stream_periodic_loop(std::chrono::nanoseconds period, const WaitableFlag& stop, const WorkerClock& clock,
                          const std::function<CycleResult()>& cycle);

// ---- Current WSL --------------------------------------------------------

struct CurrentWslWorker {
  std::unique_ptr<DistroSampler> sampler;  // the primary distro's
  bool no_docker = false;
  std::optional<DistroSample> previous{};
  bool previous_steady = false;     // the count did not change while `previous` was sampled
  std::uint32_t previous_count = 0;  // the count `previous` was taken with
};

// Runs the sampler once; an error (or an exception) becomes its text.
[[nodiscard]] Result<DistroSample> stream_run_distro_sampler(DistroSampler& sampler);

// One cycle: the first successful sample sends nothing and asks for a 150 ms
// wait; later ones send the process rows against the previous sample.
CycleResult stream_current_wsl_cycle(CurrentWslWorker& worker, Sender<StreamEvent>& events,
                                     const std::atomic<std::uint32_t>& count);

void stream_current_wsl_worker(Sender<StreamEvent> events, Duration interval, SharedFlag stop, SharedCount count,
                               CurrentWslWorker worker, WorkerClock clock = stream_real_clock());

// ---- Additional WSL -------------------------------------------------------

struct AdditionalWslWorker {
  std::vector<AdditionalDistro> pairs;  // grows, never shrinks
  std::string primary;
  std::unique_ptr<DistroDiscovery> discovery;
  DistroSamplerFactory make_sampler;  // for a distro met for the first time
  bool no_docker = false;
  std::map<std::string, DistroSample> previous{};  // by distro name
};

struct AdditionalDistroSamples {
  std::vector<std::pair<std::string, DistroSample>> samples;  // in pair order
  std::set<std::string> listed;
  std::map<std::string, std::string> failures;
};

// Lists the running distros, adds a sampler pair for each new one (in byte
// order of the names) and samples every running pair but the primary.
// Error: "additional WSL unavailable: {}".
[[nodiscard]] Result<AdditionalDistroSamples> stream_sample_additional_distros(
    std::vector<AdditionalDistro>& pairs, std::string_view primary, DistroDiscovery& discovery,
    const DistroSamplerFactory& make_sampler);

// Removes every entry whose name is not in `names` (byte for byte).
void stream_prune_vanished_distros(std::map<std::string, DistroSample>& previous,
                                   const std::set<std::string>& names);

CycleResult stream_additional_wsl_cycle(AdditionalWslWorker& worker, Sender<StreamEvent>& events,
                                        const std::atomic<std::uint32_t>& count);

void stream_additional_wsl_worker(Sender<StreamEvent> events, Duration interval, SharedFlag stop, SharedCount count,
                                  AdditionalWslWorker worker, WorkerClock clock = stream_real_clock());

// ---- Windows host ---------------------------------------------------------

struct WindowsWorker {
  WindowsHostSampler sampler = [] { return sample_windows_host(); };
  std::optional<WindowsSample> previous{};
  bool resample_due = true;  // the breakdown resample of the second sample
};

// One cycle: CpuCount and HostMemory for every successful sample, then from
// the second one on a Windows result; a failure sends only the Windows error.
CycleResult stream_windows_cycle(WindowsWorker& worker, Sender<StreamEvent>& events,
                                 std::atomic<std::uint32_t>& count, const WorkerClock& clock);

void stream_windows_worker(Sender<StreamEvent> events, Duration interval, SharedFlag stop, SharedCount count,
                           WindowsWorker worker = {}, WorkerClock clock = stream_real_clock());

// ---- Windows applications -------------------------------------------------

struct WindowsAppsWorker {
  std::function<Result<WindowsAppMetadata>()> query = [] { return collect_windows_app_metadata(); };
};

// One run of the query and its event; always asks for the 10 s wait.
CycleResult stream_windows_apps_cycle(WindowsAppsWorker& worker, Sender<StreamEvent>& events);

void stream_windows_apps_worker(Sender<StreamEvent> events, SharedFlag stop, WindowsAppsWorker worker = {},
                                WorkerClock clock = stream_real_clock());

// ---- Container statistics -------------------------------------------------

struct WslcStatsWorker {
  HandoverSender<WslcHandover> handover;
  std::function<Result<ContainerCollection>(std::uint32_t)> collect = [](std::uint32_t n) {
    return wslc_collect_stats(n);
  };
};

struct DockerStatsWorker {
  HandoverSender<DockerHandover> handover;
  std::function<Result<DockerCollection>(std::uint32_t)> collect = [](std::uint32_t n) {
    return docker_collect_stats(n);
  };
};

// One cycle: the statistics event, then, while the container-detail flag is
// set, the collection offered to the process worker (dropped when refused).
CycleResult stream_wslc_stats_cycle(WslcStatsWorker& worker, Sender<StreamEvent>& events,
                                    const std::atomic<std::uint32_t>& count, const WaitableFlag& container_detail);
CycleResult stream_docker_stats_cycle(DockerStatsWorker& worker, Sender<StreamEvent>& events,
                                      const std::atomic<std::uint32_t>& count,
                                      const WaitableFlag& container_detail);

void stream_wslc_stats_worker(Sender<StreamEvent> events, WslcStatsWorker worker, Duration interval, SharedFlag stop,
                              SharedCount count, SharedFlag container_detail, WorkerClock clock = stream_real_clock());
void stream_docker_stats_worker(Sender<StreamEvent> events, DockerStatsWorker worker, Duration interval,
                                SharedFlag stop, SharedCount count, SharedFlag container_detail,
                                WorkerClock clock = stream_real_clock());

// ---- Container processes --------------------------------------------------

struct WslcProcessesWorker {
  HandoverReceiver<WslcHandover> handover;
  std::function<void(ContainerCollection&, std::uint32_t)> list_processes = [](ContainerCollection& c,
                                                                              std::uint32_t n) {
    wslc_collect_container_processes(c, n);
  };
  std::optional<WslcHandover> kept{};  // the last collection published, with its count
};

struct DockerProcessesWorker {
  HandoverReceiver<DockerHandover> handover;
  std::function<void(DockerCollection&, std::uint32_t)> list_processes = [](DockerCollection& c, std::uint32_t n) {
    docker_collect_container_processes(c, n);
  };
  std::optional<DockerHandover> kept{};
};

// Readies a handed-over collection for listing: the entries kept from the
// last published collection (same count only) become the fallback, and the
// warnings are emptied.
void stream_prepare_wslc_handover(const std::optional<WslcHandover>& kept, WslcHandover& handed);
void stream_prepare_docker_handover(const std::optional<DockerHandover>& kept, DockerHandover& handed);

// One cycle: waits up to 100 ms for a hand-over and lists its processes.
// Once the statistics worker has gone, each cycle waits the 100 ms out with
// the sleep instead of returning at once.
CycleResult stream_wslc_processes_cycle(WslcProcessesWorker& worker, Sender<StreamEvent>& events,
                                        const WaitableFlag& stop, const WorkerClock& clock);
CycleResult stream_docker_processes_cycle(DockerProcessesWorker& worker, Sender<StreamEvent>& events,
                                          const WaitableFlag& stop, const WorkerClock& clock);

// Run until the stop flag is seen before a receive or a send fails.
void stream_wslc_processes_worker(WslcProcessesWorker worker, Sender<StreamEvent> events, SharedFlag stop,
                                  WorkerClock clock = stream_real_clock());
void stream_docker_processes_worker(DockerProcessesWorker worker, Sender<StreamEvent> events, SharedFlag stop,
                                    WorkerClock clock = stream_real_clock());

// ===========================================================================
// Stream engine: the stream thread that starts the workers and merges their
// events into one state, and the snapshot composed from that state
// ===========================================================================

// The six source names of the loading set and the error map; byte order is
// their display order.
inline constexpr std::string_view kSourceCurrentWsl = "current WSL";
inline constexpr std::string_view kSourceWindows = "Windows";
inline constexpr std::string_view kSourceWindowsApps = "Windows applications";
inline constexpr std::string_view kSourceAdditionalWsl = "additional WSL";
inline constexpr std::string_view kSourceWslc = "WSLC";
inline constexpr std::string_view kSourceDocker = "Docker";

// What the stream thread sends to the terminal UI: a snapshot after start-up
// and after every event, or once, as the last message, the text of a start-up
// failure.
struct StreamFailed {
  std::string text;
};
using StreamUpdate = std::variant<MonitorSnapshot, StreamFailed>;

// Everything the stream thread keeps between events: the latest result of
// every source, which sources are still loading and which are failing, the
// histories. Owned by the stream thread; the composition only reads it.
struct StreamState {
  std::optional<ActionScope> action_scope;
  std::optional<double> wsl_cpu_percent;   // kernel CPU of the last good current-WSL result
  std::optional<double> host_cpu_percent;  // the breakdown's total of the last good Windows result
  std::optional<CpuBreakdown> cpu_breakdown;
  std::optional<HostMemory> host_memory;
  GuestCpuHistories counter_histories;
  CpuHistory cpu_history;     // host CPU total
  CpuHistory memory_history;  // share of host memory in use
  std::vector<ResourceRow> wsl_rows;
  std::vector<ResourceRow> windows_rows;
  WindowsAppMetadata app_metadata;
  std::map<std::string, std::vector<ResourceRow>> additional_rows;  // by distro name
  std::map<std::string, std::string> additional_failures;           // distro name -> error text
  ContainerCollection wslc;
  DockerCollection docker;
  std::vector<std::string> wslc_process_warnings;
  std::vector<std::string> docker_process_warnings;
  std::set<std::string> cpu_dependent_sources;
  std::set<std::string> loading;
  std::map<std::string, std::string> source_errors;  // source name -> its last failure text
  std::vector<std::string> warnings;                 // the distro selection's
  std::uint32_t logical_cpu_count = 1;  // the count results are expected to be computed with
  bool windows_count_known = false;
};

// The state before the first event: the sources of `options` loading, empty
// histories starting at `now` with the interval as slot length.
StreamState stream_initial_state(const CollectorOptions& options, std::uint32_t starting_count, MonoTime now);

// Takes one event into the state: the count rule (false when it dropped the
// event; nothing changed then), the loading and error bookkeeping and the
// event's own effect. `now` stamps the WSL kernel counters it records.
bool stream_apply_event(StreamState& state, StreamEvent event, MonoTime now);

// The snapshot of the state under `options`; never fails, changes nothing.
// `now` is the instant the overlap measures sample ages against.
MonitorSnapshot stream_compose_snapshot(const StreamState& state, const CollectorOptions& options, MonoTime now);

// Replaces the tree's WSLC groups by one group per entry, in entry order.
void stream_container_groups(AttributionTree& tree, std::span<const ContainerEntry> entries);

// Removes every distro whose name is not in `names` (byte for byte).
void stream_prune_vanished(std::map<std::string, std::vector<ResourceRow>>& rows, const std::set<std::string>& names);

// The CollectorOptions the terminal UI shares with the stream thread.
using SharedSettings = std::shared_ptr<Guarded<CollectorOptions>>;

// What the stream thread samples with. The program's are the collectors; a
// test puts stand-ins in.
struct StreamSources {
  std::function<Result<StreamDistroSelection>(const std::optional<std::string>&)> select_distros;
  std::function<Result<std::uint32_t>()> windows_cpu_count;  // only with --wsl-only
  std::function<std::uint32_t()> available_processors;       // 0 when unknown
  WorkerClock clock;
};

// The collectors, the processors of this process and the real clock.
StreamSources stream_real_sources();

// Body of the stream thread: starts the workers of the options' sources,
// sends a snapshot after every event, and ends when `stop` is set (seen
// within 100 ms), when the UI's receiver is gone or when the settings are
// poisoned. A start-up failure is sent as its only StreamFailed.
void stream_run(SharedSettings settings, std::optional<std::string> distro, SharedFlag container_detail,
                SharedFlag stop, Sender<StreamUpdate> updates, StreamSources sources = stream_real_sources());

// The whole body of the thread the terminal UI starts (and never joins).
void stream_thread_main(Sender<StreamUpdate> updates, std::optional<std::string> distro, SharedSettings settings,
                        SharedFlag container_detail, SharedFlag stop);

}  // namespace qorvex
