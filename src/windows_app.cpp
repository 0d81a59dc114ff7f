// Windows application attribution: executable-name grouping, the known
// applications, the three WebView2 host rules and the application rows.
#include "windows_app.hpp"

#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "query_api.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {
namespace {

// Maps one normalized executable name to its grouping key and its shown name; several names can
// share a key, as "msteams" and "ms-teams" both give "teams".
struct KnownApp {
  std::string_view normalized;
  std::string_view key;
  std::string_view display;
};

// windows_app_identity searches this table front to back and compares each entry exactly with the
// normalized name, so every entry must be lower case and carry no ".exe".
constexpr std::array<KnownApp, 7> kKnownApps{{
    {"chrome", "chrome", "Chrome"},
    {"msteams", "teams", "Teams"},
    {"ms-teams", "teams", "Teams"},
    {"chatgpt", "chatgpt", "ChatGPT"},
    {"chatgpt classic", "chatgpt", "ChatGPT"},
    {"searchhost", "searchhost", "SearchHost"},
    {"msedgewebview2", "webview2", "WebView2"},
}};

// The normalized name that marks a process as WebView2 in confirmed_webview and host_from_parents.
constexpr std::string_view kWebView2 = "msedgewebview2";
constexpr std::string_view kExeSuffix = ".exe";
constexpr std::string_view kWebViewExeSwitch = "--webview-exe-name=";
constexpr std::string_view kPackageFolder = "\\windowsapps\\";
constexpr std::string_view kAppIdPrefix = "windows-app:";
// The parent walk gives up after this many WebView2 hops.
constexpr int kMaxParentHops = 8;

using RowIndex = std::unordered_map<std::uint32_t, const ResourceRow*>;

// Splits at the last "/" or "\", whichever comes later: "C:\Apps\Chrome.exe" gives "Chrome.exe",
// and text with neither is returned whole.
std::string_view file_name_part(std::string_view text) {
  const std::size_t slash = text.find_last_of("/\\");
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Compares the last four bytes without regard to ASCII case, so "Foo.EXE" matches, while text
// shorter than four bytes never does.
bool ends_with_exe_any_case(std::string_view text) {
  return text.size() >= kExeSuffix.size() &&
         ascii_iequals(text.substr(text.size() - kExeSuffix.size()), kExeSuffix);
}

// Space, tab, line feed, form feed and carriage return.
bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The text from its first character that is not Unicode white space.
std::string_view skip_unicode_white_space(std::string_view text) {
  // utf8_next moves pos past one code point, and start keeps where that code point began, so the
  // returned text begins with it. Empty text, or text that is all white space, gives an empty
  // view.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!is_unicode_white_space(utf8_next(text, pos))) return text.substr(start);
  }
  return {};
}

// The text before its first Unicode white-space character.
std::string_view up_to_unicode_white_space(std::string_view text) {
  // Walks the text like skip_unicode_white_space but cuts before the first white-space code point;
  // text without one is returned whole.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (is_unicode_white_space(utf8_next(text, pos))) return text.substr(0, start);
  }
  return text;
}

// Rule 1: the value of "--webview-exe-name=" (any ASCII case) where the switch
// starts the command line or follows ASCII white space.
std::optional<std::string> host_from_command_line(std::string_view command_line) {
  // The search runs on a lower-cased copy, so "--WebView-Exe-Name=" matches as well.
  const std::string lower = ascii_lower(command_line);
  std::size_t pos = lower.find(kWebViewExeSwitch);
  // A match that follows anything but ASCII white space, as in "x--webview-exe-name=", is skipped,
  // and the search starts again one byte further on.
  while (pos != std::string::npos && pos != 0 && !is_ascii_white_space(lower[pos - 1])) {
    pos = lower.find(kWebViewExeSwitch, pos + 1);
  }
  if (pos == std::string::npos) return std::nullopt;
  // ASCII lower-casing keeps byte offsets, so the value comes from the
  // original text with its case.
  std::string_view rest = skip_unicode_white_space(command_line.substr(pos + kWebViewExeSwitch.size()));
  std::string_view value;
  // A quoted value runs to the next quote, or to the end when there is none; an unquoted value
  // stops at white space. For example, "--webview-exe-name=ms-teams.exe --foo" gives
  // "ms-teams.exe".
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    value = rest.substr(0, rest.find('"'));
  } else {
    value = up_to_unicode_white_space(rest);
  }
  // An empty value, such as a pair of quotes with nothing between them, counts as no answer, so
  // row_identity tries the next rule.
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Rule 2: the Store package folder of the executable.
std::optional<std::string> host_from_package_path(std::string_view executable_path) {
  const std::string lower = ascii_lower(executable_path);
  const std::size_t pos = lower.find(kPackageFolder);
  if (pos == std::string::npos) return std::nullopt;
  // Only the lower-cased copy is used, so the package name comes out lower case. For
  // "...\WindowsApps\MSTeams_1.0_x64__id\msedgewebview2.exe" the text after the folder is
  // "msteams_1.0_x64__id\msedgewebview2.exe", and cutting at the first "_" leaves "msteams".
  std::string_view package = std::string_view(lower).substr(pos + kPackageFolder.size());
  package = package.substr(0, package.find(kPackageFolder));
  package = package.substr(0, package.find('_'));
  // Only these two package names are recognized. The name returned goes through
  // windows_app_identity like any executable name.
  if (package == "msteams") return std::string("Teams");
  if (package == "openai.chatgpt-desktop") return std::string("ChatGPT");
  return std::nullopt;
}

// Rule 3: climb the parent chain across WebView2 processes to the first other
// process, checking at every hop that the row and the metadata describe the
// same process and that the parent started no later than its child.
std::optional<std::string> host_from_parents(const WindowsProcessMetadata& webview, const RowIndex& rows,
                                             const WindowsMetadataMap& metadata) {
  std::uint32_t pid = webview.parent_pid;
  std::uint64_t reference_start = webview.start_id;
  // visited stops a loop of parent pids, and a pid of 0 ends the chain.
  std::unordered_set<std::uint32_t> visited;
  int hops = 0;
  while (true) {
    if (pid == 0 || !visited.insert(pid).second) return std::nullopt;
    ++hops;
    const auto row_it = rows.find(pid);
    const auto entry_it = metadata.find(pid);
    // The parent must appear both among the rows and in the metadata, and the two must give the
    // same normalized name.
    if (row_it == rows.end() || entry_it == metadata.end()) return std::nullopt;
    const ResourceRow& parent_row = *row_it->second;
    const WindowsProcessMetadata& parent = entry_it->second;
    const std::string row_name = windows_app_normalize_exe(parent_row.name);
    if (windows_app_normalize_exe(parent.name) != row_name) return std::nullopt;
    // The walk ends when the parent's start id is unknown, when the parent started after the
    // process below it, or when the row's start id, a missing one included, differs from the
    // metadata's.
    if (parent.start_id == 0 || parent.start_id > reference_start || parent_row.start_id != parent.start_id) {
      return std::nullopt;
    }
    // The first parent that is not WebView2 wins, returned under its row's name with its case
    // kept. For example, WebView2 → WebView2 → chrome.exe gives "chrome.exe" on the second hop.
    if (row_name != kWebView2) return parent_row.name;
    // hops counts the parents examined, so at most eight are checked.
    if (hops >= kMaxParentHops) return std::nullopt;
    // Each later parent is checked against the start id of the parent just passed.
    reference_start = parent.start_id;
    pid = parent.parent_pid;
  }
}

// The metadata entry of a WebView2 row whose identity the metadata confirms.
const WindowsProcessMetadata* confirmed_webview(const ResourceRow& row, const WindowsMetadataMap& metadata) {
  // Only a row with a pid is considered. The row's name and the metadata's name must both
  // normalize to msedgewebview2, and the two start ids must be equal and nonzero.
  if (!row.pid || windows_app_normalize_exe(row.name) != kWebView2) return nullptr;
  const auto it = metadata.find(*row.pid);
  if (it == metadata.end()) return nullptr;
  const WindowsProcessMetadata& entry = it->second;
  if (windows_app_normalize_exe(entry.name) != kWebView2) return nullptr;
  if (!row.start_id || *row.start_id == 0 || *row.start_id != entry.start_id) return nullptr;
  return &entry;
}

// Rules 1 to 3 are tried in that order, and the first host found names the group. Any other row,
// or a WebView2 row that finds no host, is grouped by its own name, which for WebView2 is the
// known "webview2".
AppIdentity row_identity(const ResourceRow& row, const RowIndex& rows, const WindowsMetadataMap& metadata) {
  if (const WindowsProcessMetadata* webview = confirmed_webview(row, metadata)) {
    std::optional<std::string> host;
    if (webview->command_line) host = host_from_command_line(*webview->command_line);
    if (!host && webview->executable_path) host = host_from_package_path(*webview->executable_path);
    if (!host) host = host_from_parents(*webview, rows, metadata);
    if (host) return windows_app_identity(*host);
  }
  return windows_app_identity(row.name);
}

AppGroup application_group(const std::string& key, const AppRows& group) {
  AppGroup out;
  // The group's rows are copied, so sorting leaves the caller's AppRows as it was.
  out.processes = group.rows;
  query_sort_rows(out.processes, true, SortKey::Cpu);

  ResourceRow& app = out.resource;
  app.environment = Environment::Windows;
  app.kind = ResourceKind::Application;
  // For example, the key "teams" gives the id "windows-app:teams".
  app.id = std::string(kAppIdPrefix) + key;
  app.name = group.display;
  app.cpu_percent = monitor_cpu_sum(out.processes);
  // The sum starts at negative zero, the identity of floating-point addition, so a group whose
  // rows carry no CPU time keeps -0.0, and a single value passes through with its sign. Memory is
  // combined with saturating_add.
  double cpu_time = -0.0;
  std::uint64_t memory = 0;
  for (const ResourceRow& process : out.processes) {
    if (process.cpu_time_seconds) cpu_time += *process.cpu_time_seconds;
    memory = saturating_add(memory, process.memory_bytes);
  }
  app.cpu_time_seconds = cpu_time;
  app.memory_bytes = memory;
  return out;
}

}  // namespace

// For example, "C:\Apps\MS-Teams.EXE" gives "ms-teams". Lower-casing first lets the exact ".exe"
// test catch any case.
std::string windows_app_normalize_exe(std::string_view text) {
  std::string name = ascii_lower(file_name_part(text));
  if (name.ends_with(kExeSuffix)) name.resize(name.size() - kExeSuffix.size());
  return name;
}

// The normalized name becomes the key, and only the display keeps the original case.
// "C:\x\Foo.Exe" gives the key "foo" and the display "Foo", while "MSTeams.exe" matches a known
// entry and gives "teams" and "Teams".
AppIdentity windows_app_identity(std::string_view text) {
  std::string normalized = windows_app_normalize_exe(text);
  for (const KnownApp& known : kKnownApps) {
    if (known.normalized == normalized) return AppIdentity{std::string(known.key), std::string(known.display)};
  }
  std::string_view display = file_name_part(text);
  if (ends_with_exe_any_case(display)) display.remove_suffix(kExeSuffix.size());
  return AppIdentity{std::move(normalized), std::string(display)};
}

std::vector<AppGroup> windows_app_groups(std::span<const ResourceRow> rows, const WindowsMetadataMap& metadata) {
  // Every row with a pid is indexed, whatever its environment or kind, so parent lookups can see
  // them all. A later row with the same pid replaces an earlier one, and the pointers stay valid
  // only while rows does.
  RowIndex by_pid;
  for (const ResourceRow& row : rows) {
    if (row.pid) by_pid[*row.pid] = &row;
  }

  // An ordered map, so the groups come out in key order before the final sort.
  std::map<std::string, AppRows> by_key;
  for (const ResourceRow& row : rows) {
    if (row.environment != Environment::Windows || row.kind != ResourceKind::Process) continue;
    AppIdentity identity = row_identity(row, by_pid, metadata);
    auto [it, inserted] = by_key.try_emplace(std::move(identity.key));
    // Only the first row of a key sets the display; later rows of that key keep it even when their
    // own display differs.
    if (inserted) it->second.display = std::move(identity.display);
    it->second.rows.push_back(row);
  }

  std::vector<AppGroup> groups = windows_app_group_rows(by_key);
  query_sort_by_row(groups, true, SortKey::Cpu, [](const AppGroup& group) -> const ResourceRow& {
    return group.resource;
  });
  return groups;
}

std::vector<AppGroup> windows_app_group_rows(const std::map<std::string, AppRows>& groups) {
  std::vector<AppGroup> out;
  out.reserve(groups.size());
  for (const auto& [key, group] : groups) out.push_back(application_group(key, group));
  return out;
}

}  // namespace qorvex
