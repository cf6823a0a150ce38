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

#include "engine/input_file.h"
#include "engine/ncz_decompressor.h"
#include "engine/ncz_layout.h"
#include "engine/output_writer.h"
#include "engine/section_writer.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_nca.h"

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
      write_requests.push_back(site.length);
      return Play(write_script, site, proceed);
    case Call::Pread:
      if (site.fd != watched_fd) return proceed();
      read_requests.push_back(site.length);
      return Play(read_script, site, proceed);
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
    fixture::Random random(31);
    data_.resize(2 * kMiB + kMiB / 2 + 3);
    random.Fill(data_.data(), data_.size());
  }
  void TearDown() override {
    watched_fd = -1;
    zstd_context_unavailable = false;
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

}  // namespace
}  // namespace zorva
