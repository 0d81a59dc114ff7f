// Windows application attribution: executable-name normalization, identities,
// the WebView2 host rules, group order and the application rows.
#include "windows_app.hpp"

#include "query_api.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorvex {
namespace {

TEST(WindowsApp, NormalizeExe) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Both separators end the directory part, so "dir/sub\\Bar.Exe" keeps only "Bar.Exe". One
  // trailing ".exe" is removed in any letter case, which leaves "a.exe" from "a.exe.exe" and
  // nothing from ".exe", while "exe" without a dot stays as it is. A trailing separator leaves an
  // empty name. In the last case only the ASCII letter is lowercased; the multi-byte sequences
  // come back byte for byte.
  const std::vector<Case> cases = {
      {"chrome", "chrome"},
      {"CHROME", "chrome"},
      {"C:\\Apps\\chrome.exe", "chrome"},
      {"/usr/bin/Foo.EXE", "foo"},
      {"dir/sub\\Bar.Exe", "bar"},
      {".exe", ""},
      {"exe", "exe"},
      {"a.exe.exe", "a.exe"},
      {"C:\\dir\\", ""},
      {"\xc3\x89T\xc3\x89.exe", "\xc3\x89t\xc3\x89"},
  };
  for (const Case& c : cases) {
    // The input text is added to any failure message, because every case of the loop would
    // otherwise be reported at the same line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(windows_app_normalize_exe(c.text), c.expected);
  }
}

TEST(WindowsApp, Identity) {
  struct Case {
    const char* text;
    AppIdentity expected;
  };
  // Several spellings of one known program share a key and a fixed display. These include a path
  // in capitals, a hyphenated name and a name with an extra word before ".exe". Other names keep
  // their own spelling for display, with the directory and ".exe" removed, so "C:\\x\\My App.exe"
  // shows as "My App" under key "my app" and "notepad" stays lowercase. A name that is only the
  // suffix gives an empty key and display, whatever the case of the suffix.
  const std::vector<Case> cases = {
      {"chrome", {"chrome", "Chrome"}},
      {"C:\\Apps\\CHROME.EXE", {"chrome", "Chrome"}},
      {"msteams", {"teams", "Teams"}},
      {"ms-teams.exe", {"teams", "Teams"}},
      {"ChatGPT", {"chatgpt", "ChatGPT"}},
      {"ChatGPT Classic.exe", {"chatgpt", "ChatGPT"}},
      {"SearchHost.exe", {"searchhost", "SearchHost"}},
      {"msedgewebview2.exe", {"webview2", "WebView2"}},
      {"Foo.EXE", {"foo", "Foo"}},
      {"C:\\x\\My App.exe", {"my app", "My App"}},
      {".exe", {"", ""}},
      {".EXE", {"", ""}},
      {"Teams.exe", {"teams", "Teams"}},
      {"notepad", {"notepad", "notepad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(windows_app_identity(c.text), c.expected);
  }
}

// Rows and metadata of one scenario. Every process gets a row and a matching
// metadata entry unless the scenario changes them.
struct Fixture {
  // Kept in insertion order; scenarios edit or erase rows after creating them, and row() finds
  // them by pid.
  std::vector<ResourceRow> rows;
  // Keyed by pid. Scenarios erase or clear entries to reach the paths windows_app_groups takes
  // when metadata is absent.
  WindowsMetadataMap metadata;

  // A Windows process row with id = pid and its metadata entry; CPU decides
  // the group order in the expectations.
  WindowsProcessMetadata& process(std::uint32_t pid, const std::string& name, double cpu = 1.0,
                                  std::uint32_t parent = 0, std::uint64_t start = 5000) {
    // The row and its metadata get the same start value, so the start checks in windows_app_groups
    // pass unless a scenario changes one side.
    ResourceRow r;
    r.environment = Environment::Windows;
    r.kind = ResourceKind::Process;
    r.id = std::to_string(pid);
    r.pid = pid;
    r.name = name;
    r.cpu_percent = cpu;
    r.start_id = start;
    rows.push_back(r);
    // operator[] creates the entry or overwrites an earlier one for the same pid. Calling process
    // twice with one pid would leave two rows but one metadata entry.
    WindowsProcessMetadata& entry = metadata[pid];
    // Fields in order are pid, parent pid, executable name, executable path, command line and
    // start. ".exe" is appended so the metadata name normalizes to the row's name. Path and
    // command line start empty for webview() or a scenario to fill in.
    entry = WindowsProcessMetadata{pid, parent, name + ".exe", std::nullopt, std::nullopt, start};
    // The returned reference lets a scenario chain one change onto the call, as in `.start_id =
    // 4999` or `.executable_path = ...`.
    return entry;
  }

  // A WebView2 process with the given command line.
  WindowsProcessMetadata& webview(std::uint32_t pid, std::optional<std::string> command_line,
                                  std::uint32_t parent = 0, std::uint64_t start = 5000) {
    // CPU 0.5 ranks a WebView2 row below the default 1.0 rows inside any group it joins. It also
    // makes a group holding only that row come after groups of plain processes.
    WindowsProcessMetadata& entry = process(pid, "msedgewebview2", 0.5, parent, start);
    // Set after process() so that name, parent and start come out the same as for plain processes;
    // std::nullopt leaves the command line absent.
    entry.command_line = std::move(command_line);
    return entry;
  }

  ResourceRow& row(std::uint32_t pid) {
    for (ResourceRow& r : rows) {
      // The first row with that pid is returned; a row whose pid was reset never matches.
      if (r.pid == pid) return r;
    }
    // Throwing, instead of handing back some other row, makes a scenario that names a pid it never
    // created fail at once.
    throw std::logic_error("no such row");
  }
};

// One expected application group: the resource id with its "windows-app:" prefix, the display
// name, and the ids of the group's process rows in the order the result lists them.
struct ExpectedGroup {
  std::string id;
  std::string name;
  std::vector<std::string> processes;
};

// A labeled scenario: build fills a fresh Fixture, and expected lists the groups in the order
// windows_app_groups must return them.
struct GroupCase {
  const char* label;
  std::function<void(Fixture&)> build;
  std::vector<ExpectedGroup> expected;
};

// Written in lowercase. Matching ignores case, as the first CommandLineSwitch case shows with
// "--WebView-Exe-Name=".
const std::string kSwitch = "--webview-exe-name=";
// The result when pid 10 stays attributed to WebView2 itself, because no rule named another
// program.
const ExpectedGroup kWebView10{"windows-app:webview2", "WebView2", {"10"}};
// The result when the switch, the package folder or the parent walk attributes pid 10 to the known
// program keyed "teams".
const ExpectedGroup kTeams10{"windows-app:teams", "Teams", {"10"}};

// One WebView2 process (pid 10) whose command line is the given text.
std::function<void(Fixture&)> webview_with(std::string command_line) {
  // The command line is captured by value, so it outlives the temporary string built for the case
  // list.
  return [command_line](Fixture& f) { f.webview(10, command_line); };
}

void check_groups(const std::vector<GroupCase>& cases) {
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new Fixture for each case, so rows and metadata never carry over between scenarios.
    Fixture f;
    c.build(f);
    const std::vector<AppGroup> groups = windows_app_groups(f.rows, f.metadata);
    // ASSERT returns from check_groups itself, so a wrong group count also skips the remaining
    // cases of the list. It must come before the loop indexes c.expected with the result's size.
    ASSERT_EQ(groups.size(), c.expected.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // Naming the expected group lets a mismatch inside a multi-group result point to the group
      // it belongs to.
      SCOPED_TRACE(c.expected[i].id);
      EXPECT_EQ(groups[i].resource.id, c.expected[i].id);
      EXPECT_EQ(groups[i].resource.name, c.expected[i].name);
      std::vector<std::string> ids;
      // Only ids are compared; the Fixture sets each id to the decimal pid, so they read as pids.
      for (const ResourceRow& r : groups[i].processes) ids.push_back(r.id);
      EXPECT_EQ(ids, c.expected[i].processes);
    }
  }
}

TEST(WindowsAppGroups, ByExecutableName) {
  check_groups({
      {"known names share groups",
       [](Fixture& f) {
         // Plain, uppercase and full-path spellings of one executable fall into one group. Its CPU
         // of 3 + 2 + 1 = 6 puts it ahead of the second group's 1 + 0.5 = 1.5, and rows inside
         // each group run from highest CPU down.
         f.process(1, "chrome", 3);
         f.process(2, "CHROME", 2);
         f.process(3, "C:\\Apps\\chrome.exe", 1);
         // Hyphenated and unhyphenated spellings of the second known program share the key
         // "teams".
         f.process(4, "ms-teams", 1);
         f.process(5, "msteams", 0.5);
       },
       {{"windows-app:chrome", "Chrome", {"1", "2", "3"}}, {"windows-app:teams", "Teams", {"4", "5"}}}},
      {"unknown names keep the first row's display",
       [](Fixture& f) {
         // pid 1 is created first, so its spelling names the group as "Foo". pid 2 has more CPU,
         // so it is listed first inside the group.
         f.process(1, "Foo.EXE", 1);
         f.process(2, "foo", 2);
         // ".exe" normalizes to the empty key, which gives id "windows-app:" with an empty name.
         // Its 0.1 CPU ranks it after the foo group's 1 + 2 = 3.
         f.process(3, ".exe", 0.1);
       },
       {{"windows-app:foo", "Foo", {"2", "1"}}, {"windows-app:", "", {"3"}}}},
      {"only Windows process rows are grouped",
       [](Fixture& f) {
         f.process(1, "vmmem", 9);
         // A Host kind, a Wsl environment and an Application kind each keep a row out, even when
         // metadata for it exists, so this scenario yields no group at all.
         f.row(1).kind = ResourceKind::Host;
         f.process(2, "chrome", 1);
         f.row(2).environment = Environment::Wsl;
         f.process(3, "chrome", 1);
         f.row(3).kind = ResourceKind::Application;
       },
       {}},
      {"no rows", [](Fixture&) {}, {}},
      {"empty metadata groups by own name",
       [](Fixture& f) {
         // Without any metadata entry the command-line switch is not consulted, and the row is
         // grouped under its own executable name.
         f.webview(10, kSwitch + "Teams.exe");
         f.metadata.clear();
       },
       {kWebView10}},
  });
}

TEST(WindowsAppGroups, WebViewIdentityChecks) {
  check_groups({
      {"no metadata entry",
       [](Fixture& f) {
         // Each case breaks one condition the switch depends on, and the row falls back to
         // WebView2. The conditions are: a metadata entry, equal start values on row and metadata,
         // a start that is present and non-zero, a metadata name that normalizes to the WebView2
         // executable, and a pid on the row.
         f.webview(10, kSwitch + "Teams.exe");
         f.metadata.erase(10);
       },
       {kWebView10}},
      {"other start_id", [](Fixture& f) { f.webview(10, kSwitch + "Teams.exe").start_id = 4999; }, {kWebView10}},
      {"row without start_id",
       [](Fixture& f) {
         f.webview(10, kSwitch + "Teams.exe");
         // With no start on the row, it cannot be matched against the metadata start of 5000.
         f.row(10).start_id.reset();
       },
       {kWebView10}},
      {"start_id zero on both", [](Fixture& f) { f.webview(10, kSwitch + "Teams.exe", 0, 0); }, {kWebView10}},
      {"metadata names another program",
       [](Fixture& f) { f.webview(10, kSwitch + "Teams.exe").name = "other.exe"; },
       {kWebView10}},
      {"row without pid",
       [](Fixture& f) {
         f.webview(10, kSwitch + "Teams.exe");
         // Without a pid the row has no key into the metadata map.
         f.row(10).pid.reset();
       },
       {kWebView10}},
      {"WebView2 path spelling", [](Fixture& f) {
         // Both the metadata name and the row name are compared after normalization. A full path
         // in capitals and a mixed-case row name still count as the WebView2 executable, so the
         // switch is honored here.
         f.webview(10, kSwitch + "Teams.exe").name = "C:\\x\\MSEDGEWEBVIEW2.EXE";
         f.row(10).name = "MsEdgeWebView2.exe";
       },
       {kTeams10}},
  });
}

TEST(WindowsAppGroups, CommandLineSwitch) {
  // The switch counts only at the start of the command line or right after a space, tab, line
  // feed, form feed or carriage return. A vertical tab, a non-ASCII space or any other character
  // before it leaves that occurrence unused, and the first usable occurrence wins. Unicode white
  // space before the value is skipped, and an unquoted value ends at Unicode white space. A quoted
  // value runs to its closing quote, or to the end when the quote is never closed.
  check_groups({
      {"switch after a space, any case", webview_with("\"C:\\x\\msedgewebview2.exe\" --WebView-Exe-Name=Teams.exe --y"),
       {kTeams10}},
      {"switch at the start", webview_with(kSwitch + "Teams.exe"), {kTeams10}},
      {"switch after a tab", webview_with("a\t" + kSwitch + "Teams.exe"), {kTeams10}},
      {"switch after a line feed", webview_with("a\n" + kSwitch + "Teams.exe"), {kTeams10}},
      {"switch after a form feed", webview_with("a\f" + kSwitch + "Teams.exe"), {kTeams10}},
      {"switch after a carriage return", webview_with("a\r" + kSwitch + "Teams.exe"), {kTeams10}},
      {"switch after a vertical tab is not used", webview_with("a\v" + kSwitch + "Teams.exe"), {kWebView10}},
      {"switch after a no-break space is not used", webview_with("a\xc2\xa0" + kSwitch + "Teams.exe"), {kWebView10}},
      {"switch glued to another character", webview_with("x--webview-exe-name=foo"), {kWebView10}},
      {"first standing occurrence wins", webview_with("x" + kSwitch + "bad " + kSwitch + "Good.exe " + kSwitch + "c"),
       {{"windows-app:good", "Good", {"10"}}}},
      {"Unicode white space skipped before the value", webview_with(kSwitch + " \xe3\x80\x80\tFoo.exe"),
       {{"windows-app:foo", "Foo", {"10"}}}},
      {"value ends at Unicode white space", webview_with(kSwitch + "Foo.exe\xe2\x80\x83rest"),
       {{"windows-app:foo", "Foo", {"10"}}}},
      {"quoted value with a space", webview_with(kSwitch + "\"My App.exe\" --z"),
       {{"windows-app:my app", "My App", {"10"}}}},
      {"quoted value without closing quote", webview_with(kSwitch + "\"C:\\P\\My App.exe  "),
       {{"windows-app:my app.exe  ", "My App.exe  ", {"10"}}}},
      {"known application by switch", webview_with(kSwitch + "ChatGPT.exe"),
       {{"windows-app:chatgpt", "ChatGPT", {"10"}}}},
      {"only white space after the switch", webview_with(kSwitch + "  \t"), {kWebView10}},
      {"empty value", webview_with(kSwitch), {kWebView10}},
      {"empty quoted value falls through to the package folder",
       [](Fixture& f) {
         // A value that comes out empty counts as no value, whether it is quoted, blank or
         // missing, so attribution moves on to the executable path. In the unclosed-quote case
         // above, the two trailing spaces stay in the value. ".exe" is then no longer a suffix,
         // which gives key "my app.exe  ".
         f.webview(10, kSwitch + "\"\" --x").executable_path =
             "C:\\Program Files\\WindowsApps\\MSTeams_1.0.0.0_x64__abc\\msedgewebview2.exe";
       },
       {kTeams10}},
      {"command line wins over the package folder",
       [](Fixture& f) {
         // A usable switch value is taken before the executable path is looked at, even when the
         // path names a known package.
         f.webview(10, kSwitch + "Foo.exe").executable_path =
             "C:\\Program Files\\WindowsApps\\MSTeams_1.0.0.0_x64__abc\\msedgewebview2.exe";
       },
       {{"windows-app:foo", "Foo", {"10"}}}},
  });
}

TEST(WindowsAppGroups, PackageFolder) {
  // The row has no command line and parent 0, so the executable path is the only thing that can
  // name another program.
  const auto with_path = [](std::string path) {
    return [path](Fixture& f) { f.webview(10, std::nullopt).executable_path = path; };
  };
  // The path segment right after the first backslash-delimited WindowsApps folder names the
  // package, with or without version parts after underscores, and is matched against known
  // programs in any letter case. A package that is no known program, a known name behind a later
  // WindowsApps folder, forward slashes or no path all leave the row under WebView2.
  check_groups({
      {"Teams package", with_path("C:\\Program Files\\WindowsApps\\MSTeams_1.0.0.0_x64__abc\\msedgewebview2.exe"),
       {kTeams10}},
      {"ChatGPT package",
       with_path("C:\\Program Files\\WindowsApps\\OpenAI.ChatGPT-Desktop_1.0_x64__abc\\app\\msedgewebview2.exe"),
       {{"windows-app:chatgpt", "ChatGPT", {"10"}}}},
      {"package without version", with_path("C:\\WindowsApps\\msteams"), {kTeams10}},
      {"other package", with_path("C:\\Program Files\\WindowsApps\\Other_1.0_x64__abc\\msedgewebview2.exe"),
       {kWebView10}},
      {"first package folder only", with_path("C:\\WindowsApps\\Other_1\\WindowsApps\\MSTeams_1\\x.exe"),
       {kWebView10}},
      {"forward slashes are no package folder", with_path("C:/WindowsApps/MSTeams_1/x.exe"), {kWebView10}},
      {"no path", [](Fixture& f) { f.webview(10, std::nullopt); }, {kWebView10}},
  });
}

TEST(WindowsAppGroups, ParentWalk) {
  check_groups({
      {"two hops to Teams",
       [](Fixture& f) {
         // Starts rise down the chain: 100, 200, 300. pid 10's "--other" is no switch, and pid 11
         // has no command line, so both climb through parent_pid to pid 12. There they join its
         // group after its CPU of 5, in the order 10 then 11.
         f.process(12, "ms-teams", 5, 0, 100);
         f.webview(11, std::nullopt, 12, 200);
         f.webview(10, "--other", 11, 300);
       },
       {{"windows-app:teams", "Teams", {"12", "10", "11"}}}},
      {"parent with the same start",
       [](Fixture& f) {
         // An equal start (300 on both) is accepted, so a parent must not have started after its
         // child.
         f.process(12, "Foo", 5, 0, 300);
         f.webview(10, std::nullopt, 12, 300);
       },
       {{"windows-app:foo", "Foo", {"12", "10"}}}},
      {"chain of nine WebView2 processes",
       [](Fixture& f) {
         f.process(30, "ms-teams", 5, 0, 100);
         // pid p starts at 1000 − p, so each parent p + 1 started one tick earlier, and pid 30 at
         // 100 is earlier still. pid p needs 30 − p hops: 22 needs 8 and joins, while 21 needs 9
         // and stays under WebView2. The walk therefore gives up beyond eight hops. The group
         // totals 5 + 8 × 0.5 = 9.
         for (std::uint32_t pid = 21; pid <= 29; ++pid) f.webview(pid, std::nullopt, pid + 1, 1000 - pid);
       },
       {{"windows-app:teams", "Teams", {"30", "22", "23", "24", "25", "26", "27", "28", "29"}},
        {"windows-app:webview2", "WebView2", {"21"}}}},
      {"parent started later",
       [](Fixture& f) {
         // The parent started at 600, after the child's 500, so it is not used; it still forms its
         // own group, ranked first by CPU 5.
         f.process(12, "ms-teams", 5, 0, 600);
         f.webview(10, std::nullopt, 12, 500);
       },
       {{"windows-app:teams", "Teams", {"12"}}, kWebView10}},
      {"parent name differs from its metadata",
       [](Fixture& f) {
         // The metadata name "other.exe" no longer matches the row's "ms-teams", so the parent is
         // not used.
         f.process(12, "ms-teams", 5, 0, 100).name = "other.exe";
         f.webview(10, std::nullopt, 12, 500);
       },
       {{"windows-app:teams", "Teams", {"12"}}, kWebView10}},
      {"parent row start differs from its metadata",
       [](Fixture& f) {
         f.process(12, "ms-teams", 5, 0, 100);
         // The row start of 101 against the metadata start of 100 is enough to reject the parent.
         f.row(12).start_id = 101;
         f.webview(10, std::nullopt, 12, 500);
       },
       {{"windows-app:teams", "Teams", {"12"}}, kWebView10}},
      {"parent with unknown start",
       [](Fixture& f) {
         // A start of 0 on both sides counts as unknown, even though 0 is below the child's 500.
         f.process(12, "ms-teams", 5, 0, 0);
         f.webview(10, std::nullopt, 12, 500);
       },
       {{"windows-app:teams", "Teams", {"12"}}, kWebView10}},
      {"parent without metadata",
       [](Fixture& f) {
         f.process(12, "ms-teams", 5, 0, 100);
         // Without metadata the parent's name and start cannot be checked, so it is not used.
         f.metadata.erase(12);
         f.webview(10, std::nullopt, 12, 500);
       },
       {{"windows-app:teams", "Teams", {"12"}}, kWebView10}},
      {"parent without row",
       [](Fixture& f) {
         f.process(12, "ms-teams", 5, 0, 100);
         // rows.begin() is pid 12's row, because it was pushed first. Without that row the parent
         // cannot be joined, and no group for it appears.
         f.rows.erase(f.rows.begin());
         f.webview(10, std::nullopt, 12, 500);
       },
       {kWebView10}},
      {"cycle of WebView2 processes",
       [](Fixture& f) {
         // Each is the other's parent, with equal starts. Both end under WebView2 in one group,
         // which shows the walk stops on a repeated pid instead of looping.
         f.webview(10, std::nullopt, 11, 500);
         f.webview(11, std::nullopt, 10, 500);
       },
       {{"windows-app:webview2", "WebView2", {"10", "11"}}}},
      {"own parent", [](Fixture& f) { f.webview(10, std::nullopt, 10, 500); }, {kWebView10}},
  });
}

TEST(WindowsAppGroups, EqualGroupsOrderedByName) {
  check_groups({
      {"name bytes decide, not the key",
       [](Fixture& f) {
         // Both groups have CPU 1. Ordering by display-name bytes puts "C" (0x43) before "b"
         // (0x62), the reverse of what their keys "b" and "c" would give.
         f.process(1, "b", 1);
         f.process(2, "C", 1);
       },
       {{"windows-app:c", "C", {"2"}}, {"windows-app:b", "b", {"1"}}}},
      {"CPU first",
       [](Fixture& f) {
         // CPU 2 against 1 decides before any name comparison, so "z" comes first.
         f.process(1, "a", 1);
         f.process(2, "z", 2);
       },
       {{"windows-app:z", "z", {"2"}}, {"windows-app:a", "a", {"1"}}}},
  });
}

ResourceRow process_row(std::string id, double cpu, std::uint64_t memory, std::optional<double> cpu_time) {
  // Every row shares pid 7, start 9 and name "p", so only id, CPU, memory and CPU time vary
  // between the rows of a case.
  ResourceRow r;
  r.environment = Environment::Windows;
  r.kind = ResourceKind::Process;
  r.id = id;
  r.name = "p";
  r.pid = 7;
  r.start_id = 9;
  r.cpu_percent = cpu;
  r.memory_bytes = memory;
  r.cpu_time_seconds = cpu_time;
  return r;
}

TEST(WindowsAppGroupRows, ApplicationRow) {
  struct Case {
    const char* label;
    std::vector<ResourceRow> rows;
    double cpu;
    double cpu_time;
    bool cpu_time_negative_zero;
    std::uint64_t memory;
    std::vector<std::string> order;
  };
  // Fields are label, rows, expected CPU sum, CPU-time sum, whether that sum's sign bit is set,
  // memory sum and process order. "10 + 5" gives CPU 15, CPU time 1.5 + 2.0 = 3.5 and memory 1 + 2
  // = 3, with b ahead of a by CPU. Absent CPU times are skipped, so the second case sums to 4.
  // Memory (2^64 − 2) + 5 stops at UINT64_MAX instead of wrapping to 3.
  const std::vector<Case> cases = {
      {"10 + 5", {process_row("a", 5, 1, 1.5), process_row("b", 10, 2, 2.0)}, 15, 3.5, false, 3, {"b", "a"}},
      {"only present CPU times", {process_row("a", 1, 0, std::nullopt), process_row("b", 2, 0, 4.0)}, 3, 4, false, 0,
       {"b", "a"}},
      {"no CPU time at all", {process_row("a", 1, 0, std::nullopt)}, 1, -0.0, true, 0, {"a"}},
      {"memory saturates", {process_row("a", 0, UINT64_MAX - 1, 0.0), process_row("b", 0, 5, 0.0)}, 0, 0, false,
       UINT64_MAX, {"a", "b"}},
      // Sums start from negative zero and add in the sorted order; 1e16 + 1
      // rounds back to 1e16, so the order of the additions shows.
      {"idle process at negative zero", {process_row("a", -0.0, 0, -0.0)}, -0.0, -0.0, true, 0, {"a"}},
      {"one process at positive zero", {process_row("a", -0.0, 0, 1.0), process_row("b", 0.0, 0, 1.0)}, 0, 2, false,
       0, {"b", "a"}},
      {"highest CPU added first",
       {process_row("a", 1, 0, 1.0), process_row("b", 1, 0, 1.0), process_row("c", 1e16, 0, 1e16)}, 1e16, 1e16,
       false, 0, {"c", "a", "b"}},
  };
  // In the last case, adding in input order would give 1 + 1 = 2 and then 1e16 + 2, which is
  // representable at that magnitude. Only adding 1e16 first, then 1 and 1 that each round away,
  // yields exactly 1e16.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, AppRows> input;
    // The map key becomes the id suffix, "windows-app:my app"; the display name comes from the
    // AppRows value.
    input["my app"] = AppRows{"My App", c.rows};
    const std::vector<AppGroup> groups = windows_app_group_rows(input);
    ASSERT_EQ(groups.size(), 1u);
    const ResourceRow& app = groups[0].resource;
    EXPECT_EQ(app.environment, Environment::Windows);
    EXPECT_EQ(app.kind, ResourceKind::Application);
    EXPECT_EQ(app.id, "windows-app:my app");
    EXPECT_EQ(app.name, "My App");
    // The application row carries no source, arguments, pid, parent pid or start of its own.
    EXPECT_FALSE(app.source || app.args || app.pid || app.ppid || app.start_id);
    EXPECT_EQ(app.cpu_percent, c.cpu);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own. In "one process
    // at positive zero", -0.0 + 0.0 gives +0.0, and the expected order puts the +0.0 row ahead of
    // the -0.0 row.
    EXPECT_EQ(std::signbit(app.cpu_percent), std::signbit(c.cpu));
    // The CPU time is present even when no process had one; it is then the starting -0.0.
    ASSERT_TRUE(app.cpu_time_seconds);
    EXPECT_EQ(*app.cpu_time_seconds, c.cpu_time);
    EXPECT_EQ(std::signbit(*app.cpu_time_seconds), c.cpu_time_negative_zero);
    EXPECT_EQ(app.memory_bytes, c.memory);
    std::vector<std::string> order;
    for (const ResourceRow& r : groups[0].processes) order.push_back(r.id);
    EXPECT_EQ(order, c.order);
  }
}

TEST(WindowsAppGroupRows, KeyOrderThenRowOrder) {
  std::map<std::string, AppRows> input;
  // Same display name, CPU and memory; only the keys differ, and "x" is inserted first.
  input["x"] = AppRows{"Same", {process_row("1", 2, 10, 1.0)}};
  input["a"] = AppRows{"Same", {process_row("2", 2, 10, 1.0)}};
  // std::map iterates its keys in order, so "a" is handed over first, whatever the insertion
  // order.
  std::vector<AppGroup> groups = windows_app_group_rows(input);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].resource.id, "windows-app:a");
  EXPECT_EQ(groups[1].resource.id, "windows-app:x");
  // Equal CPU, memory and name: the id decides, whatever the order before.
  std::swap(groups[0], groups[1]);
  // The projection gives query_sort_by_row each group's application row to compare.
  query_sort_by_row(groups, true, SortKey::Cpu, [](const AppGroup& g) -> const ResourceRow& { return g.resource; });
  EXPECT_EQ(groups[0].resource.id, "windows-app:a");
  EXPECT_EQ(groups[1].resource.id, "windows-app:x");
}

}  // namespace
}  // namespace qorvex
