// Engine reads, writes, AES and Zstandard calls with injected results, through the shared
// fault-injection shim (tests/support/fault_injection.h, linked with --wrap, see the end of
// tests/CMakeLists.txt): a regular file never returns 0 from write or EINTR from pread on demand,
// a valid key never makes AES fail and memory never runs out on cue, so these paths are only
// reachable this way. Calls on other descriptors pass straight through.
#include <fcntl.h>
#include <zstd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "engine/file_range.h"
#include "engine/hash_pipeline.h"
#include "engine/input_file.h"
#include "engine/ncz_decompressor.h"
#include "engine/ncz_layout.h"
#include "engine/output_writer.h"
#include "engine/section_writer.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/fault_injection.h"
#include "tests/support/files.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/fixture_nca.h"
#include "tests/support/nsp_rebuild.h"

namespace {

// What the next wrapped call on the watched descriptor does.
struct Injection {
  enum class Kind { Interrupt, ReturnZero, Short } kind;
  std::size_t bytes = 0;  // Short: how many bytes really go through
};

int watched_fd = -1;
std::deque<Injection> write_script;
std::deque<Injection> read_script;
std::vector<std::size_t> write_requests;
std::vector<std::size_t> read_requests;
int aes_calls_before_failure = -1;  // -1: never fail
bool zstd_context_unavailable = false;
std::deque<int> sync_script;        // sync_file_range on the watched descriptor: errno, or 0 to run it
std::size_t sync_calls = 0;
int digest_updates_before_failure = -1;  // -1: never fail
std::size_t digest_updates = 0;
std::size_t writes_before_failure = SIZE_MAX;  // on the watched descriptor, failing with ENOSPC
std::size_t digest_updates_after_write_failure = 0;
bool write_failed = false;

using zorva::fault::Call;

// Plays the next step of `script` for a read or write on the watched descriptor.
std::intptr_t Play(std::deque<Injection>& script, zorva::fault::CallSite& site, const zorva::fault::Proceed& proceed) {
  if (script.empty()) return proceed();
  const Injection next = script.front();
  script.pop_front();
  switch (next.kind) {
    case Injection::Kind::Interrupt: return zorva::fault::Fail(site, EINTR);
    case Injection::Kind::ReturnZero: return 0;
    case Injection::Kind::Short:
      site.length = std::min(site.length, next.bytes);
      return proceed();
  }
  return -1;
}

std::intptr_t Dispatch(zorva::fault::CallSite& site, const zorva::fault::Proceed& proceed) {
  switch (site.call) {
    case Call::ZstdCreateDCtx:
      return zstd_context_unavailable ? zorva::fault::Fail(site, 0) : proceed();
    case Call::Write:
      if (site.fd != watched_fd) return proceed();
      if (write_requests.size() == writes_before_failure) {
        write_failed = true;
        return zorva::fault::Fail(site, ENOSPC);
      }
      write_requests.push_back(site.length);
      return Play(write_script, site, proceed);
    case Call::Pread:
      if (site.fd != watched_fd) return proceed();
      read_requests.push_back(site.length);
      return Play(read_script, site, proceed);
    case Call::SyncFileRange: {
      if (site.fd != watched_fd) return proceed();
      ++sync_calls;
      const int error = sync_script.empty() ? 0 : sync_script.front();
      if (!sync_script.empty()) sync_script.pop_front();
      return error == 0 ? proceed() : zorva::fault::Fail(site, error);
    }
    case Call::DigestUpdate:
      ++digest_updates;
      if (write_failed) ++digest_updates_after_write_failure;
      if (digest_updates_before_failure == 0) return zorva::fault::Fail(site, 0);
      if (digest_updates_before_failure > 0) --digest_updates_before_failure;
      return proceed();
    case Call::CipherUpdate:
      if (aes_calls_before_failure == 0) return zorva::fault::Fail(site, 0);
      if (aes_calls_before_failure > 0) --aes_calls_before_failure;
      return proceed();
    default:
      return proceed();
  }
}

const zorva::fault::ScopedHook dispatch(Dispatch);

}  // namespace

namespace zorva {
namespace {

constexpr std::size_t kMiB = 1u << 20;

class EngineIoInjected : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = UniqueFd(::memfd_create("injected", MFD_CLOEXEC));
    ASSERT_TRUE(file_.IsOpen());
    watched_fd = file_.Get();
    write_script.clear();
    read_script.clear();
    write_requests.clear();
    read_requests.clear();
    aes_calls_before_failure = -1;
    zstd_context_unavailable = false;
    sync_script.clear();
    sync_calls = 0;
    digest_updates_before_failure = -1;
    digest_updates = 0;
    writes_before_failure = SIZE_MAX;
    digest_updates_after_write_failure = 0;
    write_failed = false;
    fixture::Random random(31);
    data_.resize(2 * kMiB + kMiB / 2 + 3);
    random.Fill(data_.data(), data_.size());
  }
  void TearDown() override {
    watched_fd = -1;
    zstd_context_unavailable = false;
    digest_updates_before_failure = -1;
    writes_before_failure = SIZE_MAX;
  }

  std::vector<std::uint8_t> Contents() {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(::lseek(file_.Get(), 0, SEEK_END)));
    watched_fd = -1;
    EXPECT_EQ(::pread(file_.Get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    watched_fd = file_.Get();
    return bytes;
  }

  UniqueFd file_;
  std::vector<std::uint8_t> data_;
};

TEST_F(EngineIoInjected, WritesRetryInterruptionsAndContinueAfterShortWrites) {
  write_script = {{Injection::Kind::Interrupt}, {Injection::Kind::Short, 1000}, {Injection::Kind::Interrupt},
                  {Injection::Kind::Short, 1}};
  OutputWriter writer(file_.Get(), {}, nullptr, data_.size());
  WriteOutput(writer, data_.data(), data_.size(), nullptr);
  EXPECT_EQ(Contents(), data_);
  EXPECT_EQ(writer.progress.done, data_.size());
  EXPECT_TRUE(write_script.empty());
  // Never more than 1 MiB in one call, even for a larger piece.
  for (std::size_t request : write_requests) EXPECT_LE(request, kMiB);
  EXPECT_GE(write_requests.size(), 7u);
}

TEST_F(EngineIoInjected, AWriteOfZeroBytesIsAnIoError) {
  write_script = {{Injection::Kind::Short, 10}, {Injection::Kind::ReturnZero}};
  std::vector<Progress> reports;
  OutputWriter writer(file_.Get(), [&](Progress p) { reports.push_back(p); }, nullptr, data_.size());
  EXPECT_EQ(test::Outcome([&] { WriteOutput(writer, data_.data(), 100, nullptr); }),
            test::ErrorLine(OutputWrite, 1117, "Cannot write the NSP (errno 5)"));
  EXPECT_EQ(writer.progress.done, 0u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(EngineIoInjected, ReadsRetryInterruptionsAndShortReadsInPiecesOfAtMostOneMiB) {
  watched_fd = -1;
  ASSERT_EQ(::write(file_.Get(), data_.data(), data_.size()), static_cast<ssize_t>(data_.size()));
  read_script = {{Injection::Kind::Interrupt}, {Injection::Kind::Short, 7}, {Injection::Kind::Interrupt}};
  const InputHandle input(UniqueFd(::dup(file_.Get())));
  watched_fd = input.Fd();
  std::vector<std::uint8_t> buffer(data_.size() - 5);
  ReadExactAt(input, 5, buffer.data(), buffer.size());
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data_.begin() + 5));
  EXPECT_TRUE(read_script.empty());
  for (std::size_t request : read_requests) EXPECT_LE(request, kMiB);
}

TEST_F(EngineIoInjected, AnAesFailureIsSystemFailureAndTheFailedPieceIsNotWritten) {
  NczLayout layout;
  NczSection section;
  section.offset = kNcaHeaderSize;
  section.size = 4096;
  section.crypto_type = 3;
  layout.sections.push_back(section);
  layout.nca_size = kNcaHeaderSize + 4096;
  OutputWriter writer(file_.Get(), {}, nullptr, 4096);
  SectionWriter sink(layout, writer, nullptr);
  std::vector<std::uint8_t> bytes(4096, 0);
  sink.WriteSectionData(bytes.data(), 1000);
  aes_calls_before_failure = 0;  // the next piece's encryption fails
  EXPECT_EQ(test::Outcome([&] { sink.WriteSectionData(bytes.data() + 1000, 3096); }),
            test::ErrorLine(SystemFailure, 0, "The built-in cryptography operation failed (libcrypto error 0)"));
  EXPECT_EQ(Contents().size(), 1000u);
  EXPECT_EQ(sink.Position(), kNcaHeaderSize + 1000);
}

TEST_F(EngineIoInjected, NoMemoryForTheZstandardContextIsOutOfMemoryBeforeAnyOutput) {
  NczLayout layout;
  NczSection section;
  section.offset = kNcaHeaderSize;
  section.size = 100;
  section.crypto_type = 1;
  layout.sections.push_back(section);
  layout.nca_size = kNcaHeaderSize + 100;
  layout.body_length = 4;
  OutputWriter writer(file_.Get(), {}, nullptr, 100);
  const InputHandle input(UniqueFd(::dup(file_.Get())));
  zstd_context_unavailable = true;
  EXPECT_EQ(test::Outcome([&] { RebuildNczEntry(input, layout, writer, nullptr, nullptr); }),
            test::ErrorLine(OutOfMemory, 0, "Недостаточно памяти для распаковки Zstandard."));
  EXPECT_TRUE(write_requests.empty());
  EXPECT_TRUE(read_requests.empty());
}

// Write-behind on a file that cannot do it (EINVAL, ESPIPE, ENOSYS, EOPNOTSUPP) turns itself off
// and the output goes on; an interruption is asked again; a real I/O error, when the writeback
// is started or waited for, is the write failure it is.
TEST_F(EngineIoInjected, WriteBehindFailuresTurnItOffOrFailAsAWriteDoes) {
  constexpr std::size_t kChunk = 64 * 1024;
  struct Case {
    std::deque<int> script;
    std::string outcome;
    bool stays_on;
  };
  const std::string ok = "ok";
  const auto write_error = [](std::uint32_t code, int error) {
    return test::ErrorLine(OutputWrite, code, "Cannot write the NSP (errno " + std::to_string(error) + ")");
  };
  const std::vector<Case> cases = {
      {{EINVAL}, ok, false},
      {{ESPIPE}, ok, false},
      {{ENOSYS}, ok, false},
      {{0, 0, EOPNOTSUPP}, ok, false},  // at the first wait
      {{EINTR, 0, EINTR}, ok, true},
      {{EIO}, write_error(1117, EIO), true},
      {{0, 0, ENOSPC}, write_error(112, ENOSPC), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("script ending with errno " + std::to_string(c.script.back()));
    ASSERT_EQ(::ftruncate(file_.Get(), 0), 0);
    ASSERT_EQ(::lseek(file_.Get(), 0, SEEK_SET), 0);
    sync_script = c.script;
    sync_calls = 0;
    OutputWriter writer(file_.Get(), {}, nullptr, 4 * kChunk, kChunk);
    EXPECT_EQ(test::Outcome([&] {
                for (std::size_t at = 0; at < 4 * kChunk; at += kChunk) WriteOutput(writer, data_.data() + at, kChunk, nullptr);
              }),
              c.outcome);
    EXPECT_EQ(writer.write_behind.Enabled(), c.stays_on);
    if (c.outcome == ok) {
      EXPECT_EQ(Contents(), std::vector<std::uint8_t>(data_.begin(), data_.begin() + 4 * kChunk));
      // Once off, it is never tried again. On: four starts, three waits, and the two interrupted
      // calls asked again.
      EXPECT_EQ(sync_calls, c.stays_on ? 4 + 3 + 2u : c.script.size());
    }
  }
}

fixture::FixtureSpec SeveralMebibytes() {
  using fixture::kNcaHeaderArea;
  fixture::FixtureSpec spec;
  spec.seed = 41;
  spec.entries = {fixture::NcaEntry({{0x200, kNcaHeaderArea - 0x200 + 12 * kMiB + 3, 3}}, fixture::Packing::Stream)};
  return spec;
}

// An error in either stage of the two-thread rebuild wins and stops the other: a failed SHA-256
// update on the hashing thread ends the conversion within the ring's worth of pieces, and a full
// disk on the converting thread is what the caller sees, with the hashing stopped (it can finish
// at most what was already handed over).
TEST_F(EngineIoInjected, AnErrorInEitherStageOfTheRebuildWinsAndStopsTheOther) {
  if (!SecondProcessorAvailable()) GTEST_SKIP() << "one processor: the rebuild runs on one thread";
  test::TempDir dir;
  const fixture::Fixture built = fixture::WriteFixture(dir.path(), "several.nsz", SeveralMebibytes());
  const std::uint64_t header = built.entries.front().nsp_offset;

  digest_updates_before_failure = 1;  // the NCA header's update passes, the first body piece's fails
  EXPECT_EQ(test::Outcome([&] { test::RebuildNspForTest(built.nsz_path, file_.Get()); }),
            test::ErrorLine(SystemFailure, 0, "The built-in cryptography operation failed (libcrypto error 0)"));
  const std::uint64_t written = Contents().size();
  EXPECT_LT(written, header + kNcaHeaderSize + (kRingPieces + 2) * kMiB) << "the converting thread went on";
  EXPECT_EQ(digest_updates, 2u);

  ASSERT_EQ(::ftruncate(file_.Get(), 0), 0);
  ASSERT_EQ(::lseek(file_.Get(), 0, SEEK_SET), 0);
  digest_updates_before_failure = -1;
  digest_updates = 0;
  write_requests.clear();
  writes_before_failure = 6;
  EXPECT_EQ(test::Outcome([&] { test::RebuildNspForTest(built.nsz_path, file_.Get()); }),
            test::ErrorLine(OutputWrite, 112, "Cannot write the NSP (errno 28)"));
  EXPECT_LE(digest_updates_after_write_failure, kRingPieces) << "the hashing went on past what was handed over";
  EXPECT_LE(digest_updates, write_requests.size()) << "a piece was hashed that was never written";
}

}  // namespace
}  // namespace zorva
