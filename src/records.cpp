// Texts of the record enumerations.
#include "records.hpp"

namespace qorvex {

std::string_view environment_text(Environment environment) {
  // A value outside the four variants falls through to "windows".
  switch (environment) {
    case Environment::Windows: return "windows";
    case Environment::Wsl: return "wsl";
    case Environment::Wslc: return "wslc";
    case Environment::Docker: return "docker";
  }
  // The same fallback holds for the display name and kind text below.
  return "windows";
}

std::string_view environment_display_name(Environment environment) {
  switch (environment) {
    case Environment::Windows: return "Windows";
    case Environment::Wsl: return "WSL";
    case Environment::Wslc: return "WSLC";
    case Environment::Docker: return "Docker";
  }
  return "Windows";
}

std::string_view resource_kind_text(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Process: return "process";
    case ResourceKind::Application: return "application";
    case ResourceKind::Container: return "container";
    case ResourceKind::Infra: return "infra";
    case ResourceKind::Host: return "host";
  }
  return "process";
}

// Parsing is an exact, case-sensitive match against environment_text, so "wsl" parses but the
// display name "WSL" gives nullopt.
std::optional<Environment> parse_environment(std::string_view text) {
  for (Environment e : {Environment::Windows, Environment::Wsl, Environment::Wslc, Environment::Docker}) {
    if (environment_text(e) == text) return e;
  }
  return std::nullopt;
}

// Like parse_environment, this tries each kind's text in turn; an empty or unknown text gives
// nullopt.
std::optional<ResourceKind> parse_resource_kind(std::string_view text) {
  for (ResourceKind k : {ResourceKind::Process, ResourceKind::Application, ResourceKind::Container,
                         ResourceKind::Infra, ResourceKind::Host}) {
    if (resource_kind_text(k) == text) return k;
  }
  return std::nullopt;
}

}  // namespace qorvex
