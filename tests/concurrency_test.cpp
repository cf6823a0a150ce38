// Conversions that run at the same time: two programs converting the same source into the same
// folder while a third process sweeps leftovers again and again, and, inside one process, two
// converting threads (one of them cancelled halfway) beside a sweeping thread. Nothing may
// disturb anything: both NSPs are published under their own numbered names and are
// byte-identical, the cancelled conversion leaves nothing, the sweep removes nothing that is in
// use, and a source is removed only once no other converter has it open. The in-process test is
// the one to run under ThreadSanitizer (ZORVA_TSAN=ON).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/conversion_error.h"
#include "conversion/conversion_driver.h"
#include "storage/recovery_sweep.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/storage_test_util.h"
#include "tests/support/subprocess.h"

namespace zorva {
namespace {

using Clock = std::chrono::steady_clock;

std::string Bytes(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class Concurrency : public ::testing::Test {
 protected:
  test::ScopedStateHome state_;
  test::TempDir dir_;
};

#ifdef ZORVA_CLI_PATH
TEST_F(Concurrency, TwoProgramsConvertTheSameSourceWhileAThirdProcessSweeps) {
  // Large enough that the two conversions overlap for a good while even on a busy machine.
  fixture::FixtureSpec spec;
  spec.entries = {fixture::NcaEntry({{16384, 24u << 20, 3}}, fixture::Packing::Stream, 14,
                                    fixture::Content::Compressible)};
  const fixture::Fixture made = fixture::WriteFixture(dir_.path(), "template.nsz", spec);
  const std::string source_bytes = test::ReadFile(made.nsz_path);
  const std::string expected = Bytes(made.expected_nsp);
  std::filesystem::remove(made.nsz_path);
  const test::Environment environment = {
      {"HOME", state_.root()}, {"XDG_STATE_HOME", state_.state_home()}, {"LANG", "C"}, {"LC_ALL", std::nullopt}};

  int overlapping_rounds = 0;
  for (int round = 0; round < 6; ++round) {
    const bool delete_sources = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (delete_sources ? " with --delete-sources" : ""));
    const std::string folder = dir_ / ("round" + std::to_string(round));
    std::filesystem::create_directories(folder);
    const std::string source = folder + "/Game.nsz";
    test::WriteFile(source, source_bytes);

    // The third process: one start-up sweep after another until told to stop.
    test::ChildProcess sweeper([](test::Channel& channel) {
      long sweeps = 0;
      do {
        SweepRecoveryLeftovers();
        ++sweeps;
      } while (!channel.Receive(0));
      channel.Send(std::to_string(sweeps));
      return 0;
    });

    std::vector<std::string> arguments = {ZORVA_CLI_PATH, "-q"};
    if (delete_sources) arguments.push_back("--delete-sources");
    arguments.push_back(source);
    test::ChildProcess first(arguments, {.environment = environment});
    test::ChildProcess second(arguments, {.environment = environment});
    // Evidence that both were writing at the same moment.
    bool overlapped = false;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < give_up && !overlapped && test::Exists(source) &&
           !(test::Exists(folder + "/Game.nsp") && test::Exists(folder + "/Game (1).nsp"))) {
      overlapped = test::TemporaryDirectoriesIn(folder).size() == 2;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    overlapping_rounds += overlapped ? 1 : 0;
    const test::ProcessResult one = first.Finish();
    const test::ProcessResult two = second.Finish();
    sweeper.channel().Send("stop");
    const std::optional<std::string> sweeps = sweeper.channel().Receive();
    sweeper.Wait();
    ASSERT_TRUE(sweeps.has_value());
    EXPECT_GT(std::stol(*sweeps), 0);

    const bool both = test::Exists(folder + "/Game (1).nsp");
    EXPECT_TRUE(test::ReadFile(folder + "/Game.nsp") == expected);
    if (both) {
      EXPECT_TRUE(test::ReadFile(folder + "/Game (1).nsp") == expected);
    }
    EXPECT_EQ(test::ListDirectory(folder).size(), (both ? 2u : 1u) + (test::Exists(source) ? 1u : 0u))
        << "something besides the source and the NSPs";
    EXPECT_TRUE(test::TemporaryDirectoriesIn(folder).empty());
    EXPECT_TRUE(test::ListDirectory(state_.recovery_dir()).empty());
    const int succeeded = (one.exit_status == 0 ? 1 : 0) + (two.exit_status == 0 ? 1 : 0);
    if (!delete_sources) {
      EXPECT_TRUE(both);
      EXPECT_EQ(succeeded, 2) << one.standard_output << two.standard_output;
      EXPECT_TRUE(test::ReadFile(source) == source_bytes);
    } else if (test::Exists(source)) {
      // Each finished while the other still read the source, so both kept it (status 1).
      EXPECT_TRUE(both);
      EXPECT_EQ(succeeded, 0) << one.standard_output << two.standard_output;
      EXPECT_TRUE(test::ReadFile(source) == source_bytes);
    } else {
      // One removed it, after the other had finished reading it (both NSPs) or before the other
      // opened it (which then fails to open it: one NSP). Never while it was being read.
      EXPECT_EQ(succeeded, 1) << one.standard_output << two.standard_output;
    }
  }
  EXPECT_GT(overlapping_rounds, 0) << "the two programs never converted at the same moment";
  std::printf("%d of 6 rounds with both programs converting at the same moment\n", overlapping_rounds);
}
#endif

// The progress a converting thread hands to the thread that watches it, as the window does.
struct SharedProgress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> finished{false};
};

TEST_F(Concurrency, ConvertingThreadsOneCancelledBesideASweepingThread) {
  const fixture::Fixture kept = fixture::WriteFixture(dir_.path(), "Kept.nsz", fixture::WellFormedLayouts()[0].spec);
  const fixture::Fixture stopped = fixture::WriteFixture(dir_.path(), "Stopped.nsz", fixture::WellFormedLayouts()[2].spec);

  SharedProgress kept_progress;
  SharedProgress stopped_progress;
  CancelFlag never{false};
  CancelFlag cancel{false};
  std::string kept_outcome;
  std::string stopped_outcome;
  // With `hold_at_half`, the converting thread waits at its halfway report until its flag is set
  // by the watching thread, so the cancellation lands in the middle whatever the speed.
  const auto convert = [](const fixture::Fixture& fixture, const std::string& output, SharedProgress& progress,
                          CancelFlag& flag, bool hold_at_half, std::string& outcome) {
    return std::thread([&fixture, output, &progress, &flag, hold_at_half, &outcome] {
      outcome = test::Outcome([&] {
        ConvertNszToNsp(fixture.nsz_path, output,
                        [&](Progress p) {
                          progress.total.store(p.total);
                          progress.done.store(p.done);
                          while (hold_at_half && p.done * 2 >= p.total && !flag.load()) std::this_thread::yield();
                        },
                        &flag, true, false);
      });
      progress.finished.store(true);
    });
  };
  std::atomic<bool> stop_sweeping{false};
  std::atomic<long> sweeps{0};
  std::thread sweeper([&] {
    while (!stop_sweeping.load()) {
      SweepRecoveryLeftovers();
      sweeps.fetch_add(1);
    }
  });
  std::thread first = convert(kept, dir_ / "Kept.nsp", kept_progress, never, false, kept_outcome);
  std::thread second = convert(stopped, dir_ / "Stopped.nsp", stopped_progress, cancel, true, stopped_outcome);

  // The watching thread cancels the second conversion once it is halfway.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < give_up && !stopped_progress.finished.load()) {
    const std::uint64_t total = stopped_progress.total.load();
    if (total != 0 && stopped_progress.done.load() * 2 >= total) cancel.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  first.join();
  second.join();
  stop_sweeping.store(true);
  sweeper.join();

  EXPECT_EQ(kept_outcome, "ok");
  EXPECT_TRUE(test::ReadFile(dir_ / "Kept.nsp") == Bytes(kept.expected_nsp));
  EXPECT_EQ(stopped_outcome, "cancelled");
  EXPECT_FALSE(test::Exists(dir_ / "Stopped.nsp"));
  EXPECT_TRUE(test::TemporaryDirectoriesIn(dir_.path()).empty());
  EXPECT_TRUE(test::ListDirectory(state_.recovery_dir()).empty());
  EXPECT_GT(sweeps.load(), 0);
  EXPECT_EQ(kept_progress.done.load(), kept_progress.total.load());
}

}  // namespace
}  // namespace zorva
