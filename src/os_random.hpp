// The operating system's random source: one call that fills a buffer
// (getrandom on POSIX, the system-preferred BCryptGenRandom on Windows).
#pragma once

#include <cstdint>
#include <span>

#include "result.hpp"

namespace qorvex {

// Fills every byte of `buffer` with random bytes, or fails with the OS error.
[[nodiscard]] Result<void> os_random_fill(std::span<std::uint8_t> buffer);

}  // namespace qorvex
