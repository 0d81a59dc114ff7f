// The large simulated host of the query benchmarks, retained as the store
// would keep it: 2,000 Windows processes in 200 applications, 1,500 WSL
// processes and 40 Docker containers with 20 processes each; or `scale`
// times as many of each.
#pragma once

#include <cstdint>
#include <string>

#include "monitor.hpp"
#include "snapshot_store.hpp"

namespace qorvex::bench {

// Derives a process row's figures from its pid and cpu. Memory is a million bytes per pid, so pid
// 1001 holds 1,001,000,000 bytes, and cpu time is three times cpu. Every row gets ppid 1 and its
// pid as its id.
inline ResourceRow large_host_process(Environment environment, std::uint32_t pid, std::string name, double cpu) {
  ResourceRow r;
  r.environment = environment;
  r.kind = ResourceKind::Process;
  r.id = std::to_string(pid);
  r.pid = pid;
  r.ppid = 1;
  // Adding the pid to a fixed base keeps start ids distinct across distinct pids.
  r.start_id = 133'000'000'000'000'000ull + pid;
  r.name = std::move(name);
  r.args = r.name + " --flag value";
  r.cpu_percent = cpu;
  r.cpu_time_seconds = cpu * 3.0;
  r.memory_bytes = 1'000'000ull * pid;
  return r;
}

// With `container_processes_listed`, the container processes are also in the
// rows and resources, as a measurement that shows them lists them.
inline MonitorSnapshot large_host_snapshot(std::uint32_t scale = 1, bool container_processes_listed = false) {
  MonitorSnapshot snapshot;
  snapshot.host_logical_cpu_count = 16;
  snapshot.warnings = {"docker: one container without processes"};
  QuerySource source;
  AttributionTree& tree = source.tree;

  // vmmem, pid 4, is marked Infra and hosts the WSL VM group; it enters rows and resources before
  // any application.
  ResourceRow vmmem = large_host_process(Environment::Windows, 4, "vmmem", 20.0);
  vmmem.kind = ResourceKind::Infra;
  HostGroup wsl_vm;
  wsl_vm.name = "WSL VM";
  wsl_vm.host = vmmem;
  source.rows.push_back(vmmem);
  source.resources.push_back(vmmem);

  // Gives 200 × scale applications of 10 pids each, pid = 1000 + app × 10 + i, so scale 1 spans
  // pids 1000 to 2999.
  for (std::uint32_t app = 0; app < 200 * scale; ++app) {
    AppGroup group;
    group.resource.environment = Environment::Windows;
    group.resource.kind = ResourceKind::Application;
    group.resource.id = "windows-app:app" + std::to_string(app);
    group.resource.name = "Application " + std::to_string(app);
    for (std::uint32_t i = 0; i < 10; ++i) {
      const std::uint32_t pid = 1000 + app * 10 + i;
      // Application 0 keeps nine processes; with vmmem that makes 2,000 Windows processes at scale
      // 1.
      if (pid == 1000) continue;  // vmmem stands for one of the 2,000
      ResourceRow p = large_host_process(Environment::Windows, pid, "app" + std::to_string(app) + ".exe",
                                         static_cast<double>((pid * 37) % 1000) / 100.0);
      // The application's cpu and memory are its processes' sums, complete before the resource is
      // copied into resources.
      group.resource.cpu_percent += p.cpu_percent;
      group.resource.memory_bytes += p.memory_bytes;
      group.processes.push_back(p);
      source.rows.push_back(p);
    }
    // Only the application goes into resources; its processes are in rows only.
    source.resources.push_back(group.resource);
    tree.windows_applications.push_back(std::move(group));
  }
  for (std::uint32_t i = 0; i < 1500 * scale; ++i) {
    // CPU is (i × 53) % 700 / 100, between 0 and 6.99. Each worker goes into rows, resources and
    // the VM's children.
    ResourceRow p = large_host_process(Environment::Wsl, 100 + i, "worker-" + std::to_string(i),
                                       static_cast<double>((i * 53) % 700) / 100.0);
    p.source = "Ubuntu";
    source.rows.push_back(p);
    source.resources.push_back(p);
    wsl_vm.children.push_back(p);
  }
  for (std::uint32_t c = 0; c < 40 * scale; ++c) {
    ContainerGroup group;
    group.container.environment = Environment::Docker;
    group.container.kind = ResourceKind::Container;
    // Gives 56 'a' characters followed by 1000 + c, so 60 characters for every c below 9000.
    group.container.id = std::string(56, 'a') + std::to_string(1000 + c);
    group.container.name = "service-" + std::to_string(c);
    group.container.cpu_percent = 1.5;
    group.container.memory_bytes = 50'000'000;
    for (std::uint32_t i = 0; i < 20; ++i) {
      // All containers reuse pids 10 to 29. Twenty processes at 0.075 sum to 1.5, the container's
      // own cpu_percent.
      ResourceRow p = large_host_process(Environment::Docker, 10 + i, "proc-" + std::to_string(i), 0.075);
      p.source = group.container.id;
      // Without the flag, container processes exist only as the group's children.
      if (container_processes_listed) {
        source.rows.push_back(p);
        source.resources.push_back(p);
      }
      group.children.push_back(p);
    }
    source.rows.push_back(group.container);
    source.resources.push_back(group.container);
    // Each container also becomes a child of the VM, after all WSL workers.
    wsl_vm.children.push_back(group.container);
    tree.docker_groups.push_back(std::move(group));
  }
  // The VM group is moved in only after its last child is added, since it is a local until then.
  tree.groups.push_back(std::move(wsl_vm));
  tree.host_logical_cpu_count = snapshot.host_logical_cpu_count;
  // `tree` refers into `source`, so it must not be used after this move.
  snapshot.query_source = std::move(source);
  return snapshot;
}

// The snapshot as the store retains it under sequence 1.
inline RetainedSnapshot large_host_retained(std::uint32_t scale = 1) {
  // The snapshot id is the JSON array text ["epoch",1] and the identity scope ["epoch",0,1]; the
  // observation repeats the snapshot id.
  const std::string epoch = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  RetainedSnapshot retained;
  retained.snapshot = large_host_snapshot(scale);
  retained.snapshot_id = "[\"" + epoch + "\",1]";
  retained.identity_scope = "[\"" + epoch + "\",0,1]";
  retained.observation = retained.snapshot_id;
  return retained;
}

}  // namespace qorvex::bench
