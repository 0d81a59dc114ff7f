// Windows application attribution: groups the Windows process rows of one
// measurement into applications by executable name, with a few known
// applications and WebView2 processes given to the application hosting them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "monitor.hpp"
#include "records.hpp"
#include "winhost.hpp"

namespace qorvex {

// An application's grouping key (lower case) and its name as shown.
struct AppIdentity {
  std::string key;
  std::string display;
  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

// The rows of one application before its application row is built.
struct AppRows {
  std::string display;             // fixed by the first row of the key
  std::vector<ResourceRow> rows;   // in input order
};

// Application metadata keyed by pid (the metadata query's own map).
using WindowsMetadataMap = WindowsAppMetadata;

// The part after the last "/" or "\", ASCII-lower-cased, without a final
// ".exe" (".exe" alone becomes empty).
std::string windows_app_normalize_exe(std::string_view text);

// The known application of the normalized name, or the normalized name as key
// and the file name with its case kept and without ".exe" as display.
AppIdentity windows_app_identity(std::string_view text);

// Application groups of the windows process rows (other rows are ignored),
// sorted by their application rows, CPU highest first. An empty metadata map
// groups every process by its own name.
std::vector<AppGroup> windows_app_groups(std::span<const ResourceRow> rows, const WindowsMetadataMap& metadata);

// One AppGroup per entry, in key order: the process rows sorted by CPU,
// highest first, and the application row summing them.
std::vector<AppGroup> windows_app_group_rows(const std::map<std::string, AppRows>& groups);

}  // namespace qorvex
