// WSL distro selection and the WSL pass of a one-shot measurement, over the
// wsl.exe back end or one handed in.
#include "collector.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "text.hpp"

namespace qorvex {

namespace {

// Starts every warning about a failed listing of additional distros.
// collector_select_stream_distros filters warnings by this text, so the wording and the filter
// must change together.
constexpr std::string_view kAdditionalDiscoveryPrefix = "additional WSL distro discovery unavailable:";

// A listing error with message X becomes this prefix, one space, then X.
std::string additional_discovery_warning(const Error& error) {
  return std::string(kAdditionalDiscoveryPrefix) + " " + error.message;
}

// Discovery failures follow the base text, joined by "; ". So warnings A and B give the base text,
// then "; discovery failures: A; B". With no warnings, only the base text remains.
std::string no_distro_message(const std::vector<std::string>& warnings) {
  std::string text = "no WSL distribution is available; install one or pass --distro NAME";
  if (!warnings.empty()) {
    text += "; discovery failures: ";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      if (i != 0) text += "; ";
      text += warnings[i];
    }
  }
  return text;
}

// Asks unless the same question already ran into its time limit, whose
// error is then the answer again; a new time-out is remembered in `timed_out`.
template <typename T, typename Ask>
Result<T> ask_unless_timed_out(std::optional<Error>& timed_out, Ask ask) {
  // A stored time-out is returned without calling ask, so once a slot holds a time-out, every
  // later ask through that slot fails at once.
  if (timed_out) return *timed_out;
  Result<T> answer = ask();
  // Only errors of kind TimedOut are stored. Any other failure leaves the slot empty, and the
  // question is asked again next time.
  if (!answer.ok() && answer.error().kind == ErrorKind::TimedOut) timed_out = answer.error();
  return answer;
}

// The distro's name is given as both factory arguments, whereas the primary sampler is made with
// no second argument.
AdditionalDistro make_additional(const DistroSamplerFactory& make_sampler, const std::string& name) {
  return AdditionalDistro{name, make_sampler(name, name)};
}

}  // namespace

Result<DistroSample> WslDistroSampler::sample() { return multiwsl_collect_distro(distro_, source_); }

Result<std::vector<std::string>> WslDistroDiscovery::list() { return multiwsl_running_distros(); }

// Each hook of this back end calls the multiwsl functions directly; callers of the overloads below
// can pass a DistroBackend of their own instead.
DistroBackend wsl_distro_backend() {
  DistroBackend backend;
  backend.default_distro = [] { return multiwsl_default_distro(); };
  backend.running_distros = [] { return multiwsl_running_distros(); };
  backend.make_sampler = [](const std::string& distro,
                            const std::optional<std::string>& source) -> std::unique_ptr<DistroSampler> {
    return std::make_unique<WslDistroSampler>(distro, source);
  };
  backend.make_discovery = []() -> std::unique_ptr<DistroDiscovery> { return std::make_unique<WslDistroDiscovery>(); };
  return backend;
}

Result<DistroSelection> collector_select_distros(const std::optional<std::string>& explicit_name,
                                                 bool primary_only) {
  return collector_select_distros(wsl_distro_backend(), explicit_name, primary_only);
}

// Works out the primary distro and, unless primary_only, the additional running ones. Discovery
// failures are gathered as warnings; only the lack of any primary distro is an error.
Result<DistroSelection> collector_select_distros(const DistroBackend& backend,
                                                 const std::optional<std::string>& explicit_name,
                                                 bool primary_only) {
  std::vector<std::string> warnings;

  // An explicit name, even a blank one, skips default discovery.
  std::optional<std::string> default_distro;
  if (!explicit_name) {
    // A failure here is only a warning, because the running list can still supply a primary.
    auto found = backend.default_distro();
    if (found) {
      default_distro = std::move(*found);
    } else {
      warnings.push_back("default WSL distro discovery unavailable: " + found.error().message);
    }
  }

  std::vector<std::string> running;
  std::optional<Error> listing_timed_out;
  // The running list is fetched whenever additional distros are wanted. In primary-only mode it is
  // fetched only when neither an explicit name nor a default distro is known, as the fallback
  // source of a primary.
  if (!(primary_only && (explicit_name || default_distro))) {
    // The slot starts empty, so this always asks. A time-out recorded here is handed on to the
    // selection, so later passes return that error without listing again.
    auto listed = ask_unless_timed_out<std::vector<std::string>>(listing_timed_out, backend.running_distros);
    if (listed) {
      running = std::move(*listed);
    } else if (primary_only) {
      warnings.push_back("running WSL distro fallback discovery unavailable: " + listed.error().message);
    } else {
      warnings.push_back(additional_discovery_warning(listed.error()));
    }
  }

  std::optional<std::string> primary;
  // Order of precedence: a non-blank explicit name, then the default distro, then the first
  // running distro in listing order.
  if (explicit_name && !is_blank(*explicit_name)) {
    primary = *explicit_name;
  } else if (default_distro) {
    primary = *default_distro;
  } else if (!running.empty()) {
    primary = running.front();
  }
  // Without a primary, the error text includes every discovery warning gathered so far.
  if (!primary) return Error::msg(no_distro_message(warnings));

  DistroSelection selection;
  selection.primary = std::move(*primary);
  selection.warnings = std::move(warnings);
  selection.primary_sampler = backend.make_sampler(selection.primary, std::nullopt);
  if (!primary_only) {
    // Every running distro except the primary becomes an additional one. The primary is matched
    // ignoring ASCII case, so primary dev also skips a running DEV.
    for (const std::string& name : running) {
      if (ascii_iequals(name, selection.primary)) continue;
      selection.additional.push_back(make_additional(backend.make_sampler, name));
    }
  }
  // Discovery, the sampler factory and the listing time-out are kept so that each later pass can
  // list and sample again.
  selection.discovery = backend.make_discovery();
  selection.collect_additional = !primary_only;
  selection.make_sampler = backend.make_sampler;
  selection.timed_out.listing = std::move(listing_timed_out);
  return selection;
}

Result<StreamDistroSelection> collector_select_stream_distros(const std::optional<std::string>& explicit_name) {
  return collector_select_stream_distros(wsl_distro_backend(), explicit_name);
}

Result<StreamDistroSelection> collector_select_stream_distros(const DistroBackend& backend,
                                                              const std::optional<std::string>& explicit_name) {
  // Always primary-only, so no additional distros are set up. The stream result keeps the primary,
  // its sampler, discovery and the sampler factory, and drops warnings that start with the
  // additional-discovery prefix.
  auto selected = collector_select_distros(backend, explicit_name, true);
  if (!selected) return std::move(selected).error();
  DistroSelection& selection = *selected;
  std::erase_if(selection.warnings,
                [](const std::string& warning) { return warning.starts_with(kAdditionalDiscoveryPrefix); });
  StreamDistroSelection stream;
  stream.primary = std::move(selection.primary);
  stream.warnings = std::move(selection.warnings);
  stream.primary_sampler = std::move(selection.primary_sampler);
  stream.discovery = std::move(selection.discovery);
  stream.make_sampler = std::move(selection.make_sampler);
  return stream;
}

Result<WslPass> collector_sample_additional_distros(DistroSelection& selection) {
  // The primary is sampled first, and its failure fails the whole pass; after that, every problem
  // only adds a warning.
  auto primary = ask_unless_timed_out<DistroSample>(selection.timed_out.primary,
                                                    [&] { return selection.primary_sampler->sample(); });
  if (!primary) return std::move(primary).error();

  WslPass pass;
  pass.primary = std::move(*primary);
  // The selection's warnings are copied into every pass, so they repeat in each one.
  pass.warnings = selection.warnings;
  if (!selection.collect_additional) return pass;

  auto listed = ask_unless_timed_out<std::vector<std::string>>(selection.timed_out.listing,
                                                               [&] { return selection.discovery->list(); });
  // A failed listing keeps the primary sample and ends the pass with one warning.
  if (!listed) {
    pass.warnings.push_back(additional_discovery_warning(listed.error()));
    return pass;
  }
  // Exact duplicates go; names that differ only in case stay distinct here.
  const std::set<std::string> running(listed->begin(), listed->end());

  // A known additional distro missing from this listing, compared ignoring case, gets a warning.
  // It stays in the selection and keeps its sampler in case it runs again.
  for (const AdditionalDistro& known : selection.additional) {
    const bool still_running = std::any_of(running.begin(), running.end(), [&](const std::string& name) {
      return ascii_iequals(name, known.name);
    });
    if (!still_running) {
      pass.warnings.push_back("additional WSL " + known.name + " unavailable: distribution is no longer running");
    }
  }

  // The set is walked in sorted order, so additional samples come out sorted by name, not in
  // listing order.
  for (const std::string& name : running) {
    if (ascii_iequals(name, selection.primary)) continue;
    auto match = std::find_if(selection.additional.begin(), selection.additional.end(),
                              [&](const AdditionalDistro& known) { return ascii_iequals(known.name, name); });
    // A distro not seen before is appended with a new sampler and is sampled in this same pass.
    if (match == selection.additional.end()) {
      selection.additional.push_back(make_additional(selection.make_sampler, name));
      match = std::prev(selection.additional.end());
    }
    // The time-out slot is keyed by the known entry's name, so names that differ only in case
    // share one slot and one sampler.
    auto sample = ask_unless_timed_out<DistroSample>(selection.timed_out.additional[match->name],
                                                     [&] { return match->sampler->sample(); });
    if (sample) {
      pass.additional.emplace_back(match->name, std::move(*sample));
    } else {
      // A failed sample of one additional distro becomes a warning, and the remaining distros are
      // still sampled.
      pass.warnings.push_back("additional WSL " + match->name + " unavailable: " + sample.error().message);
    }
  }
  return pass;
}

}  // namespace qorvex
