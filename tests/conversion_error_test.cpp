/*
 * Tests the error helpers that turn failures into conversion errors. MapErrno maps errno values to
 * numeric codes. ThrowSystemError adds "(errno N)" to the message and, when mapping is on, changes
 * some kinds to AccessDenied. CheckCrypto and CheckZstd turn libcrypto and Zstandard failure
 * results into errors. The thread's cancel slot is set by nested CancelFlagScope objects and
 * restored when each scope ends.
 */
#include "base/cancellation.h"
#include "base/conversion_error.h"
#include "engine/library_errors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/conversion_outcome.h"

namespace zorva {
namespace {

TEST(MapErrno, FollowsTheTable) {
  const std::pair<int, std::uint32_t> table[] = {
      {0, 0},        {ENOENT, 2},    {EPERM, 5},      {EACCES, 5},      {EIO, 1117},
      {ENXIO, 21},   {ENODEV, 21},   {EAGAIN, 32},    {EBUSY, 32},      {ETXTBSY, 32},
      {ENOMEM, 8},   {EEXIST, 183},  {EXDEV, 17},     {ENOTDIR, 3},     {EINVAL, 123},
      {EFBIG, 223},  {EOVERFLOW, 223}, {ENOSPC, 112}, {EDQUOT, 112},    {EROFS, 19},
      {ENAMETOOLONG, 206}, {ENOSYS, 50}, {EOPNOTSUPP, 50}, {ELOOP, 1920}, {ESTALE, 1006},
      {ECANCELED, 1223}, {99, 31},    {EINTR, 31},
  };
  // 99 and EINTR, which have no code of their own in this table, both expect 31.
  for (const auto& [error_number, code] : table) EXPECT_EQ(MapErrno(error_number), code) << error_number;
}

TEST(ThrowSystemError, AppendsErrnoAndAppliesAccessMapping) {
  struct Case {
    std::uint32_t kind;
    const char* message;
    int error_number;
    bool mapping;
    std::uint32_t expected_kind;
    std::uint32_t expected_code;
  };
  // The code always follows MapErrno. With mapping on, EACCES, EPERM and EROFS change OutputWrite
  // and PathError into AccessDenied, but RecoveryStorage keeps its kind. With mapping off, the
  // kind stays as given. ENOSPC is never remapped.
  const Case cases[] = {
      {OutputWrite, "Cannot write the NSP", EACCES, true, AccessDenied, 5},
      {OutputWrite, "Cannot write the NSP", EROFS, true, AccessDenied, 19},
      {PathError, "Cannot open the storage directory", EPERM, true, AccessDenied, 5},
      {RecoveryStorage, "Cannot create the recovery record", EACCES, true, RecoveryStorage, 5},
      {InputRead, "Cannot open the input NSZ", EACCES, false, InputRead, 5},
      {OutputWrite, "Cannot write the NSP", ENOSPC, true, OutputWrite, 112},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::Outcome([&] { ThrowSystemError(c.kind, c.message, c.error_number, c.mapping); }),
              test::ErrorLine(c.expected_kind, c.expected_code,
                              std::string(c.message) + " (errno " + std::to_string(c.error_number) + ")"));
  }
}

// libcrypto's own failure: a digest started without a digest type queues an error code, which
// the message carries and which must not stay queued for the next, unrelated check.
TEST(CheckCrypto, PassesOneAndReportsTheQueuedErrorOnce) {
  // A result of 1 passes. A result of 0 with nothing queued still throws, reporting libcrypto
  // error 0.
  CheckCrypto(1);
  EXPECT_EQ(test::Outcome([] { CheckCrypto(0); }),
            test::ErrorLine(SystemFailure, 0, "The built-in cryptography operation failed (libcrypto error 0)"));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_NE(context, nullptr);
  // Starting a digest with a null type fails and queues an error. That queued code is expected in
  // the message as lowercase hex.
  const int result = EVP_DigestInit_ex(context.get(), nullptr, nullptr);
  ASSERT_NE(result, 1);
  const unsigned long queued = ERR_peek_error();
  ASSERT_NE(queued, 0u);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%lx", queued);
  EXPECT_EQ(test::Outcome([&] { CheckCrypto(result); }),
            test::ErrorLine(SystemFailure, 0,
                            std::string("The built-in cryptography operation failed (libcrypto error ") + hex + ")"));
  // Reporting the error must also clear it from the queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CheckZstd, ChoosesKindFromTheErrorCode) {
  // 0 and 12345 are not error results, so neither call throws.
  CheckZstd(0);
  CheckZstd(12345);
  const std::pair<ZSTD_ErrorCode, std::uint32_t> cases[] = {
      {ZSTD_error_frameParameter_windowTooLarge, Unsupported},
      {ZSTD_error_version_unsupported, Unsupported},
      {ZSTD_error_frameParameter_unsupported, Unsupported},
      {ZSTD_error_memory_allocation, OutOfMemory},
      {ZSTD_error_corruption_detected, Corrupt},
      {ZSTD_error_checksum_wrong, Corrupt},
  };
  for (const auto& [code, kind] : cases) {
    // Zstandard encodes an error result as the negated code.
    const std::size_t result = static_cast<std::size_t>(-static_cast<std::ptrdiff_t>(code));
    EXPECT_EQ(test::Outcome([&] { CheckZstd(result); }),
              test::ErrorLine(kind, 0, std::string("Ошибка распаковки Zstandard: ") + ZSTD_getErrorString(code)));
  }
}

// CancelFlagScope installs its flag in the slot and puts the previous flag back when it ends. This
// holds even when the scope ends by an exception, as the inner scope shows.
TEST(Cancellation, SlotIsScopedAndRestored) {
  CancelFlag outer{false};
  CancelFlag inner{true};
  EXPECT_EQ(CurrentCancelFlag(), nullptr);
  ThrowIfCancelled();  // null slot: nothing to check
  {
    CancelFlagScope outer_scope(&outer);
    EXPECT_NO_THROW(ThrowIfCancelled());
    try {
      CancelFlagScope inner_scope(&inner);
      ThrowIfCancelled();
      FAIL() << "expected Cancelled";
    } catch (const Cancelled& cancelled) {
      EXPECT_STREQ(cancelled.what(), "Conversion cancelled");
    }
    EXPECT_EQ(CurrentCancelFlag(), &outer);
  }
  EXPECT_EQ(CurrentCancelFlag(), nullptr);
  // The overload that takes an argument checks the given flag directly, and a null argument never
  // throws.
  EXPECT_THROW(ThrowIfCancelled(&inner), Cancelled);
  EXPECT_NO_THROW(ThrowIfCancelled(nullptr));
}

}  // namespace
}  // namespace zorva
