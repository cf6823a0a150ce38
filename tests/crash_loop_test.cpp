// The real zorva-nsz-convert program killed with SIGKILL at a random moment, over and over: one
// to three sources of varied fixtures (some of several MiB), beside their sources or into another
// folder, under names that are taken or free, with and without --delete-sources. After every kill
// a fresh start-up sweep runs, and then: no ".zorva-*.tmp" is left and no record either, every
// NSP is byte-identical to the one its source must give, foreign files are untouched, and a
// source is missing only when its NSP is there.
//
// The kill moments come from a seeded generator. The seed is printed and can be set with
// ZORVA_CRASH_SEED to replay the same choices and delays; ZORVA_CRASH_KILLS sets how many runs
// must end in a kill (120; runs that finish before their kill come on top).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "storage/recovery_record.h"
#include "storage/recovery_sweep.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/storage_test_util.h"
#include "tests/support/subprocess.h"

namespace zorva {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t EnvironmentNumber(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

struct Source {
  std::string bytes;
  std::string expected_nsp;
  double seconds = 0;  // one uninterrupted conversion by the program, measured
};

class CrashLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    mount_ = test::TmpfsMount::Create(base_ / "mnt", "size=1g,mode=0755", &reason);
    root_ = mount_ ? mount_->path() : base_.path();
    home_ = std::make_unique<test::ScopedEnv>("HOME", root_ + "/home");
    state_ = std::make_unique<test::ScopedEnv>("XDG_STATE_HOME", root_ + "/home/state");

    // Small ones, whose conversion is mostly start-up and publishing, and two of several MiB.
    std::vector<fixture::FixtureSpec> specs = {fixture::StandardSpec(1), fixture::StandardSpec(2)};
    std::vector<fixture::NamedSpec> layouts = fixture::WellFormedLayouts();
    specs.push_back(layouts[0].spec);
    specs.push_back(layouts[2].spec);
    std::filesystem::create_directories(root_ + "/pool");
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const fixture::Fixture made = fixture::WriteFixture(root_ + "/pool", std::to_string(i) + ".nsz", specs[i]);
      Source source;
      source.bytes = test::ReadFile(made.nsz_path);
      source.expected_nsp.assign(made.expected_nsp.begin(), made.expected_nsp.end());
      pool_.push_back(std::move(source));
    }
    std::filesystem::remove_all(root_ + "/pool");
    for (Source& source : pool_) Calibrate(source);
  }

  test::Environment Environment() const {
    return {{"HOME", root_ + "/home"}, {"XDG_STATE_HOME", root_ + "/home/state"}, {"LANG", "C"},
            {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}};
  }

  std::string recovery_dir() const { return root_ + "/home/state/zorva-nsz-converter/recovery"; }

  // Every iteration starts on a clean machine, the state home included.
  void Fresh() {
    for (const std::string& directory : {root_ + "/src", root_ + "/out", root_ + "/home"}) {
      std::filesystem::remove_all(directory);
      std::filesystem::create_directories(directory);
    }
  }

  // The program's own time for one conversion, so kills can be spread over a whole run.
  void Calibrate(Source& source) {
    Fresh();
    test::WriteFile(root_ + "/src/A.nsz", source.bytes);
    const Clock::time_point start = Clock::now();
    const test::ProcessResult result =
        test::RunProcess({ZORVA_CLI_PATH, "-q", root_ + "/src/A.nsz"}, Environment());
    source.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
    ASSERT_EQ(test::ReadFile(root_ + "/src/A.nsp"), source.expected_nsp);
  }

  test::TempDir base_;
  std::unique_ptr<test::TmpfsMount> mount_;
  std::string root_;
  std::unique_ptr<test::ScopedEnv> home_;
  std::unique_ptr<test::ScopedEnv> state_;
  std::vector<Source> pool_;
};

// "A.nsp" and "A (3).nsp" belong to the source "A.nsz".
std::string StemOf(const std::string& output) {
  std::string stem = output.substr(0, output.size() - 4);
  const std::string::size_type open = stem.rfind(" (");
  if (open != std::string::npos && stem.back() == ')') stem.resize(open);
  return stem;
}

// Whether a converted NSP (not a foreign file of the same name) exists in `directory`.
bool NewNspIn(const std::string& directory, const std::map<std::string, bool>& foreign) {
  for (const std::string& name : test::ListDirectory(directory)) {
    if (!EndsWith(name, ".nsp")) continue;
    const auto found = foreign.find(StemOf(name));
    if (found == foreign.end() || !found->second || name != StemOf(name) + ".nsp") return true;
  }
  return false;
}

TEST_F(CrashLoop, KilledAtRandomMomentsLeavesNothingTheNextStartCannotRemove) {
  const std::uint64_t seed = EnvironmentNumber("ZORVA_CRASH_SEED", std::random_device{}());
  const std::uint64_t kills = EnvironmentNumber("ZORVA_CRASH_KILLS", 120);
  std::printf("crash loop seed %llu (replay with ZORVA_CRASH_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  std::mt19937_64 random(seed);
  const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  constexpr const char* kForeign = "a file of the user's that merely has the NSP's name";

  std::size_t killed = 0;
  std::size_t finished = 0;
  std::size_t cleanup_pending = 0;  // killed after an NSP appeared, before its clean-up ended
  std::size_t incomplete = 0;       // killed before a record was complete: empty, or a reservation
  std::size_t published = 0;
  std::size_t removed = 0;
  std::uint64_t iteration = 0;
  for (; killed < kills && iteration < 10 * kills && !HasFailure(); ++iteration) {
    SCOPED_TRACE("crash loop seed " + std::to_string(seed) + ", iteration " + std::to_string(iteration));
    Fresh();
    const bool into_folder = chance(0.3);
    const bool delete_sources = chance(0.5);
    const std::string output_dir = root_ + (into_folder ? "/out" : "/src");
    std::map<std::string, const Source*> sources;
    const std::size_t count = 1 + random() % 3;
    double budget = 0;
    std::vector<std::string> arguments = {ZORVA_CLI_PATH, "-q"};
    if (delete_sources) arguments.push_back("--delete-sources");
    if (into_folder) arguments.insert(arguments.end(), {"-o", output_dir});
    for (std::size_t i = 0; i < count; ++i) {
      const std::string stem(1, static_cast<char>('A' + i));
      const Source& source = pool_[random() % pool_.size()];
      sources[stem] = &source;
      budget += source.seconds;
      test::WriteFile(root_ + "/src/" + stem + ".nsz", source.bytes);
      if (chance(0.3)) test::WriteFile(output_dir + "/" + stem + ".nsp", kForeign);
      arguments.push_back(root_ + "/src/" + stem + ".nsz");
    }
    std::map<std::string, bool> foreign;
    for (const auto& [stem, source] : sources) foreign[stem] = test::Exists(output_dir + "/" + stem + ".nsp");

    // Either somewhere from the start of the program to a little after it would have ended, or
    // within two milliseconds of the first NSP appearing: while it is flushed, the source is
    // removed and the temporary output is cleaned up.
    const bool around_publishing = chance(0.4);
    const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(
        std::uniform_real_distribution<double>(0, around_publishing ? 0.002 : 1.1 * budget)(random) * 1e6));
    test::ChildProcess program(arguments, {.environment = Environment()});
    if (around_publishing) {
      const auto give_up = Clock::now() + std::chrono::duration<double>(2 * budget + 1);
      while (Clock::now() < give_up && !NewNspIn(output_dir, foreign)) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    std::this_thread::sleep_for(delay);
    program.Signal(SIGKILL);
    const test::ProcessResult result = program.Finish();
    if (result.exit_status == 128 + SIGKILL) {
      ++killed;
    } else {
      ++finished;
      EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    }

    // A complete record whose "data" is gone: killed after publishing, before its clean-up ended.
    for (const std::string& record : test::ListDirectory(recovery_dir())) {
      const std::string temporary = output_dir + "/" + TemporaryDirectoryNameFor(record.substr(0, kUniqueHexLength));
      if (!test::IsIncompleteRecord(recovery_dir() + "/" + record) && !test::Exists(temporary + "/" + kDataFileName)) {
        ++cleanup_pending;
      }
    }

    for (const std::string& record : test::ListDirectory(recovery_dir())) {
      if (test::IsIncompleteRecord(recovery_dir() + "/" + record)) ++incomplete;
    }

    SweepRecoveryLeftovers();

    // Leftovers: none, a source on its way out included.
    EXPECT_TRUE(test::ListDirectory(recovery_dir()).empty()) << "a record survived the sweep";
    EXPECT_TRUE(test::TemporaryDirectoriesIn(output_dir).empty()) << "a temporary directory survived the sweep";
    for (const std::string& name : test::ListDirectory(root_ + "/src")) {
      EXPECT_FALSE(IsRemovalName(name)) << "a source on its way out survived the sweep: " << name;
    }

    // Every NSP is exactly its source's; foreign files and present sources are untouched.
    std::map<std::string, bool> converted;
    for (const std::string& name : test::ListDirectory(output_dir)) {
      const std::string path = output_dir + "/" + name;
      if (name.rfind(".zorva-", 0) == 0) continue;
      if (EndsWith(name, ".nsz")) continue;  // a source, checked below
      ASSERT_TRUE(EndsWith(name, ".nsp")) << "an unexpected file: " << name;
      const std::string stem = StemOf(name);
      ASSERT_EQ(sources.count(stem), 1u) << "an NSP of no source: " << name;
      if (foreign[stem] && name == stem + ".nsp") {
        EXPECT_EQ(test::ReadFile(path), kForeign) << "a foreign file was changed: " << name;
        continue;
      }
      EXPECT_TRUE(test::ReadFile(path) == sources[stem]->expected_nsp) << "an NSP that is not byte-identical: " << name;
      converted[stem] = true;
      ++published;
    }
    for (const auto& [stem, source] : sources) {
      const std::string path = root_ + "/src/" + stem + ".nsz";
      if (test::Exists(path)) {
        EXPECT_TRUE(test::ReadFile(path) == source->bytes) << "a source was changed: " << stem;
      } else {
        ++removed;
        EXPECT_TRUE(delete_sources) << "a source vanished without --delete-sources: " << stem;
        EXPECT_TRUE(converted[stem]) << "a source is gone without its NSP: " << stem;
      }
    }
  }
  EXPECT_GE(killed, kills) << "too few runs ended in a kill";
  std::printf("%llu runs: %zu killed, %zu finished first; %zu killed with an NSP published and its clean-up "
              "pending; %zu with an incomplete record; %zu NSPs published, %zu sources removed\n",
              static_cast<unsigned long long>(iteration), killed, finished, cleanup_pending, incomplete, published,
              removed);
}

}  // namespace
}  // namespace zorva
