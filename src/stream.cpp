// Continuous sampling for the interactive mode: the stream workers' cycles,
// their loops and waits; then the stream engine (events into the state, the
// snapshot composed from it, the stream thread that starts the workers).
#include "stream.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "processors.hpp"
#include "query_api.hpp"
#include "text.hpp"
#include "windows_app.hpp"

namespace qorvex {

using std::chrono::nanoseconds;

// ===========================================================================
// Shared values, time and waiting
// ===========================================================================

WorkerClock stream_real_clock() {
  // Each worker gets this clock unless stream_real_sources is replaced. Reads come from the steady
  // clock, and a sleep waits on the stop flag for up to the given length. The slice of
  // nanoseconds::max() means stream_sliced_sleep hands the whole remaining wait to one call, which
  // returns early once stop is set.
  return WorkerClock{[] { return std::chrono::steady_clock::now(); },
                     [](nanoseconds length, const WaitableFlag& stop) { (void)stop.wait_for(length); },
                     nanoseconds::max()};
}

// Sleeps `remaining` in pieces no longer than clock.slice and checks the stop flag between pieces.
// It returns true when the caller may go on and false once stop is set. A zero or negative
// `remaining` does not sleep and only reports the flag. For example, 250 ms with a 100 ms slice
// sleeps 100, 100, then 50.
bool stream_sliced_sleep(nanoseconds remaining, const WaitableFlag& stop, const WorkerClock& clock) {
  while (remaining > nanoseconds::zero() && !stop.load()) {
    // The last piece is cut to what is left, so the total never runs past `remaining`.
    const nanoseconds slice = remaining <= clock.slice ? remaining : clock.slice;
    clock.sleep(slice, stop);
    remaining -= slice;
  }
  // The flag is read again after sleeping, because a wait cut short by stop leaves the loop with
  // `remaining` still above zero.
  return !stop.load();
}

// Slow sources (additional WSL and the container statistics) never run more often than
// kStreamMinSlowPeriod. An interval shorter than or equal to that minimum is raised to it; other
// sources use the interval as given.
nanoseconds stream_worker_period(Duration interval, bool slow_source) {
  const nanoseconds period = interval.to_chrono();
  if (slow_source && !(period > kStreamMinSlowPeriod)) return kStreamMinSlowPeriod;
  return period;
}

double stream_elapsed_seconds(MonoTime previous, MonoTime current) {
  // A current time that is not later than the previous one, including an equal time, yields zero
  // elapsed seconds rather than a negative figure.
  if (!(current > previous)) return 0.0;
  const auto ns = std::chrono::duration_cast<nanoseconds>(current - previous).count();
  // Whole seconds and the nanosecond remainder are converted apart so a large count keeps its
  // fraction exact. For example, 1,500,000,000 ns gives 1 + 0.5 = 1.5 seconds.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// ===========================================================================
// Workers
// ===========================================================================

namespace {

CycleResult send_event(Sender<StreamEvent>& events, StreamEvent event) {
  // A send that does not report Sent means the stream loop's receiver is gone. That marks the
  // cycle as ended so the worker's loop returns. No explicit wait is set, so the loop's own period
  // applies.
  return CycleResult{events.send(std::move(event)) != SendStatus::Sent, std::nullopt};
}

// Rethrows the captured exception only to read its message. Anything not derived from
// std::exception is reported with a fixed text.
std::string exception_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs one cycle's body. An exception thrown inside it becomes the failure
// event `failure(text)` makes from its message, so a worker never dies of one.
template <typename Body, typename Failure>
CycleResult guarded_cycle(Sender<StreamEvent>& events, Body&& body, Failure&& failure) {
  // The exception is only stored inside the first catch. The failure event is built and sent
  // afterwards, under its own try, so an exception from making or sending it cannot escape the
  // cycle.
  std::exception_ptr thrown;
  try {
    return body();
  } catch (...) {
    thrown = std::current_exception();
  }
  try {
    return send_event(events, failure(exception_text(thrown)));
  } catch (...) {
    return CycleResult{};  // not even the failure could be sent; try again next cycle
  }
}

// A collector call whose exceptions become errors with their message.
template <typename T, typename Call>
Result<T> guarded_call(Call&& call) {
  // Used around collector calls that return Result<T>. A thrown exception becomes an Error
  // carrying its message, so callers handle it like any other failed result.
  try {
    return call();
  } catch (...) {
    return Error::msg(exception_text(std::current_exception()));
  }
}

// Builds a new Error whose message is the prefix followed by the original message, such as
// "additional WSL unavailable: " plus the listing error.
Error prefixed(std::string_view prefix, const Error& error) { return Error::msg(std::string(prefix) + error.message); }

// Ends a worker thread's body: exceptions never cross the thread's edge.
template <typename Body>
void thread_body(Body&& body) noexcept {
  // Any exception is swallowed here because an exception leaving a thread function would terminate
  // the process.
  try {
    body();
  } catch (...) {
    // The cycles turn every exception into an event; only a broken clock ends up here.
  }
}

}  // namespace

void stream_periodic_loop(nanoseconds period, const WaitableFlag& stop, const WorkerClock& clock,
                          const std::function<CycleResult()>& cycle) {
  // Zero at the start, so the first cycle runs at once unless stop is already set.
  nanoseconds remaining = nanoseconds::zero();
  for (;;) {
    // The stop flag is checked before every cycle, including the first.
    if (!stream_sliced_sleep(remaining, stop, clock)) return;
    // The start time is taken just before the cycle so the time it took can be subtracted from the
    // period.
    const MonoTime start = clock.now();
    const CycleResult result = cycle();
    // An ended cycle (the event receiver has gone) ends the loop, and with it the worker thread.
    if (result.ended) return;
    if (result.wait) {
      // An explicit wait from the cycle replaces the period for this one sleep, as the
      // first-sample wait and the application worker's fixed wait do.
      remaining = *result.wait;
    } else {
      // With a 1 s period, a cycle that took 300 ms sleeps 700 ms, and one that took 1.2 s starts
      // again at once. A measured time of zero or less falls to the full period.
      const nanoseconds took = std::chrono::duration_cast<nanoseconds>(clock.now() - start);
      if (took >= period) {
        remaining = nanoseconds::zero();
      } else if (took > nanoseconds::zero()) {
        remaining = period - took;
      } else {
        remaining = period;
      }
    }
  }
}

// ---- Current WSL --------------------------------------------------------

Result<DistroSample> stream_run_distro_sampler(DistroSampler& sampler) {
  // Runs the sampler's sample() so that an exception comes back as a failed Result instead of
  // unwinding the cycle.
  return guarded_call<DistroSample>([&] { return sampler.sample(); });
}

// One cycle of the current-distribution worker. It samples the distribution, turns the difference
// from the stored previous sample into process CPU rows, and sends them as a CurrentWsl event. The
// shared Windows logical CPU count is read before and after sampling so a count that changed
// meanwhile can be detected.
CycleResult stream_current_wsl_cycle(CurrentWslWorker& worker, Sender<StreamEvent>& events,
                                     const std::atomic<std::uint32_t>& count) {
  using Update = WorkerUpdate<Result<std::vector<ResourceRow>>>;
  // The count is read when the failure event is made, so an exception reports the count current at
  // that moment.
  const auto failure = [&](std::string text) -> StreamEvent {
    return stream_event::CurrentWsl{Update{.value = Error::msg(std::move(text)), .logical_cpu_count = count.load()}};
  };
  return guarded_cycle(
      events,
      [&]() -> CycleResult {
        // Read before sampling and compared with the count after, to tell whether the count stayed
        // the same over this sample.
        const std::uint32_t before = count.load();
        Result<DistroSample> sampled = stream_run_distro_sampler(*worker.sampler);
        if (!sampled.ok()) {
          // The previous sample stays, so the next success is measured against it.
          return send_event(events, stream_event::CurrentWsl{Update{.value = std::move(sampled).error(),
                                                                     .logical_cpu_count = count.load()}});
        }
        DistroSample current = std::move(sampled).value();
        // Applied only when Docker is off, to the current sample before it is compared or stored.
        // The stored previous sample has therefore had the same treatment.
        if (worker.no_docker) buildkit_unmark_samples(current.processes);
        const std::uint32_t now_count = count.load();
        // False when another worker stored a new Windows count while the sampler ran.
        const bool steady = before == now_count;

        // A first sample has nothing to be measured against. It is only stored, nothing is sent,
        // and the next cycle comes after kStreamFirstWslWait instead of the full period.
        if (!worker.previous) {
          worker.previous = std::move(current);
          worker.previous_steady = steady;
          worker.previous_count = now_count;
          return CycleResult{false, kStreamFirstWslWait};
        }

        const DistroSample& previous = *worker.previous;
        // The value starts as an empty vector so that value() can be assigned the computed rows on
        // the next line.
        Update update{.value = std::vector<ResourceRow>{}, .logical_cpu_count = now_count};
        update.value.value() = process_cpu_rows(previous.processes, current.processes, now_count,
                                                stream_elapsed_seconds(previous.captured_at, current.captured_at));
        if (current.system && current.system->action_scope) update.action_scope = current.system->action_scope;
        // The kernel CPU figure needs both samples taken under an unchanged count, and the same
        // count for both. Otherwise it stays unset.
        if (worker.previous_steady && steady && worker.previous_count == now_count) {
          update.kernel_cpu_percent = system_counters_cpu_percent(previous, current, now_count);
        }
        // System counters travel only with a kernel CPU figure. The CPU history in the state is
        // therefore fed only from sample pairs whose figure was computed.
        if (update.kernel_cpu_percent) update.system_counters = current.system;

        // The current sample becomes the previous one after the send. If the send ended the cycle,
        // the loop returns and the stored sample is never used.
        const CycleResult sent = send_event(events, stream_event::CurrentWsl{std::move(update)});
        worker.previous = std::move(current);
        worker.previous_steady = steady;
        worker.previous_count = now_count;
        return sent;
      },
      failure);
}

// Runs the current-distribution cycle at the plain interval, without the slow-source minimum,
// until stop is set or the receiver goes away.
void stream_current_wsl_worker(Sender<StreamEvent> events, Duration interval, SharedFlag stop, SharedCount count,
                               CurrentWslWorker worker, WorkerClock clock) {
  thread_body([&] {
    stream_periodic_loop(stream_worker_period(interval, false), *stop, clock,
                         [&] { return stream_current_wsl_cycle(worker, events, *count); });
  });
}

// ---- Additional WSL -------------------------------------------------------

Result<AdditionalDistroSamples> stream_sample_additional_distros(std::vector<AdditionalDistro>& pairs,
                                                                 std::string_view primary,
                                                                 DistroDiscovery& discovery,
                                                                 const DistroSamplerFactory& make_sampler) {
  // Lists the running distributions, adds a sampler pair for each new one, and samples every
  // paired distribution that is running. A failed listing fails the whole call, while a failed
  // sample only records that distribution's message in `failures`.
  constexpr std::string_view kUnavailable = "additional WSL unavailable: ";
  Result<std::vector<std::string>> listing = guarded_call<std::vector<std::string>>([&] { return discovery.list(); });
  if (!listing.ok()) return prefixed(kUnavailable, listing.error());
  // A set drops exact duplicate names from the listing. Names differing only in case still appear
  // twice, and has_pair catches those.
  const std::set<std::string> running(listing->begin(), listing->end());

  // Matching ignores ASCII case. For example, a running "Debian" is found among pairs that already
  // hold "debian".
  const auto has_pair = [&](const std::string& name) {
    for (const auto& pair : pairs) {
      if (ascii_iequals(pair.name, name)) return true;
    }
    return false;
  };
  // Pairs are kept in the worker across cycles. A distribution seen running for the first time
  // gets a sampler here, and one that stops keeps its pair, which is only skipped while it is not
  // running.
  for (const auto& name : running) {
    if (ascii_iequals(name, primary) || has_pair(name)) continue;
    pairs.push_back(AdditionalDistro{name, make_sampler(name, name)});
  }

  AdditionalDistroSamples out;
  for (auto& pair : pairs) {
    // The primary distribution belongs to the current-distribution worker, so a pair with its name
    // is never sampled here.
    if (ascii_iequals(pair.name, primary)) continue;
    bool is_running = false;
    for (const auto& name : running) {
      if (ascii_iequals(name, pair.name)) {
        is_running = true;
        break;
      }
    }
    // Only running distributions with a sampler are listed. `listed` therefore holds every
    // distribution tried this cycle, whether its sample succeeded or failed.
    if (!is_running || !pair.sampler) continue;
    out.listed.insert(pair.name);
    Result<DistroSample> sampled = stream_run_distro_sampler(*pair.sampler);
    if (sampled.ok()) {
      out.samples.emplace_back(pair.name, std::move(sampled).value());
    } else {
      // A later failure for the same name replaces the earlier message.
      out.failures.insert_or_assign(pair.name, sampled.error().message);
    }
  }
  return out;
}

void stream_prune_vanished_distros(std::map<std::string, DistroSample>& previous,
                                   const std::set<std::string>& names) {
  // Removes the stored samples of distributions not listed this cycle. A listed distribution whose
  // sample failed keeps its older sample, and its next success is measured against it.
  for (auto it = previous.begin(); it != previous.end();) {
    if (names.contains(it->first)) {
      ++it;
    } else {
      it = previous.erase(it);
    }
  }
}

// One cycle of the additional-distribution worker. Every distribution sampled this cycle is
// measured against its own stored previous sample, and the rows of all of them go out in one
// AdditionalWsl event.
CycleResult stream_additional_wsl_cycle(AdditionalWslWorker& worker, Sender<StreamEvent>& events,
                                        const std::atomic<std::uint32_t>& count) {
  using Update = WorkerUpdate<Result<AdditionalWslUpdate>>;
  // The count is loaded once, so every row in this update and any failure event use the same
  // figure.
  const std::uint32_t used = count.load();
  const auto failure = [&](std::string text) -> StreamEvent {
    return stream_event::AdditionalWsl{
        Update{.value = Error::msg("additional WSL unavailable: " + text), .logical_cpu_count = used}};
  };
  return guarded_cycle(
      events,
      [&]() -> CycleResult {
        Result<AdditionalDistroSamples> sampled =
            stream_sample_additional_distros(worker.pairs, worker.primary, *worker.discovery, worker.make_sampler);
        if (!sampled.ok()) {
          return send_event(events, stream_event::AdditionalWsl{
                                        Update{.value = std::move(sampled).error(), .logical_cpu_count = used}});
        }
        AdditionalDistroSamples found = std::move(sampled).value();
        if (worker.no_docker) {
          for (auto& [name, sample] : found.samples) buildkit_unmark_samples(sample.processes);
        }

        AdditionalWslUpdate update;
        for (const auto& [name, sample] : found.samples) {
          const auto previous = worker.previous.find(name);
          // A distribution seen for the first time is listed but not measured. The stream state
          // keeps the source loading until each listed distribution has been measured.
          if (previous == worker.previous.end()) continue;
          update.measured.insert(name);
          auto rows = process_cpu_rows(previous->second.processes, sample.processes, used,
                                       stream_elapsed_seconds(previous->second.captured_at, sample.captured_at));
          update.rows.insert(update.rows.end(), std::make_move_iterator(rows.begin()),
                             std::make_move_iterator(rows.end()));
        }
        // Pruning happens after measuring, so stopped distributions lose their stored sample
        // before the new samples are stored.
        stream_prune_vanished_distros(worker.previous, found.listed);
        // Each successful sample replaces the stored one and becomes the base for the next cycle.
        for (auto& [name, sample] : found.samples) worker.previous.insert_or_assign(name, std::move(sample));

        update.listed = std::move(found.listed);
        update.failures = std::move(found.failures);
        return send_event(events,
                          stream_event::AdditionalWsl{Update{.value = std::move(update), .logical_cpu_count = used}});
      },
      failure);
}

// Additional distributions count as a slow source, so the period is at least kStreamMinSlowPeriod.
void stream_additional_wsl_worker(Sender<StreamEvent> events, Duration interval, SharedFlag stop, SharedCount count,
                                  AdditionalWslWorker worker, WorkerClock clock) {
  thread_body([&] {
    stream_periodic_loop(stream_worker_period(interval, true), *stop, clock,
                         [&] { return stream_additional_wsl_cycle(worker, events, *count); });
  });
}

// ---- Windows host ---------------------------------------------------------

CycleResult stream_windows_cycle(WindowsWorker& worker, Sender<StreamEvent>& events,
                                 std::atomic<std::uint32_t>& count, const WorkerClock& clock) {
  // One cycle of the Windows host worker. Each successful sample first publishes the logical CPU
  // count to the other workers and sends CpuCount and HostMemory events. From the second sample
  // on, it also sends a Windows update measured against the previous sample.
  constexpr std::string_view kUnavailable = "Windows collector unavailable: ";
  const auto failure = [&](std::string text) -> StreamEvent {
    return stream_event::Windows{clock.now(), Error::msg(std::string(kUnavailable) + text)};
  };
  return guarded_cycle(
      events,
      [&]() -> CycleResult {
        // A failed sample still produces a Windows event, carrying the prefixed error and the
        // current clock time.
        Result<WindowsSample> sampled = worker.sampler();
        if (!sampled.ok()) {
          // The previous sample stays.
          return send_event(events, stream_event::Windows{clock.now(), prefixed(kUnavailable, sampled.error())});
        }
        WindowsSample current = std::move(sampled).value();
        // When a previous sample exists and resample_due is set, the current sample passes through
        // resample_for_breakdown, and the flag is cleared after that one use.
        if (worker.previous && worker.resample_due) {
          current = resample_for_breakdown(*worker.previous, std::move(current), worker.sampler);
          worker.resample_due = false;
        }
        // The count is stored in the shared atomic before any event goes out. Workers that load it
        // later compute with the new figure.
        count.store(current.logical_cpu_count);
        if (auto sent = send_event(events, stream_event::CpuCount{current.logical_cpu_count}); sent.ended) return sent;
        if (auto sent = send_event(events, stream_event::HostMemory{current.captured_at, current.host_memory});
            sent.ended) {
          return sent;
        }
        // The first successful sample is only stored, and no Windows event goes out. The Windows
        // source therefore stays loading until the second sample.
        if (!worker.previous) {
          worker.previous = std::move(current);
          return CycleResult{};
        }

        const WindowsSample& previous = *worker.previous;
        WindowsUpdate update;
        update.logical_cpu_count = current.logical_cpu_count;
        // A change of logical CPU count leaves the update with the new count only: no process
        // rows, no breakdown and no host CPU figure.
        if (previous.logical_cpu_count == current.logical_cpu_count) {
          const std::uint32_t used = current.logical_cpu_count;
          if (current.process_timestamp >= previous.process_timestamp) {
            // Process timestamps are divided by ten million to get seconds, so they count 100 ns
            // ticks. A difference of 15,000,000 gives 1.5 s.
            const double elapsed =
                static_cast<double>(current.process_timestamp - previous.process_timestamp) / 10'000'000.0;
            update.rows = process_cpu_rows(previous.processes, current.processes, used, elapsed);
          }
          // The busy percentage is only an input to the breakdown. The host CPU figure sent is the
          // breakdown's total.
          const std::optional<double> busy = host_cpu_busy_percent(previous, current);
          if (current.cpu_accounting && previous.cpu_accounting) {
            update.cpu_breakdown = compute_cpu_breakdown(*current.cpu_accounting, *previous.cpu_accounting, used, busy);
          }
        }
        // Without a breakdown (for example, when either sample lacks CPU accounting), the host CPU
        // percent stays unset.
        if (update.cpu_breakdown) update.host_cpu_percent = update.cpu_breakdown->total;

        const MonoTime at = current.captured_at;
        const CycleResult sent = send_event(events, stream_event::Windows{at, std::move(update)});
        worker.previous = std::move(current);
        return sent;
      },
      failure);
}

void stream_windows_worker(Sender<StreamEvent> events, Duration interval, SharedFlag stop, SharedCount count,
                           WindowsWorker worker, WorkerClock clock) {
  thread_body([&] {
    stream_periodic_loop(stream_worker_period(interval, false), *stop, clock,
                         [&] { return stream_windows_cycle(worker, events, *count, clock); });
  });
}

// ---- Windows applications -------------------------------------------------

CycleResult stream_windows_apps_cycle(WindowsAppsWorker& worker, Sender<StreamEvent>& events) {
  // One cycle of the application-metadata worker. It queries the metadata and sends it, or the
  // prefixed error, as a WindowsApps event.
  constexpr std::string_view kUnavailable = "Windows application metadata unavailable: ";
  const auto failure = [&](std::string text) -> StreamEvent {
    return stream_event::WindowsApps{Error::msg(std::string(kUnavailable) + text)};
  };
  CycleResult result = guarded_cycle(
      events,
      [&]() -> CycleResult {
        Result<WindowsAppMetadata> metadata = worker.query();
        if (!metadata.ok()) metadata = prefixed(kUnavailable, metadata.error());
        return send_event(events, stream_event::WindowsApps{std::move(metadata)});
      },
      failure);
  // The forced wait holds for a failed send too. An ended result still ends the loop, because the
  // loop checks `ended` before it looks at the wait.
  result.wait = kStreamAppsWait;  // ten seconds after each send, whatever the interval
  return result;
}

void stream_windows_apps_worker(Sender<StreamEvent> events, SharedFlag stop, WindowsAppsWorker worker,
                                WorkerClock clock) {
  thread_body([&] {
    // kStreamAppsWait is also the period, but every cycle sets its own wait, so that wait decides
    // the pacing.
    stream_periodic_loop(kStreamAppsWait, *stop, clock, [&] { return stream_windows_apps_cycle(worker, events); });
  });
}

// ---- Container statistics -------------------------------------------------

namespace {

// Shared by the WSLC and Docker statistics cycles. It collects once with the count loaded at the
// start, sends the result as a stats event, and may then hand the collection to the matching
// process worker.
template <typename Event, typename Plain, typename Worker>
CycleResult container_stats_cycle(Worker& worker, Sender<StreamEvent>& events, const std::atomic<std::uint32_t>& count,
                                  const WaitableFlag& container_detail, std::string_view unavailable) {
  using Update = WorkerUpdate<Result<Plain>>;
  const std::uint32_t used = count.load();
  const auto failure = [&](std::string text) -> StreamEvent {
    return Event{Update{.value = Error::msg(std::string(unavailable) + text), .logical_cpu_count = used}};
  };
  return guarded_cycle(
      events,
      [&]() -> CycleResult {
        // The same count goes to the collector, to the event, and to the handover, so all three
        // agree.
        Result<Plain> collected = worker.collect(used);
        if (!collected.ok()) {
          // Nothing is handed over.
          return send_event(events, Event{Update{.value = prefixed(unavailable, collected.error()),
                                                 .logical_cpu_count = used}});
        }
        Plain collection = std::move(collected).value();
        // The event gets a copy of the collection, because the collection itself is moved into the
        // handover afterwards.
        const CycleResult sent = send_event(events, Event{Update{.value = collection, .logical_cpu_count = used}});
        // An ended send returns before the handover, so nothing is offered to the process worker
        // once the stream loop has gone.
        if (sent.ended) return sent;
        // A full slot or a process worker that has gone refuses the list; it is dropped.
        if (container_detail.load()) (void)worker.handover.try_send({std::move(collection), used});
        return sent;
      },
      failure);
}

}  // namespace

// The WSLC variant of the statistics cycle, with its own event type and error prefix.
CycleResult stream_wslc_stats_cycle(WslcStatsWorker& worker, Sender<StreamEvent>& events,
                                    const std::atomic<std::uint32_t>& count, const WaitableFlag& container_detail) {
  return container_stats_cycle<stream_event::WslcStats, ContainerCollection>(worker, events, count, container_detail,
                                                        "WSLC collector unavailable: ");
}

// The Docker variant of the statistics cycle, with its own event type and error prefix.
CycleResult stream_docker_stats_cycle(DockerStatsWorker& worker, Sender<StreamEvent>& events,
                                      const std::atomic<std::uint32_t>& count,
                                      const WaitableFlag& container_detail) {
  return container_stats_cycle<stream_event::DockerStats, DockerCollection>(worker, events, count, container_detail,
                                                          "Docker collector unavailable: ");
}

// Container statistics count as a slow source. The detail flag is read each cycle, so switching it
// on or off affects the next handover.
void stream_wslc_stats_worker(Sender<StreamEvent> events, WslcStatsWorker worker, Duration interval, SharedFlag stop,
                              SharedCount count, SharedFlag container_detail, WorkerClock clock) {
  thread_body([&] {
    stream_periodic_loop(stream_worker_period(interval, true), *stop, clock,
                         [&] { return stream_wslc_stats_cycle(worker, events, *count, *container_detail); });
  });
}

// Container statistics count as a slow source. The detail flag is read each cycle, so switching it
// on or off affects the next handover.
void stream_docker_stats_worker(Sender<StreamEvent> events, DockerStatsWorker worker, Duration interval,
                                SharedFlag stop, SharedCount count, SharedFlag container_detail, WorkerClock clock) {
  thread_body([&] {
    stream_periodic_loop(stream_worker_period(interval, true), *stop, clock,
                         [&] { return stream_docker_stats_cycle(worker, events, *count, *container_detail); });
  });
}

// ---- Container processes --------------------------------------------------

void stream_prepare_wslc_handover(const std::optional<WslcHandover>& kept, WslcHandover& handed) {
  // Readies a WSLC handover before its processes are listed. Entries carry over from the last
  // processed handover only when both were made with the same CPU count; otherwise the entries
  // start empty.
  ContainerCollection& collection = handed.collection;
  if (kept && kept->logical_cpu_count == handed.logical_cpu_count) {
    collection.entries = wslc_keep_current_entries(kept->collection.entries, collection.rows);
  } else {
    collection.entries.clear();
  }
  // Warnings are cleared so that only what this listing reports travels in the processes event.
  collection.warnings.clear();
}

void stream_prepare_docker_handover(const std::optional<DockerHandover>& kept, DockerHandover& handed) {
  // For Docker, each container takes the process list of the kept entry with the same id (the
  // first such entry). When the counts differ, or nothing was kept, every process list starts
  // empty.
  DockerCollection& collection = handed.collection;
  if (kept && kept->logical_cpu_count == handed.logical_cpu_count) {
    for (auto& entry : collection.entries) {
      for (const auto& old : kept->collection.entries) {
        if (old.container.id == entry.container.id) {
          entry.processes = old.processes;
          break;
        }
      }
    }
  } else {
    for (auto& entry : collection.entries) entry.processes.clear();
  }
  collection.warnings.clear();
}

namespace {

// Shared by the two process workers. It waits up to kStreamIdleWait for a collection from the
// statistics worker, lists its processes, keeps a copy for the next handover's preparation, and
// sends a processes event.
template <typename ProcessesEvent, typename StatsEvent, typename Worker, typename Prepare>
CycleResult container_processes_cycle(Worker& worker, Sender<StreamEvent>& events, const WaitableFlag& stop,
                                      const WorkerClock& clock, Prepare prepare, std::string_view unavailable) {
  auto received = worker.handover.recv_for(kStreamIdleWait, stop);
  if (received.status == RecvStatus::Disconnected) {
    // The statistics worker has gone and every receive now answers at once:
    // wait the receive time-out out (or until the stop flag) instead of spinning.
    (void)stream_sliced_sleep(kStreamHandoverWait, stop, clock);
    return CycleResult{};
  }
  // A timed-out wait, or a wait ended by stop, returns without sending, so the loop simply waits
  // again.
  if (received.status != RecvStatus::Value) return CycleResult{};

  auto handed = std::move(*received.value);
  // The count comes from the handover, not the shared atomic, so the processes match the
  // statistics they were listed for.
  const std::uint32_t used = handed.logical_cpu_count;
  using Collection = decltype(handed.collection);
  // A failure is reported as the statistics event of the same runtime, so it lands in that
  // source's error entry in the stream state.
  const auto failure = [&](std::string text) -> StreamEvent {
    return StatsEvent{WorkerUpdate<Result<Collection>>{.value = Error::msg(std::string(unavailable) + text),
                                                       .logical_cpu_count = used}};
  };
  return guarded_cycle(
      events,
      [&]() -> CycleResult {
        prepare(worker.kept, handed);
        worker.list_processes(handed.collection, used);
        // The copy is kept before the collection is moved into the event, so the next preparation
        // sees the full listed collection.
        worker.kept = handed;
        return send_event(events, ProcessesEvent{WorkerUpdate<Collection>{.value = std::move(handed.collection),
                                                                          .logical_cpu_count = used}});
      },
      failure);
}

// Process workers have no period. Their pace comes from the handover wait inside each cycle, and
// the loop only checks stop between cycles.
template <typename Cycle>
void run_processes_loop(const WaitableFlag& stop, Cycle cycle) {
  while (!stop.load()) {
    if (cycle().ended) return;
  }
}

}  // namespace

CycleResult stream_wslc_processes_cycle(WslcProcessesWorker& worker, Sender<StreamEvent>& events,
                                        const WaitableFlag& stop, const WorkerClock& clock) {
  return container_processes_cycle<stream_event::WslcProcesses, stream_event::WslcStats>(
      worker, events, stop, clock, stream_prepare_wslc_handover, "WSLC collector unavailable: ");
}

CycleResult stream_docker_processes_cycle(DockerProcessesWorker& worker, Sender<StreamEvent>& events,
                                          const WaitableFlag& stop, const WorkerClock& clock) {
  return container_processes_cycle<stream_event::DockerProcesses, stream_event::DockerStats>(
      worker, events, stop, clock, stream_prepare_docker_handover, "Docker collector unavailable: ");
}

void stream_wslc_processes_worker(WslcProcessesWorker worker, Sender<StreamEvent> events, SharedFlag stop,
                                  WorkerClock clock) {
  thread_body([&] {
    run_processes_loop(*stop, [&] { return stream_wslc_processes_cycle(worker, events, *stop, clock); });
  });
}

void stream_docker_processes_worker(DockerProcessesWorker worker, Sender<StreamEvent> events, SharedFlag stop,
                                    WorkerClock clock) {
  thread_body([&] {
    run_processes_loop(*stop, [&] { return stream_docker_processes_cycle(worker, events, *stop, clock); });
  });
}

// ===========================================================================
// Stream engine
// ===========================================================================

namespace {

// Merges several lambdas into one callable so std::visit can take one handler per event kind.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// The deduction guide lets Overloaded{...} deduce its lambda types from the braces.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// The count a worker computed a result with, for the kinds the count rule
// judges; nothing for the others.
std::optional<std::uint32_t> carried_count(const StreamEvent& event) {
  // Only the six worker events listed carry a count. CpuCount, HostMemory, Warnings, Windows and
  // WindowsApps yield nothing here, so the count rule never rejects them.
  return std::visit(
      Overloaded{
          [](const stream_event::CurrentWsl& e) -> std::optional<std::uint32_t> { return e.update.logical_cpu_count; },
          [](const stream_event::AdditionalWsl& e) -> std::optional<std::uint32_t> {
            return e.update.logical_cpu_count;
          },
          [](const stream_event::WslcStats& e) -> std::optional<std::uint32_t> { return e.update.logical_cpu_count; },
          [](const stream_event::WslcProcesses& e) -> std::optional<std::uint32_t> {
            return e.update.logical_cpu_count;
          },
          [](const stream_event::DockerStats& e) -> std::optional<std::uint32_t> {
            return e.update.logical_cpu_count;
          },
          [](const stream_event::DockerProcesses& e) -> std::optional<std::uint32_t> {
            return e.update.logical_cpu_count;
          },
          [](const auto&) -> std::optional<std::uint32_t> { return std::nullopt; },
      },
      event);
}

// Records a source's result in the error map: a failure's text replaces any
// earlier one, a success clears it.
template <typename T>
void note_result(StreamState& state, std::string_view source, const Result<T>& result) {
  // Errors are keyed by the source name. The composed snapshot counts a source as settled only
  // when it has no entry here.
  if (result.ok()) {
    state.source_errors.erase(std::string(source));
  } else {
    state.source_errors[std::string(source)] = result.error().message;
  }
}

// A new Windows logical CPU count: everything computed with the old one goes,
// and the sources that depend on it load again.
void change_cpu_count(StreamState& state) {
  // Host CPU figures, the guest counter histories, all WSL, additional and container rows, and the
  // process warnings are dropped. Windows process rows are left in place.
  state.wsl_cpu_percent.reset();
  state.host_cpu_percent.reset();
  state.cpu_breakdown.reset();
  state.counter_histories = GuestCpuHistories{};
  state.wsl_rows.clear();
  state.additional_rows.clear();
  state.wslc = ContainerCollection{};
  state.docker = DockerCollection{};
  state.wslc_process_warnings.clear();
  state.docker_process_warnings.clear();
  // Every CPU-dependent source goes back to loading. These are the initial loading sources without
  // Windows and WindowsApps.
  state.loading.insert(state.cpu_dependent_sources.begin(), state.cpu_dependent_sources.end());
}

// Share of host memory in use, when the figures allow one.
std::optional<double> memory_used_percent(const std::optional<HostMemory>& memory) {
  // There is no figure when memory is missing, the total is zero, or more is available than the
  // total, which would underflow the unsigned subtraction. A total of 16 GiB with 4 GiB available
  // gives 75 percent.
  if (!memory || memory->total_bytes == 0 || memory->total_bytes < memory->available_bytes) return std::nullopt;
  return static_cast<double>(memory->total_bytes - memory->available_bytes) * 100.0 /
         static_cast<double>(memory->total_bytes);
}

// Where the first container of each id is among `items`. Statistics and
// listings carry every container of a runtime; looking each one up by a scan
// of the other list would compare every pair.
const std::string& id_of(const ResourceRow& row) { return row.id; }
// Row ids and container ids key the same maps, so statistics rows and process listings can be
// matched.
const std::string& id_of(const ContainerEntry& entry) { return entry.container.id; }

template <typename Item>
std::unordered_map<std::string, std::size_t> first_by_id(const std::vector<Item>& items) {
  std::unordered_map<std::string, std::size_t> first;
  first.reserve(items.size());
  // emplace never replaces an existing key, so a repeated id keeps its first position. Ids [a, b,
  // a] map a to 0 and b to 1.
  for (std::size_t i = 0; i < items.size(); ++i) first.emplace(id_of(items[i]), i);
  return first;
}

std::optional<std::size_t> position_of(const std::unordered_map<std::string, std::size_t>& first,
                                       const std::string& id) {
  // An id that is missing gives nothing, so callers skip that container.
  const auto found = first.find(id);
  if (found == first.end()) return std::nullopt;
  return found->second;
}

// Only a changed count clears the derived state, and the clearing happens before the new count is
// set.
void apply(StreamState& state, stream_event::CpuCount event) {
  if (event.count != state.logical_cpu_count) {
    change_cpu_count(state);
    state.logical_cpu_count = event.count;
  }
  // From here on, stream_apply_event rejects worker events computed with a different count.
  state.windows_count_known = true;
}

void apply(StreamState& state, stream_event::HostMemory event) {
  state.host_memory = event.memory;
  // Invalid memory figures push an empty point, leaving a gap in the memory history rather than a
  // stale value.
  cpu_history_push(state.memory_history, event.at, memory_used_percent(event.memory));
}

void apply(StreamState& state, stream_event::Warnings event) { state.warnings = std::move(event.texts); }

// The event always clears the current distribution's loading mark. The action scope and the kernel
// CPU figure are reset first and set again only on success, while the rows of a failed event keep
// their last successful values.
void apply(StreamState& state, stream_event::CurrentWsl event, MonoTime now) {
  auto& update = event.update;
  state.loading.erase(std::string(kSourceCurrentWsl));
  state.action_scope.reset();
  state.wsl_cpu_percent.reset();
  // The counter history is updated on failures too. The counters are unset then, as they are
  // whenever no kernel CPU figure was computed.
  guest_cpu_update_wsl_history(state.counter_histories, update.system_counters, now);
  note_result(state, kSourceCurrentWsl, update.value);
  if (update.value.ok()) {
    state.action_scope = std::move(update.action_scope);
    state.wsl_rows = std::move(update.value.value());
    state.wsl_cpu_percent = update.kernel_cpu_percent;
  }
}

// A success feeds the host CPU history and replaces rows, count and CPU figures. A failure leaves
// the Windows rows but pushes gaps into both histories and clears the host memory.
void apply(StreamState& state, stream_event::Windows event) {
  state.loading.erase(std::string(kSourceWindows));
  state.host_cpu_percent.reset();
  state.cpu_breakdown.reset();
  note_result(state, kSourceWindows, event.result);
  if (event.result.ok()) {
    WindowsUpdate& update = event.result.value();
    cpu_history_push(state.cpu_history, event.at, update.host_cpu_percent);
    state.windows_rows = std::move(update.rows);
    state.logical_cpu_count = update.logical_cpu_count;
    state.host_cpu_percent = update.host_cpu_percent;
    state.cpu_breakdown = update.cpu_breakdown;
  } else {
    cpu_history_push(state.cpu_history, event.at, std::nullopt);
    state.host_memory.reset();
    cpu_history_push(state.memory_history, event.at, std::nullopt);
  }
}

// A failure records the error but keeps the last metadata received.
void apply(StreamState& state, stream_event::WindowsApps event) {
  state.loading.erase(std::string(kSourceWindowsApps));
  note_result(state, kSourceWindowsApps, event.result);
  if (event.result.ok()) state.app_metadata = std::move(event.result.value());
}

// Additional distributions stay loading while some listed distribution has only had its first
// sample and no failure was reported. For example, listed {a, b} with only a measured keeps the
// source loading, while an empty listing clears it.
void apply(StreamState& state, stream_event::AdditionalWsl event) {
  auto& result = event.update.value;
  const std::string source(kSourceAdditionalWsl);
  note_result(state, kSourceAdditionalWsl, result);
  if (!result.ok()) {
    state.loading.erase(source);
    return;
  }
  AdditionalWslUpdate& update = result.value();
  // std::includes needs both ranges sorted, which holds here because they are sets.
  const bool all_measured = std::includes(update.measured.begin(), update.measured.end(), update.listed.begin(),
                                          update.listed.end());
  if (all_measured || !update.failures.empty()) {
    state.loading.erase(source);
  } else {
    state.loading.insert(source);
  }
  // Rows of distributions no longer listed go. Listed but unmeasured distributions keep their
  // earlier rows.
  stream_prune_vanished(state.additional_rows, update.listed);
  for (const std::string& name : update.measured) {
    // The rows of each measured distribution are picked out of the combined row list by name.
    state.additional_rows[name] = docker_container_rows_for(update.rows, name);
  }
  state.additional_failures = std::move(update.failures);
}

// A stats success replaces the WSLC collection. Entries already held (those holding listed
// processes) carry over only when their id still has a row in the new statistics.
void apply(StreamState& state, stream_event::WslcStats event) {
  auto& result = event.update.value;
  state.loading.erase(std::string(kSourceWslc));
  note_result(state, kSourceWslc, result);
  if (!result.ok()) return;
  ContainerCollection& collection = result.value();
  guest_cpu_update_container_history(state.counter_histories, Environment::Wslc, collection.probes);
  // Each held entry is rebuilt against the one row it would find first.
  const auto rows = first_by_id(collection.rows);
  std::vector<ContainerEntry> carried;
  for (const ContainerEntry& held : state.wslc.entries) {
    const auto row = position_of(rows, held.container.id);
    if (!row) continue;
    // Each held entry is rebuilt against a one-element span at that row. An entry for which
    // rebuild_container_group returns nothing is dropped.
    if (auto entry = rebuild_container_group(std::span(collection.rows).subspan(*row, 1), held)) {
      carried.push_back(std::move(*entry));
    }
  }
  collection.entries = std::move(carried);
  state.wslc = std::move(collection);
}

// Processes are attached only to containers present in the current statistics rows. Listed
// containers without a row are ignored, and rows without a listing keep their held processes.
void apply(StreamState& state, stream_event::WslcProcesses event) {
  const ContainerCollection& listed = event.update.value;
  const auto listed_at = first_by_id(listed.entries);
  auto held_at = first_by_id(state.wslc.entries);
  for (const ResourceRow& row : state.wslc.rows) {
    const auto found = position_of(listed_at, row.id);
    if (!found) continue;
    const ContainerEntry& listed_entry = listed.entries[*found];
    if (const auto held = position_of(held_at, row.id)) {
      state.wslc.entries[*held].container = row;
      state.wslc.entries[*held].processes = listed_entry.processes;
    } else {
      // The new index is recorded so a later row with the same id updates this entry instead of
      // adding another.
      held_at.emplace(row.id, state.wslc.entries.size());
      state.wslc.entries.push_back(ContainerEntry{row, listed_entry.processes});
    }
  }
  state.wslc_process_warnings = listed.warnings;
}

void apply(StreamState& state, stream_event::DockerStats event) {
  auto& result = event.update.value;
  state.loading.erase(std::string(kSourceDocker));
  note_result(state, kSourceDocker, result);
  if (!result.ok()) return;
  DockerCollection& collection = result.value();
  guest_cpu_update_container_history(state.counter_histories, Environment::Docker, collection.probes);
  // Each container in the new statistics takes the processes held for its id. Containers that
  // vanished lose theirs along with their entry.
  const auto held_at = first_by_id(state.docker.entries);
  for (ContainerEntry& entry : collection.entries) {
    if (const auto held = position_of(held_at, entry.container.id)) {
      entry.processes = state.docker.entries[*held].processes;
    }
  }
  state.docker = std::move(collection);
}

void apply(StreamState& state, stream_event::DockerProcesses event) {
  const DockerCollection& listed = event.update.value;
  const auto listed_at = first_by_id(listed.entries);
  // Unlike the WSLC case, only containers already held are updated. A listed container missing
  // from the current statistics is dropped.
  for (ContainerEntry& held : state.docker.entries) {
    if (const auto found = position_of(listed_at, held.container.id)) {
      held.processes = listed.entries[*found].processes;
    }
  }
  state.docker_process_warnings = listed.warnings;
}

}  // namespace

// Every enabled source starts loading. With wsl_only the count counts as known from the start,
// because stream_run already read the Windows count before this.
StreamState stream_initial_state(const CollectorOptions& options, std::uint32_t starting_count, MonoTime now) {
  StreamState state;
  state.loading.insert(std::string(kSourceCurrentWsl));
  if (!options.wsl_only) {
    state.loading.insert(std::string(kSourceWindows));
    state.loading.insert(std::string(kSourceWindowsApps));
    state.loading.insert(std::string(kSourceAdditionalWsl));
    if (!options.no_wslc) state.loading.insert(std::string(kSourceWslc));
  }
  if (!options.no_docker) state.loading.insert(std::string(kSourceDocker));
  // Everything loading except Windows and WindowsApps depends on the CPU count, and
  // change_cpu_count reloads exactly this set.
  state.cpu_dependent_sources = state.loading;
  state.cpu_dependent_sources.erase(std::string(kSourceWindows));
  state.cpu_dependent_sources.erase(std::string(kSourceWindowsApps));
  state.logical_cpu_count = starting_count;
  state.windows_count_known = options.wsl_only;
  // Both histories start at `now` with the configured interval.
  state.cpu_history = cpu_history_new(now, options.interval.to_chrono());
  state.memory_history = cpu_history_new(now, options.interval.to_chrono());
  return state;
}

// Returns false and leaves the state untouched when the Windows count is known and the event
// carries a different one. For example, with the state at 8, a CurrentWsl update computed with 16
// is dropped. Before the count is known, every event is applied.
bool stream_apply_event(StreamState& state, StreamEvent event, MonoTime now) {
  if (state.windows_count_known) {
    if (auto carried = carried_count(event); carried && *carried != state.logical_cpu_count) return false;
  }
  // CurrentWsl is the only kind whose apply needs the current time, for its counter history.
  std::visit(Overloaded{
                 [&](stream_event::CurrentWsl& e) { apply(state, std::move(e), now); },
                 [&](auto& e) { apply(state, std::move(e)); },
             },
             event);
  return true;
}

void stream_prune_vanished(std::map<std::string, std::vector<ResourceRow>>& rows, const std::set<std::string>& names) {
  for (auto it = rows.begin(); it != rows.end();) {
    // Each row list whose name is not in `names` is erased, and erase returns the next element, so
    // the loop never touches a removed entry.
    it = names.count(it->first) != 0 ? std::next(it) : rows.erase(it);
  }
}

void stream_container_groups(AttributionTree& tree, std::span<const ContainerEntry> entries) {
  // Replaces the tree's WSLC groups with those built from the given entries.
  tree.wslc_groups = monitor_container_groups(entries);
}

// ===========================================================================
// Stream snapshot composition
// ===========================================================================

namespace {

// Looks names up by building a std::string from the view.
bool has(const std::set<std::string>& names, std::string_view name) { return names.count(std::string(name)) != 0; }
bool has(const std::map<std::string, std::string>& names, std::string_view name) {
  return names.count(std::string(name)) != 0;
}

std::vector<std::string> composition_warnings(const StreamState& state, const CollectorOptions& options) {
  // The order is fixed: source errors in map order, the selection warnings, additional
  // distribution failures, container warnings, the CPU partition note, the loading list, and the
  // count note.
  std::vector<std::string> warnings;
  for (const auto& [source, text] : state.source_errors) warnings.push_back(text);
  warnings.insert(warnings.end(), state.warnings.begin(), state.warnings.end());
  for (const auto& [name, text] : state.additional_failures) {
    warnings.push_back("additional WSL " + name + " unavailable: " + text);
  }
  for (const auto* list : {&state.wslc.warnings, &state.wslc_process_warnings, &state.docker.warnings,
                           &state.docker_process_warnings}) {
    warnings.insert(warnings.end(), list->begin(), list->end());
  }
  // The note appears once Windows has delivered, including after a failed delivery, whenever no
  // breakdown is held.
  if (!options.wsl_only && !has(state.loading, kSourceWindows) && !state.cpu_breakdown) {
    warnings.emplace_back("Host CPU partition counters unavailable or inconsistent; CPU is N/A");
  }
  // Loading sources are joined in set order. Sources A and B give "loading: A, B".
  if (!state.loading.empty()) {
    std::string text = "loading: ";
    bool first = true;
    for (const std::string& name : state.loading) {
      if (!first) text += ", ";
      text += name;
      first = false;
    }
    warnings.push_back(std::move(text));
  }
  if (!options.wsl_only && !state.windows_count_known) {
    warnings.emplace_back("non-Windows CPU is provisional until the Windows host CPU count is available");
  } else if (options.wsl_only) {
    warnings.emplace_back("--wsl-only uses the Windows host logical CPU count; host-process collection is disabled");
  }
  return warnings;
}

}  // namespace

// Builds one snapshot from the state: rows, attribution tree and views, plus per-environment
// totals. The totals count only for environments whose sources have settled without errors or
// warnings, followed by the guest CPU overlap step over the counter histories.
MonitorSnapshot stream_compose_snapshot(const StreamState& state, const CollectorOptions& options, MonoTime now) {
  // A source is settled once it has delivered and its last result succeeded.
  auto settled = [&](std::string_view source) {
    return !has(state.loading, source) && !has(state.source_errors, source);
  };

  std::vector<std::string> warnings = composition_warnings(state, options);

  // The rows are copied because the state is const and grouping changes the rows and Docker
  // entries.
  std::vector<ResourceRow> wsl_rows = state.wsl_rows;
  for (const auto& [name, rows] : state.additional_rows) wsl_rows.insert(wsl_rows.end(), rows.begin(), rows.end());
  std::vector<ContainerEntry> docker_entries = state.docker.entries;
  monitor_group_buildkit(wsl_rows, docker_entries, !options.no_docker);

  AttributionTree tree = monitor_attribution_tree(state.logical_cpu_count, state.windows_rows, wsl_rows,
                                                  state.wslc.rows, state.wslc.entries, docker_entries);
  // Application groups are built only when host collection is on and metadata collection is
  // enabled.
  if (!options.wsl_only && options.collect_app_metadata) {
    tree.windows_applications = windows_app_groups(state.windows_rows, state.app_metadata);
  }

  std::vector<ResourceRow> rows = monitor_collected_rows(wsl_rows, state.windows_rows, state.wslc.rows,
                                                         state.wslc.entries, docker_entries,
                                                         options.show_container_processes);

  EnvironmentFlags valid;
  // Each flag marks an environment whose totals count. WSL also needs the known count, no
  // additional failures and no selection warnings.
  valid.windows = !options.wsl_only && settled(kSourceWindows);
  valid.wsl = state.windows_count_known && settled(kSourceCurrentWsl) &&
              (options.wsl_only || settled(kSourceAdditionalWsl)) && state.additional_failures.empty() &&
              state.warnings.empty();
  valid.wslc = state.windows_count_known && !options.wsl_only && !options.no_wslc && settled(kSourceWslc) &&
               state.wslc.available && state.wslc.warnings.empty();
  // Docker validity includes WSL validity, so any WSL problem also invalidates Docker totals.
  valid.docker = valid.wsl && !options.no_docker && settled(kSourceDocker) && state.docker.available &&
                 state.docker.warnings.empty();
  // The container set counts as complete when each enabled runtime has settled. For Docker this
  // means it is also fully valid.
  const bool containers_complete = (options.no_docker || valid.docker) &&
                                   (options.wsl_only || options.no_wslc || settled(kSourceWslc));

  EnvironmentTotals totals = monitor_environment_totals(rows, valid);
  // The kernel CPU figure is passed on only once the Windows count is known.
  monitor_set_wsl_kernel_cpu(totals, state.windows_count_known ? state.wsl_cpu_percent : std::nullopt);

  MonitorSnapshot snapshot = query_build_views(std::move(rows), std::move(tree), std::move(warnings), options);
  snapshot.action_scope = state.action_scope;
  snapshot.host_cpu_percent = state.host_cpu_percent;
  snapshot.cpu_breakdown = state.cpu_breakdown;
  snapshot.host_memory = state.host_memory;
  snapshot.cpu_history = state.cpu_history;
  snapshot.memory_history = state.memory_history;
  snapshot.environment_totals = totals;

  const bool wslc_enabled = !options.wsl_only && !options.no_wslc;
  // Disabled runtimes contribute empty spans, so their stale rows never take part in the overlap
  // step.
  const std::vector<OverlapContainer> containers = monitor_overlap_containers(
      wslc_enabled ? std::span<const ResourceRow>(state.wslc.rows) : std::span<const ResourceRow>(),
      options.no_docker ? std::span<const ContainerEntry>() : std::span<const ContainerEntry>(docker_entries));
  guest_cpu_resolve_overlap(monitor_overlap_subject(snapshot), state.counter_histories, containers,
                            containers_complete, options.interval, now);
  return snapshot;
}

// ===========================================================================
// Stream thread
// ===========================================================================

StreamSources stream_real_sources() {
  // The distribution selection, both count queries and the steady clock all come from the real
  // system. stream_run receives these as a parameter, so other sources can replace them.
  StreamSources sources;
  sources.select_distros = [](const std::optional<std::string>& name) { return collector_select_stream_distros(name); };
  sources.windows_cpu_count = [] { return windows_logical_cpu_count(); };
  sources.available_processors = [] { return available_processor_count(); };
  sources.clock = stream_real_clock();
  return sources;
}

namespace {

// Starts `body` on a detached thread.
template <typename F>
void start_detached(F&& body) {
  // std::thread throws std::system_error when a thread cannot be started, and stream_run catches
  // it. After detaching, each worker owns the copies it captured.
  std::thread(std::forward<F>(body)).detach();
}

// The main loop: one event at a time into the state, one snapshot after each.
void stream_loop(StreamState& state, Receiver<StreamEvent>& events, const SharedSettings& settings,
                 const WaitableFlag& stop, Sender<StreamUpdate>& updates, const WorkerClock& clock) {
  // Waits for one event at a time, applies it, and sends a snapshot composed with freshly copied
  // settings, so a settings change shows on the next event. A rejected event still yields a
  // snapshot.
  constexpr auto kReceiveWait = std::chrono::milliseconds(100);
  while (!stop.load()) {
    Received<StreamEvent> received = events.recv_for(kStreamIdleWait, stop);
    // A timed-out wait, or a wait ended by stop, sends nothing and goes back to the stop check.
    if (received.status != RecvStatus::Value) {
      // A disconnected channel answers at once: wait the receive out so the
      // loop does not spin until the stop flag comes.
      if (received.status == RecvStatus::Disconnected) clock.sleep(kReceiveWait, stop);
      continue;
    }
    (void)stream_apply_event(state, std::move(*received.value), clock.now());
    std::optional<CollectorOptions> options = settings->copy();
    // No settings to copy ends the loop without a further update.
    if (!options) return;
    // An update the UI no longer receives ends the loop. The stream thread then returns and drops
    // the event receiver, which ends each worker at its next send.
    if (updates.send(stream_compose_snapshot(state, *options, clock.now())) != SendStatus::Sent) return;
  }
}

}  // namespace

// Selects the distributions, settles the starting CPU count, and starts one detached thread per
// enabled worker, all sending on one event channel. It then drops its own sender and runs the
// event loop on this thread.
void stream_run(SharedSettings settings, std::optional<std::string> distro, SharedFlag container_detail,
                SharedFlag stop, Sender<StreamUpdate> updates, StreamSources sources) {
  // The options read here fix which workers start. Later settings only affect snapshot
  // composition.
  const std::optional<CollectorOptions> start_options = settings->copy();
  if (!start_options) return;
  const CollectorOptions& options = *start_options;

  Result<StreamDistroSelection> selected = sources.select_distros(distro);
  // A failed selection is reported to the UI as StreamFailed, and no worker is started.
  if (!selected) {
    (void)updates.send(StreamFailed{selected.error().message});
    return;
  }
  StreamDistroSelection& selection = selected.value();

  std::uint32_t starting_count = sources.available_processors();
  // A zero processor count falls back to one so rows are never computed with a count of zero.
  if (starting_count == 0) starting_count = 1;
  if (options.wsl_only) {
    Result<std::uint32_t> count = sources.windows_cpu_count();
    // With wsl_only no Windows worker runs, so the host count must come from this query. A failed
    // query and a zero count both stop the stream.
    if (!count || *count == 0) {
      const std::string reason = count ? std::string("zero logical CPU count") : count.error().message;
      (void)updates.send(StreamFailed{"Windows host CPU count unavailable: " + reason});
      return;
    }
    starting_count = *count;
  }
  // Shared by all workers. Only the Windows worker stores into it later, so in wsl_only it keeps
  // this value.
  SharedCount shared_count = std::make_shared<std::atomic<std::uint32_t>>(starting_count);

  auto [event_sender, event_receiver] = make_channel<StreamEvent>();
  // In wsl_only mode the known count is also sent as an event, ahead of any worker event.
  if (options.wsl_only) (void)event_sender.send(stream_event::CpuCount{starting_count});
  (void)event_sender.send(stream_event::Warnings{selection.warnings});

  const Duration interval = options.interval;
  const WorkerClock clock = sources.clock;
  try {
    // Each thread captures its own copy of the sender and of the shared pointers, so it never
    // refers to this function's locals.
    start_detached([events = event_sender, interval, stop, shared_count, clock,
                    worker = CurrentWslWorker{std::move(selection.primary_sampler), options.no_docker}]() mutable {
      stream_current_wsl_worker(std::move(events), interval, stop, shared_count, std::move(worker), clock);
    });
    // The additional distribution, Windows host and application workers run only when host
    // collection is on.
    if (!options.wsl_only) {
      AdditionalWslWorker additional{std::move(selection.additional), selection.primary,
                                     std::move(selection.discovery), std::move(selection.make_sampler),
                                     options.no_docker};
      start_detached([events = event_sender, interval, stop, shared_count, clock,
                      worker = std::move(additional)]() mutable {
        stream_additional_wsl_worker(std::move(events), interval, stop, shared_count, std::move(worker), clock);
      });
      start_detached([events = event_sender, interval, stop, shared_count, clock]() mutable {
        stream_windows_worker(std::move(events), interval, stop, shared_count, WindowsWorker{}, clock);
      });
      start_detached([events = event_sender, stop, clock]() mutable {
        stream_windows_apps_worker(std::move(events), stop, WindowsAppsWorker{}, clock);
      });
    }
    // The WSLC pair shares one handover: the stats worker sends on it and the processes worker
    // receives.
    if (!options.wsl_only && !options.no_wslc) {
      auto [handover_sender, handover_receiver] = make_handover<WslcHandover>();
      start_detached([events = event_sender, stop, clock,
                      worker = WslcProcessesWorker{std::move(handover_receiver)}]() mutable {
        stream_wslc_processes_worker(std::move(worker), std::move(events), stop, clock);
      });
      start_detached([events = event_sender, interval, stop, shared_count, container_detail, clock,
                      worker = WslcStatsWorker{std::move(handover_sender)}]() mutable {
        stream_wslc_stats_worker(std::move(events), std::move(worker), interval, stop, shared_count,
                                 container_detail, clock);
      });
    }
    // The Docker pair is started even with wsl_only, and the processes worker is started before
    // the stats worker, as for WSLC.
    if (!options.no_docker) {
      auto [handover_sender, handover_receiver] = make_handover<DockerHandover>();
      start_detached([events = event_sender, stop, clock,
                      worker = DockerProcessesWorker{std::move(handover_receiver)}]() mutable {
        stream_docker_processes_worker(std::move(worker), std::move(events), stop, clock);
      });
      start_detached([events = event_sender, interval, stop, shared_count, container_detail, clock,
                      worker = DockerStatsWorker{std::move(handover_sender)}]() mutable {
        stream_docker_stats_worker(std::move(events), std::move(worker), interval, stop, shared_count,
                                   container_detail, clock);
      });
    }
  } catch (const std::system_error&) {
    // The system refused a thread: the workers already started end at their
    // next failing send, once this thread has dropped the receiver.
    (void)updates.send(StreamFailed{"failed to spawn thread"});
    // The receiver is dropped on return, so workers already started end at their next send.
    return;
  }
  {
    // Only the workers send from here on.
    Sender<StreamEvent> dropped = std::move(event_sender);
  }

  // The first snapshot goes out before any event arrives, showing every enabled source as loading.
  StreamState state = stream_initial_state(options, starting_count, clock.now());
  (void)updates.send(stream_compose_snapshot(state, options, clock.now()));
  // Once every worker has ended, the receiver reports disconnection, and the loop then sleeps
  // between receives until stop is set.
  stream_loop(state, event_receiver, settings, *stop, updates, clock);
}

void stream_thread_main(Sender<StreamUpdate> updates, std::optional<std::string> distro, SharedSettings settings,
                        SharedFlag container_detail, SharedFlag stop) {
  // Runs the stream with its default sources and swallows any exception so none escapes the
  // thread.
  try {
    stream_run(std::move(settings), std::move(distro), std::move(container_detail), std::move(stop),
               std::move(updates));
  } catch (...) {
    // Nothing to tell: the UI sees its update channel disconnect.
  }
}

}  // namespace qorvex
