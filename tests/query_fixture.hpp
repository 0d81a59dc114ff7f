// A small retained snapshot for the store, query and MCP result tests: a WSL VM
// host group with two WSL processes and a Docker container, the container's
// own process, and one Windows application with its process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "monitor.hpp"
#include "records.hpp"
#include "snapshot_store.hpp"

namespace qorvex::test {

inline ResourceRow fixture_row(Environment environment, ResourceKind kind, std::string id, std::string name,
                               double cpu, std::uint64_t memory) {
  ResourceRow r;
  r.environment = environment;
  r.kind = kind;
  r.id = std::move(id);
  r.name = std::move(name);
  r.cpu_percent = cpu;
  r.memory_bytes = memory;
  return r;
}

inline ResourceRow fixture_process(Environment environment, std::uint32_t pid, std::uint64_t start_id,
                                   std::string name, double cpu, std::uint64_t memory) {
  ResourceRow r = fixture_row(environment, ResourceKind::Process, std::to_string(pid), std::move(name), cpu, memory);
  r.pid = pid;
  r.start_id = start_id;
  return r;
}

struct FixtureRows {
  ResourceRow code;     // Windows process of the application
  ResourceRow vmmem;    // Windows infra row, host of the WSL VM group
  ResourceRow bash;     // WSL process
  ResourceRow python;   // WSL process
  ResourceRow web;      // Docker container
  ResourceRow nginx;    // process inside the container, only in the tree
  ResourceRow app;      // the Windows application row
};

inline FixtureRows fixture_rows() {
  FixtureRows f;
  f.code = fixture_process(Environment::Windows, 100, 1000, "code.exe", 5.0, 1000);
  f.code.ppid = 1;
  f.code.args = "code.exe --new-window";
  f.code.cpu_time_seconds = 12.5;
  f.vmmem = fixture_process(Environment::Windows, 200, 2000, "vmmem", 20.0, 4000);
  f.vmmem.kind = ResourceKind::Infra;
  f.bash = fixture_process(Environment::Wsl, 10, 10, "bash", 1.0, 300);
  f.bash.source = "Ubuntu";
  f.python = fixture_process(Environment::Wsl, 11, 0, "python3", 12.5, 300);
  f.python.source = "Ubuntu";
  f.web = fixture_row(Environment::Docker, ResourceKind::Container, "c1", "web", 2.0, 500);
  f.nginx = fixture_process(Environment::Docker, 5, 5, "nginx", 2.0, 200);
  f.nginx.source = "c1";
  f.app = fixture_row(Environment::Windows, ResourceKind::Application, "windows-app:code", "Code", 5.0, 1000);
  return f;
}

inline MonitorSnapshot fixture_snapshot() {
  const FixtureRows f = fixture_rows();
  MonitorSnapshot snapshot;
  snapshot.host_logical_cpu_count = 8;
  snapshot.warnings = {"docker: slow", "second \"warning\""};
  QuerySource source;
  source.rows = {f.code, f.vmmem, f.bash, f.python, f.web};
  source.resources = {f.app, f.vmmem, f.bash, f.python, f.web};
  HostGroup host;
  host.name = "WSL VM";
  host.host = f.vmmem;
  host.children = {f.python, f.web, f.bash};
  source.tree.groups = {host};
  ContainerGroup web;
  web.container = f.web;
  web.children = {f.nginx};
  source.tree.docker_groups = {web};
  AppGroup app;
  app.resource = f.app;
  app.processes = {f.code};
  source.tree.windows_applications = {app};
  source.tree.host_logical_cpu_count = 8;
  snapshot.query_source = std::move(source);
  return snapshot;
}

// The epoch of the tests: 64 hex digits.
inline std::string fixture_epoch() { return std::string(32, 'a') + std::string(32, '0'); }

// A retained snapshot as the store makes it for sequence 1.
inline RetainedSnapshot fixture_retained(MonitorSnapshot snapshot, std::uint64_t sequence = 1) {
  RetainedSnapshot retained;
  retained.snapshot = std::move(snapshot);
  const std::string n = std::to_string(sequence);
  retained.snapshot_id = "[\"" + fixture_epoch() + "\"," + n + "]";
  retained.identity_scope = "[\"" + fixture_epoch() + "\",0," + n + "]";
  retained.observation = retained.snapshot_id;
  return retained;
}

// A monotonic clock that reads the given instants in turn and then stays at
// the last one.
struct ScriptedClock {
  std::vector<MonoTime> times;
  std::size_t next = 0;
  MonoTime operator()() {
    const MonoTime t = times[next < times.size() ? next : times.size() - 1];
    if (next < times.size()) ++next;
    return t;
  }
};

}  // namespace qorvex::test
