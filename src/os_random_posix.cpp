// The random source on POSIX: getrandom(2), retried on interruption and
// continued after a short read.
#include <sys/random.h>

#include <cerrno>

#include "os_random.hpp"
#include "spawn.hpp"

namespace qorvex {

Result<void> os_random_fill(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace qorvex
