// VerifyNsz on real files: a sound file passes with the progress of its conversion, anything a
// conversion refuses is refused with the same kind, code and message, and nothing is written
// anywhere, neither beside the input nor in the state folder.
#include "conversion/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "conversion/conversion_driver.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/reference_vectors.h"
#include "tests/support/storage_test_util.h"
#include "tests/support/tree_snapshot.h"

namespace zorva {
namespace {

using test::TempDir;

struct Reports {
  std::vector<Progress> seen;
  ProgressCallback Callback() {
    return [this](Progress progress) { seen.push_back(progress); };
  }
};

class VerifyTest : public ::testing::Test {
 protected:
  test::ScopedStateHome state_;
  TempDir dir_;

  // The outcome of verifying `path`, after checking that neither the folder of the inputs nor
  // the state home changed in any way.
  std::string Verify(const std::string& path, const ProgressCallback& progress = {},
                     const CancelFlag* cancel_flag = nullptr) {
    const std::vector<std::string> inputs_before = test::TreeSnapshot(dir_.path());
    const std::vector<std::string> state_before = test::TreeSnapshot(state_.root());
    const std::string outcome = test::Outcome([&] { VerifyNsz(path, progress, cancel_flag); });
    EXPECT_EQ(test::TreeSnapshot(dir_.path()), inputs_before) << "verifying wrote beside " << path;
    EXPECT_EQ(test::TreeSnapshot(state_.root()), state_before) << "verifying touched the state home";
    return outcome;
  }

  // The outcome of converting `path` into a folder of its own.
  static std::string Convert(const std::string& path) {
    TempDir out;
    return test::Outcome([&] { ConvertNszToNsp(path, out / "out.nsp", {}, nullptr, true, false); });
  }
};

TEST_F(VerifyTest, SoundFilesPassWithTheProgressOfTheirConversion) {
  std::vector<std::pair<std::string, std::uint64_t>> sound;  // path, NSP size
  for (const fixture::NamedSpec& layout : fixture::WellFormedLayouts()) {
    const fixture::Fixture built = fixture::WriteFixture(dir_.path(), layout.name + ".nsz", layout.spec);
    sound.emplace_back(built.nsz_path, built.expected_nsp.size());
  }
  for (const test::ReferenceVector& vector : test::LoadReferenceVectors()) {
    if (!vector.must_convert) continue;
    struct stat expected {};
    ASSERT_EQ(::stat(vector.expected_path.c_str(), &expected), 0);
    sound.emplace_back(vector.input_path, static_cast<std::uint64_t>(expected.st_size));
  }
  for (const auto& [path, nsp_size] : sound) {
    SCOPED_TRACE(path);
    Reports reports;
    EXPECT_EQ(Verify(path, reports.Callback()), "ok");
    ASSERT_GE(reports.seen.size(), 2u);
    EXPECT_EQ(reports.seen.front().done, 0u);
    EXPECT_EQ(reports.seen.back().done, nsp_size);
    for (std::size_t i = 0; i < reports.seen.size(); ++i) {
      EXPECT_EQ(reports.seen[i].total, nsp_size);
      // Nothing is saved, so there is no finishing stage.
      EXPECT_EQ(reports.seen[i].stage, Converting);
      if (i > 0) {
        EXPECT_GE(reports.seen[i].done, reports.seen[i - 1].done);
      }
    }
  }
}

// Every damage the fixture builder can make, and every failing reference vector: the check
// fails exactly as the conversion does (the hashes are computed from what is never written).
TEST_F(VerifyTest, EveryDamagedFileFailsAsItsConversionDoes) {
  using fixture::Corruption;
  for (int value = static_cast<int>(Corruption::FileOfThreeBytes);
       value <= static_cast<int>(Corruption::PlainNcaHashMismatch); ++value) {
    SCOPED_TRACE(value);
    fixture::FixtureSpec spec = fixture::StandardSpec(7);
    spec.corruption = static_cast<Corruption>(value);
    const std::string name = "damaged" + std::to_string(value) + ".nsz";
    const fixture::Fixture built = fixture::WriteFixture(dir_.path(), name, spec);
    const std::string converted = Convert(built.nsz_path);
    EXPECT_NE(converted, "ok");
    EXPECT_EQ(Verify(built.nsz_path), converted);
    ASSERT_EQ(::unlink(built.nsz_path.c_str()), 0);  // some are large sparse files
  }
  for (const test::ReferenceVector& vector : test::LoadReferenceVectors()) {
    if (vector.must_convert) continue;
    SCOPED_TRACE(vector.name);
    const std::string outcome = Verify(vector.input_path);
    EXPECT_TRUE(vector.IsListedFailure(outcome)) << outcome;
    EXPECT_EQ(outcome, Convert(vector.input_path));
  }
}

TEST_F(VerifyTest, RefusesTheInputsAConversionRefuses) {
  const fixture::Fixture game = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec());
  ASSERT_EQ(::mkdir((dir_ / "folder.nsz").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir_ / "pipe.nsz").c_str(), 0644), 0);  // nobody writes: an open must not block
  const std::string not_regular = test::ErrorLine(NotNsz, 0, "The input must be a regular file");
  const std::pair<std::string, std::string> cases[] = {
      {dir_ / "missing.nsz", test::ErrorLine(InputRead, 2, "Cannot open the input NSZ (errno 2)")},
      {dir_ / "folder.nsz", not_regular},
      {dir_ / "pipe.nsz", not_regular},
      {"", test::ErrorLine(PathError, 123, "A file path is required")},
      {game.nsz_path + std::string("\0.x", 3), test::ErrorLine(PathError, 123, "A file path contains a null character")},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(path));
    EXPECT_EQ(Verify(path), expected);
    EXPECT_EQ(Convert(path), expected);
  }
  // The input is locked as a conversion locks it.
  test::FlockHolder holder(game.nsz_path);
  ASSERT_TRUE(holder.locked());
  const std::string locked = test::ErrorLine(InputRead, 32, "Another application has locked the input NSZ (errno 11)");
  EXPECT_EQ(Verify(game.nsz_path), locked);
  EXPECT_EQ(Convert(game.nsz_path), locked);
}

TEST_F(VerifyTest, AnInputThatChangesDuringTheCheckFails) {
  const fixture::Fixture game = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec());
  bool appended = false;
  const std::string outcome = test::Outcome([&] {
    VerifyNsz(game.nsz_path,
              [&](Progress progress) {
                // A download still appending to the file.
                if (progress.done > 0 && !appended) test::AppendFile(game.nsz_path, "more");
                appended = appended || progress.done > 0;
              },
              nullptr);
  });
  ASSERT_TRUE(appended);
  EXPECT_EQ(outcome, test::ErrorLine(SourceChanged, 1006, "The input NSZ changed during conversion"));
}

TEST_F(VerifyTest, CancellingStopsTheCheckAtOnce) {
  const fixture::Fixture game = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec());
  for (const std::size_t cancel_at : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(cancel_at);
    CancelFlag flag{false};
    std::size_t reports = 0;
    std::size_t reports_after_cancel = 0;
    EXPECT_EQ(Verify(game.nsz_path,
                     [&](Progress) {
                       if (flag.load()) ++reports_after_cancel;
                       if (++reports == cancel_at) flag.store(true);
                     },
                     &flag),
              "cancelled");
    EXPECT_EQ(reports_after_cancel, 0u);
  }
  // A flag set before the start: not even a missing input is looked at.
  CancelFlag set{true};
  EXPECT_EQ(Verify(dir_ / "missing.nsz", {}, &set), "cancelled");
}

}  // namespace
}  // namespace zorva
