// WSL Containers through wslc.exe: statistics, probes and process listings.
#pragma once

#include <string>
#include <vector>

#include "guest_cpu.hpp"
#include "records.hpp"

namespace qorvex {

// One container with the process rows listed inside it.
struct ContainerEntry {
  ResourceRow container;
  std::vector<ResourceRow> processes;
  friend bool operator==(const ContainerEntry&, const ContainerEntry&) = default;
};

// The result of one WSLC statistics sample.
struct ContainerCollection {
  std::vector<ResourceRow> rows;
  std::vector<ContainerEntry> entries;
  std::vector<std::string> warnings;
  std::vector<ContainerProbe> probes;
  bool available = false;
};

}  // namespace qorvex
