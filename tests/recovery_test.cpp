/*
 * Tests the recovery storage layer: locating and opening the private recovery directory, the
 * binary record format, the record and directory name rules, and the file checks made before a
 * record file is read. The directory tests set HOME and XDG_STATE_HOME through ScopedEnv. They
 * compare the text that Outcome produces with an ErrorLine holding the expected kind, code,
 * message and errno. Tests that unshare namespaces, lower descriptor limits or run the walk
 * without root's rights do so inside RunInChild, so the test process keeps its own state. The
 * record tests encode SampleRecord and check a 48-byte header (magic, four little-endian 64-bit
 * fields, two 16-bit lengths at 40 and 42, CRC-32 at 44..47) followed by the path and then the
 * original name.
 */
#include "storage/recovery_directory.h"
#include "storage/recovery_record.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/conversion_error.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using test::ErrorLine;
using test::Outcome;
using test::ScopedEnv;
using test::TempDir;

// ---- Location and the walk -------------------------------------------------------------

std::string OpenedPath(const UniqueFd& fd) {
  // readlink does not NUL-terminate, so only the n bytes it reports are used; the buffer keeps one
  // byte spare. A failed or empty read yields "", which then fails any path comparison instead of
  // matching by accident.
  char buffer[4096] = {};
  // The /proc/self/fd link names the path the kernel holds for the descriptor, with symbolic links
  // already resolved, so it shows where the opened directory really is.
  const std::string link = "/proc/self/fd/" + std::to_string(fd.Get());
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// With XDG_STATE_HOME unset, the location falls back to $HOME/.local/state, and all four levels
// below HOME are created.
TEST(OpenRecoveryDirectory, CreatesEveryMissingLevelUnderHomeWhenAsked) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path());
  // std::nullopt unsets the variable for this scope rather than setting it empty.
  ScopedEnv state_env("XDG_STATE_HOME", std::nullopt);
  const std::string expected = home / ".local/state/zorva-nsz-converter/recovery";

  // Without the create flag nothing is made.
  EXPECT_EQ(Outcome([] { OpenRecoveryDirectory(false); }),
            ErrorLine(RecoveryStorage, 2, "Cannot open the recovery parent directory (errno 2)"));
  // The failed call must not leave even the first level behind.
  EXPECT_FALSE(test::Exists(home / ".local"));

  UniqueFd fd = OpenRecoveryDirectory(true);
  ASSERT_TRUE(fd.IsOpen());
  EXPECT_EQ(OpenedPath(fd), expected);
  // The descriptor must be close-on-exec, so it is not inherited by programs started later.
  EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
  for (const char* level : {".local", ".local/state", ".local/state/zorva-nsz-converter",
                            ".local/state/zorva-nsz-converter/recovery"}) {
    const struct stat status = test::StatOf(home / level);
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << level;
    // The 07777 mask drops the file type but keeps the setuid, setgid and sticky bits, so each
    // level must be exactly 0700, with no extra bits.
    EXPECT_EQ(status.st_mode & 07777, 0700u) << level;
  }
  // Existing levels are simply reused, with or without the flag.
  EXPECT_EQ(OpenedPath(OpenRecoveryDirectory(true)), expected);
  // Once the levels exist, the create flag makes no difference.
  EXPECT_EQ(OpenedPath(OpenRecoveryDirectory(false)), expected);
}

// Table of HOME and XDG_STATE_HOME combinations. XDG_STATE_HOME counts only when it is absolute
// and non-empty, and a dot or doubled slash in it is tolerated.
TEST(OpenRecoveryDirectory, ChoosesTheStateHome) {
  TempDir root;
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> state;
    std::string expected;  // empty: "Cannot locate the user's recovery directory"
  };
  const std::string home = root / "home";
  const Case cases[] = {
      {"absolute XDG_STATE_HOME wins", home, root / "xdg", root / "xdg/zorva-nsz-converter/recovery"},
      {"relative XDG_STATE_HOME is ignored", home, std::string("relative/state"),
       home + "/.local/state/zorva-nsz-converter/recovery"},
      {"empty XDG_STATE_HOME is ignored", home, std::string(""), home + "/.local/state/zorva-nsz-converter/recovery"},
      {"dot and doubled slashes are accepted", home, root / ".//xdg2/./", root / "xdg2/zorva-nsz-converter/recovery"},
      {"HOME unset", std::nullopt, root / "xdg", ""},
      {"HOME relative", std::string("home"), root / "xdg", ""},
      {"HOME empty", std::string(""), std::nullopt, ""},
  };
  // The ScopedEnv objects live only for one iteration, so each case starts from its own pair of
  // variables.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home_env("HOME", c.home);
    ScopedEnv state_env("XDG_STATE_HOME", c.state);
    // The "HOME unset" and "HOME relative" cases fail even though XDG_STATE_HOME is absolute
    // there, so HOME has to be usable whichever base is chosen.
    if (c.expected.empty()) {
      EXPECT_EQ(Outcome([] { OpenRecoveryDirectory(true); }),
                ErrorLine(RecoveryStorage, 2, "Cannot locate the user's recovery directory (errno 2)"));
    } else {
      EXPECT_EQ(OpenedPath(OpenRecoveryDirectory(true)), c.expected);
    }
  }
}

// A ".." component is refused with errno 22 (EINVAL), and nothing is created.
TEST(OpenRecoveryDirectory, RefusesDotDotInTheStateHome) {
  TempDir root;
  ScopedEnv home_env("HOME", root.path());
  ScopedEnv state_env("XDG_STATE_HOME", root.path() + "/a/../b");
  EXPECT_EQ(Outcome([] { OpenRecoveryDirectory(true); }),
            ErrorLine(RecoveryStorage, 123, "Unsafe recovery directory path (errno 22)"));
  // "b" is where a/../b would have led, so its absence shows the walk stopped before creating
  // anything.
  EXPECT_FALSE(test::Exists(root / "b"));
}

// The state home itself may go through a link, and the opened path is the link's target.
TEST(OpenRecoveryDirectory, FollowsSymbolicLinksInTheStateHomeButNotInThePrivateLevels) {
  TempDir root;
  ASSERT_EQ(::mkdir((root / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root / "real").c_str(), (root / "link").c_str()), 0);
  ScopedEnv home_env("HOME", root.path());
  ScopedEnv state_env("XDG_STATE_HOME", root / "link");
  EXPECT_EQ(OpenedPath(OpenRecoveryDirectory(true)), root / "real/zorva-nsz-converter/recovery");

  // A private level that is a link, even to a perfectly private directory, is refused (Linux
  // reports ENOTDIR for O_DIRECTORY | O_NOFOLLOW on a link).
  ASSERT_EQ(::mkdir((root / "elsewhere").c_str(), 0700), 0);
  // state2 is the state home; its zorva-nsz-converter entry is made a link to a 0700 directory.
  ASSERT_EQ(::mkdir((root / "state2").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (root / "state2/zorva-nsz-converter").c_str()), 0);
  ScopedEnv state2_env("XDG_STATE_HOME", root / "state2");
  EXPECT_EQ(Outcome([] { OpenRecoveryDirectory(true); }),
            ErrorLine(RecoveryStorage, 3, "Cannot open the private recovery directory (errno 20)"));
  // Nothing was created through the link, so the walk stopped at it rather than following it.
  EXPECT_FALSE(test::Exists(root / "elsewhere/recovery"));
}

// Root is needed to chown a level to nobody. Each of the two private levels is spoiled in four
// ways, and every case must fail with errno 13 (EACCES) and leave the level as it found it.
TEST(OpenRecoveryDirectory, NeverRepairsALevelThatIsNotPrivate) {
  ZORVA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(const std::string& level)> spoil;
  };
  const Case cases[] = {
      {"group and other bits", [](const std::string& level) { ::chmod(level.c_str(), 0755); }},
      {"group write only", [](const std::string& level) { ::chmod(level.c_str(), 0720); }},
      {"other execute only", [](const std::string& level) { ::chmod(level.c_str(), 0701); }},
      {"another owner", [](const std::string& level) { ::chown(level.c_str(), test::kNobodyUid, test::kNobodyGid); }},
  };
  for (const char* level : {"zorva-nsz-converter", "zorva-nsz-converter/recovery"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(level) + ": " + c.name);
      // A fresh state home for each case, so a level spoiled earlier cannot affect the next case.
      test::ScopedStateHome state;
      state.CreateRecoveryDir();
      const std::string path = state.state_home() + "/" + level;
      c.spoil(path);
      // Mode and owner are recorded before the call and compared after it, showing the call
      // neither chmods nor chowns a level it rejects.
      const struct stat before = test::StatOf(path);
      EXPECT_EQ(Outcome([] { OpenRecoveryDirectory(true); }),
                ErrorLine(RecoveryStorage, 5, "The recovery directory is not private to this user (errno 13)"));
      const struct stat after = test::StatOf(path);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
  }
  // A private level that is a plain file.
  test::ScopedStateHome state;
  std::filesystem::create_directories(state.state_home() + "/zorva-nsz-converter");
  ::chmod((state.state_home() + "/zorva-nsz-converter").c_str(), 0700);
  test::WriteFile(state.recovery_dir(), "", 0600);
  EXPECT_EQ(Outcome([] { OpenRecoveryDirectory(true); }),
            ErrorLine(RecoveryStorage, 3, "Cannot open the private recovery directory (errno 20)"));
}

// A regular file in the middle of XDG_STATE_HOME fails while the parent is opened, with ENOTDIR,
// before any private level is reached.
TEST(OpenRecoveryDirectory, ReportsAStateHomeComponentThatIsNotADirectory) {
  TempDir root;
  test::WriteFile(root / "file", "x");
  ScopedEnv home_env("HOME", root.path());
  ScopedEnv state_env("XDG_STATE_HOME", root / "file/state");
  EXPECT_EQ(Outcome([] { OpenRecoveryDirectory(true); }),
            ErrorLine(RecoveryStorage, 3, "Cannot open the recovery parent directory (errno 20)"));
}

// A state home of exactly "/" puts the private levels directly under the root. The root is
// replaced by a tmpfs in a private mount namespace so the real "/" is not touched.
TEST(OpenRecoveryDirectory, StateHomeAtTheRootUsesTheRootDirectly) {
  // The child mounts over this directory in its own namespace; the parent only creates it and
  // removes it.
  TempDir scratch;  // made and removed here; the child mounts its root over it privately
  const std::string result = test::RunInChild([&] {
    // A new mount namespace with "/" made recursively private keeps the tmpfs mount from spreading
    // to the parent's namespace. Without the privilege to do this, the test is skipped instead of
    // failing.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("skip: no private mount namespace");
    }
    // A 1 MiB tmpfs mounted over scratch becomes the child's root after chroot, so "/" is an
    // empty, writable directory.
    if (::mount("tmpfs", scratch.path().c_str(), "tmpfs", 0, "size=1m") != 0 || ::chroot(scratch.path().c_str()) != 0 ||
        ::chdir("/") != 0) {
      return std::string("skip: cannot enter a tmpfs root");
    }
    ::setenv("HOME", "/", 1);
    ::setenv("XDG_STATE_HOME", "/", 1);
    UniqueFd fd = OpenRecoveryDirectory(true);
    struct stat opened {};
    ::fstat(fd.Get(), &opened);
    const struct stat expected = test::StatOf("/zorva-nsz-converter/recovery");
    // Identity is compared by inode and device, because OpenedPath would report the path as seen
    // inside the chroot.
    return std::string(opened.st_ino == expected.st_ino && opened.st_dev == expected.st_dev ? "same" : "different");
  });
  // rfind with position 0 tests only for the "skip:" prefix.
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "same");
}

// Real permission refusals: the walk runs as "nobody".
TEST(OpenRecoveryDirectory, ReportsCreationRefusedByPermissions) {
  ZORVA_REQUIRE_ROOT();
  // Root-owned 0755 directories cannot be written by nobody, so each case fails at the first level
  // nobody must create.
  TempDir root;  // 0755, owned by root: nobody cannot create anything in it
  ASSERT_EQ(::mkdir((root / "nobody-home").c_str(), 0755), 0);
  ASSERT_EQ(::chown((root / "nobody-home").c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  ASSERT_EQ(::mkdir((root / "fixed").c_str(), 0755), 0);

  struct Case {
    std::string state_home;
    std::string expected;
  };
  // "missing/state" fails while creating the parent, "fixed" exists but its private level cannot
  // be made, and "nobody-home" is owned by nobody, so there the walk succeeds.
  const Case cases[] = {
      {root / "missing/state",
       ErrorLine(RecoveryStorage, 5, "Cannot create the recovery parent directory (errno 13)")},
      {root / "fixed", ErrorLine(RecoveryStorage, 5, "Cannot create the private recovery directory (errno 13)")},
      {root / "nobody-home", "ok"},
  };
  for (const Case& c : cases) {
    const std::string result = test::RunInChild(
        [&] {
          ::setenv("HOME", (root / "nobody-home").c_str(), 1);
          ::setenv("XDG_STATE_HOME", c.state_home.c_str(), 1);
          return Outcome([] { OpenRecoveryDirectory(true); });
        },
        true);
    // RecoveryStorage is never turned into AccessDenied, whatever the errno.
    EXPECT_EQ(result, c.expected) << c.state_home;
  }
  // The level made in the successful case is owned by nobody, which shows the child really ran the
  // walk as that user.
  EXPECT_EQ(test::StatOf(root / "nobody-home/zorva-nsz-converter/recovery").st_uid, test::kNobodyUid);
}

// Read-only file system: EROFS keeps the RecoveryStorage kind, code 19.
TEST(OpenRecoveryDirectory, ReportsAReadOnlyStateHome) {
  TempDir root;
  std::string reason;
  // Create returns nothing and fills reason when a tmpfs cannot be mounted; the test is then
  // skipped.
  auto mount = test::TmpfsMount::Create(root / "ro", "size=1m", &reason);
  if (!mount) GTEST_SKIP() << reason;
  // Remounting read-only after the mount leaves the directory in place but makes every creation
  // fail with EROFS (30).
  ASSERT_EQ(::mount(nullptr, mount->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  ScopedEnv home_env("HOME", root.path());
  ScopedEnv state_env("XDG_STATE_HOME", mount->path());
  EXPECT_EQ(Outcome([] { OpenRecoveryDirectory(true); }),
            ErrorLine(RecoveryStorage, 19, "Cannot create the private recovery directory (errno 30)"));
}

// With no descriptor left, even the root cannot be opened.
TEST(OpenRecoveryDirectory, ReportsARootThatCannotBeOpened) {
#ifdef ZORVA_SANITIZER_BUILD
  // The sanitizer runtime probes memory through a pipe when it checks a dynamic type; with no
  // descriptor left that probe fails and it reports the valid exception as a bad object.
  GTEST_SKIP() << "needs every descriptor used up, which the sanitizer runtime cannot run with";
#endif
  // The recovery directory already exists, so the only possible failure is opening the root.
  test::ScopedStateHome state;
  state.CreateRecoveryDir();
  const std::string outcome = test::RunInChild([] {
    // A low limit of 64 makes filling every descriptor fast.
    const rlimit tight{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return std::string("setrlimit failed");
    // Descriptors are opened until open fails; they are never closed, since the child exits.
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    // Only EMFILE shows that the limit itself ended the loop.
    if (errno != EMFILE) return std::string("unexpected errno while filling descriptors");
    return Outcome([] { OpenRecoveryDirectory(false); });
  });
  EXPECT_EQ(outcome, ErrorLine(RecoveryStorage, 31, "Cannot open the filesystem root (errno 24)"));
}

// ---- Record format ---------------------------------------------------------------------

const std::string kHex = "0123456789abcdef0123456789abcdef";

// Each 64-bit field has eight distinct bytes, so any wrong byte order shows in the layout test.
RecoveryRecord SampleRecord() {
  RecoveryRecord record;
  record.directory_device = 0x0102030405060708ull;
  record.directory_inode = 0x1112131415161718ull;
  record.data_device = 0x2122232425262728ull;
  record.data_inode = 0xF1F2F3F4F5F6F7F8ull;
  // The path carries kHex, the same digits as the record name used to decode it. Its length is 7 +
  // 2 + 8 + 32 + 4 = 53 bytes, so the whole record is 101 bytes.
  record.path = "/media/\xD0\x98/.zorva-" + kHex + ".tmp";
  return record;
}

TEST(RecoveryRecordFormat, LaysOutEveryFieldLittleEndian) {
  const RecoveryRecord record = SampleRecord();
  const std::vector<unsigned char> bytes = EncodeRecoveryRecord(record);
  ASSERT_EQ(bytes.size(), 48 + record.path.size());
  const unsigned char header[44] = {
      'Z', 'O', 'R', 'V', 'A', 'P', '0', '1',              //
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,      //
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,      //
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,      //
      0xF8, 0xF7, 0xF6, 0xF5, 0xF4, 0xF3, 0xF2, 0xF1,      //
      static_cast<unsigned char>(record.path.size()), 0, 0, 0,
  };
  EXPECT_EQ(std::memcmp(bytes.data(), header, sizeof header), 0);
  EXPECT_EQ(std::string(bytes.begin() + 48, bytes.end()), record.path);
  // Stored checksum: zlib's CRC-32 of the record with the checksum field zeroed.
  std::vector<unsigned char> zeroed = bytes;
  std::fill(zeroed.begin() + 44, zeroed.begin() + 48, 0);
  // bytes[47] is cast before the 24-bit shift, so the promoted int is not shifted into its sign
  // bit.
  const std::uint32_t stored = bytes[44] | bytes[45] << 8 | bytes[46] << 16 | static_cast<std::uint32_t>(bytes[47]) << 24;
  EXPECT_EQ(stored, RecordChecksum(zeroed.data(), zeroed.size()));
  // Decoding needs the record's file name, because the digits in the path must match it.
  const std::optional<RecoveryRecord> decoded = DecodeRecoveryRecord(bytes, kHex + ".journal");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->directory_device, record.directory_device);
  EXPECT_EQ(decoded->directory_inode, record.directory_inode);
  EXPECT_EQ(decoded->data_device, record.data_device);
  EXPECT_EQ(decoded->data_inode, record.data_inode);
  EXPECT_EQ(decoded->path, record.path);
}

TEST(RecoveryRecordFormat, ChecksumIsTheStandardCrc32WithTheFieldTakenAsZero) {
  // The check value of the ISO-HDLC CRC-32 for "123456789" (no bytes at 44..47 here).
  const std::string check = "123456789";
  EXPECT_EQ(RecordChecksum(reinterpret_cast<const unsigned char*>(check.data()), check.size()), 0xCBF43926u);
  // Empty input gives 0, the CRC-32 of no bytes.
  EXPECT_EQ(RecordChecksum(nullptr, 0), 0u);
  // Bytes 44..47 never influence the result.
  std::vector<unsigned char> bytes = EncodeRecoveryRecord(SampleRecord());
  const std::uint32_t before = RecordChecksum(bytes.data(), bytes.size());
  // Flipping every checksum byte leaves the result unchanged, so the checksum can be computed over
  // a stored record as it is.
  for (int i = 44; i < 48; ++i) bytes[i] ^= 0xA5;
  EXPECT_EQ(RecordChecksum(bytes.data(), bytes.size()), before);
  // ... while any other byte does.
  bytes[43] ^= 1;
  EXPECT_NE(RecordChecksum(bytes.data(), bytes.size()), before);
}

// Each of the 808 single-bit flips of the 101-byte record must be rejected. Flips in the checksum
// field itself no longer match the computed CRC.
TEST(RecoveryRecordFormat, EveryFlippedBitInvalidatesTheRecord) {
  const std::vector<unsigned char> good = EncodeRecoveryRecord(SampleRecord());
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::vector<unsigned char> bad = good;
    bad[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    EXPECT_FALSE(DecodeRecoveryRecord(bad, kHex + ".journal").has_value()) << "bit " << bit;
  }
}

// Re-stamps a valid checksum so each case fails on the rule it is about, not on the CRC.
std::vector<unsigned char> WithChecksum(std::vector<unsigned char> bytes) {
  // The old checksum can stay in place while computing, because bytes 44..47 are ignored.
  const std::uint32_t crc = RecordChecksum(bytes.data(), bytes.size());
  for (int i = 0; i < 4; ++i) bytes[44 + i] = static_cast<unsigned char>(crc >> (8 * i));
  return bytes;
}

std::vector<unsigned char> RecordWithPath(const std::string& path) {
  RecoveryRecord record = SampleRecord();
  record.path = path;
  return EncodeRecoveryRecord(record);
}

// A removal record: the private name the source goes to, and the name it had.
std::vector<unsigned char> RemovalRecordWithName(const std::string& original_name) {
  RecoveryRecord record = SampleRecord();
  // The path names the private removal entry for kHex; only such a path may carry an original
  // name.
  record.path = "/media/" + RemovalNameFor(kHex);
  record.original_name = original_name;
  return EncodeRecoveryRecord(record);
}

TEST(RecoveryRecordFormat, ARemovalRecordCarriesTheSourceNameAfterThePath) {
  // The name is 10 bytes and includes a byte that is not valid UTF-8, so names are taken as raw
  // bytes.
  const std::vector<unsigned char> bytes = RemovalRecordWithName("Game \xff.nsz");
  const std::string path = "/media/" + RemovalNameFor(kHex);
  ASSERT_EQ(bytes.size(), 48 + path.size() + 10);
  EXPECT_EQ(bytes[40] | bytes[41] << 8, static_cast<int>(path.size()));
  EXPECT_EQ(bytes[42] | bytes[43] << 8, 10);
  EXPECT_EQ(std::string(bytes.begin() + 48 + static_cast<std::ptrdiff_t>(path.size()), bytes.end()), "Game \xff.nsz");
  const std::optional<RecoveryRecord> decoded = DecodeRecoveryRecord(bytes, kHex + ".journal");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->path, path);
  EXPECT_EQ(decoded->original_name, "Game \xff.nsz");
  // A record of an older version, with no name, still reads.
  const std::optional<RecoveryRecord> nameless = DecodeRecoveryRecord(RemovalRecordWithName(""), kHex + ".journal");
  ASSERT_TRUE(nameless.has_value());
  EXPECT_TRUE(nameless->original_name.empty());
}

TEST(RecoveryRecordFormat, RejectsRecordsThatBreakAContentRule) {
  const std::string name = kHex + ".journal";
  std::vector<unsigned char> reserved = EncodeRecoveryRecord(SampleRecord());
  // Sets the name length to 1 while no name bytes follow.
  reserved[42] = 1;
  std::vector<unsigned char> long_length = EncodeRecoveryRecord(SampleRecord());
  // Makes the path length one byte longer than the bytes that are present.
  long_length[40] += 1;
  std::vector<unsigned char> magic = EncodeRecoveryRecord(SampleRecord());
  magic[7] = '2';
  // One byte over the 65536 limit, with magic and path length set so that only the size is wrong.
  std::vector<unsigned char> oversized(65537, 0);
  std::memcpy(oversized.data(), "ZORVAP01", 8);
  oversized[40] = static_cast<unsigned char>((65537 - 48) & 0xFF);
  oversized[41] = static_cast<unsigned char>((65537 - 48) >> 8);
  std::vector<unsigned char> short_record = EncodeRecoveryRecord(SampleRecord());
  // One byte short of the header, which cuts into the checksum field, so it is not re-stamped.
  short_record.resize(47);
  std::vector<unsigned char> path_with_zero = RecordWithPath("/a/.zorva-" + kHex + ".tmp");
  // Byte 49 is the 'a' after the leading slash.
  path_with_zero[48 + 1] = 0;
  const std::string other_hex = "f123456789abcdef0123456789abcdef";

  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string record_name = kHex + ".journal";
  };
  const Case cases[] = {
      {"47 bytes", short_record},
      {"65537 bytes", WithChecksum(oversized)},
      {"wrong magic", WithChecksum(magic)},
      {"original name length beyond the file", WithChecksum(reserved)},
      {"length field beyond the file", WithChecksum(long_length)},
      {"empty path", RecordWithPath("")},
      {"relative path", RecordWithPath("a/.zorva-" + kHex + ".tmp")},
      {"zero byte in the path", WithChecksum(path_with_zero)},
      {"not a temporary directory", RecordWithPath("/a/zorva-" + kHex + ".tmp")},
      {"upper-case digits", RecordWithPath("/a/.zorva-0123456789ABCDEF0123456789abcdef.tmp")},
      {"31 digits", RecordWithPath("/a/.zorva-" + kHex.substr(1) + ".tmp")},
      {"trailing slash", RecordWithPath("/a/.zorva-" + kHex + ".tmp/")},
      {"digits of another record", RecordWithPath("/a/.zorva-" + other_hex + ".tmp")},
      {"an original name beside a temporary directory",
       [] {
         RecoveryRecord record = SampleRecord();
         record.original_name = "Game.nsz";
         return EncodeRecoveryRecord(record);
       }()},
      {"an original name with a slash", RemovalRecordWithName("sub/Game.nsz")},
      {"an original name with a zero byte", RemovalRecordWithName(std::string("Ga\0me.nsz", 8))},
      {"the original name ..", RemovalRecordWithName("..")},
      {"the original name .", RemovalRecordWithName(".")},
      {"the private name as the original name", RemovalRecordWithName(RemovalNameFor(kHex))},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeRecoveryRecord(c.bytes, c.record_name).has_value()) << c.name;
  }
  // The smallest and the largest valid records.
  EXPECT_TRUE(DecodeRecoveryRecord(RecordWithPath("/.zorva-" + kHex + ".tmp"), name).has_value());
  // 65488 = 65536 - 48: one leading slash, 65443 'p' bytes, then 44 bytes of
  // "/.zorva-<digits>.tmp".
  const std::string longest = "/" + std::string(65488 - 1 - 43 - 1, 'p') + "/.zorva-" + kHex + ".tmp";
  ASSERT_EQ(longest.size(), 65488u);
  const std::vector<unsigned char> largest = RecordWithPath(longest);
  // Exactly 65536 bytes, the largest size accepted, since 65537 is refused above.
  ASSERT_EQ(largest.size(), 65536u);
  EXPECT_TRUE(DecodeRecoveryRecord(largest, name).has_value());
}

// Names need exactly 32 lower-case hex digits and the exact suffix.
TEST(RecoveryRecordNames, AcceptOnlyLowerCaseHexOfTheRightLength) {
  EXPECT_TRUE(IsRecordFileName(kHex + ".journal"));
  EXPECT_TRUE(IsTemporaryDirectoryName(".zorva-" + kHex + ".tmp"));
  EXPECT_EQ(RecordFileNameFor(kHex), kHex + ".journal");
  EXPECT_EQ(TemporaryDirectoryNameFor(kHex), ".zorva-" + kHex + ".tmp");
  // Rejected in turn: upper case, 33 digits, 31 digits, an extra suffix, a short suffix, a non-hex
  // 'g', and no suffix.
  for (const std::string& name : {std::string("0123456789ABCDEF0123456789abcdef.journal"), kHex + "0.journal",
                                  kHex.substr(1) + ".journal", kHex + ".journal.bak", kHex + ".jour",
                                  std::string("0123456789abcdeg0123456789abcdef.journal"), kHex}) {
    EXPECT_FALSE(IsRecordFileName(name)) << name;
  }
  EXPECT_FALSE(IsTemporaryDirectoryName("zorva-" + kHex + ".tmp"));
  EXPECT_FALSE(IsTemporaryDirectoryName(".zorva-" + kHex + ".tm"));
}

// ---- Reading a record file -------------------------------------------------------------

TEST(ReadRecoveryRecord, AppliesTheFileRulesBeforeTheContent) {
  // Root is needed to chown the file to nobody.
  ZORVA_REQUIRE_ROOT();
  TempDir dir;
  const std::string name = kHex + ".journal";
  const std::string path = dir / name;
  const std::vector<unsigned char> bytes = EncodeRecoveryRecord(SampleRecord());
  const std::string content(bytes.begin(), bytes.end());

  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool valid;
  };
  const Case cases[] = {
      {"intact", [] {}, true},
      {"group readable", [&] { ::chmod(path.c_str(), 0640); }, false},
      {"other readable", [&] { ::chmod(path.c_str(), 0604); }, false},
      {"owned by someone else", [&] { ::chown(path.c_str(), test::kNobodyUid, test::kNobodyGid); }, false},
      {"a second link", [&] { ::link(path.c_str(), (dir / "second").c_str()); }, false},
      {"one byte appended", [&] { test::WriteFile(path, content + "x", 0600); }, false},
  };
  // Each case rebuilds the same valid file: any second link and the file are removed, then it is
  // rewritten, and chmod sets 0600 before the spoil.
  for (const Case& c : cases) {
    ::unlink((dir / "second").c_str());
    ::unlink(path.c_str());
    test::WriteFile(path, content, 0600);
    ::chmod(path.c_str(), 0600);
    // The content stays a valid record in every case except the appended byte, so each rejection
    // comes from a file rule: mode, owner, link count or size.
    c.spoil();
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.IsOpen());
    EXPECT_EQ(ReadRecoveryRecord(fd.Get(), name).has_value(), c.valid) << c.name;
  }
  // A directory is not a record.
  ::unlink(path.c_str());
  // A directory with the record's name opens read-only but must still be rejected.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  const UniqueFd directory(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(ReadRecoveryRecord(directory.Get(), name).has_value());
}

}  // namespace
}  // namespace zorva
