// The random source on Windows: BCryptGenRandom with the system-preferred
// generator (the same source as ProcessPrng, which mingw does not declare).
#include <windows.h>
#include <bcrypt.h>

#include "os_random.hpp"
#include "spawn.hpp"

namespace qorvex {

Result<void> os_random_fill(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t remaining = buffer.size() - filled;
    const ULONG chunk = static_cast<ULONG>(remaining < 0x40000000u ? remaining : 0x40000000u);
    NTSTATUS status = BCryptGenRandom(nullptr, buffer.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return os_error(static_cast<std::uint32_t>(status));
    filled += chunk;
  }
  return {};
}

}  // namespace qorvex
