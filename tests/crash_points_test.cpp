// A conversion killed with SIGKILL at every call it makes, before the call and right after it,
// including while it publishes and while it removes the source. Each kill is followed by a fresh
// start-up sweep, and then: no temporary directory and no record may be left (a record killed
// before its first write is empty and goes; a reservation goes with the directory it names, or
// once its name is seen free on its device), the foreign file is untouched, every published NSP
// is byte-identical, and the source is gone only when its NSP is there. The kill comes from a hook of the shared fault-injection
// shim in the converting child; the production code is unchanged.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/recovery_sweep.h"
#include "tests/injected/conversion_harness.h"

namespace zorva {
namespace {

using fault::Call;
using harness::Event;
using harness::Sandbox;
using harness::SandboxOptions;
using harness::Step;

// Publishing by claim: from the creation of the empty file that claims the final name until our
// data replaces it, that file is where the NSP will be. Returns its name when the kill falls in
// there, and whether it falls before the record names the claim: such a claim cannot be proven
// ours, and the sweep leaves it.
struct ClaimWindow {
  std::string name;
  bool unrecorded = false;
};

ClaimWindow ClaimAt(const std::vector<Event>& events, std::size_t ordinal, bool after) {
  const auto position = [&](std::size_t i) { return 2 * i + 1; };  // between "before i" and "after i"
  const std::size_t kill = 2 * ordinal + (after ? 2 : 0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].step != Step::ClaimCreate || events[i].result < 0) continue;
    std::size_t recorded = events.size();
    std::size_t replaced = events.size();
    for (std::size_t j = i; j < events.size(); ++j) {
      if (events[j].step == Step::ClaimRecord && events[j].call == Call::Write && recorded == events.size()) {
        recorded = j;
      }
      if (events[j].step == Step::Rename && events[j].result == 0) {
        replaced = j;
        break;
      }
    }
    if (kill > position(i) && kill < position(replaced)) {
      return {events[i].object.substr(events[i].object.rfind('/') + 1), kill < position(recorded)};
    }
  }
  return {};
}

// Leaves out of `state` the empty claim named `name`, if it is there; returns whether it was.
bool SetAsideClaim(const Sandbox& sandbox, harness::DiskState& state, const std::string& name) {
  const auto claim = std::find(state.outputs.begin(), state.outputs.end(), name);
  if (name.empty() || claim == state.outputs.end() || test::StatOf(sandbox.output_dir() + "/" + name).st_size != 0) {
    return false;
  }
  state.outputs.erase(claim);
  return true;
}

void KillEverywhere(const SandboxOptions& options) {
  Sandbox sandbox(options);
  const std::vector<Event> events = harness::RecordConversion(sandbox);
  ASSERT_FALSE(events.empty());
  std::size_t kills = 0;
  std::size_t published = 0;
  std::size_t unrecorded_claims = 0;
  for (const std::size_t ordinal : harness::RepresentativeCalls(events)) {
    for (const bool after : {false, true}) {
      const Event& event = events[ordinal];
      SCOPED_TRACE(std::string("killed ") + (after ? "after " : "before ") + harness::StepName(event.step) +
                   ": call " + std::to_string(ordinal) + ", " + fault::CallName(event.call) + " " + event.object);
      sandbox.Reset();
      test::ChildProcess child([&](test::Channel&) {
        harness::RecordedCall target(events, ordinal);
        const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
          const bool here = target.Is(site);
          if (here && !after) ::raise(SIGKILL);
          const std::intptr_t result = harness::StandingConditions(sandbox, site, proceed);
          if (here) ::raise(SIGKILL);
          return result;
        });
        sandbox.Convert();
        return 0;
      });
      const int status = child.Wait();
      ASSERT_EQ(status, 128 + SIGKILL) << "the child was not killed: " << status;
      ++kills;

      const ClaimWindow claim = ClaimAt(events, ordinal, after);
      harness::DiskState state = harness::Inspect(sandbox);
      SetAsideClaim(sandbox, state, claim.name);
      harness::CheckUserFiles(sandbox, state);
      SweepRecoveryLeftovers();
      state = harness::Inspect(sandbox);
      if (claim.unrecorded && SetAsideClaim(sandbox, state, claim.name)) ++unrecorded_claims;
      harness::CheckUserFiles(sandbox, state);
      EXPECT_TRUE(state.temporary_directories.empty()) << "a temporary directory survived the sweep";
      EXPECT_TRUE(state.records.empty()) << "a record survived the sweep";
      if (state.outputs.size() > (options.existing_output ? 1u : 0u)) ++published;
    }
  }
  std::printf("%zu kills at %zu calls (of %zu), %zu after publishing, %zu left a claim not yet recorded\n", kills,
              kills / 2, events.size(), published, unrecorded_claims);
}

TEST(CrashPoints, BesideTheSourceUnderATakenNameWithSourceRemoval) {
  KillEverywhere({.output_beside_source = true, .existing_output = true, .remove_source = true});
}

TEST(CrashPoints, ByClaimingTheNameWithSourceRemoval) {
  KillEverywhere({.output_beside_source = false, .existing_output = true, .remove_source = true,
                  .no_exclusive_rename = true, .no_links = true});
}

TEST(CrashPoints, ThroughTheLinkFallbackWithSourceRemoval) {
  KillEverywhere({.output_beside_source = false, .fresh_state_home = true, .remove_source = true,
                  .no_exclusive_rename = true});
}

}  // namespace
}  // namespace zorva
