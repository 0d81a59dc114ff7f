// The settings records that the command line and the MCP server build and the
// monitoring engine reads: Duration, CollectorOptions, CollectorConfig,
// SortKey, SortOrder and ListQuery; and the display settings the command line
// hands to the renderers and the terminal UI: CpuScale, HeaderMode, ColorMode.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "records.hpp"

namespace qorvex {

// Declaration order is the order of the texts "cpu", "memory", "name".
enum class SortKey { Cpu, Memory, Name };
enum class SortOrder { Asc, Desc };

// How the text outputs scale CPU percentages: core (one logical CPU = 100%)
// or host (the whole host = 100%). "core", "host".
enum class CpuScale { Core, Host };
// The terminal UI's header: "classic" (one line) or "compact" (two lines).
enum class HeaderMode { Classic, Compact };
// Colours in the terminal UI: "auto", "always", "never".
enum class ColorMode { Auto, Always, Never };

// A length of time as whole seconds and the nanoseconds below one second. It
// holds every --interval-ms value, up to the largest unsigned 64-bit count of
// milliseconds, which std::chrono::nanoseconds cannot.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  // N milliseconds exactly: N / 1000 seconds and (N mod 1000) x 1,000,000 ns.
  [[nodiscard]] static constexpr Duration from_milliseconds(std::uint64_t milliseconds) {
    return Duration{milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000 * 1'000'000)};
  }

  // The same length for waits and comparisons; one too long for
  // std::chrono::nanoseconds (about 292 years) becomes its largest value.
  [[nodiscard]] constexpr std::chrono::nanoseconds to_chrono() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    if (seconds > (kMax - nanoseconds) / 1'000'000'000) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(seconds * 1'000'000'000 + nanoseconds));
  }

  friend bool operator==(const Duration&, const Duration&) = default;
};

struct CollectorOptions {
  Duration interval{3, 0};
  std::uint64_t limit = 30;
  std::uint64_t container_process_limit = 5;
  SortOrder sort_order = SortOrder::Desc;
  SortKey sort_key = SortKey::Cpu;
  bool show_wsl_host = false;
  bool wsl_only = false;
  bool no_wslc = false;
  bool no_docker = false;
  bool hide_infra = false;
  bool hide_windows = false;
  bool show_container_processes = true;
  bool collect_app_metadata = true;

  // The direction flag the views, groups and queries take.
  [[nodiscard]] bool descending() const { return sort_order == SortOrder::Desc; }
};

struct CollectorConfig {
  // The primary distro's name from --distro, trimmed and never empty; absent
  // lets distro selection choose.
  std::optional<std::string> distro;
  CollectorOptions options;
};

// The options of one listing (MCP list_resources and list_children).
struct ListQuery {
  std::optional<std::string> name_contains;  // case-sensitive substring of the row name
  std::uint64_t limit = 30;
  std::optional<ResourceKind> resource_kind;  // absent: any kind
  std::optional<Environment> environment;     // absent: any environment
  bool descending = true;
  SortKey sort_key = SortKey::Cpu;
};

}  // namespace qorvex
