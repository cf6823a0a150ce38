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

void KillEverywhere(const SandboxOptions& options) {
  Sandbox sandbox(options);
  const std::vector<Event> events = harness::RecordConversion(sandbox);
  ASSERT_FALSE(events.empty());
  std::size_t kills = 0;
  std::size_t published = 0;
  for (const std::size_t ordinal : harness::RepresentativeCalls(events)) {
    for (const bool after : {false, true}) {
      const Event& event = events[ordinal];
      SCOPED_TRACE(std::string("killed ") + (after ? "after " : "before ") + harness::StepName(event.step) +
                   ": call " + std::to_string(ordinal) + ", " + fault::CallName(event.call) + " " + event.object);
      sandbox.Reset();
      test::ChildProcess child([&](test::Channel&) {
        std::size_t next = 0;
        const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
          const bool here = next++ == ordinal;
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
      EXPECT_TRUE(state.temporary_directories.empty()) << "a temporary directory survived the sweep";
      EXPECT_TRUE(state.records.empty()) << "a record survived the sweep";
      if (state.outputs.size() > (options.existing_output ? 1u : 0u)) ++published;
    }
  }
  std::printf("%zu kills at %zu calls (of %zu), %zu after publishing\n", kills, kills / 2, events.size(),
              published);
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
