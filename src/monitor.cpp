// Snapshot records' texts, group CPU arithmetic, container groups,
// environment totals, the warning list, and the one-shot measurement with
// its two container thread bodies.
#include "monitor.hpp"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

#include "attribution.hpp"
#include "query_api.hpp"
#include "text.hpp"
#include "windows_app.hpp"
#include "worker_thread.hpp"

namespace qorvex {

// The switch returns a text for each named status; the trailing return only catches a value
// outside the enumerators, which then reads as "resolved".
std::string_view mapping_status_text(MappingStatus status) {
  switch (status) {
    case MappingStatus::Resolved: return "resolved";
    case MappingStatus::Unresolved: return "unresolved";
  }
  return "resolved";
}

// Starting from -0.0 means the first addition yields exactly that row's value, including +0.0; an
// empty span returns -0.0.
double monitor_cpu_sum(std::span<const ResourceRow> rows) {
  double sum = -0.0;
  for (const ResourceRow& row : rows) sum += row.cpu_percent;
  return sum;
}

// Any value that is not greater than zero, including NaN since the comparison is false, becomes
// 0.0.
double monitor_positive_part(double d) { return d > 0.0 ? d : 0.0; }

// At most one of the two remainders is positive. Example: host 50 with children 30 and 30 gives
// children 60, unattributed max(50-60,0)=0 and over-attributed max(60-50,0)=10.
GroupCpu monitor_group_cpu(double host_cpu_percent, std::span<const ResourceRow> children) {
  GroupCpu out;
  out.children_cpu_percent = monitor_cpu_sum(children);
  out.unattributed_cpu_percent = monitor_positive_part(host_cpu_percent - out.children_cpu_percent);
  out.over_attributed_cpu_percent = monitor_positive_part(out.children_cpu_percent - host_cpu_percent);
  return out;
}

namespace {

// A row counts only in its own environment. Windows and WSL totals add process and infrastructure
// rows, while WSLC and Docker totals add only container rows, so container process rows never
// double their container's figures.
bool counted_in(Environment environment, const ResourceRow& row) {
  if (row.environment != environment) return false;
  switch (environment) {
    case Environment::Windows:
    case Environment::Wsl:
      return row.kind == ResourceKind::Process || row.kind == ResourceKind::Infra;
    case Environment::Wslc:
    case Environment::Docker:
      return row.kind == ResourceKind::Container;
  }
  return false;
}

// An environment whose samples were judged invalid gets no totals at all rather than zeros; memory
// uses saturating addition so a huge sum stops at the type's maximum instead of wrapping.
std::optional<EnvironmentUsage> environment_usage(std::span<const ResourceRow> rows, Environment environment,
                                                  bool valid) {
  if (!valid) return std::nullopt;
  double cpu = 0.0;
  std::uint64_t memory = 0;
  for (const ResourceRow& row : rows) {
    if (!counted_in(environment, row)) continue;
    cpu += row.cpu_percent;
    memory = saturating_add(memory, row.memory_bytes);
  }
  return EnvironmentUsage{cpu, memory};
}

}  // namespace

// Each of the four environments is totalled independently over the same rows, with its own
// validity flag.
EnvironmentTotals monitor_environment_totals(std::span<const ResourceRow> rows, EnvironmentFlags valid) {
  EnvironmentTotals totals;
  totals.windows = environment_usage(rows, Environment::Windows, valid.windows);
  totals.wsl = environment_usage(rows, Environment::Wsl, valid.wsl);
  totals.wslc = environment_usage(rows, Environment::Wslc, valid.wslc);
  totals.docker = environment_usage(rows, Environment::Docker, valid.docker);
  return totals;
}

// The children are a copy of the entry's processes, sorted by CPU through query_sort_rows; the
// container's own CPU is then compared with the sum of those children to split off the
// unattributed or over-attributed part.
ContainerGroup monitor_container_group(const ContainerEntry& entry) {
  ContainerGroup group;
  group.container = entry.container;
  group.children = entry.processes;
  query_sort_rows(group.children, true, SortKey::Cpu);
  const GroupCpu cpu = monitor_group_cpu(group.container.cpu_percent, group.children);
  group.unattributed_cpu_percent = cpu.unattributed_cpu_percent;
  group.over_attributed_cpu_percent = cpu.over_attributed_cpu_percent;
  return group;
}

// One group per entry, in the entries' order.
std::vector<ContainerGroup> monitor_container_groups(std::span<const ContainerEntry> entries) {
  std::vector<ContainerGroup> groups;
  groups.reserve(entries.size());
  for (const ContainerEntry& entry : entries) groups.push_back(monitor_container_group(entry));
  return groups;
}

// Looks up the previous container's id among the current rows and takes the first match; the fresh
// container row is paired with the old process list, and a container no longer present yields
// nullopt.
std::optional<ContainerEntry> rebuild_container_group(std::span<const ResourceRow> current_rows,
                                                      const ContainerEntry& previous) {
  const auto found = std::find_if(current_rows.begin(), current_rows.end(), [&](const ResourceRow& row) {
    return row.id == previous.container.id;
  });
  if (found == current_rows.end()) return std::nullopt;
  return ContainerEntry{*found, previous.processes};
}

// Gathers the four snapshot fields that overlap resolution reads and writes into one subject.
OverlapSubject monitor_overlap_subject(MonitorSnapshot& snapshot) {
  return OverlapSubject{snapshot.environment_totals, snapshot.host_logical_cpu_count, snapshot.cpu_overlap_unresolved,
                        snapshot.warnings};
}

// Exact-text duplicates are dropped by a linear search; warnings added with push_back elsewhere in
// this file skip this check.
void monitor_push_warning(std::vector<std::string>& warnings, std::string text) {
  if (std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
  warnings.push_back(std::move(text));
}

// ---- Steps shared by the one-shot measurement and the stream composition ----

void monitor_group_buildkit(std::vector<ResourceRow>& wsl_rows, std::vector<ContainerEntry>& docker_entries,
                            bool group) {
  // The entries built for BuildKit are appended after the Docker entries already present; the
  // source key of each pair is not used here.
  BuildKitContainers buildkit;
  docker_group_buildkit_rows(wsl_rows, group, buildkit);
  for (auto& [source, entry] : buildkit) docker_entries.push_back(std::move(entry));
}

AttributionTree monitor_attribution_tree(std::uint32_t host_logical_cpu_count,
                                         std::span<const ResourceRow> windows_rows,
                                         std::span<const ResourceRow> wsl_rows,
                                         std::span<const ResourceRow> wslc_rows,
                                         std::span<const ContainerEntry> wslc_entries,
                                         std::span<const ContainerEntry> docker_entries) {
  // Attribution starts from the VM host rows picked out of the Windows rows; WSLC groups are built
  // separately from their entries and stored on the tree afterwards.
  const std::vector<ResourceRow> hosts = collect_vm_host_rows(windows_rows);
  AttributionTree tree = attribute_host_processes(host_logical_cpu_count, hosts, wsl_rows, wslc_rows, docker_entries);
  tree.wslc_groups = monitor_container_groups(wslc_entries);
  return tree;
}

std::vector<ResourceRow> monitor_collected_rows(std::span<const ResourceRow> wsl_rows,
                                                std::span<const ResourceRow> windows_rows,
                                                std::span<const ResourceRow> wslc_rows,
                                                std::span<const ContainerEntry> wslc_entries,
                                                std::span<const ContainerEntry> docker_entries,
                                                bool show_container_processes) {
  // The count mirrors the appends below so the vector is reserved once: each Docker entry
  // contributes exactly one container row, and process rows are counted only when they will be
  // appended.
  std::size_t count = wsl_rows.size() + windows_rows.size() + wslc_rows.size() + docker_entries.size();
  if (show_container_processes) {
    for (const ContainerEntry& entry : wslc_entries) count += entry.processes.size();
    for (const ContainerEntry& entry : docker_entries) count += entry.processes.size();
  }
  std::vector<ResourceRow> rows;
  rows.reserve(count);
  // Order of the result: WSL, Windows, WSLC rows, then WSLC and Docker container processes when
  // shown, and Docker container rows last.
  auto append = [&](std::span<const ResourceRow> more) { rows.insert(rows.end(), more.begin(), more.end()); };
  append(wsl_rows);
  append(windows_rows);
  append(wslc_rows);
  if (show_container_processes) {
    for (const ContainerEntry& entry : wslc_entries) append(entry.processes);
    for (const ContainerEntry& entry : docker_entries) append(entry.processes);
  }
  for (const ContainerEntry& entry : docker_entries) rows.push_back(entry.container);
  return rows;
}

// With WSL totals present the CPU is replaced by the kernel figure even when that is empty, and
// totals left with neither CPU nor memory are removed; without WSL totals a kernel figure alone
// creates totals with no memory value.
void monitor_set_wsl_kernel_cpu(EnvironmentTotals& totals, std::optional<double> kernel_cpu_percent) {
  if (totals.wsl) {
    totals.wsl->cpu_percent = kernel_cpu_percent;
    if (!kernel_cpu_percent && !totals.wsl->memory_bytes) totals.wsl.reset();
  } else if (kernel_cpu_percent) {
    totals.wsl = EnvironmentUsage{kernel_cpu_percent, std::nullopt};
  }
}

// WSLC containers come first, then Docker ones, each identified by environment and id.
std::vector<OverlapContainer> monitor_overlap_containers(std::span<const ResourceRow> wslc_rows,
                                                         std::span<const ContainerEntry> docker_entries) {
  std::vector<OverlapContainer> containers;
  containers.reserve(wslc_rows.size() + docker_entries.size());
  for (const ResourceRow& row : wslc_rows) containers.push_back(OverlapContainer{Environment::Wslc, row.id});
  for (const ContainerEntry& entry : docker_entries) {
    containers.push_back(OverlapContainer{Environment::Docker, entry.container.id});
  }
  return containers;
}

}  // namespace qorvex

// ---- One sampled measurement ----

namespace qorvex {

namespace {

// Container collectors always sample over at least two seconds, even with a shorter interval.
constexpr std::chrono::nanoseconds kMinContainerWindow = std::chrono::seconds(2);

// The samples of one WSL pass, made fit for the measurement's options.
Result<WslPass> wsl_pass(DistroSelection& selection, bool no_docker) {
  // A failed pass, or any pass when Docker is enabled, is returned unchanged; only with no_docker
  // are the BuildKit marks cleared, in the primary and in every additional distro.
  auto pass = collector_sample_additional_distros(selection);
  if (!pass.ok() || !no_docker) return pass;
  buildkit_unmark_samples(pass->primary.processes);
  for (auto& [name, sample] : pass->additional) buildkit_unmark_samples(sample.processes);
  return pass;
}

// A later instant that is not after the earlier one gives zero seconds rather than a negative
// span.
double seconds_between(MonoTime earlier, MonoTime later) {
  const double seconds = std::chrono::duration<double>(later - earlier).count();
  return seconds > 0.0 ? seconds : 0.0;
}

// WSL process rows from pass 1 to pass 3: the primary, then each additional
// distro of pass 1 that pass 3 saw again (first match by ASCII-case-blind name).
std::vector<ResourceRow> wsl_rows(const WslPass& first, const WslPass& last, std::uint32_t cpu_count) {
  // The primary's elapsed time is measured between its own pass-1 and pass-3 capture instants, not
  // between the passes' start times.
  std::vector<ResourceRow> rows = process_cpu_rows(first.primary.processes, last.primary.processes, cpu_count,
                                                   seconds_between(first.primary.captured_at,
                                                                   last.primary.captured_at));
  for (const auto& [name, before] : first.additional) {
    const auto after = std::find_if(last.additional.begin(), last.additional.end(),
                                    [&name = name](const auto& item) { return ascii_iequals(item.first, name); });
    // A distro that disappeared by pass 3 contributes no rows; one that appeared only in pass 3 is
    // never visited.
    if (after == last.additional.end()) continue;
    auto more = process_cpu_rows(before.processes, after->second.processes, cpu_count,
                                 seconds_between(before.captured_at, after->second.captured_at));
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return rows;
}

// The distro set counts as stable only when pass 2 succeeded, no pass produced a warning, all
// three passes saw the same number of additional distros, every pass-1 name reappears in pass 2,
// and the name sets match between passes 2 and 3 and between 1 and 3.
bool distros_consistent(const WslPass& first, const Result<WslPass>& second, const WslPass& last) {
  if (!second.ok() || !second->warnings.empty() || !first.warnings.empty() || !last.warnings.empty()) return false;
  if (first.additional.size() != second->additional.size() || first.additional.size() != last.additional.size()) {
    return false;
  }
  for (const auto& [name, sample] : first.additional) {
    const bool seen = std::any_of(second->additional.begin(), second->additional.end(),
                                  [&name = name](const auto& item) { return ascii_iequals(item.first, name); });
    if (!seen) return false;
  }
  return monitor_same_distros(second->additional, last.additional) &&
         monitor_same_distros(first.additional, last.additional);
}

// Runs a thread body; an exception becomes the collector's panic text.
template <typename Collection, typename Body>
ContainerThreadResult<Collection> guarded(std::string_view panicked, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    // Any exception type is caught, so no exception leaves the noexcept function; the result then
    // holds only the panic text as its error.
    ContainerThreadResult<Collection> failed;
    failed.collection = Error::msg(std::string(panicked));
    return failed;
  }
}

// The requires-expression picks at compile time: a collection with a rows member is judged by its
// rows, any other by its entries.
template <typename Collection>
bool lists_containers(const Collection& collection) {
  if constexpr (requires { collection.rows; }) {
    return !collection.rows.empty();
  } else {
    return !collection.entries.empty();
  }
}

template <typename Collection>
ContainerThreadResult<Collection> container_thread(
    std::chrono::nanoseconds container_window, std::uint32_t start_cpu_count, const MonitorSources& sources,
    const std::function<Result<Collection>(std::uint32_t)>& stats,
    const std::function<void(Collection&, std::uint32_t)>& processes) {
  ContainerThreadResult<Collection> result;
  // A failing first stats call ends the thread with its message; nothing else is collected.
  auto first = stats(start_cpu_count);
  if (!first.ok()) {
    result.collection = Error::msg(first.error().message);
    return result;
  }
  // The window sleep happens only when the first call listed something, so an empty first
  // collection makes the second call follow at once.
  if (lists_containers(*first)) sources.sleep(container_window);
  auto second = stats(start_cpu_count);
  if (!second.ok()) {
    result.collection = Error::msg(second.error().message);
    return result;
  }
  // Totals are valid only if the second collection reports itself available and carries no
  // warnings; processes are collected against the second collection alone.
  result.totals_valid = second->available && second->warnings.empty();
  processes(*second, start_cpu_count);
  // The first call's probes are placed before the second call's, so the kept probes run oldest
  // first, while only the second call's rows and entries survive.
  second->probes.insert(second->probes.begin(), std::make_move_iterator(first->probes.begin()),
                        std::make_move_iterator(first->probes.end()));
  result.collection = std::move(*second);
  return result;
}

// A container thread of the measurement; joined when it goes.
template <typename Collection>
struct ContainerThread {
  std::optional<ContainerThreadResult<Collection>> result;
  WorkerThread thread;
  bool started = false;
};

template <typename Collection, typename Body>
Result<void> start_thread(ContainerThread<Collection>& slot, std::string_view panicked, Body body) {
  try {
    // The thread writes into the slot by reference, so the slot must outlive the thread; it does
    // because the slot's thread is joined before the slot goes. The panic text is a view copied
    // into the lambda and must point at storage that lives as long, such as a string literal.
    slot.thread = WorkerThread([&slot, panicked, body]() noexcept {
      slot.result = guarded<Collection>(panicked, body);
    });
  } catch (...) {
    // If the thread cannot be created, started stays false, so a later join_thread reports nothing
    // for this slot.
    return Error::msg("failed to spawn thread");
  }
  slot.started = true;
  return {};
}

// The thread's result; one that ended without a result is its panic text.
template <typename Collection>
std::optional<ContainerThreadResult<Collection>> join_thread(ContainerThread<Collection>& slot,
                                                             std::string_view panicked) {
  // A slot that never started yields nullopt, which the measurement treats as a disabled collector
  // and warns about nothing.
  if (!slot.started) return std::nullopt;
  slot.thread.join();
  // A thread that finished without storing a result is reported with the same panic text guarded
  // uses.
  if (slot.result) return std::move(slot.result);
  ContainerThreadResult<Collection> failed;
  failed.collection = Error::msg(std::string(panicked));
  return failed;
}

// Unlike monitor_push_warning, this appends every text, duplicates included.
void append(std::vector<std::string>& warnings, const std::vector<std::string>& more) {
  warnings.insert(warnings.end(), more.begin(), more.end());
}

}  // namespace

MonitorSources monitor_default_sources() {
  MonitorSources sources;
  sources.wsl = wsl_distro_backend();
  // The regular sample and the resample both use the same Windows host sampler; sleeping and the
  // clock are the real thread sleep and steady clock.
  sources.sample_windows = [] { return sample_windows_host(); };
  sources.resample = [] { return sample_windows_host(); };
  sources.logical_cpu_count = [] { return windows_logical_cpu_count(); };
  sources.app_metadata = [] { return collect_windows_app_metadata(); };
  sources.wslc_stats = [](std::uint32_t count) { return wslc_collect_stats(count); };
  sources.wslc_processes = [](ContainerCollection& collection, std::uint32_t count) {
    wslc_collect_container_processes(collection, count);
  };
  sources.docker_stats = [](std::uint32_t count) { return docker_collect_stats(count); };
  sources.docker_processes = [](DockerCollection& collection, std::uint32_t count) {
    docker_collect_container_processes(collection, count);
  };
  sources.sleep = [](std::chrono::nanoseconds length) { std::this_thread::sleep_for(length); };
  sources.now = [] { return std::chrono::steady_clock::now(); };
  return sources;
}

ContainerThreadResult<ContainerCollection> monitor_wslc_thread(std::chrono::nanoseconds container_window,
                                                               std::uint32_t start_cpu_count,
                                                               const MonitorSources& sources) {
  // Both container threads share container_thread; only the stats and process callbacks of the
  // sources differ.
  return container_thread<ContainerCollection>(container_window, start_cpu_count, sources, sources.wslc_stats,
                                               sources.wslc_processes);
}

ContainerThreadResult<DockerCollection> monitor_docker_thread(std::chrono::nanoseconds container_window,
                                                              std::uint32_t start_cpu_count,
                                                              const MonitorSources& sources) {
  return container_thread<DockerCollection>(container_window, start_cpu_count, sources, sources.docker_stats,
                                            sources.docker_processes);
}

bool monitor_same_distros(std::span<const std::pair<std::string, DistroSample>> a,
                          std::span<const std::pair<std::string, DistroSample>> b) {
  // Sets match when sizes are equal and every name in a has an ASCII-case-blind match somewhere in
  // b.
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& item) {
    return std::any_of(b.begin(), b.end(), [&](const auto& other) { return ascii_iequals(item.first, other.first); });
  });
}

std::vector<AppGroup> monitor_app_groups_without_metadata(std::vector<std::string>& warnings,
                                                          std::span<const ResourceRow> windows_rows,
                                                          const Error& error) {
  // The warning is appended without deduplication, and applications are still grouped, using an
  // empty metadata map.
  warnings.push_back("Windows application metadata unavailable: " + error.message);
  return windows_app_groups(windows_rows, WindowsMetadataMap{});
}

Result<MonitorSnapshot> monitor_collect(const CollectorConfig& config) {
  // Uses the live system sources built by monitor_default_sources.
  return monitor_collect(config, monitor_default_sources());
}

Result<MonitorSnapshot> monitor_collect(const CollectorConfig& config, const MonitorSources& sources) {
  const CollectorOptions& options = config.options;
  std::vector<std::string> warnings;

  // 1-2: distro selection and WSL pass 1.
  auto selection = collector_select_distros(sources.wsl, config.distro, options.wsl_only);
  // A failure in distro selection, pass 1, the CPU count or either Windows sample ends the whole
  // measurement with that error.
  if (!selection.ok()) return std::move(selection).error();
  auto pass1 = wsl_pass(*selection, options.no_docker);
  if (!pass1.ok()) return std::move(pass1).error();
  for (const auto& text : pass1->warnings) monitor_push_warning(warnings, text);

  // 3: the first Windows sample, or with --wsl-only the CPU count alone.
  std::optional<WindowsSample> windows_first;
  std::uint32_t start_cpu_count = 0;
  // Under --wsl-only no Windows sample is taken, so windows_first stays empty and every later step
  // that needs both Windows samples is skipped.
  if (options.wsl_only) {
    auto count = sources.logical_cpu_count();
    if (!count.ok()) return std::move(count).error();
    start_cpu_count = *count;
  } else {
    auto sample = sources.sample_windows();
    if (!sample.ok()) return std::move(sample).error();
    start_cpu_count = sample->logical_cpu_count;
    windows_first = std::move(*sample);
  }

  // 4: the container threads. A thread still running when this function
  // returns is joined by its slot.
  const std::chrono::nanoseconds interval = options.interval.to_chrono();
  // Example: an interval of 1 s gives a 2 s container window; an interval of 5 s gives 5 s.
  const std::chrono::nanoseconds container_window = interval > kMinContainerWindow ? interval : kMinContainerWindow;
  // WSLC is turned off by --wsl-only as well as its own option, while Docker is turned off only by
  // no_docker.
  const bool wslc_enabled = !options.no_wslc && !options.wsl_only;
  const bool docker_enabled = !options.no_docker;
  ContainerThread<ContainerCollection> wslc_thread;
  ContainerThread<DockerCollection> docker_thread;
  if (wslc_enabled) {
    // The threads read sources by reference and run alongside the main thread's sleep and pass 2.
    auto started = start_thread(wslc_thread, "WSLC collector panicked", [&sources, container_window, start_cpu_count] {
      return monitor_wslc_thread(container_window, start_cpu_count, sources);
    });
    // Returning here leaves the already started WSLC slot to be joined by its destructor; Docker
    // has not started yet.
    if (!started.ok()) return std::move(started).error();
  }
  if (docker_enabled) {
    auto started =
        start_thread(docker_thread, "Docker collector panicked", [&sources, container_window, start_cpu_count] {
          return monitor_docker_thread(container_window, start_cpu_count, sources);
        });
    if (!started.ok()) return std::move(started).error();
  }

  // 5-8: the sleep, pass 2, the joins and pass 3.
  sources.sleep(interval);
  // A failing pass 2 is not fatal: it only becomes a warning and makes the distro set
  // inconsistent.
  auto pass2 = wsl_pass(*selection, options.no_docker);
  // Both joins come before pass 3, so the pass-1-to-pass-3 span covers the whole container window;
  // pass 3 failing is fatal.
  auto wslc_result = join_thread(wslc_thread, "WSLC collector panicked");
  auto docker_result = join_thread(docker_thread, "Docker collector panicked");
  auto pass3 = wsl_pass(*selection, options.no_docker);
  if (!pass3.ok()) return std::move(pass3).error();
  // Every sample the overlap reads is older than this instant; what follows
  // (the second Windows sample, a resample, the metadata query) can take
  // seconds, which must not make them look stale.
  const MonoTime overlap_now = sources.now();

  // 9: the second Windows sample and its resample.
  std::optional<WindowsSample> windows_second;
  if (!options.wsl_only) {
    auto sample = sources.sample_windows();
    if (!sample.ok()) return std::move(sample).error();
    windows_second = resample_for_breakdown(*windows_first, std::move(*sample), sources.resample);
  }

  // 10-13: warnings of passes 2 and 3, consistency, the final count.
  if (!pass2.ok()) {
    monitor_push_warning(warnings, "additional WSL sampling unavailable: " + pass2.error().message);
  } else {
    for (const auto& text : pass2->warnings) monitor_push_warning(warnings, text);
  }
  const bool consistent = distros_consistent(*pass1, pass2, *pass3);
  for (const auto& text : pass3->warnings) monitor_push_warning(warnings, text);
  // Without a second Windows sample the final count equals the start count, so counts_equal is
  // always true under --wsl-only.
  const std::uint32_t final_cpu_count = windows_second ? windows_second->logical_cpu_count : start_cpu_count;
  if (options.wsl_only) {
    warnings.push_back("--wsl-only uses the Windows logical CPU count but disables Windows host attribution");
  }
  const bool counts_equal = start_cpu_count == final_cpu_count;

  // 14-15: process rows.
  std::vector<ResourceRow> wsl = wsl_rows(*pass1, *pass3, final_cpu_count);
  std::vector<ResourceRow> windows;
  if (windows_first && windows_second) {
    if (windows_first->logical_cpu_count != windows_second->logical_cpu_count) {
      warnings.push_back("Windows logical CPU count changed (" + std::to_string(windows_first->logical_cpu_count) +
                         " -> " + std::to_string(windows_second->logical_cpu_count) + ")");
    } else if (windows_second->process_timestamp >= windows_first->process_timestamp) {
      const double elapsed =
          static_cast<double>(windows_second->process_timestamp - windows_first->process_timestamp) / 10'000'000.0;
      windows = process_cpu_rows(windows_first->processes, windows_second->processes,
                                 windows_second->logical_cpu_count, elapsed);
    }
  }

  // 16: a CPU count change drops the container results.
  if (!counts_equal) {
    warnings.push_back(
        "container collector results discarded because the Windows logical CPU count changed during sampling (" +
        std::to_string(start_cpu_count) + " -> " + std::to_string(final_cpu_count) + ")");
    wslc_result.reset();
    docker_result.reset();
  }
  const bool wslc_kept = wslc_result && wslc_result->collection.ok();
  const bool docker_kept = docker_result && docker_result->collection.ok();

  // 17: the guest CPU histories of this measurement.
  GuestCpuHistories histories;
  // One instant stamps all three WSL passes in the histories.
  const MonoTime fed_at = sources.now();
  guest_cpu_update_wsl_history(histories, pass1->primary.system, fed_at);
  if (pass2.ok()) guest_cpu_update_wsl_history(histories, pass2->primary.system, fed_at);
  guest_cpu_update_wsl_history(histories, pass3->primary.system, fed_at);
  if (wslc_kept) {
    guest_cpu_update_container_history(histories, Environment::Wslc, wslc_result->collection->probes);
  }
  if (docker_kept) {
    guest_cpu_update_container_history(histories, Environment::Docker, docker_result->collection->probes);
  }

  // 18-20: container results and BuildKit.
  std::vector<ResourceRow> wslc_rows;
  std::vector<ContainerEntry> wslc_entries;
  std::vector<ContainerEntry> docker_entries;
  // A result that exists but failed adds a warning; a missing result, from a disabled collector or
  // a discarded one, adds nothing.
  if (wslc_result && !wslc_kept) {
    warnings.push_back("WSLC collector unavailable: " + wslc_result->collection.error().message);
  } else if (wslc_kept) {
    ContainerCollection& collection = *wslc_result->collection;
    append(warnings, collection.warnings);
    wslc_rows = std::move(collection.rows);
    wslc_entries = std::move(collection.entries);
  }
  if (docker_result && !docker_kept) {
    warnings.push_back("Docker collector unavailable: " + docker_result->collection.error().message);
  } else if (docker_kept) {
    DockerCollection& collection = *docker_result->collection;
    append(warnings, collection.warnings);
    docker_entries = std::move(collection.entries);
  }
  // BuildKit rows are grouped into Docker entries only when Docker is enabled.
  monitor_group_buildkit(wsl, docker_entries, !options.no_docker);

  // 21-22: validity flags and the overlap's containers.
  EnvironmentFlags valid;
  // Windows totals need both samples and a stable CPU count; WSL totals need a consistent distro
  // set and a stable count.
  valid.windows = windows_first && windows_second && counts_equal;
  valid.wsl = consistent && counts_equal;
  valid.wslc = wslc_kept && wslc_result->totals_valid;
  // Docker totals additionally require valid WSL totals.
  valid.docker = !options.no_docker && docker_kept && docker_result->totals_valid && valid.wsl;
  // A disabled collector never blocks container use, but an enabled WSLC collector must have kept
  // its result and enabled Docker must have valid totals.
  const bool containers_usable = (!wslc_enabled || wslc_kept) && (options.no_docker || valid.docker) && counts_equal;
  const std::vector<OverlapContainer> overlap_containers = monitor_overlap_containers(wslc_rows, docker_entries);

  // 23-25: host rows, applications, attribution.
  std::vector<AppGroup> applications;
  // Application metadata is queried only when at least one Windows process row exists, and never
  // under --wsl-only.
  const bool has_processes = std::any_of(windows.begin(), windows.end(),
                                         [](const ResourceRow& row) { return row.kind == ResourceKind::Process; });
  if (options.collect_app_metadata && !options.wsl_only && has_processes) {
    auto metadata = sources.app_metadata();
    applications = metadata.ok() ? windows_app_groups(windows, *metadata)
                                 : monitor_app_groups_without_metadata(warnings, windows, metadata.error());
  }
  AttributionTree tree =
      monitor_attribution_tree(final_cpu_count, windows, wsl, wslc_rows, wslc_entries, docker_entries);
  tree.windows_applications = std::move(applications);

  // 26-27: the collected rows and the views.
  std::vector<ResourceRow> rows = monitor_collected_rows(wsl, windows, wslc_rows, wslc_entries, docker_entries,
                                                         options.show_container_processes);
  // The rows, tree and warnings are moved into the views here; warnings added after this point go
  // to snapshot.warnings.
  MonitorSnapshot snapshot = query_build_views(std::move(rows), std::move(tree), std::move(warnings), options);

  // 28-30: totals, host memory, the WSL kernel's CPU.
  snapshot.environment_totals = monitor_environment_totals(snapshot.query_source->rows, valid);
  if (windows_second) snapshot.host_memory = windows_second->host_memory;
  std::optional<double> kernel_cpu;
  // The kernel CPU spans pass 1 to pass 3 of the primary distro and is computed only with an
  // unchanged CPU count; otherwise an empty value may drop or leave empty the WSL CPU total.
  if (counts_equal) kernel_cpu = system_counters_cpu_percent(pass1->primary, pass3->primary, start_cpu_count);
  monitor_set_wsl_kernel_cpu(snapshot.environment_totals, kernel_cpu);

  // 31: host CPU.
  if (windows_first && windows_second && counts_equal) {
    // The native busy percentage is passed into the breakdown; the breakdown takes the second
    // accounting first, then the first.
    const std::optional<double> native = host_cpu_busy_percent(*windows_first, *windows_second);
    if (windows_first->cpu_accounting && windows_second->cpu_accounting) {
      snapshot.cpu_breakdown = compute_cpu_breakdown(*windows_second->cpu_accounting, *windows_first->cpu_accounting,
                                                     windows_first->logical_cpu_count, native);
    }
  }
  // Without a breakdown the host CPU stays unset; under --wsl-only that happens silently.
  if (snapshot.cpu_breakdown) {
    snapshot.host_cpu_percent = snapshot.cpu_breakdown->total;
  } else if (!options.wsl_only) {
    snapshot.warnings.push_back("Host CPU partition counters unavailable or inconsistent; CPU is N/A");
  }

  // 32: the overlap, against the instant right after the last WSL pass.
  guest_cpu_resolve_overlap(monitor_overlap_subject(snapshot), histories, overlap_containers, containers_usable,
                            options.interval, overlap_now);
  return snapshot;
}

}  // namespace qorvex
