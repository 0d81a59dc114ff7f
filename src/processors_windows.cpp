// The processors this process may run on, on Windows: the process affinity
// mask, or every active processor when the process is not restricted.
#include <windows.h>

#include "processors.hpp"

namespace qorvex {

std::uint32_t available_processor_count() {
  const std::uint32_t all_groups = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return all_groups;
  return processor_count_from_affinity(process_mask, system_mask, all_groups);
}

}  // namespace qorvex
