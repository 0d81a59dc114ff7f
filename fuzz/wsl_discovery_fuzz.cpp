// Fuzz target for wsl.exe's own output: the UTF-16LE / UTF-8 decision and
// decoders, the default-distro and running-distro parsers, and the distro
// selection built on their answers. Input: one flag byte (bit 0: the listing
// run failed, bit 1: the default run failed, bit 2: primary only, bit 3: an
// explicit name is given), one byte giving the length of the default run's
// bytes, those bytes, then the listing run's bytes (standard error instead
// of standard output for a failed run). The explicit name is the default
// run's bytes as UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector.hpp"
#include "exec.hpp"
#include "multiwsl.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A plain UTF-16LE decoder to compare against: pairs of bytes, low first, an
// odd last byte dropped, a lone surrogate as U+FFFD.
std::string reference_utf16le(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      qorvex::utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      qorvex::utf8_append(out, 0xFFFD);
    } else {
      qorvex::utf8_append(out, u);
    }
  }
  return out;
}

bool has_zero_at_odd_index(std::string_view bytes) {
  for (std::size_t i = 1; i < bytes.size(); i += 2) {
    if (bytes[i] == '\0') return true;
  }
  return false;
}

void check_decoding(std::string_view bytes) {
  const std::string utf16 = qorvex::utf16le_decode_lenient(bytes);
  require(utf16 == reference_utf16le(bytes));
  const std::string text = qorvex::multiwsl_decode_output(bytes);
  require(qorvex::utf8_validate(text).ok());
  if (has_zero_at_odd_index(bytes)) {
    require(text == utf16);
  } else {
    require(text.find('\0') == std::string::npos);
  }
}

// An error's message is readable text that says which run failed.
void check_error(const qorvex::Error& error) {
  require(!error.message.empty() && qorvex::utf8_validate(error.message).ok());
}

// A listed or default name: trimmed and not empty. (The default run prints
// one variable's value, which is taken whole, line breaks and all.)
void check_name(std::string_view name) {
  require(!name.empty() && qorvex::trim(name) == name && qorvex::utf8_validate(name).ok());
}

class NoDiscovery final : public qorvex::DistroDiscovery {
 public:
  [[nodiscard]] qorvex::Result<std::vector<std::string>> list() override { return std::vector<std::string>{}; }
};

class NoSampler final : public qorvex::DistroSampler {
 public:
  [[nodiscard]] qorvex::Result<qorvex::DistroSample> sample() override { return qorvex::Error::msg("not sampled"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string_view default_bytes = rest.substr(0, data[1]);
  const std::string_view listing_bytes = rest.substr(default_bytes.size());

  check_decoding(default_bytes);
  check_decoding(listing_bytes);

  qorvex::CommandOutput default_run;
  default_run.exit_code = (flags & 2) != 0 ? 0x8000FFFFu : 0;
  ((flags & 2) != 0 ? default_run.stderr_bytes : default_run.stdout_bytes) = std::string(default_bytes);
  qorvex::CommandOutput listing_run;
  listing_run.exit_code = (flags & 1) != 0 ? 1 : 0;
  ((flags & 1) != 0 ? listing_run.stderr_bytes : listing_run.stdout_bytes) = std::string(listing_bytes);

  const auto default_distro = qorvex::multiwsl_default_distro_from_output(default_run);
  if (default_distro.ok()) {
    if (*default_distro) check_name(**default_distro);
  } else {
    check_error(default_distro.error());
  }
  const auto running = qorvex::multiwsl_running_distros_from_output(listing_run);
  if (running.ok()) {
    for (const std::string& name : *running) {
      check_name(name);
      require(name.find('\n') == std::string::npos);  // one name a line
    }
  } else {
    check_error(running.error());
  }

  // The selection on these answers, with samplers that never run.
  qorvex::DistroBackend backend;
  backend.default_distro = [&]() -> qorvex::Result<std::optional<std::string>> { return default_distro; };
  backend.running_distros = [&]() -> qorvex::Result<std::vector<std::string>> { return running; };
  backend.make_sampler = [](const std::string&, const std::optional<std::string>&) {
    return std::unique_ptr<qorvex::DistroSampler>(std::make_unique<NoSampler>());
  };
  backend.make_discovery = [] { return std::unique_ptr<qorvex::DistroDiscovery>(std::make_unique<NoDiscovery>()); };
  std::optional<std::string> explicit_name;
  if ((flags & 8) != 0) explicit_name = qorvex::utf8_decode_lenient(default_bytes);
  const bool primary_only = (flags & 4) != 0;
  const auto selection = qorvex::collector_select_distros(backend, explicit_name, primary_only);
  if (selection.ok()) {
    require(!selection->primary.empty() && selection->primary_sampler != nullptr);
    if (primary_only) require(selection->additional.empty());
    for (const auto& additional : selection->additional) {
      require(!qorvex::ascii_iequals(additional.name, selection->primary) && additional.sampler != nullptr);
    }
  } else {
    check_error(selection.error());
  }
  return 0;
}
