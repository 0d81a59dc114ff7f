// The observation records every collector produces and every other module reads:
// Environment, ResourceKind, ResourceRow, ProcessSample and the per-environment
// totals. Plain values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvex {

// Declaration order is the comparison order of rows by environment.
enum class Environment { Windows, Wsl, Wslc, Docker };

// Declaration order only; rows compare kinds by their text.
enum class ResourceKind { Process, Application, Container, Infra, Host };

// "windows", "wsl", "wslc", "docker".
std::string_view environment_text(Environment environment);
// "Windows", "WSL", "WSLC", "Docker": the ENV column of the text table.
std::string_view environment_display_name(Environment environment);
// "process", "application", "container", "infra", "host".
std::string_view resource_kind_text(ResourceKind kind);

std::optional<Environment> parse_environment(std::string_view text);
std::optional<ResourceKind> parse_resource_kind(std::string_view text);

struct ResourceRow {
  Environment environment = Environment::Windows;
  std::optional<std::string> source;
  ResourceKind kind = ResourceKind::Process;
  std::string id;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> ppid;
  std::string name;
  std::optional<std::string> args;
  double cpu_percent = 0.0;
  std::optional<double> cpu_time_seconds;
  std::uint64_t memory_bytes = 0;
  std::optional<std::uint64_t> start_id;  // never written to JSON

  // Every field equal; the floating-point fields by value, so a NaN never
  // equals anything.
  friend bool operator==(const ResourceRow&, const ResourceRow&) = default;
};

struct ProcessSample {
  std::string name;
  std::optional<std::string> source;
  std::uint64_t start_id = 0;
  std::uint32_t pid = 0;
  Environment environment = Environment::Windows;
  double cpu_time_secs = 0.0;
  std::uint64_t memory_bytes = 0;

  friend bool operator==(const ProcessSample&, const ProcessSample&) = default;
};

// One slot of EnvironmentTotals; each value is absent when it cannot be
// computed soundly.
struct EnvironmentUsage {
  std::optional<double> cpu_percent;
  std::optional<std::uint64_t> memory_bytes;
  friend bool operator==(const EnvironmentUsage&, const EnvironmentUsage&) = default;
};

// Per-environment totals; an absent slot means that environment's samples were
// not valid for the measurement.
struct EnvironmentTotals {
  std::optional<EnvironmentUsage> windows;
  std::optional<EnvironmentUsage> wsl;
  std::optional<EnvironmentUsage> wslc;
  std::optional<EnvironmentUsage> docker;
  friend bool operator==(const EnvironmentTotals&, const EnvironmentTotals&) = default;
};

// Saturating addition of memory sizes.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

}  // namespace qorvex
