// Docker: BuildKit attribution of marked WSL processes.
#include "docker.hpp"

#include <utility>

#include "multiwsl.hpp"

namespace qorvex {

// ---- BuildKit attribution ----

namespace {

std::optional<BuildKitSource> buildkit_source_of(Environment environment, const std::optional<std::string>& source) {
  if (environment != Environment::Docker || !source) return std::nullopt;
  return buildkit_split_source(*source);
}

std::optional<std::string> label_or_absent(std::string_view label) {
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

ContainerEntry buildkit_container(const std::string& source, const BuildKitSource& parts) {
  ContainerEntry entry;
  entry.container.environment = Environment::Docker;
  entry.container.kind = ResourceKind::Container;
  entry.container.id = source;
  entry.container.name = "BuildKit " + std::string(parts.id);
  entry.container.source = label_or_absent(parts.label);
  entry.container.cpu_percent = 0.0;
  entry.container.memory_bytes = 0;
  return entry;
}

}  // namespace

std::optional<BuildKitSource> buildkit_split_source(std::string_view source) {
  if (source.size() < kBuildKitSourcePrefix.size() || !source.starts_with(kBuildKitSourcePrefix)) return std::nullopt;
  const std::string_view rest = source.substr(kBuildKitSourcePrefix.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  BuildKitSource parts{rest.substr(0, colon), rest.substr(colon + 1)};
  if (!buildkit_valid_id(parts.id)) return std::nullopt;
  return parts;
}

void buildkit_unmark_samples(std::vector<ProcessSample>& samples) {
  for (ProcessSample& sample : samples) {
    const auto parts = buildkit_source_of(sample.environment, sample.source);
    if (!parts) continue;
    sample.environment = Environment::Wsl;
    sample.source = label_or_absent(parts->label);
  }
}

bool buildkit_claim_row(bool group, BuildKitContainers& containers, ResourceRow& row) {
  const auto parts = buildkit_source_of(row.environment, row.source);
  if (!parts) return true;
  if (!group) {
    row.environment = Environment::Wsl;
    row.source = label_or_absent(parts->label);
    return true;
  }
  const std::string& source = *row.source;
  auto entry = containers.find(source);
  if (entry == containers.end()) entry = containers.emplace(source, buildkit_container(source, *parts)).first;
  ResourceRow& container = entry->second.container;
  container.cpu_percent += row.cpu_percent;
  container.memory_bytes = saturating_add(container.memory_bytes, row.memory_bytes);
  entry->second.processes.push_back(row);
  return false;
}

void docker_group_buildkit_rows(std::vector<ResourceRow>& rows, bool group, BuildKitContainers& containers) {
  std::vector<ResourceRow> kept;
  kept.reserve(rows.size());
  for (ResourceRow& row : rows) {
    if (buildkit_claim_row(group, containers, row)) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
}

std::optional<std::string> row_distro_label(const ResourceRow& row) {
  if (row.environment != Environment::Docker) return row.source;
  if (const auto parts = buildkit_source_of(row.environment, row.source)) return label_or_absent(parts->label);
  return std::nullopt;
}

std::vector<ResourceRow> docker_container_rows_for(std::span<const ResourceRow> rows, std::string_view name) {
  std::vector<ResourceRow> picked;
  for (const ResourceRow& row : rows) {
    const auto label = row_distro_label(row);
    if (label && *label == name) picked.push_back(row);
  }
  return picked;
}

}  // namespace qorvex
