// The conversion worker on real files: every way a conversion ends becomes an outcome with its
// message, handed over through the channel with the progress of the last report. Runs the worker
// body on this thread, as the worker thread would. No toolkit.
#include "desktop/worker.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixture_builder.h"
#include "tests/support/storage_test_util.h"

namespace zorva::desktop {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;

std::string Bytes(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// RunWorker into a fresh channel, and what it handed over.
HandedOver RunWorkerHere(WorkerChannel& channel, const std::string& source, const std::string& output_folder,
                         bool delete_sources = false) {
  channel.Reset();
  RunWorker(&channel, Language::English, source, output_folder, delete_sources);
  EXPECT_TRUE(channel.finished());
  return channel.Take();
}

class WorkerTest : public ::testing::Test {
 protected:
  test::ScopedStateHome state_;
  TempDir dir_;
  WorkerChannel channel_;
};

TEST_F(WorkerTest, ASaveTakesTheFirstFreeNameAndReportsTheLastProgress) {
  const fixture::Fixture good = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec(1));
  test::WriteFile(dir_ / "Game.nsp", "an older file that must stay");

  const HandedOver outcome = RunWorkerHere(channel_, good.nsz_path, "");
  EXPECT_EQ(outcome.status, ItemStatus::Succeeded);
  EXPECT_TRUE(outcome.result.nsp_created);
  EXPECT_FALSE(outcome.result.source_deleted);
  EXPECT_FALSE(outcome.result.source_kept);
  EXPECT_EQ(outcome.result.output, dir_ / "Game (1).nsp");
  EXPECT_TRUE(ReadFile(outcome.result.output) == Bytes(good.expected_nsp));
  EXPECT_EQ(outcome.result.message, L"Done: Game (1).nsp");
  EXPECT_EQ(ReadFile(dir_ / "Game.nsp"), "an older file that must stay");
  const Progress progress = channel_.progress();
  EXPECT_EQ(progress.total, good.expected_nsp.size());
  EXPECT_EQ(progress.done, good.expected_nsp.size());
  EXPECT_EQ(progress.stage, 1u);
  // The slot is emptied by the take.
  EXPECT_TRUE(channel_.Take().result.message.empty());
}

TEST_F(WorkerTest, AnOutputFolderAndTheSourcesRemovalAreHonoured) {
  TempDir other;
  TempDir out;
  const fixture::Fixture doomed = fixture::WriteFixture(other.path(), "Doomed.nsz", fixture::StandardSpec(2));
  const HandedOver outcome = RunWorkerHere(channel_, doomed.nsz_path, out.path(), true);
  EXPECT_EQ(outcome.status, ItemStatus::Succeeded);
  EXPECT_EQ(outcome.result.output, out / "Doomed.nsp");
  EXPECT_TRUE(ReadFile(out / "Doomed.nsp") == Bytes(doomed.expected_nsp));
  EXPECT_TRUE(outcome.result.source_deleted);
  EXPECT_FALSE(outcome.result.source_kept);
  EXPECT_FALSE(Exists(doomed.nsz_path));
}

TEST_F(WorkerTest, NamesThatAreNotUtf8ConvertUnderTheSameBytes) {
  TempDir out_parent;
  const std::string out = out_parent / "Sortie\xFF";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const fixture::Fixture beside = fixture::WriteFixture(dir_.path(), "Caf\xE9.nsz", fixture::StandardSpec(1));
  const fixture::Fixture elsewhere = fixture::WriteFixture(dir_.path(), "\xC0.nsz", fixture::StandardSpec(2));
  struct Case {
    const fixture::Fixture* source;
    std::string output_folder;
    std::string nsp;
    std::wstring message;
  };
  const Case cases[] = {
      {&beside, "", dir_ / "Caf\xE9.nsp", L"Done: Caf\uFFFD.nsp"},
      {&elsewhere, out, out + "/\xC0.nsp", L"Done: \uFFFD.nsp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nsp);
    const HandedOver outcome = RunWorkerHere(channel_, c.source->nsz_path, c.output_folder);
    EXPECT_EQ(outcome.status, ItemStatus::Succeeded);
    EXPECT_EQ(outcome.result.output, c.nsp);
    EXPECT_TRUE(ReadFile(c.nsp) == Bytes(c.source->expected_nsp));
    EXPECT_EQ(outcome.result.message, c.message);
  }
  EXPECT_EQ(test::ListDirectory(dir_.path()),
            (std::vector<std::string>{"Caf\xE9.nsp", "Caf\xE9.nsz", "\xC0.nsz"}));
  EXPECT_EQ(test::ListDirectory(out), std::vector<std::string>{"\xC0.nsp"});
}

TEST_F(WorkerTest, EveryOtherEndBecomesAnOutcomeWithoutAnNsp) {
  const fixture::Fixture good = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec(1));
  struct Case {
    const char* name;
    std::string source;
    std::function<void()> before;
    ItemStatus status;
    std::wstring message;
  };
  const Case cases[] = {
      {"the source is gone", dir_ / "Missing.nsz", [] {}, ItemStatus::Failed,
       L"The source file was moved or deleted. Choose the file again."},
      {"cancelled", good.nsz_path, [&] { channel_.RequestCancel(); }, ItemStatus::Cancelled, L"Conversion cancelled."},
      // No system call can take it: refused before anything is opened, like any path problem.
      {"a path holding a NUL byte", good.nsz_path + std::string(1, '\0') + "x", [] {}, ItemStatus::Failed,
       L"Could not access this path. Move the source to a local folder with a shorter path and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel_.Reset();
    c.before();
    RunWorker(&channel_, Language::English, c.source, "", false);
    EXPECT_TRUE(channel_.finished());
    const HandedOver outcome = channel_.Take();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.result.message, c.message);
    EXPECT_FALSE(outcome.result.nsp_created);
    EXPECT_TRUE(outcome.result.output.empty());
  }
  EXPECT_EQ(test::ListDirectory(dir_.path()), std::vector<std::string>{"Game.nsz"});
}

TEST_F(WorkerTest, AReadOnlyOutputFolderIsALocationProblem) {
  TempDir mount_point;
  std::string reason;
  auto read_only = test::TmpfsMount::Create(mount_point.path(), "ro,size=1m", &reason);
  if (!read_only) GTEST_SKIP() << "cannot mount a read-only tmpfs: " << reason;
  const fixture::Fixture good = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec(1));
  const HandedOver outcome = RunWorkerHere(channel_, good.nsz_path, read_only->path());
  EXPECT_EQ(outcome.status, ItemStatus::LocationProblem);
  EXPECT_EQ(outcome.result.message, L"Cannot write to this folder. Choose another folder for the NSP.");
  EXPECT_FALSE(outcome.result.nsp_created);
}

}  // namespace
}  // namespace zorva::desktop
