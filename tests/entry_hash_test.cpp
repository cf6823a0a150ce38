// Which entry names announce a hash, and the verification of a finished entry.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "engine/entry_hash.h"
#include "tests/support/conversion_outcome.h"

namespace zorva {
namespace {

// Valid names are 32 hex characters plus a dot and "nca" or "ncz", in any letter case; any other
// shape yields no hash rather than an error.
TEST(AnnouncedHash, FollowsTheNameRule) {
  // Each pair of hex characters in the valid names gives one byte here, in order, so every
  // announcing case must decode to exactly this array.
  const std::array<std::uint8_t, 16> digits = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  struct Case {
    std::string name;
    bool announces;
  };
  const Case cases[] = {
      {"0123456789abcdeffedcba9876543210.nca", true},
      {"0123456789abcdeffedcba9876543210.ncz", true},
      {"0123456789ABCDEFFEDCBA9876543210.NCZ", true},  // any letter case, capitals extension
      {"0123456789aBcDeFfEdCbA9876543210.NcA", true},
      {"0123456789abcdeffedcba987654321g.nca", false},  // a non-hex digit: no hash, no error
      {"0123456789abcdeffedcba98765432-0.nca", false},
      {"0123456789abcdeffedcba987654321.nca", false},    // 35 bytes
      {"0123456789abcdeffedcba98765432100.nca", false},  // 37 bytes
      {"0123456789abcdeffedcba9876543210.tik", false},
      {"0123456789abcdeffedcba9876543210xnca", false},
      {"0123456789abcdeffedcba9876543210.cnmt.nca", false},
  };
  for (const Case& c : cases) {
    // Tags any failure with the name under test, since the loop shares one test body.
    SCOPED_TRACE(c.name);
    const std::optional<std::array<std::uint8_t, 16>> hash = AnnouncedHash(c.name);
    // ASSERT stops at the first mismatch, so a wrongly accepted name never reaches the byte
    // comparison.
    ASSERT_EQ(hash.has_value(), c.announces);
    if (hash) {
      EXPECT_EQ(*hash, digits);
    }
  }
}

// Sixteen bytes, the length FinishEntryHash is given as the expected digest.
std::array<std::uint8_t, 16> FirstHalfOfSha256OfAbc() {
  // The FIPS 180-2 example: SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 ...
  return {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23};
}

TEST(EntryHash, AcceptsTheAnnouncedDigestHoweverTheBytesArrive) {
  const auto* abc = reinterpret_cast<const std::uint8_t*>("abc");
  Sha256Context whole = BeginEntryHash();
  whole.Update(abc, 3);
  EXPECT_NO_THROW(FinishEntryHash(whole, FirstHalfOfSha256OfAbc(), "x.nca"));
  // Finishing releases the context whether or not it throws, so a finished context reports
  // inactive.
  EXPECT_FALSE(whole.IsActive());

  Sha256Context pieces = BeginEntryHash();
  pieces.Update(abc, 1);
  // A zero-length update must leave the running digest unchanged.
  pieces.Update(abc + 1, 0);
  Sha256Context moved = std::move(pieces);
  // Moving hands the running state over; the source is left inactive, and hashing continues in
  // `moved`.
  EXPECT_FALSE(pieces.IsActive());
  moved.Update(abc + 1, 2);
  EXPECT_NO_THROW(FinishEntryHash(moved, FirstHalfOfSha256OfAbc(), "x.nca"));
}

TEST(EntryHash, AnyDifferenceIsVerificationFailedNamingTheOutput) {
  const auto* abc = reinterpret_cast<const std::uint8_t*>("abc");
  const std::array<std::uint8_t, 16> expected = FirstHalfOfSha256OfAbc();
  // Flipping the top bit of the first and the last byte shows both ends of the 16 bytes are
  // compared.
  for (int byte : {0, 15}) {
    std::array<std::uint8_t, 16> wrong = expected;
    wrong[byte] ^= 0x80;
    Sha256Context context = BeginEntryHash();
    context.Update(abc, 3);
    // The error carries code 0 and names the output passed in, not the digest.
    EXPECT_EQ(test::Outcome([&] { FinishEntryHash(context, wrong, "ba7816bf8f01cfea414140de5dae2223.nca"); }),
              test::ErrorLine(VerificationFailed, 0,
                              "SHA-256 verification failed for ba7816bf8f01cfea414140de5dae2223.nca. "
                              "The NSP was not saved."));
    EXPECT_FALSE(context.IsActive());  // freed on the failure path too
  }
  // The reverse case: correct expected bytes but different input must also throw.
  Sha256Context other = BeginEntryHash();
  other.Update(reinterpret_cast<const std::uint8_t*>("abd"), 3);
  EXPECT_THROW(FinishEntryHash(other, expected, "x.nca"), ConversionError);
}

}  // namespace
}  // namespace zorva
