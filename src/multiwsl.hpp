// WSL distributions through wsl.exe: default and running distributions, the
// per-distro /proc script and its parser, and the WSL kernel CPU percentage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cpu_accounting.hpp"
#include "records.hpp"

namespace qorvex {

// The primary distro's running instance, checked before a termination.
struct ActionScope {
  std::string distro;
  std::string boot;
  std::string pid_namespace;
  std::string mount_namespace;
  std::string uid;
  friend bool operator==(const ActionScope&, const ActionScope&) = default;
};

// The WSL kernel's counters, read from the primary distro only.
struct SystemCounters {
  std::string boot_id;
  std::optional<ActionScope> action_scope;
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  double uptime_seconds = 0.0;
  double clock_ticks = 0.0;
  std::uint64_t cpu_count = 0;
};

// One run of the per-distro script.
struct DistroSample {
  std::vector<ProcessSample> processes;
  std::optional<SystemCounters> system;
  MonoTime captured_at{};
};

}  // namespace qorvex
