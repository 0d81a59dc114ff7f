// WSL distro selection: which distributions are observed as the primary and
// as additional distros, and one WSL pass over them. Runs no program itself:
// the samplers and the discovery do, through multiwsl.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "multiwsl.hpp"
#include "result.hpp"

namespace qorvex {

// Samples one distro. Owned behind the interface; movable between threads.
class DistroSampler {
 public:
  virtual ~DistroSampler() = default;
  [[nodiscard]] virtual Result<DistroSample> sample() = 0;
};

// Lists the running distributions. Owned behind the interface; no state.
class DistroDiscovery {
 public:
  virtual ~DistroDiscovery() = default;
  [[nodiscard]] virtual Result<std::vector<std::string>> list() = 0;
};

// The wsl.exe sampler: the full script for the primary distro (`source`
// absent), the process section with `source` as label otherwise.
class WslDistroSampler final : public DistroSampler {
 public:
  WslDistroSampler(std::string distro, std::optional<std::string> source)
      : distro_(std::move(distro)), source_(std::move(source)) {}
  [[nodiscard]] Result<DistroSample> sample() override;
  [[nodiscard]] const std::string& distro() const { return distro_; }
  [[nodiscard]] const std::optional<std::string>& source() const { return source_; }

 private:
  std::string distro_;
  std::optional<std::string> source_;
};

// The wsl.exe running-distro listing.
class WslDistroDiscovery final : public DistroDiscovery {
 public:
  [[nodiscard]] Result<std::vector<std::string>> list() override;
};

// Makes the sampler of one distro (`source` absent for the primary).
using DistroSamplerFactory =
    std::function<std::unique_ptr<DistroSampler>(const std::string& distro, const std::optional<std::string>& source)>;

// Where selection gets its answers from: wsl.exe in the program, a recording
// stand-in in the tests.
struct DistroBackend {
  std::function<Result<std::optional<std::string>>()> default_distro;
  std::function<Result<std::vector<std::string>>()> running_distros;
  DistroSamplerFactory make_sampler;
  std::function<std::unique_ptr<DistroDiscovery>()> make_discovery;
};

// The wsl.exe back end (multiwsl_default_distro, multiwsl_running_distros,
// WslDistroSampler, WslDistroDiscovery).
DistroBackend wsl_distro_backend();

// An additional distro: its name and its sampler (distro = source = name).
struct AdditionalDistro {
  std::string name;
  std::unique_ptr<DistroSampler> sampler;
};

// The wsl.exe questions of one measurement that ran into their time limit.
// A stuck distribution or listing is not asked again in the same
// measurement: its time-out error stands as the answer of every later pass.
struct WslTimeouts {
  std::optional<Error> primary;
  std::optional<Error> listing;  // the running list, also the one of the selection
  std::map<std::string, std::optional<Error>> additional;  // by the name of the selection's pair
};

struct DistroSelection {
  std::string primary;  // never empty
  std::vector<std::string> warnings;
  std::unique_ptr<DistroSampler> primary_sampler;
  std::vector<AdditionalDistro> additional;  // grows when a pass meets a new distro
  std::unique_ptr<DistroDiscovery> discovery;
  bool collect_additional = false;
  DistroSamplerFactory make_sampler;  // for distros a pass meets for the first time
  WslTimeouts timed_out;              // lives as long as the selection: one measurement
};

// The selection the stream engine starts with; `additional` is always empty.
struct StreamDistroSelection {
  std::string primary;
  std::vector<std::string> warnings;
  std::unique_ptr<DistroSampler> primary_sampler;
  std::vector<AdditionalDistro> additional;
  std::unique_ptr<DistroDiscovery> discovery;
  DistroSamplerFactory make_sampler;
};

// One WSL pass of a one-shot measurement.
struct WslPass {
  DistroSample primary;
  std::vector<std::pair<std::string, DistroSample>> additional;  // no defined order
  std::vector<std::string> warnings;                              // begins with the selection's
};

// Chooses the primary distro (`explicit_name` when not blank, else the
// default, else the first running distro) and, without `primary_only`, the
// other running distros.
[[nodiscard]] Result<DistroSelection> collector_select_distros(const std::optional<std::string>& explicit_name,
                                                               bool primary_only);
[[nodiscard]] Result<DistroSelection> collector_select_distros(const DistroBackend& backend,
                                                               const std::optional<std::string>& explicit_name,
                                                               bool primary_only);

// The selection with `primary_only` set, reshaped for the stream engine.
[[nodiscard]] Result<StreamDistroSelection> collector_select_stream_distros(
    const std::optional<std::string>& explicit_name);
[[nodiscard]] Result<StreamDistroSelection> collector_select_stream_distros(
    const DistroBackend& backend, const std::optional<std::string>& explicit_name);

// Samples the primary distro, lists the running distros and samples every
// additional one; fails only when the primary fails. May append distros.
// Asks nothing that already timed out with this selection (`timed_out`).
[[nodiscard]] Result<WslPass> collector_sample_additional_distros(DistroSelection& selection);

}  // namespace qorvex
