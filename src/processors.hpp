// The number of processors this process may run on (its CPU affinity), the
// provisional logical CPU count of the interactive mode. Not the Windows
// logical CPU count of the host sampler (winhost), which powershell.exe gives.
// The test stand-ins (tests/fakes) build it too and give the same count as
// their simulated host's size.
#pragma once

#include <bit>
#include <cstdint>

namespace qorvex {

// The processors the calling process may run on: the scheduler's affinity
// set of the calling thread (POSIX), or the process affinity mask (Windows);
// 0 when it cannot be determined.
std::uint32_t available_processor_count();

// The Windows rule over GetProcessAffinityMask's two masks: the processors
// of a restricted process mask; every active processor of every group
// (`all_groups_count`) when the mask is not restricted, or when it is 0 (the
// process has threads in several processor groups).
inline std::uint32_t processor_count_from_affinity(std::uint64_t process_mask, std::uint64_t system_mask,
                                                   std::uint32_t all_groups_count) {
  if (process_mask == 0 || process_mask == system_mask) return all_groups_count;
  return static_cast<std::uint32_t>(std::popcount(process_mask));
}

}  // namespace qorvex
