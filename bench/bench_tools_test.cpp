// The benchmark's two programs held against the engine. The generator's files must convert and
// verify, and look like what the benchmark says it measures; the reference pipeline must write
// exactly the NSP the engine writes and refuse an NCA that does not match its name: a
// reference that skipped work would make every ratio the benchmark reports flattering.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/nsp_rebuild.h"
#include "tests/support/subprocess.h"

namespace zorva {
namespace {

using test::ProcessResult;
using test::ReadFile;
using test::RunProcess;
using test::TempDir;

constexpr std::uint64_t kNcaMebibytes = 65;  // the generator's smallest NCA
constexpr std::uint64_t kContainerHeader = 80;  // PFS0 header of one "<32 hex>.ncz" entry

std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::uint64_t Number(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? 0 : std::strtoull(found->second.c_str(), nullptr, 10);
}

// Empty when equal; otherwise where they first differ (whole files never go into a message).
std::string Difference(const std::string& a, const std::string& b) {
  if (a == b) return {};
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
         std::to_string(mismatch.first - a.begin());
}

class BenchTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = std::make_unique<TempDir>();
    made_ = RunProcess({ZORVA_BENCH_MAKE_NSZ, directory_->path(), std::to_string(kNcaMebibytes)});
  }
  static void TearDownTestSuite() { directory_.reset(); }

  void SetUp() override { ASSERT_EQ(made_.exit_status, 0) << made_.standard_error; }

  static std::string Path(const std::string& name) { return *directory_ / name; }

  static std::unique_ptr<TempDir> directory_;
  static ProcessResult made_;
};

std::unique_ptr<TempDir> BenchTools::directory_;
ProcessResult BenchTools::made_;

TEST_F(BenchTools, GeneratedFilesLookLikeTheMeasuredInput) {
  const auto made = KeyValues(made_.standard_output);
  const std::uint64_t nca = Number(made, "nca_bytes");
  EXPECT_EQ(nca, kNcaMebibytes << 20);
  EXPECT_EQ(made.at("nca_name").size(), 36u);
  // About 0.6 of the NCA in both forms, and some blocks stored raw but most compressed.
  for (const char* key : {"stream_bytes", "block_bytes"}) {
    const double ratio = static_cast<double>(Number(made, key)) / static_cast<double>(nca);
    EXPECT_GT(ratio, 0.5) << key;
    EXPECT_LT(ratio, 0.7) << key;
  }
  EXPECT_EQ(Number(made, "block_count"), kNcaMebibytes);
  // The standard-tools pipeline reads the stream file's frame from here.
  EXPECT_EQ(Number(made, "stream_body_offset") + Number(made, "stream_body_bytes"), Number(made, "stream_bytes"));
  EXPECT_GT(Number(made, "stream_body_bytes"), Number(made, "stream_bytes") / 2);
  EXPECT_GT(Number(made, "raw_blocks"), 0u);
  EXPECT_LT(Number(made, "raw_blocks"), Number(made, "block_count") / 4);
}

TEST_F(BenchTools, ReferenceWritesTheEnginesNspInBothModes) {
  for (const std::string mode : {"stream", "block"}) {
    SCOPED_TRACE(mode);
    const std::string nsz = Path(mode + ".nsz");
    const std::string engine_nsp = Path(mode + ".engine.nsp");
    const std::string reference_nsp = Path(mode + ".reference.nsp");
    {
      UniqueFd out(::open(engine_nsp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(out.IsOpen());
      // Verifies the SHA-256 the generator put into the entry's name.
      test::RebuildNspForTest(nsz, out.Get());
    }
    const ProcessResult reference = RunProcess({ZORVA_BENCH_REFERENCE, nsz, reference_nsp});
    ASSERT_EQ(reference.exit_status, 0) << reference.standard_error;
    for (const char* stage : {"read", "decompress", "aes-ctr", "sha256", "write", "fsync", "other", "total"}) {
      EXPECT_NE(reference.standard_output.find(std::string("stage ") + stage + " "), std::string::npos) << stage;
    }
    for (const char* stage : {"read", "decompress", "aes-ctr", "sha256", "write", "fsync"}) {
      EXPECT_NE(reference.standard_output.find(std::string("cpu ") + stage + " "), std::string::npos) << stage;
    }
    EXPECT_EQ(Difference(ReadFile(engine_nsp), ReadFile(reference_nsp)), "");
    // The best single-thread form (write-behind, 65 MiB: two chunks waited for) writes the same.
    const std::string behind_nsp = Path(mode + ".behind.nsp");
    const ProcessResult behind = RunProcess({ZORVA_BENCH_REFERENCE, "--write-behind", nsz, behind_nsp});
    ASSERT_EQ(behind.exit_status, 0) << behind.standard_error;
    EXPECT_EQ(Difference(ReadFile(engine_nsp), ReadFile(behind_nsp)), "");
  }
}

TEST_F(BenchTools, ReferenceRefusesAnNcaThatDoesNotMatchItsName) {
  // One flipped byte in the NCA header area, which both programs copy as stored.
  std::string damaged = ReadFile(Path("stream.nsz"));
  damaged[kContainerHeader + 100] = static_cast<char>(damaged[kContainerHeader + 100] ^ 0x01);
  test::WriteFile(Path("damaged.nsz"), damaged);
  const ProcessResult reference = RunProcess({ZORVA_BENCH_REFERENCE, Path("damaged.nsz"), Path("damaged.nsp")});
  EXPECT_EQ(reference.exit_status, 1);
  EXPECT_NE(reference.standard_error.find("the rebuilt NCA does not match its name"), std::string::npos)
      << reference.standard_error;
}

}  // namespace
}  // namespace zorva
