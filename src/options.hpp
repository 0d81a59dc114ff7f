// The settings records that the command line and the MCP server build and the
// monitoring engine reads: CollectorOptions, CollectorConfig, SortKey,
// SortOrder and ListQuery.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "records.hpp"

namespace qorvex {

// Declaration order is the order of the texts "cpu", "memory", "name".
enum class SortKey { Cpu, Memory, Name };
enum class SortOrder { Asc, Desc };

struct CollectorOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(3);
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
  SortKey sort_key = SortKey::Cpu;
  bool descending = true;
  std::size_t limit = 30;
  std::optional<Environment> environment;
  std::optional<ResourceKind> resource_kind;
  std::optional<std::string> name_contains;  // case-sensitive substring of the row name
};

}  // namespace qorvex
