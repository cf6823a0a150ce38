// Builds matching NSZ / NSP pairs for tests, and damaged NSZ files.
//
// An NSP is a PFS0 container of NCA files (plus tickets, certificates and the like). An NSZ is
// the same container in which NCAs may be replaced by NCZ entries (see fixture_ncz.h): the
// ".nca" name becomes ".ncz". NCAs are named by the first 16 bytes of their SHA-256 as stored
// in the NSP, so a converter can verify what it rebuilt. Everything is derived from one seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixture_nca.h"
#include "tests/support/fixture_ncz.h"
#include "tests/support/fixture_pfs0.h"

namespace zorva::fixture {

struct EntryPlan {
  enum class Kind { Nca, File } kind = Kind::File;
  std::string name;                   // File: the name. Nca: empty for "<hash>.nca" / "<hash>.ncz"
  std::uint64_t file_size = 0;        // File only
  std::vector<SectionPlan> sections;  // Nca only
  Packing packing = Packing::Stream;  // Nca only; Plain keeps the NCA as it is
  unsigned block_exponent = 14;
  Content content = Content::Mixed;
  bool upper_case_name = false;       // "<HASH>.NCZ": digits and extension in capitals
};

EntryPlan NcaEntry(std::vector<SectionPlan> sections, Packing packing, unsigned block_exponent = 14,
                   Content content = Content::Mixed);
EntryPlan FileEntry(std::string name, std::uint64_t size);

// Each corruption damages one place of an otherwise good NSZ. The target is the first entry of
// the FixtureSpec that can carry it: a stream NCZ (Stream*, NczBodyOnlyFrameMagic,
// NczHashMismatch), a block NCZ (Block*), any NCZ (the other Ncz*), a plain NCA (PlainNca*), or
// the last File entry (names, overlap). Some replace the whole container (noted below).
enum class Corruption {
  None,
  // Container
  FileOfThreeBytes,          // whole file: "PFS"
  TenBytesWithMagic,         // whole file: "PFS0" and six more bytes
  WrongMagic,                // "HFS0"
  ZeroFiles,
  TableBeyondFile,           // string table size larger than the file
  TableOver64MiB,            // whole file: N = 1, S = 64 MiB inside a large enough (sparse) file
  DataOffsetTopBit,
  DataOffsetPastLimit,       // top bit clear, header end + offset > 2^63 - 1
  DataSizePastLimit,
  EntryPastContainerEnd,     // the last entry one byte longer than the file
  NameOffsetOutsideTable,
  NameUnterminated,
  NameEmpty,
  NameTooLong,               // 4,097 bytes
  NameWithSlash,
  NameWithColon,
  NameWithBackslash,
  NameDot,
  NameDotDot,
  DuplicateNames,            // a File renamed to "<HASH>.NCA" of an NCZ entry
  OverlappingData,           // the last File's data starts one byte before the previous ends
  OutputHeaderTooLarge,      // whole file: 32,768 names sharing suffixes, an NSP header > 64 MiB
  HugeDeclaredNcaSizes,      // whole file: two NCZ entries declaring 2^62-byte NCAs
  // NCZ header (any NCZ)
  NczShorterThanNcaHeader,
  NczCutInsideSectionHeader,
  NczMissingSectionMagic,
  NczZeroSections,
  NczSectionCountBeyondEntry,
  NczTooManySections,        // 1,048,577 with enough (sparse) bytes
  NczEmptySection,
  NczSectionSizeTopBit,
  NczSectionsOverlap,        // second section starts 4 bytes early
  NczSectionsGap,            // second section starts 4 bytes late
  NczCryptoType2,
  NczNoDataAfterHeader,      // one section [0, 16384)
  NczBodyMissing,            // 3 bytes after the section table
  NczBodyOnlyFrameMagic,     // a 4-byte body: accepted by the parser, truncated for Zstandard
  // NCZBLOCK header (block NCZ)
  BlockHeaderCut,
  BlockVersion3,
  BlockType2,
  BlockExponent13,
  BlockExponent33,
  BlockDecompressedSizeWrong,
  BlockCountWrong,
  BlockSizeZero,
  BlockSizeAboveBlock,
  BlockDataExtraByte,
  // Bodies
  BlockFrameMagicBroken,     // first compressed block: not a Zstandard frame
  StreamTruncated,           // the frame cut to three quarters
  StreamExtraByte,
  StreamSecondFrame,
  StreamDecompressesLonger,
  StreamDecompressesShorter,
  StreamFrameMagicBroken,
  StreamWindowTooLarge,      // a frame that needs a 2^30-byte window
  NczHashMismatch,           // one plain byte flipped before compression
  PlainNcaHashMismatch,      // one byte of a plain hash-named NCA flipped
};

struct FixtureSpec {
  std::uint64_t seed = 1;
  std::vector<EntryPlan> entries;
  LayoutOptions nsz_layout{.canonical = false};
  Corruption corruption = Corruption::None;
};

// One entry as it appears in the expected NSP.
struct FixtureEntry {
  std::string output_name;
  std::uint64_t nsp_offset = 0;  // where its data starts in the NSP
  std::uint64_t size = 0;
  bool is_ncz = false;               // stored as NCZ in the NSZ
  std::vector<SectionPlan> sections;  // NCAs only
};

struct Fixture {
  std::string nsz_path;
  std::vector<std::uint8_t> expected_nsp;  // empty for a corrupted fixture
  std::vector<FixtureEntry> entries;       // NSP order; empty for whole-file corruptions
  std::string target_output_name;          // the entry a corruption damaged, when it has one
};

// Writes dir/name (an NSZ; add the extension to the name yourself) and returns it with the
// NSP it must convert to.
Fixture WriteFixture(const std::string& dir, const std::string& name, const FixtureSpec& spec);

// Small fixture with one entry of each kind: stream NCZ, block NCZ (raw blocks, short last
// block), plain hash-named NCA, ticket, certificate. Every corruption has a target in it.
FixtureSpec StandardSpec(std::uint64_t seed = 1);

struct NamedSpec {
  std::string name;
  FixtureSpec spec;
};

// Every well-formed layout, with NCAs of several MiB so that 1 MiB pieces end inside AES
// blocks and sections.
std::vector<NamedSpec> WellFormedLayouts();

}  // namespace zorva::fixture
