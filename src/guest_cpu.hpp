// Guest CPU: the container cgroup probe and the split of WSL kernel CPU into
// container CPU and the rest.
#pragma once

#include <optional>
#include <string>

#include "cpu_accounting.hpp"

namespace qorvex {

// One reading of a cumulative CPU counter (a container cgroup or the WSL kernel).
struct CpuCounterSample {
  std::string key;
  std::string boot_id;
  MonoTime captured_at{};
  double uptime_seconds = 0.0;
  double cpu_seconds = 0.0;
};

// The result of probing one container.
struct ContainerProbe {
  std::string name;
  std::optional<CpuCounterSample> sample;
};

}  // namespace qorvex
