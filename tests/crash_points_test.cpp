// A conversion killed with SIGKILL at every call it makes, before the call and right after it,
// including while it publishes and while it removes the source. Each kill is followed by a fresh
// start-up sweep, and then: no temporary directory and no record may be left (the one exception
// being a conversion killed between creating its record and writing the identities into it: an
// empty record proves nothing and stays, and a reservation may stay with the empty directory it
// names), the foreign file is untouched, every published NSP is byte-identical, and the source
// is gone only when its NSP is there. The kill comes from a hook of the shared fault-injection
// shim in the converting child; the production code is unchanged.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// From the creation of a record to the write that completes it: a kill here leaves an empty
// record or a reservation. The conversion's record (complete with its last write, the
// identities) and the one source removal writes (complete with its only write) each have one.
bool InCreationWindow(const std::vector<Event>& events, std::size_t ordinal, bool after) {
  const auto inside = [&](const auto& creates, const auto& writes, bool last_write) {
    std::size_t created = events.size();
    std::size_t written = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (creates(events[i]) && events[i].result >= 0 && created == events.size()) created = i;
      if (writes(events[i]) && (last_write || written == events.size())) written = i;
    }
    return after ? ordinal >= created && ordinal < written : ordinal > created && ordinal <= written;
  };
  const auto removal_record = [](const Event& event, Call call) {
    return event.step == Step::RemovalRecord && event.call == call;
  };
  return inside([](const Event& e) { return e.step == Step::RecordCreate; },
                [](const Event& e) { return e.step == Step::RecordWrite; }, true) ||
         inside([&](const Event& e) { return removal_record(e, Call::OpenAt); },
                [&](const Event& e) { return removal_record(e, Call::Write); }, false);
}

void KillEverywhere(const SandboxOptions& options) {
  Sandbox sandbox(options);
  const std::vector<Event> events = harness::RecordConversion(sandbox);
  ASSERT_FALSE(events.empty());
  std::size_t kills = 0;
  std::size_t incomplete = 0;
  std::size_t published = 0;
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

      harness::DiskState state = harness::Inspect(sandbox);
      harness::CheckUserFiles(sandbox, state);
      SweepRecoveryLeftovers();
      state = harness::Inspect(sandbox);
      harness::CheckUserFiles(sandbox, state);
      if (InCreationWindow(events, ordinal, after)) {
        EXPECT_TRUE(harness::IsIncompleteCreation(sandbox, state) ||
                    (state.temporary_directories.empty() && state.records.empty()));
        if (!state.records.empty()) ++incomplete;
      } else {
        EXPECT_TRUE(state.temporary_directories.empty()) << "a temporary directory survived the sweep";
        EXPECT_TRUE(state.records.empty()) << "a record survived the sweep";
      }
      if (state.outputs.size() > (options.existing_output ? 1u : 0u)) ++published;
    }
  }
  std::printf("%zu kills at %zu calls (of %zu), %zu left an incomplete record, %zu after publishing\n", kills,
              kills / 2, events.size(), incomplete, published);
}

TEST(CrashPoints, BesideTheSourceUnderATakenNameWithSourceRemoval) {
  KillEverywhere({.output_beside_source = true, .existing_output = true, .remove_source = true});
}

TEST(CrashPoints, ThroughTheLinkFallbackWithSourceRemoval) {
  KillEverywhere({.output_beside_source = false, .fresh_state_home = true, .remove_source = true,
                  .no_exclusive_rename = true});
}

}  // namespace
}  // namespace zorva
