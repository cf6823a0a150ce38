// The conversion worker on real files: every way a conversion ends becomes an outcome with its
// message, handed over through the channel with the progress of the last report. Runs the worker
// body on this thread, as the worker thread would. No toolkit.
#include "desktop/worker.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "desktop/controller.h"

#include "tests/support/fixture_builder.h"
#include "tests/support/storage_test_util.h"

// While set, every allocation of this thread fails: the worker out of memory at a chosen moment.
thread_local bool t_allocations_fail = false;

namespace {
// Only this thread's allocations fail, because the flag is thread_local. A size of 0 is raised to
// 1 so that a null from malloc always means failure. Every failure throws std::bad_alloc, which is
// what a replaced operator new must do.
void* Allocate(std::size_t size) {
  if (t_allocations_fail) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
}  // namespace

// Replacing the global operators sends every plain new in this test binary through Allocate. The
// matching deletes, sized forms included, release through free, because Allocate takes its memory
// from malloc.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace zorva::desktop {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;

std::string Bytes(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// RunWorker into a fresh channel, and what it handed over.
HandedOver RunWorkerHere(WorkerChannel& channel, const std::string& source, const std::string& output_folder,
                         bool delete_sources = false) {
  // Reset clears the finished flag and the slot left by an earlier run. RunWorker runs on this
  // thread, so finished must already be set when it returns.
  channel.Reset();
  RunWorker(&channel, Language::English, source, output_folder, delete_sources);
  EXPECT_TRUE(channel.finished());
  return channel.Take();
}

// Each test gets its own state home, temporary directory and channel, so no outcome or file
// carries over from one test to the next.
class WorkerTest : public ::testing::Test {
 protected:
  test::ScopedStateHome state_;
  TempDir dir_;
  WorkerChannel channel_;
};

TEST_F(WorkerTest, ASaveTakesTheFirstFreeNameAndReportsTheLastProgress) {
  const fixture::Fixture good = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec(1));
  // The existing Game.nsp takes the plain name, so the worker must pick "Game (1).nsp" and leave
  // the older file's bytes untouched.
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
  // Total and done both equal the NSP's size: the progress handed over is the last report, made
  // after the whole output was written.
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
  // Passing true removes the source after the save succeeds. The NSP goes to the chosen folder,
  // not beside the source.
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
  // 0xFF is never valid UTF-8, so the folder can only be reached through the same raw bytes.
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
  // File names keep their raw bytes, but the wide message shows U+FFFD in place of each byte that
  // is not a valid sequence.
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
  // Only the new NSP sits beside its source. No temporary or stray output is left in either
  // folder.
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
  // The cancel request is made before RunWorker starts, and the worker must still hand over
  // Cancelled with its message.
  const Case cases[] = {
      {"the source is gone", dir_ / "Missing.nsz", [] {}, ItemStatus::Failed,
       L"The source file was moved or deleted. Choose the file again."},
      {"cancelled", good.nsz_path, [&] { channel_.RequestCancel(); }, ItemStatus::Cancelled, L"Conversion cancelled."},
      // No system call can take it: refused before anything is opened, like any path problem.
      {"a path holding a NUL byte", good.nsz_path + std::string(1, '\0') + "x", [] {}, ItemStatus::Failed,
       L"Could not access this path. Move the source to a local folder with a shorter path and try again."},
  };
  // The cancel is requested after Reset, so Reset does not clear it.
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
  // Whatever the case, only the source remains, with no partial NSP or temporary left behind.
  EXPECT_EQ(test::ListDirectory(dir_.path()), std::vector<std::string>{"Game.nsz"});
}

TEST_F(WorkerTest, AReadOnlyOutputFolderIsALocationProblem) {
  TempDir mount_point;
  std::string reason;
  // Mounting tmpfs needs privileges the run may lack, so the test is skipped rather than failed.
  auto read_only = test::TmpfsMount::Create(mount_point.path(), "ro,size=1m", &reason);
  if (!read_only) GTEST_SKIP() << "cannot mount a read-only tmpfs: " << reason;
  const fixture::Fixture good = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec(1));
  const HandedOver outcome = RunWorkerHere(channel_, good.nsz_path, read_only->path());
  EXPECT_EQ(outcome.status, ItemStatus::LocationProblem);
  EXPECT_EQ(outcome.result.message, L"Cannot write to this folder. Choose another folder for the NSP.");
  EXPECT_FALSE(outcome.result.nsp_created);
}

// Out of memory on the worker: the process goes on, a published NSP stays a success whose name
// may be missing from the message, and the main loop says what the worker could not.
TEST(WorkerOutOfMemory, NeverEndsTheProcessAndNeverTurnsASaveIntoAFailure) {
  // The 200-character path cannot live inside a string's inline buffer, so copying it while
  // allocations fail would need the heap.
  const std::string published = "/out/" + std::string(200, 'n') + ".nsp";  // far beyond any inline buffer
  struct Case {
    const char* name;
    std::function<void(WorkerChannel&)> run;
    ItemStatus status;
    bool nsp_created;
    std::string output;
    std::wstring shown;  // the status line once the controller has the outcome
  };
  const Case cases[] = {
      {"after the NSP was published",
       [&](WorkerChannel& channel) {
         RunWorkerOn(
             &channel, Language::English,
             [&] {
               ConversionResult result;
               result.published_path = published;
               // Allocations start failing only after the result holds its path. The worker must
               // then hand over a success with the output but without its message text.
               t_allocations_fail = true;
               return result;
             },
             false);
       },
       ItemStatus::Succeeded, true, published, L"Done"},
      {"inside the conversion, so that not even its text can be stored",
       [](WorkerChannel& channel) {
         RunWorkerOn(
             &channel, Language::English,
             []() -> ConversionResult {
               // Both the flag and the throw come from inside the conversion, so even the
               // failure's text cannot be allocated.
               t_allocations_fail = true;
               throw std::bad_alloc();
             },
             false);
       },
       ItemStatus::Failed, false, "", L"Not enough memory. Close other applications and try again."},
      {"before the conversion could start",
       [](WorkerChannel& channel) {
         // The source is built while allocation still works, and moving it in passes ownership
         // without a new allocation. Everything after that fails.
         std::string source = "/games/" + std::string(100, 'g') + ".nsz";
         t_allocations_fail = true;
         RunWorker(&channel, Language::English, std::move(source), std::string(), false);
       },
       ItemStatus::Failed, false, "", L"Not enough memory. Close other applications and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The controller needs a started batch with a begun item before OnWorkerFinished will take the
    // outcome.
    Controller controller;
    ASSERT_TRUE(controller.Select({"/games/Game.nsz"}));
    ASSERT_TRUE(controller.StartBatch(false));
    controller.BeginItem();
    c.run(controller.channel());
    // The flag is cleared before any assertion, because gtest's own messages allocate on this
    // thread.
    t_allocations_fail = false;
    ASSERT_TRUE(controller.channel().finished());
    HandedOver handed = controller.channel().Take();
    EXPECT_EQ(handed.status, c.status);
    EXPECT_EQ(handed.result.nsp_created, c.nsp_created);
    EXPECT_EQ(handed.result.output, c.output);
    // The worker could not store a message in any case. The controller's status text, checked
    // below, supplies the words instead.
    EXPECT_TRUE(handed.result.message.empty());
    controller.OnWorkerFinished(std::move(handed.result), handed.status);
    EXPECT_EQ(controller.status_text(), c.shown);
    EXPECT_EQ(controller.last_output(), c.output);
  }
}

}  // namespace
}  // namespace zorva::desktop
