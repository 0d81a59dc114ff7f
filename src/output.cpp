// One-shot output: the flat table and tree texts with their cell formatters,
// and the JSON forms of rows, groups and the attribution tree.
#include "output.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "numbers.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {

// ---- Text table and tree ----------------------------------------------------

namespace {

// A percentage with two decimals, rounded half to even from the exact value.
std::string percent_text(double value) {
  // Non-finite values get fixed texts before format_fixed, so any NaN reads "NaN" whatever its
  // sign, and infinities read "inf" or "-inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_fixed(value, 2);
}

// Row percentages are of the whole host. Core scale multiplies them by the logical CPU count, so
// 12.5% on an 8-CPU host shows as 100.00%; host scale leaves them as they are.
double cpu_factor(const MonitorSnapshot& snapshot, CpuScale scale) {
  return scale == CpuScale::Core ? static_cast<double>(snapshot.host_logical_cpu_count) : 1.0;
}

std::string scale_line(const MonitorSnapshot& snapshot, CpuScale scale) {
  return "Host logical CPUs: " + std::to_string(snapshot.host_logical_cpu_count) +
         " | CPU scale: " + (scale == CpuScale::Core ? "1 core = 100%" : "whole host = 100%") + "\n";
}

// The remainder after the last ':' of a "buildkit:<label>:<id>" text when it
// is a plain container id (1 to 128 bytes of letters, digits, '-', '_').
std::optional<std::string_view> buildkit_remainder(std::string_view text) {
  // The id is taken after the last colon, so a label may contain colons: "buildkit:a:b:x1" gives
  // "x1". A text with no colon after the prefix, or one ending in a colon, gives no remainder. The
  // accepted bytes are the same as buildkit_valid_id's.
  constexpr std::string_view kPrefix = "buildkit:";
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view remainder = rest.substr(colon + 1);
  if (remainder.empty() || remainder.size() > 128) return std::nullopt;
  for (const char c : remainder) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return std::nullopt;
  }
  return remainder;
}

// The first 12 characters of the shortened identifier.
std::string short_identifier(std::string_view text) {
  // A text that is not a BuildKit mark with a valid id is shortened as a whole, so a 64-character
  // Docker id shows as its first 12 characters.
  return std::string(first_characters(buildkit_remainder(text).value_or(text), 12));
}

// A container process row carries its container's id in source; this test keeps such rows out of
// the flat table's main loop.
bool is_container_process_row(const ResourceRow& row) {
  return (row.environment == Environment::Wslc || row.environment == Environment::Docker) &&
         row.kind == ResourceKind::Process && row.source.has_value();
}

bool is_container_row(const ResourceRow& row) {
  return (row.environment == Environment::Wslc || row.environment == Environment::Docker) &&
         row.kind == ResourceKind::Container;
}

// The first group of each container id, Docker and WSLC apart: the table and
// the tree look a group up for every container row, which a scan of the
// groups would make quadratic in the number of containers.
class ContainerGroupIndex {
 public:
  // emplace keeps the first group when an id repeats. Keys and pointers refer into tree, which
  // must outlive the index and stay unchanged while it is used.
  explicit ContainerGroupIndex(const AttributionTree& tree) {
    for (const ContainerGroup& group : tree.docker_groups) docker_.emplace(group.container.id, &group);
    for (const ContainerGroup& group : tree.wslc_groups) wslc_.emplace(group.container.id, &group);
  }

  // The group of a container row: among the Docker groups for a Docker row,
  // else among the WSLC groups.
  [[nodiscard]] const ContainerGroup* find(const ResourceRow& container) const {
    // Any row that is not Docker, WSL rows included, is looked up among the WSLC groups; the
    // callers in this file pass only Docker and WSLC rows.
    const auto& groups = container.environment == Environment::Docker ? docker_ : wslc_;
    const auto found = groups.find(container.id);
    return found == groups.end() ? nullptr : found->second;
  }

 private:
  std::unordered_map<std::string_view, const ContainerGroup*> docker_;
  std::unordered_map<std::string_view, const ContainerGroup*> wslc_;
};

// The container process rows of a list by environment and source, each in
// list order: what output_container_members finds for every container, found
// in one pass.
class ContainerMemberIndex {
  using Members = std::unordered_map<std::string_view, std::vector<const ResourceRow*>>;
  // Only Docker and WSLC rows have container members.
  template <typename Self>
  static auto* members_of(Self& self, Environment environment) {
    // Self is deduced as const or non-const, so the const find gets a pointer to a const map and
    // the constructor gets a writable one. Other environments give null.
    return environment == Environment::Docker ? &self.docker_
                                              : (environment == Environment::Wslc ? &self.wslc_ : nullptr);
  }

 public:
  explicit ContainerMemberIndex(std::span<const ResourceRow> rows) {
    for (const ResourceRow& row : rows) {
      // Only process rows with a source can be members. The map keys view the rows' source
      // strings, so the rows must outlive the index. The grouping matches
      // output_container_members, but is done in one pass.
      if (row.kind != ResourceKind::Process || !row.source) continue;
      if (auto* members = members_of(*this, row.environment)) (*members)[*row.source].push_back(&row);
    }
  }

  // The member rows of a container row, in list order.
  [[nodiscard]] std::span<const ResourceRow* const> find(const ResourceRow& container) const {
    // The returned span views the stored vector and stays valid while the index lives. A container
    // with no entry, or of another environment, gives an empty span.
    const auto* members = members_of(*this, container.environment);
    if (members == nullptr) return {};
    const auto found = members->find(container.id);
    if (found == members->end()) return {};
    return found->second;
  }

 private:
  Members docker_;
  Members wslc_;
};

// The first application group of each application id.
using ApplicationIndex = std::unordered_map<std::string_view, const AppGroup*>;

ApplicationIndex application_index(std::span<const AppGroup> applications) {
  ApplicationIndex index;
  // emplace keeps the first group when an application id repeats, which is the same group
  // output_id_cell's linear search finds.
  for (const AppGroup& group : applications) index.emplace(group.resource.id, &group);
  return index;
}

// The ID/PID cell, given the application group of an application row (null
// when it has none).
std::string id_cell(const ResourceRow& row, const AppGroup* application) {
  // An application row shows its process count, "0 PIDs" included. A single process shows its PID,
  // or "1 PID" when that process has none. Other rows show their PID, or else their shortened,
  // sanitized id.
  if (row.kind == ResourceKind::Application) {
    if (application == nullptr) return "-";
    const std::size_t count = application->processes.size();
    if (count != 1) return std::to_string(count) + " PIDs";
    const auto& pid = application->processes.front().pid;
    return pid ? std::to_string(*pid) : "1 PID";
  }
  if (row.pid) return std::to_string(*row.pid);
  return sanitize_text(short_identifier(row.id));
}

// What the table's lines look up, made once per table.
struct TableLookups {
  ApplicationIndex applications;
  ContainerGroupIndex groups;
  ContainerMemberIndex members;

  // Only application rows need the hash lookup; for every other row, id_cell ignores the group.
  [[nodiscard]] std::string id_cell_of(const ResourceRow& row) const {
    if (row.kind != ResourceKind::Application) return id_cell(row, nullptr);
    const auto found = applications.find(row.id);
    return id_cell(row, found == applications.end() ? nullptr : found->second);
  }
};

// The six cells every table line shares: ENV, TYPE, ID/PID, CPU%, MEM, TIME+.
void append_table_cells(std::string& out, std::string_view env, std::string_view type, std::string_view id,
                        double cpu, std::string_view mem, std::string_view time) {
  // The widths 7, 11, 12, 6 plus "%", 9 and 10 line up with the header, whose CPU% column is 7
  // wide.
  append_padded_right(out, env, 7);
  out += ' ';
  append_padded_right(out, type, 11);
  out += ' ';
  append_padded_left(out, id, 12);
  out += ' ';
  append_padded_left(out, percent_text(cpu), 6);
  out += "% ";
  append_padded_left(out, mem, 9);
  out += ' ';
  append_padded_left(out, time, 10);
}

// Prints the lines under one container: its listed member processes, then a summary of group
// children that are not listed, then the residual lines. A container without a group adds nothing.
void append_container_block(FlatTable& table, const TableLookups& lookups, const ResourceRow& container,
                            double factor) {
  const ContainerGroup* group = lookups.groups.find(container);
  if (group == nullptr) return;
  std::string& out = table.text;

  const std::span<const ResourceRow* const> members = lookups.members.find(container);
  std::unordered_set<std::string> member_ids;
  for (const ResourceRow* member : members) {
    // The offset is taken before the line is written, so each selectable entry points at the start
    // of its own line.
    table.selectable.push_back(SelectableRow{out.size(), *member});
    append_table_cells(out, "", "process", lookups.id_cell_of(*member),
                       member->cpu_percent * factor, format_bytes(member->memory_bytes),
                       format_cpu_time(member->cpu_time_seconds));
    out += "    |- ";
    out += sanitize_text(member->name);
    out += '\n';
    member_ids.insert(member->id);
  }

  // The summary appears only when the group has more children than listed members. It covers the
  // children whose ids match no member, and their CPU is summed at host scale before the factor is
  // applied.
  if (group->children.size() > members.size()) {
    const std::vector<const ResourceRow*> unlisted = output_rows_outside_set(group->children, member_ids);
    // -0.0 is the floating-point additive identity, so the sum equals the first value exactly,
    // even when that value is -0.0.
    double cpu = -0.0;
    for (const ResourceRow* row : unlisted) cpu += row->cpu_percent;
    append_table_cells(out, "", "processes", "-", cpu * factor, "-", "-");
    out += "    |- " + std::to_string(unlisted.size()) + " more processes\n";
  }

  // The unattributed line is always printed; the over-attributed line appears only when that share
  // is above zero.
  append_table_cells(out, "", "residual", "-", group->unattributed_cpu_percent * factor, "-", "-");
  out += "    `- unattributed\n";
  if (group->over_attributed_cpu_percent > 0.0) {
    append_table_cells(out, "", "residual", "-", group->over_attributed_cpu_percent * factor, "-", "-");
    out += "    `- over-attributed\n";
  }
}

}  // namespace

// Binary units: below 1 KiB the exact byte count, K and M with no decimals, G with two, each
// rounded half to even. 1536 gives 1.5 and shows "2K"; 2560 gives 2.5 and also shows "2K". 1048575
// shows "1024K", because the unit is chosen before rounding. Scaling by powers of two is exact.
std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + "B";
  const double value = static_cast<double>(bytes);
  if (bytes < 1048576) return format_fixed(value * 0x1p-10, 0) + "K";
  if (bytes < 1073741824) return format_fixed(value * 0x1p-20, 0) + "M";
  return format_fixed(value * 0x1p-30, 2) + "G";
}

// Minutes are not folded into hours. 3725.456 s rounds to 372546 hundredths, which is 62 minutes
// with 546 left over, so the text is "62:05.46". Absent, non-finite and negative times show "-".
std::string format_cpu_time(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) return "-";
  // Hundredths, halfway cases away from zero, saturating at the largest u64.
  const double hundredths = std::round(*seconds * 100.0);
  // 2^64 is exact as a double, and converting a value at or above it to u64 is undefined
  // behaviour, so such values saturate.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const std::uint64_t h =
      hundredths >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(hundredths);
  const std::uint64_t seconds_part = h % 6000 / 100;
  const std::uint64_t hundredths_part = h % 100;
  std::string out = std::to_string(h / 6000) + ":";
  if (seconds_part < 10) out += '0';
  out += std::to_string(seconds_part) + ".";
  if (hundredths_part < 10) out += '0';
  out += std::to_string(hundredths_part);
  return out;
}

// Gives the same cell as TableLookups, but finds the first group with the row's id by a linear
// search.
std::string output_id_cell(const ResourceRow& row, std::span<const AppGroup> applications) {
  const AppGroup* application = nullptr;
  if (row.kind == ResourceKind::Application) {
    const auto found = std::find_if(applications.begin(), applications.end(),
                                    [&](const AppGroup& group) { return group.resource.id == row.id; });
    if (found != applications.end()) application = &*found;
  }
  return id_cell(row, application);
}

// A row without a source shows just its name. Windows and WSL rows, and BuildKit container rows,
// show their full source; any other source, such as a container process's container id, is
// shortened to 12 characters. The brackets and the name are sanitized together.
std::string output_command_cell(const ResourceRow& row) {
  if (!row.source) return sanitize_text(row.name);
  std::string label;
  if (row.environment == Environment::Windows || row.environment == Environment::Wsl) {
    label = *row.source;
  } else if (row.kind == ResourceKind::Container && buildkit_remainder(row.id)) {
    label = *row.source;
  } else {
    label = short_identifier(*row.source);
  }
  return sanitize_text("[" + label + "] " + row.name);
}

// Matches on environment, process kind and a source equal to the container's id, in list order.
// Each call scans every row; the flat table uses ContainerMemberIndex instead.
std::vector<const ResourceRow*> output_container_members(std::span<const ResourceRow> rows,
                                                         const ResourceRow& container) {
  std::vector<const ResourceRow*> out;
  for (const ResourceRow& row : rows) {
    if (row.environment == container.environment && row.kind == ResourceKind::Process && row.source &&
        *row.source == container.id) {
      out.push_back(&row);
    }
  }
  return out;
}

// Keeps, in their order, the rows whose id is not in ids.
std::vector<const ResourceRow*> output_rows_outside_set(std::span<const ResourceRow> rows,
                                                        const std::unordered_set<std::string>& ids) {
  std::vector<const ResourceRow*> out;
  for (const ResourceRow& row : rows) {
    if (!ids.contains(row.id)) out.push_back(&row);
  }
  return out;
}

// Because this check runs first, container blocks are added only when at least one container
// process row exists; without any, container rows get no member or residual lines.
FlatTable output_flat_table(const MonitorSnapshot& snapshot, CpuScale scale) {
  const double factor = cpu_factor(snapshot, scale);
  bool has_container_processes = false;
  for (const ResourceRow& row : snapshot.resources) has_container_processes |= is_container_process_row(row);

  FlatTable table;
  std::string& out = table.text;
  out += scale_line(snapshot, scale);
  append_padded_right(out, "ENV", 7);
  out += ' ';
  append_padded_right(out, "TYPE", 11);
  out += ' ';
  append_padded_left(out, "ID/PID", 12);
  out += ' ';
  append_padded_left(out, "CPU%", 7);
  out += ' ';
  append_padded_left(out, "MEM", 9);
  out += ' ';
  append_padded_left(out, "TIME+", 10);
  out += " COMMAND\n";
  // The rule under the header is 97 dashes long.
  out.append(97, '-');
  out += '\n';

  // Built once per table. The indexes point into snapshot, so they are used only inside this call.
  const TableLookups lookups{application_index(snapshot.tree.windows_applications),
                             ContainerGroupIndex(snapshot.tree), ContainerMemberIndex(snapshot.resources)};
  for (const ResourceRow& row : snapshot.resources) {
    if (is_container_process_row(row)) continue;  // printed under its container, if at all
    // As in append_container_block, the offset is taken before the line is written.
    table.selectable.push_back(SelectableRow{out.size(), row});
    append_table_cells(out, environment_display_name(row.environment), resource_kind_text(row.kind),
                       lookups.id_cell_of(row), row.cpu_percent * factor, format_bytes(row.memory_bytes),
                       format_cpu_time(row.cpu_time_seconds));
    out += "  ";
    out += output_command_cell(row);
    out += '\n';
    if (has_container_processes && is_container_row(row)) append_container_block(table, lookups, row, factor);
  }
  return table;
}

std::string output_render_flat(const MonitorSnapshot& snapshot, CpuScale scale) {
  return output_flat_table(snapshot, scale).text;
}

// Without keep_all, only a strictly positive CPU share qualifies; zero, negative and NaN shares
// are dropped because those comparisons are false.
std::vector<const AppGroup*> output_apps_with_cpu(std::span<const AppGroup> applications, bool keep_all) {
  std::vector<const AppGroup*> out;
  for (const AppGroup& group : applications) {
    if (keep_all || group.resource.cpu_percent > 0.0) out.push_back(&group);
  }
  return out;
}

std::vector<const ResourceRow*> output_rows_with_cpu(std::span<const ResourceRow> processes, bool keep_all) {
  std::vector<const ResourceRow*> out;
  for (const ResourceRow& row : processes) {
    if (keep_all || row.cpu_percent > 0.0) out.push_back(&row);
  }
  return out;
}

// Collects the ids of Docker children already placed under a host group, so that
// append_tree_docker prints only the other Docker groups and each container appears once.
std::unordered_set<std::string> output_docker_child_ids(std::span<const HostGroup> groups) {
  std::unordered_set<std::string> ids;
  for (const HostGroup& group : groups) {
    for (const ResourceRow& child : group.children) {
      if (child.environment == Environment::Docker) ids.insert(child.id);
    }
  }
  return ids;
}

std::vector<const ContainerGroup*> output_groups_outside_set(std::span<const ContainerGroup> groups,
                                                             const std::unordered_set<std::string>& ids) {
  std::vector<const ContainerGroup*> out;
  for (const ContainerGroup& group : groups) {
    if (!ids.contains(group.container.id)) out.push_back(&group);
  }
  return out;
}

namespace {

// "{prefix}{type:<W1} {text:<W2} {cpu:>7.2}%": the start of every tree line
// below a title.
void append_tree_cells(std::string& out, std::string_view prefix, std::string_view type, std::size_t type_width,
                       std::string_view text, std::size_t text_width, double cpu) {
  out += prefix;
  append_padded_right(out, type, type_width);
  out += ' ';
  append_padded_right(out, text, text_width);
  out += ' ';
  append_padded_left(out, percent_text(cpu), 7);
  out += '%';
}

// A process line with its TIME+ cell: "{prefix}process {name} {cpu}% {time}".
void append_tree_process(std::string& out, std::string_view prefix, std::size_t name_width, const ResourceRow& row,
                         double factor) {
  // The type text "process" fills its 7-wide column exactly.
  append_tree_cells(out, prefix, "process", 7, sanitize_text(row.name), name_width, row.cpu_percent * factor);
  out += ' ';
  append_padded_left(out, format_cpu_time(row.cpu_time_seconds), 10);
}

std::string_view branch_mark(bool last) { return last ? "`- " : "|- "; }

// The section and its title are left out when no application qualifies; the processes under each
// application are filtered by the same rule.
void append_tree_applications(std::string& out, const AttributionTree& tree, double factor, bool keep_all) {
  const std::vector<const AppGroup*> apps = output_apps_with_cpu(tree.windows_applications, keep_all);
  if (apps.empty()) return;
  out += "Windows applications\n";
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const ResourceRow& app = apps[i]->resource;
    append_tree_cells(out, branch_mark(i + 1 == apps.size()), "application", 11, sanitize_text(app.name), 27,
                      app.cpu_percent * factor);
    out += ' ';
    append_padded_left(out, format_cpu_time(app.cpu_time_seconds), 10);
    out += '\n';

    const std::vector<const ResourceRow*> processes = output_rows_with_cpu(apps[i]->processes, keep_all);
    for (std::size_t j = 0; j < processes.size(); ++j) {
      const ResourceRow& process = *processes[j];
      // Process lines are indented three spaces below their application's branch mark.
      append_tree_process(out, std::string("   ").append(branch_mark(j + 1 == processes.size())), 27, process,
                          factor);
      out += "  pid ";
      out += process.pid ? std::to_string(*process.pid) : "-";
      out += '\n';
    }
  }
  out += '\n';
}

void append_tree_host_group(std::string& out, const ContainerGroupIndex& groups, const HostGroup& group,
                            double factor) {
  // The width 42 equals a child line's "|- ", 10-wide type, space, 27-wide text and space, so the
  // group's percentage lines up with its children's and with the group's unattributed line.
  append_padded_right(out, sanitize_text(group.name), 42);
  out += ' ';
  append_padded_left(out, percent_text(group.cpu_percent * factor), 7);
  out += '%';
  if (group.mapping_status == MappingStatus::Unresolved) out += " [session mapping unresolved]";
  out += '\n';

  for (const ResourceRow& child : group.children) {
    append_tree_cells(out, "|- ", resource_kind_text(child.kind), 10, output_command_cell(child), 27,
                      child.cpu_percent * factor);
    out += '\n';
    // Only Docker and WSLC children have container groups. All of a container's processes are
    // listed, unfiltered, followed by the container's unattributed share.
    if (child.environment != Environment::Docker && child.environment != Environment::Wslc) continue;
    const ContainerGroup* container = groups.find(child);
    if (container == nullptr) continue;
    for (const ResourceRow& process : container->children) {
      append_tree_process(out, "|  |- ", 24, process, factor);
      out += '\n';
    }
    append_tree_cells(out, "|  `- ", "unattributed", 7, "", 24, container->unattributed_cpu_percent * factor);
    out += '\n';
  }

  append_tree_cells(out, "`- ", "unattributed", 10, "", 27, group.unattributed_cpu_percent * factor);
  out += "\n\n";
  // The skew note appears only when the children exceed the host; a zero or negative value prints
  // nothing.
  if (group.over_attributed_cpu_percent > 0.0) {
    out += "   sampling skew (children exceed host by " + percent_text(group.over_attributed_cpu_percent * factor) +
           "%)\n\n";
  }
}

void append_tree_docker(std::string& out, const AttributionTree& tree, double factor) {
  // Covers only Docker groups that no host group already shows; WSLC groups get no section of
  // their own here.
  const std::vector<const ContainerGroup*> outside =
      output_groups_outside_set(tree.docker_groups, output_docker_child_ids(tree.groups));
  if (outside.empty()) return;
  out += "Docker\n";
  for (std::size_t i = 0; i < outside.size(); ++i) {
    const ContainerGroup& group = *outside[i];
    append_tree_cells(out, branch_mark(i + 1 == outside.size()), "container", 10, output_command_cell(group.container),
                      27, group.container.cpu_percent * factor);
    out += '\n';
    for (const ResourceRow& process : group.children) {
      append_tree_process(out, "   |- ", 27, process, factor);
      out += '\n';
    }
    append_tree_cells(out, "   `- ", "unattributed", 7, "", 27, group.unattributed_cpu_percent * factor);
    out += '\n';
    if (group.over_attributed_cpu_percent > 0.0) {
      out += "      sampling skew (processes exceed container by " +
             percent_text(group.over_attributed_cpu_percent * factor) + "%)\n";
    }
  }
}

}  // namespace

// The order is: scale line and blank line, Windows applications, host groups, unmapped children,
// then Docker containers outside the host groups.
std::string output_render_tree(const MonitorSnapshot& snapshot, CpuScale scale) {
  const double factor = cpu_factor(snapshot, scale);
  const AttributionTree& tree = snapshot.tree;
  std::string out = scale_line(snapshot, scale) + "\n";
  // When sorting by CPU, zero-CPU applications and processes are hidden; any other sort key keeps
  // them all.
  append_tree_applications(out, tree, factor, snapshot.sort_key != SortKey::Cpu);
  const ContainerGroupIndex container_groups(tree);
  for (const HostGroup& group : tree.groups) append_tree_host_group(out, container_groups, group, factor);
  if (!tree.unmapped_children.empty()) {
    out += "Session mapping unresolved; resources remain ungrouped:\n";
    for (const ResourceRow& row : tree.unmapped_children) {
      append_tree_cells(out, "   ", resource_kind_text(row.kind), 10, output_command_cell(row), 27,
                        row.cpu_percent * factor);
      out += '\n';
    }
  }
  append_tree_docker(out, tree, factor);
  return out;
}

// ---- JSON -------------------------------------------------------------------

void output_json_row(JsonWriter& writer, const ResourceRow& row) {
  // Keys come in a fixed order. pid is always written, as null when absent, while source, ppid,
  // args and cpu_time_seconds are left out when absent.
  writer.begin_object();
  writer.member("environment", environment_text(row.environment));
  if (row.source) writer.member("source", *row.source);
  writer.member("kind", resource_kind_text(row.kind));
  writer.member("id", row.id);
  writer.key("pid");
  if (row.pid) {
    writer.unsigned_number(*row.pid);
  } else {
    writer.null();
  }
  if (row.ppid) writer.member_unsigned("ppid", *row.ppid);
  writer.member("name", row.name);
  if (row.args) writer.member("args", *row.args);
  writer.member_number("cpu_percent", row.cpu_percent);
  if (row.cpu_time_seconds) writer.member_number("cpu_time_seconds", *row.cpu_time_seconds);
  writer.member_unsigned("memory_bytes", row.memory_bytes);
  writer.end_object();
}

void output_json_rows(JsonWriter& writer, const std::vector<ResourceRow>& rows) {
  writer.begin_array();
  for (const ResourceRow& row : rows) output_json_row(writer, row);
  writer.end_array();
}

namespace {

void rows_member(JsonWriter& writer, std::string_view name, const std::vector<ResourceRow>& rows) {
  writer.key(name);
  output_json_rows(writer, rows);
}

void container_groups_member(JsonWriter& writer, std::string_view name, const std::vector<ContainerGroup>& groups) {
  writer.key(name);
  writer.begin_array();
  for (const ContainerGroup& group : groups) output_json_container_group(writer, group);
  writer.end_array();
}

}  // namespace

void output_json_host_group(JsonWriter& writer, const HostGroup& group) {
  writer.begin_object();
  writer.member("name", group.name);
  writer.key("host");
  output_json_row(writer, group.host);
  writer.member_number("cpu_percent", group.cpu_percent);
  rows_member(writer, "children", group.children);
  writer.member_number("known_children_cpu_percent", group.known_children_cpu_percent);
  writer.member_number("unattributed_cpu_percent", group.unattributed_cpu_percent);
  writer.member_number("over_attributed_cpu_percent", group.over_attributed_cpu_percent);
  writer.member("mapping_status", mapping_status_text(group.mapping_status));
  writer.end_object();
}

void output_json_container_group(JsonWriter& writer, const ContainerGroup& group) {
  writer.begin_object();
  writer.key("container");
  output_json_row(writer, group.container);
  rows_member(writer, "children", group.children);
  writer.member_number("unattributed_cpu_percent", group.unattributed_cpu_percent);
  writer.member_number("over_attributed_cpu_percent", group.over_attributed_cpu_percent);
  writer.end_object();
}

void output_json_app_group(JsonWriter& writer, const AppGroup& group) {
  writer.begin_object();
  writer.key("resource");
  output_json_row(writer, group.resource);
  rows_member(writer, "processes", group.processes);
  writer.end_object();
}

// Every array is written even when empty, so all six keys are always present.
void output_json_tree(JsonWriter& writer, const AttributionTree& tree) {
  writer.begin_object();
  writer.member_unsigned("host_logical_cpu_count", tree.host_logical_cpu_count);
  writer.key("groups");
  writer.begin_array();
  for (const HostGroup& group : tree.groups) output_json_host_group(writer, group);
  writer.end_array();
  rows_member(writer, "unmapped_children", tree.unmapped_children);
  container_groups_member(writer, "docker_groups", tree.docker_groups);
  container_groups_member(writer, "wslc_groups", tree.wslc_groups);
  writer.key("windows_applications");
  writer.begin_array();
  for (const AppGroup& group : tree.windows_applications) output_json_app_group(writer, group);
  writer.end_array();
  writer.end_object();
}

std::string output_json_rows_text(const std::vector<ResourceRow>& rows) {
  JsonWriter writer(true);
  output_json_rows(writer, rows);
  return writer.take();
}

std::string output_json_tree_text(const AttributionTree& tree) {
  JsonWriter writer(true);
  output_json_tree(writer, tree);
  return writer.take();
}

}  // namespace qorvex
