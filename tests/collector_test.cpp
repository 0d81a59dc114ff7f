// Tests of WSL distro selection and the WSL pass over a recording stand-in
// back end (no process is started).
#include "collector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_env.hpp"

namespace qorvex {
namespace {

using Names = std::vector<std::string>;

// What the stand-in answers, and every call it received, in order.
struct FakeWsl {
  // What default_distro answers on every call: it is returned as is and never consumed, and it
  // starts as a successful result holding no name, which selection treats as "no default distro".
  Result<std::optional<std::string>> default_result = std::optional<std::string>{};
  std::deque<Result<Names>> listings;              // the running-list runs and discovery lists, in call order
  std::map<std::string, std::string> sample_errors;  // distro -> error text
  std::set<std::string> stuck;                       // distros whose runs time out
  // Each call as text, such as "default", "running", "list" or "sample Debian as Debian". Tests
  // compare it with the expected order, and they clear it between selection and passes so that
  // only the later calls count.
  Names calls;

  // running_distros and FakeDiscovery::list both draw from this one queue, so queued results must
  // follow the order in which selection and passes ask. Once the queue runs dry, every further
  // call gets an empty name list rather than an error.
  Result<Names> next_listing() {
    if (listings.empty()) return Names{};
    Result<Names> next = listings.front();
    listings.pop_front();
    return next;
  }
};

// Records the run before answering. A stuck distro wins over a configured error, and that error
// wins over success. A success holds exactly one process named after the distro, so callers can
// tell which distro a sample came from.
class FakeSampler final : public DistroSampler {
 public:
  FakeSampler(std::shared_ptr<FakeWsl> wsl, std::string distro, std::optional<std::string> source)
      : wsl_(std::move(wsl)), distro_(std::move(distro)), source_(std::move(source)) {}
  Result<DistroSample> sample() override {
    // For example, distro "Debian" with source "Debian" logs "sample Debian as Debian", and
    // "Ubuntu" with no source logs "sample Ubuntu primary".
    wsl_->calls.push_back("sample " + distro_ + (source_ ? " as " + *source_ : std::string(" primary")));
    // The timed_out kind matters: TimedOutRunsAreAskedOnce checks ErrorKind::TimedOut and relies
    // on such runs not being repeated.
    if (wsl_->stuck.contains(distro_)) return Error::timed_out("command exceeded 60000 ms");
    if (auto error = wsl_->sample_errors.find(distro_); error != wsl_->sample_errors.end()) {
      return Error::msg(error->second);
    }
    DistroSample sample;
    ProcessSample process;
    process.name = distro_;  // tells the samples apart
    // The source is copied into the process so the sample carries the label it was made with; the
    // wsl.exe test checks the same field.
    process.source = source_;
    process.environment = Environment::Wsl;
    sample.processes.push_back(process);
    return sample;
  }

 private:
  std::shared_ptr<FakeWsl> wsl_;
  std::string distro_;
  std::optional<std::string> source_;
};

// Logs "list" and then takes the next queued listing, the same queue that running_distros uses
// during selection.
class FakeDiscovery final : public DistroDiscovery {
 public:
  explicit FakeDiscovery(std::shared_ptr<FakeWsl> wsl) : wsl_(std::move(wsl)) {}
  Result<Names> list() override {
    wsl_->calls.push_back("list");
    return wsl_->next_listing();
  }

 private:
  std::shared_ptr<FakeWsl> wsl_;
};

// Each lambda holds its own copy of the shared_ptr, so the backend and every sampler or discovery
// it makes keep the FakeWsl alive and all write to the same call log. Making a sampler logs
// nothing; only sample() does, so the log shows what ran, not what was built.
DistroBackend fake_backend(const std::shared_ptr<FakeWsl>& wsl) {
  DistroBackend backend;
  backend.default_distro = [wsl] {
    wsl->calls.emplace_back("default");
    return wsl->default_result;
  };
  backend.running_distros = [wsl] {
    wsl->calls.emplace_back("running");
    return wsl->next_listing();
  };
  backend.make_sampler = [wsl](const std::string& distro,
                               const std::optional<std::string>& source) -> std::unique_ptr<DistroSampler> {
    return std::make_unique<FakeSampler>(wsl, distro, source);
  };
  backend.make_discovery = [wsl]() -> std::unique_ptr<DistroDiscovery> { return std::make_unique<FakeDiscovery>(wsl); };
  return backend;
}

// Keeps the selection's own order and its duplicates, unlike pass_samples, so tests can check
// both.
Names additional_names(const DistroSelection& selection) {
  Names names;
  for (const auto& pair : selection.additional) names.push_back(pair.name);
  return names;
}

// The additional samples of a pass as "name:sampled distro", sorted (the
// order of a pass is not defined).
Names pass_samples(const WslPass& pass) {
  Names names;
  // at(0) is always the only process of a fake sample. For example, "Debian:Debian" means the pair
  // named Debian was sampled through the distro Debian.
  for (const auto& [name, sample] : pass.additional) names.push_back(name + ":" + sample.processes.at(0).name);
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the names by value and returns a sorted copy, for comparing call logs whose sample order a
// pass does not fix.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A discovery that succeeded but found no default, as opposed to a failed Result.
const Result<std::optional<std::string>> kNoDefault = std::optional<std::string>{};
// The base error of a failed selection; when discoveries failed, "; discovery failures: " and
// their warnings follow it, as the table shows.
const std::string kNoDistro = "no WSL distribution is available; install one or pass --distro NAME";

// ---------------------------------------------------------------------------
// Selection

TEST(CollectorSelectDistros, Table) {
  // One selection scenario: the inputs first, then the expected outcome. listings is queued in
  // order, and an empty error means selection must succeed.
  struct Case {
    std::string name;
    std::optional<std::string> explicit_name;
    bool primary_only = false;
    Result<std::optional<std::string>> default_result = std::optional<std::string>{};
    std::vector<Result<Names>> listings;
    // Expected:
    std::string error;  // empty: selection succeeds
    std::string primary;
    Names warnings;
    Names additional;
    Names calls;
  };
  // These messages show how failures are wrapped: a default failure becomes "default WSL distro
  // discovery unavailable: " plus the message.
  const Error default_failed = Error::msg("wsl.exe default distro discovery failed: boom");
  const Error list_failed = Error::msg("wsl.exe distro discovery failed: down");
  // Rules the table pins down: an explicit name with primary_only makes no call; an explicit name
  // never asks for the default; a blank explicit name counts as absent, but " Arch " is kept
  // untrimmed; the primary is removed from the list ignoring ASCII case, while duplicates stay;
  // with primary_only, a list failure is worded "running WSL distro fallback discovery", otherwise
  // "additional WSL distro discovery". In the last case, the listed name that differs from the
  // default only by an ASCII letter's case is removed, and the one that differs in multibyte bytes
  // is kept.
  const std::vector<Case> cases = {
      {"explicit with primary_only runs nothing", "Arch", true, std::optional<std::string>("Ubuntu"),
       {Names{"Ubuntu"}}, "", "Arch", {}, {}, {}},
      {"explicit name is used unchanged", " Arch ", true, kNoDefault, {}, "", " Arch ", {}, {}, {}},
      {"explicit without primary_only lists but skips default", "arch", false, std::optional<std::string>("Ubuntu"),
       {Names{"Ubuntu", "Arch", "Debian"}}, "", "arch", {}, {"Ubuntu", "Debian"}, {"running"}},
      {"no default, primary_only: first running distro", std::nullopt, true, kNoDefault, {Names{"A", "B"}}, "", "A", {}, {},
       {"default", "running"}},
      {"default with primary_only skips the list", std::nullopt, true, std::optional<std::string>("Ubuntu"),
       {Names{"A"}}, "", "Ubuntu", {}, {}, {"default"}},
      {"case-insensitive primary removal keeps duplicates", std::nullopt, false,
       std::optional<std::string>("Ubuntu"), {Names{"ubuntu", "Debian", "Debian"}}, "", "Ubuntu", {},
       {"Debian", "Debian"}, {"default", "running"}},
      {"both discoveries fail with primary_only", std::nullopt, true, default_failed, {list_failed},
       kNoDistro + "; discovery failures: default WSL distro discovery unavailable: wsl.exe default distro discovery "
                   "failed: boom; running WSL distro fallback discovery unavailable: wsl.exe distro discovery failed: "
                   "down",
       "", {}, {}, {"default", "running"}},
      {"both discoveries fail without primary_only", std::nullopt, false, default_failed, {list_failed},
       kNoDistro + "; discovery failures: default WSL distro discovery unavailable: wsl.exe default distro discovery "
                   "failed: boom; additional WSL distro discovery unavailable: wsl.exe distro discovery failed: down",
       "", {}, {}, {"default", "running"}},
      {"blank explicit with primary_only", " \t\u3000", true, std::optional<std::string>("Ubuntu"),
       {Names{"A"}}, kNoDistro, "", {}, {}, {}},
      {"empty explicit with primary_only", "", true, kNoDefault, {Names{"A"}}, kNoDistro, "", {}, {}, {}},
      {"blank explicit without primary_only falls back to the list", "  ", false,
       std::optional<std::string>("Ubuntu"), {Names{"A", "B"}}, "", "A", {}, {"B"}, {"running"}},
      {"default fails, list gives the primary", std::nullopt, false, default_failed, {Names{"A", "B"}}, "", "A",
       {"default WSL distro discovery unavailable: wsl.exe default distro discovery failed: boom"}, {"B"},
       {"default", "running"}},
      {"default fails, fallback list gives the primary", std::nullopt, true, default_failed, {Names{"A", "B"}}, "",
       "A", {"default WSL distro discovery unavailable: wsl.exe default distro discovery failed: boom"}, {},
       {"default", "running"}},
      {"list fails with a default", std::nullopt, false, std::optional<std::string>("Ubuntu"), {list_failed}, "",
       "Ubuntu", {"additional WSL distro discovery unavailable: wsl.exe distro discovery failed: down"}, {},
       {"default", "running"}},
      {"nothing anywhere", std::nullopt, false, kNoDefault, {Names{}}, kNoDistro, "", {}, {}, {"default", "running"}},
      {"non-ASCII names compare exactly", std::nullopt, false, std::optional<std::string>("\xC3\x89t\xC3\xA9"),
       {Names{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\xA9"}}, "", "\xC3\x89t\xC3\xA9", {}, {"\xC3\xA9t\xC3\xA9"},
       {"default", "running"}},
  };
  // Each case gets a fresh FakeWsl, so neither the call log nor the queue carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wsl = std::make_shared<FakeWsl>();
    wsl->default_result = c.default_result;
    wsl->listings.assign(c.listings.begin(), c.listings.end());
    auto selection = collector_select_distros(fake_backend(wsl), c.explicit_name, c.primary_only);
    // The log is checked before any sampler runs, so it holds only the discovery work done by
    // selection.
    EXPECT_EQ(wsl->calls, c.calls);
    if (!c.error.empty()) {
      ASSERT_FALSE(selection.ok());
      EXPECT_EQ(selection.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(selection.ok()) << selection.error().message;
    EXPECT_EQ(selection->primary, c.primary);
    EXPECT_EQ(selection->warnings, c.warnings);
    EXPECT_EQ(additional_names(*selection), c.additional);
    // In every case collect_additional is the inverse of primary_only.
    EXPECT_EQ(selection->collect_additional, !c.primary_only);
    ASSERT_TRUE(selection->primary_sampler && selection->discovery);

    // The samplers are made for the right distros: the primary without a
    // source, every additional one labelled with its own name.
    wsl->calls.clear();
    // Running the samplers checks that they were built for the right distros with the right
    // labels, which the selection's names alone would not show.
    ASSERT_TRUE(selection->primary_sampler->sample().ok());
    for (auto& pair : selection->additional) ASSERT_TRUE(pair.sampler->sample().ok());
    Names expected_samples = {"sample " + c.primary + " primary"};
    // Additional samplers are labelled with their own listed name, so a pair "Debian" logs "sample
    // Debian as Debian".
    for (const auto& name : c.additional) expected_samples.push_back("sample " + name + " as " + name);
    EXPECT_EQ(wsl->calls, expected_samples);
  }
}

TEST(CollectorSelectStreamDistros, Table) {
  // Stream selection takes no primary_only flag. It is checked the same way, except that
  // additional must always come back empty.
  struct Case {
    std::string name;
    std::optional<std::string> explicit_name;
    Result<std::optional<std::string>> default_result = std::optional<std::string>{};
    std::vector<Result<Names>> listings;
    std::string error;
    std::string primary;
    Names warnings;
    Names calls;
  };
  // A bare message shows that the stream wrapper adds the same "default WSL distro discovery
  // unavailable: " prefix.
  const Error default_failed = Error::msg("boom");
  // When the default succeeds, only "default" runs and the queued listing stays unused. Failure
  // texts use the fallback wording that primary_only selection uses.
  const std::vector<Case> cases = {
      {"explicit", "Arch", std::optional<std::string>("Ubuntu"), {}, "", "Arch", {}, {}},
      {"default", std::nullopt, std::optional<std::string>("Ubuntu"), {Names{"Ubuntu", "A"}}, "", "Ubuntu", {},
       {"default"}},
      {"fallback warnings kept", std::nullopt, default_failed, {Names{"A", "B"}}, "", "A",
       {"default WSL distro discovery unavailable: boom"}, {"default", "running"}},
      {"error unchanged", std::nullopt, default_failed, {Error::msg("down")},
       kNoDistro + "; discovery failures: default WSL distro discovery unavailable: boom; running WSL distro fallback "
                   "discovery unavailable: down",
       "", {}, {"default", "running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wsl = std::make_shared<FakeWsl>();
    wsl->default_result = c.default_result;
    wsl->listings.assign(c.listings.begin(), c.listings.end());
    auto selection = collector_select_stream_distros(fake_backend(wsl), c.explicit_name);
    EXPECT_EQ(wsl->calls, c.calls);
    if (!c.error.empty()) {
      ASSERT_FALSE(selection.ok());
      EXPECT_EQ(selection.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(selection.ok());
    EXPECT_EQ(selection->primary, c.primary);
    EXPECT_EQ(selection->warnings, c.warnings);
    EXPECT_TRUE(selection->additional.empty());
    // Unlike plain selection, a stream selection must also hand out make_sampler, so the caller
    // can build samplers for distros found later.
    ASSERT_TRUE(selection->primary_sampler && selection->discovery && selection->make_sampler);
  }
}

// The samplers and the discovery run on other threads than the one that made them.
TEST(CollectorSelectStreamDistros, SamplersMoveToOtherThreads) {
  // The default succeeds, so stream selection asks only for it; the queued listing is left for the
  // discovery to draw.
  auto wsl = std::make_shared<FakeWsl>();
  wsl->default_result = std::optional<std::string>("Ubuntu");
  wsl->listings.push_back(Names{"Ubuntu", "Debian"});
  auto selection = collector_select_stream_distros(fake_backend(wsl), std::nullopt);
  ASSERT_TRUE(selection.ok());
  // Both objects are moved out so the worker thread owns the only handles while it runs.
  std::unique_ptr<DistroSampler> sampler = std::move(selection->primary_sampler);
  std::unique_ptr<DistroDiscovery> discovery = std::move(selection->discovery);
  std::optional<std::string> sampled;
  Names listed;
  // The lambda captures by reference, so join must come before the locals are read or go away.
  std::thread worker([&] {
    auto sample = sampler->sample();
    if (sample) sampled = sample->processes.at(0).name;
    // This draws the listing that selection never used, because no running call was needed.
    auto names = discovery->list();
    if (names) listed = *names;
  });
  // Joining before the checks means the worker's writes to sampled, listed and the FakeWsl log are
  // complete and visible.
  worker.join();
  EXPECT_EQ(sampled, std::optional<std::string>("Ubuntu"));
  EXPECT_EQ(listed, (Names{"Ubuntu", "Debian"}));
}

// ---------------------------------------------------------------------------
// Passes

TEST(CollectorSamplePass, PrimaryOnlyRunsNoListing) {
  // No default and no listing are queued: an explicit name with primary_only needs neither.
  auto wsl = std::make_shared<FakeWsl>();
  auto selection = collector_select_distros(fake_backend(wsl), std::string("Arch"), true);
  ASSERT_TRUE(selection.ok());
  // With collect_additional off, a pass samples the primary only and never lists.
  auto pass = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(pass->primary.processes.at(0).name, "Arch");
  EXPECT_TRUE(pass->additional.empty());
  EXPECT_TRUE(pass->warnings.empty());
  EXPECT_EQ(wsl->calls, (Names{"sample Arch primary"}));
}

TEST(CollectorSamplePass, PrimaryFailureEndsThePass) {
  auto wsl = std::make_shared<FakeWsl>();
  wsl->default_result = std::optional<std::string>("Ubuntu");
  wsl->listings.push_back(Names{"Ubuntu", "Debian"});
  // The primary's error must come back as the pass error, word for word.
  wsl->sample_errors["Ubuntu"] = "remote /proc collection for Ubuntu failed with exit code: 1: no";
  auto selection = collector_select_distros(fake_backend(wsl), std::nullopt, false);
  ASSERT_TRUE(selection.ok());
  wsl->calls.clear();
  auto pass = collector_sample_additional_distros(*selection);
  ASSERT_FALSE(pass.ok());
  EXPECT_EQ(pass.error().message, "remote /proc collection for Ubuntu failed with exit code: 1: no");
  // No listing follows a failed primary, so the pass stops at its first step.
  EXPECT_EQ(wsl->calls, (Names{"sample Ubuntu primary"}));
}

TEST(CollectorSamplePass, DuplicatesSampledOnceUnderTheFirstPair) {
  auto wsl = std::make_shared<FakeWsl>();
  wsl->default_result = std::optional<std::string>("Ubuntu");
  // Selection drops "ubuntu" ignoring case but keeps both "Debian" entries.
  wsl->listings.push_back(Names{"ubuntu", "Debian", "Debian"});
  auto selection = collector_select_distros(fake_backend(wsl), std::nullopt, false);
  ASSERT_TRUE(selection.ok());
  EXPECT_EQ(additional_names(*selection), (Names{"Debian", "Debian"}));
  wsl->calls.clear();
  // The pass listing repeats "Debian" and adds "UBUNTU". Each distro is sampled once under the
  // first matching pair, and both case variants of the primary are skipped.
  wsl->listings.push_back(Names{"ubuntu", "Debian", "Debian", "UBUNTU"});
  auto pass = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(pass_samples(*pass), (Names{"Debian:Debian"}));
  EXPECT_TRUE(pass->warnings.empty());
  EXPECT_EQ(wsl->calls, (Names{"sample Ubuntu primary", "list", "sample Debian as Debian"}));
  // The pass leaves the selection's pairs as they were.
  EXPECT_EQ(additional_names(*selection), (Names{"Debian", "Debian"}));
}

TEST(CollectorSamplePass, CaseVariantsAreSampledByTheKnownPair) {
  auto wsl = std::make_shared<FakeWsl>();
  wsl->default_result = std::optional<std::string>("Ubuntu");
  wsl->listings.push_back(Names{"Debian"});
  auto selection = collector_select_distros(fake_backend(wsl), std::nullopt, false);
  ASSERT_TRUE(selection.ok());
  wsl->calls.clear();
  // Two case variants survive the exact-text set; both meet the pair "Debian".
  wsl->listings.push_back(Names{"debian", "DEBIAN"});
  auto pass = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(pass_samples(*pass), (Names{"Debian:Debian", "Debian:Debian"}));
  EXPECT_EQ(additional_names(*selection), (Names{"Debian"}));
  EXPECT_EQ(wsl->calls, (Names{"sample Ubuntu primary", "list", "sample Debian as Debian", "sample Debian as Debian"}));
}

TEST(CollectorSamplePass, SelectionWarningsLeadEveryPass) {
  auto wsl = std::make_shared<FakeWsl>();
  wsl->default_result = Error::msg("boom");
  // One listing for selection, one for the first pass, then a failure for the second pass.
  wsl->listings = {Names{"A", "B"}, Names{"A", "B"}, Error::msg("down")};
  auto selection = collector_select_distros(fake_backend(wsl), std::nullopt, false);
  ASSERT_TRUE(selection.ok());
  const std::string selection_warning = "default WSL distro discovery unavailable: boom";

  auto first = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->primary.processes.at(0).name, "A");
  EXPECT_EQ(first->warnings, (Names{selection_warning}));
  EXPECT_EQ(pass_samples(*first), (Names{"B:B"}));

  auto second = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(second.ok());
  // Each pass's warnings start with a copy of the selection's warnings and add their own, while
  // selection->warnings itself stays unchanged.
  EXPECT_EQ(second->warnings,
            (Names{selection_warning, "additional WSL distro discovery unavailable: down"}));
  EXPECT_TRUE(second->additional.empty());
  EXPECT_EQ(selection->warnings, (Names{selection_warning}));
}

TEST(CollectorSamplePass, StoppedAndStartedDistros) {
  auto wsl = std::make_shared<FakeWsl>();
  wsl->default_result = std::optional<std::string>("Ubuntu");
  // Listings for selection and then three passes: Debian stops after the first pass, Fedora starts
  // in the second, and the third lists it as "fedora".
  wsl->listings = {Names{"Ubuntu", "Debian", "Arch"}, Names{"Ubuntu", "Debian", "Arch"},
                   Names{"Ubuntu", "Arch", "Fedora"}, Names{"Arch", "fedora"}};
  auto selection = collector_select_distros(fake_backend(wsl), std::nullopt, false);
  ASSERT_TRUE(selection.ok());

  auto first = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(pass_samples(*first), (Names{"Arch:Arch", "Debian:Debian"}));
  EXPECT_TRUE(first->warnings.empty());

  wsl->calls.clear();
  auto second = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(pass_samples(*second), (Names{"Arch:Arch", "Fedora:Fedora"}));
  // A known pair missing from the listing becomes a warning rather than a sample.
  EXPECT_EQ(second->warnings, (Names{"additional WSL Debian unavailable: distribution is no longer running"}));
  // The new distro is appended as a pair after the known ones, and the stopped one keeps its pair.
  EXPECT_EQ(additional_names(*selection), (Names{"Debian", "Arch", "Fedora"}));
  // Sorted, because a pass may run the additional samples in any order.
  EXPECT_EQ(sorted(wsl->calls),
            sorted({"sample Ubuntu primary", "list", "sample Arch as Arch", "sample Fedora as Fedora"}));

  // The stopped distro is reported again; the new one keeps its first name.
  auto third = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(third.ok());
  // "fedora" is matched ignoring case to the pair named "Fedora" and sampled through it, so the
  // pair keeps its first spelling.
  EXPECT_EQ(pass_samples(*third), (Names{"Arch:Arch", "Fedora:Fedora"}));
  EXPECT_EQ(third->warnings, (Names{"additional WSL Debian unavailable: distribution is no longer running"}));
  EXPECT_EQ(additional_names(*selection), (Names{"Debian", "Arch", "Fedora"}));
}

TEST(CollectorSamplePass, FailedAdditionalSampleIsAWarning) {
  auto wsl = std::make_shared<FakeWsl>();
  wsl->default_result = std::optional<std::string>("Ubuntu");
  wsl->listings = {Names{"Debian", "Arch"}, Names{"Debian", "Arch"}};
  // An additional distro's failure does not fail the pass; it becomes "additional WSL <name>
  // unavailable: " plus the error.
  wsl->sample_errors["Arch"] = "remote /proc collection for Arch failed with exit code: 1: gone";
  auto selection = collector_select_distros(fake_backend(wsl), std::nullopt, false);
  ASSERT_TRUE(selection.ok());
  auto pass = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(pass_samples(*pass), (Names{"Debian:Debian"}));
  EXPECT_EQ(pass->warnings,
            (Names{"additional WSL Arch unavailable: remote /proc collection for Arch failed with exit code: 1: gone"}));
}

TEST(CollectorSamplePass, PrimaryInAnotherCaseIsNeverAnAdditionalSample) {
  auto wsl = std::make_shared<FakeWsl>();
  // No default is set, and the explicit name means none is asked for. The selection listing and
  // the pass listing both hold only case variants of the primary.
  wsl->listings = {Names{"Ubuntu"}, Names{"UBUNTU", "ubuntu", "Ubuntu"}};
  auto selection = collector_select_distros(fake_backend(wsl), std::string("ubuntu"), false);
  ASSERT_TRUE(selection.ok());
  EXPECT_TRUE(selection->additional.empty());
  wsl->calls.clear();
  auto pass = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(pass.ok());
  EXPECT_TRUE(pass->additional.empty());
  EXPECT_TRUE(pass->warnings.empty());
  // The primary is sampled under the explicit spelling, and no variant of it is sampled again.
  EXPECT_EQ(wsl->calls, (Names{"sample ubuntu primary", "list"}));
}

// A run that timed out is not asked again with the same selection: the
// later passes take its error as their answer. Other failures are retried.
TEST(CollectorSamplePass, TimedOutRunsAreAskedOnce) {
  const Error timed_out = Error::timed_out("command exceeded 60000 ms");
  // Each case names what hangs. listings holds the selection's answer and then one per pass.
  struct Case {
    std::string name;
    std::set<std::string> stuck;
    std::vector<Result<Names>> listings;  // selection first, then one per pass
    std::vector<std::string> error;       // per pass; empty: the pass succeeds
    std::vector<Names> warnings;          // per successful pass
    Names calls;                          // of the three passes
  };
  const std::string arch_stuck = "additional WSL Arch unavailable: command exceeded 60000 ms";
  const std::string list_stuck = "additional WSL distro discovery unavailable: command exceeded 60000 ms";
  // Traced: a stuck Arch is sampled only in pass 1, and later passes reuse its warning. A
  // timed-out selection listing means no pass ever lists; its warning appears twice, once from the
  // selection and once from the pass. A timed-out pass-1 listing means no later list call. A stuck
  // primary runs once, and all three passes fail with its error.
  const std::vector<Case> cases = {
      {"an additional distro", {"Arch"}, {Names{"Ubuntu", "Arch", "Debian"}},
       {"", "", ""}, {{arch_stuck}, {arch_stuck}, {arch_stuck}},
       {"sample Ubuntu primary", "list", "sample Arch as Arch", "sample Debian as Debian",
        "sample Ubuntu primary", "list", "sample Debian as Debian",
        "sample Ubuntu primary", "list", "sample Debian as Debian"}},
      {"the listing of the selection", {}, {timed_out},
       {"", "", ""}, {{list_stuck, list_stuck}, {list_stuck, list_stuck}, {list_stuck, list_stuck}},
       {"sample Ubuntu primary", "sample Ubuntu primary", "sample Ubuntu primary"}},
      {"the listing of pass 1", {}, {Names{"Ubuntu"}, timed_out},
       {"", "", ""}, {{list_stuck}, {list_stuck}, {list_stuck}},
       {"sample Ubuntu primary", "list", "sample Ubuntu primary", "sample Ubuntu primary"}},
      {"the primary distro", {"Ubuntu"}, {Names{"Ubuntu"}},
       {"command exceeded 60000 ms", "command exceeded 60000 ms", "command exceeded 60000 ms"}, {},
       {"sample Ubuntu primary"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wsl = std::make_shared<FakeWsl>();
    wsl->default_result = std::optional<std::string>("Ubuntu");
    wsl->stuck = c.stuck;
    wsl->listings.assign(c.listings.begin(), c.listings.end());
    // Every further listing answers with the first one's names.
    for (int pass = 0; pass < 3; ++pass) wsl->listings.push_back(Names{"Ubuntu", "Arch", "Debian"});
    auto selection = collector_select_distros(fake_backend(wsl), std::nullopt, false);
    ASSERT_TRUE(selection.ok()) << selection.error().message;
    wsl->calls.clear();
    // Counts the successful passes, because warnings holds entries only for passes that succeed.
    std::size_t sound = 0;
    for (std::size_t pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass + 1);
      auto result = collector_sample_additional_distros(*selection);
      if (!c.error[pass].empty()) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.error[pass]);
        // The cached error keeps its TimedOut kind, not only its text.
        EXPECT_EQ(result.error().kind, ErrorKind::TimedOut);
        continue;
      }
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->warnings, c.warnings.at(sound++));
    }
    EXPECT_EQ(wsl->calls, c.calls);
  }
}

TEST(CollectorSamplePass, OtherFailuresAreAskedAgain) {
  auto wsl = std::make_shared<FakeWsl>();
  wsl->default_result = std::optional<std::string>("Ubuntu");
  // The pass-1 listing fails with a plain error and Arch's sample always fails with one. The
  // following listings still name Arch, so retries show up in the log.
  wsl->listings = {Names{"Arch"}, Error::msg("down"), Names{"Arch"}, Names{"Arch"}};
  wsl->sample_errors["Arch"] = "gone";
  auto selection = collector_select_distros(fake_backend(wsl), std::nullopt, false);
  ASSERT_TRUE(selection.ok());
  wsl->calls.clear();
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(collector_sample_additional_distros(*selection).ok());
  // Plain failures are asked again: pass 1 lists and samples no additional distro, while passes 2
  // and 3 list again and try Arch each time.
  EXPECT_EQ(wsl->calls, (Names{"sample Ubuntu primary", "list", "sample Ubuntu primary", "list", "sample Arch as Arch",
                               "sample Ubuntu primary", "list", "sample Arch as Arch"}));
}

// ---------------------------------------------------------------------------
// The wsl.exe back end makes the wsl.exe sampler and discovery

TEST(CollectorWslBackend, MakesWslObjects) {
  // The real back end must hand out the wsl.exe types, and a sampler keeps the distro and source
  // it was made with.
  const DistroBackend backend = wsl_distro_backend();
  auto primary = backend.make_sampler("Ubuntu", std::nullopt);
  auto* wsl_primary = dynamic_cast<WslDistroSampler*>(primary.get());
  ASSERT_NE(wsl_primary, nullptr);
  EXPECT_EQ(wsl_primary->distro(), "Ubuntu");
  EXPECT_FALSE(wsl_primary->source().has_value());
  auto additional = backend.make_sampler("Debian", std::string("Debian"));
  auto* wsl_additional = dynamic_cast<WslDistroSampler*>(additional.get());
  ASSERT_NE(wsl_additional, nullptr);
  EXPECT_EQ(wsl_additional->source(), std::optional<std::string>("Debian"));
  auto discovery = backend.make_discovery();
  EXPECT_NE(dynamic_cast<WslDistroDiscovery*>(discovery.get()), nullptr);
}

TEST(CollectorWslBackend, SelectionAndPassThroughWslExe) {
  // Replays recorded wsl runs, and scope.calls("wsl") returns each run with its arguments.
  test::FakeScope scope("wsl_replay");
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";
  // The overload without a backend goes through wsl.exe, as the recorded runs below show.
  auto selection = collector_select_distros(std::nullopt, false);
  ASSERT_TRUE(selection.ok()) << selection.error().message;
  EXPECT_EQ(selection->primary, "Ubuntu");
  EXPECT_TRUE(selection->warnings.empty());
  // The only additional distro has a name made of non-ASCII bytes; it must pass through selection
  // and sampling byte for byte.
  EXPECT_EQ(additional_names(*selection), (Names{cjk}));

  auto pass = collector_sample_additional_distros(*selection);
  ASSERT_TRUE(pass.ok()) << pass.error().message;
  EXPECT_TRUE(pass->warnings.empty());
  EXPECT_TRUE(pass->primary.system.has_value());
  ASSERT_EQ(pass->additional.size(), 1U);
  EXPECT_EQ(pass->additional[0].first, cjk);
  EXPECT_EQ(pass->additional[0].second.processes.at(0).source, std::optional<std::string>(cjk));

  Names runs;
  for (const auto& call : scope.calls("wsl")) {
    std::string run;
    // Joins the arguments with single spaces so each run compares as one string.
    for (const auto& arg : call.args) run += (run.empty() ? "" : " ") + arg;
    runs.push_back(run);
  }
  // Selection runs the default query and one listing. The pass then samples the primary with -d,
  // lists again and samples the additional distro.
  EXPECT_EQ(runs, (Names{"-- sh", "--list --running --quiet", "-d Ubuntu -- sh", "--list --running --quiet",
                         "-d " + cjk + " -- sh"}));

  auto stream = collector_select_stream_distros(std::string("Ubuntu"));
  ASSERT_TRUE(stream.ok());
  // Still five runs after the stream selection, because an explicit primary needs no discovery.
  EXPECT_EQ(scope.calls("wsl").size(), 5U);  // an explicit primary runs nothing
}

}  // namespace
}  // namespace qorvex
