// Docker through the docker command line: container statistics and probes,
// process listings and BuildKit attribution.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "wslc.hpp"

namespace qorvex {

// ---- BuildKit attribution ----
// WSL processes of BuildKit build containers, marked by the WSL sampler with
// the source text "buildkit:<label>:<id>", grouped into synthetic Docker
// containers or returned to their distro.

// The two parts of a BuildKit source text "buildkit:<label>:<id>", split at
// the last ":"; views into the text.
struct BuildKitSource {
  std::string_view label;  // may be empty (the primary distro)
  std::string_view id;
};

// Absent unless `source` is a valid BuildKit source text.
std::optional<BuildKitSource> buildkit_split_source(std::string_view source);

// Synthetic BuildKit containers keyed by their whole source text (byte order).
using BuildKitContainers = std::map<std::string, ContainerEntry>;

// Returns every BuildKit sample to its distro: environment wsl, source the
// label (absent when empty).
void buildkit_unmark_samples(std::vector<ProcessSample>& samples);

// Returns false when the row moved into its BuildKit container (grouping on);
// a BuildKit row is returned to its distro when grouping is off.
bool buildkit_claim_row(bool group, BuildKitContainers& containers, ResourceRow& row);

// buildkit_claim_row over every row, dropping the claimed ones, order kept.
void docker_group_buildkit_rows(std::vector<ResourceRow>& rows, bool group, BuildKitContainers& containers);

// The label of the distro a row was sampled from.
std::optional<std::string> row_distro_label(const ResourceRow& row);

// Copies of the rows whose distro label equals `name` byte for byte.
std::vector<ResourceRow> docker_container_rows_for(std::span<const ResourceRow> rows, std::string_view name);

}  // namespace qorvex
