// The processors this process may run on, on POSIX: sched_getaffinity(2),
// with a set that grows until the kernel's CPU count fits in it.
#include <sched.h>

#include <cerrno>
#include <memory>

#include "processors.hpp"

namespace qorvex {

std::uint32_t available_processor_count() {
  constexpr int kMostCpus = 1 << 20;
  for (int cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set.get());
    if (::sched_getaffinity(0, bytes, set.get()) == 0) return static_cast<std::uint32_t>(CPU_COUNT_S(bytes, set.get()));
    // EINVAL: the kernel knows more CPUs than the set holds.
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace qorvex
