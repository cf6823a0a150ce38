/*
 * Builds test containers on disk from a FixtureSpec: each planned entry becomes a plain NCA, an
 * NCZ in stream or block packing, or an ordinary file, and is laid out twice, once in the NSZ
 * under test and once in the NSP that converting it should give. A spec carries one Corruption;
 * TargetOf decides whether it damages the whole file, the container's fields or one entry, and
 * WriteFixture picks the entry. Entry damage is done while building (changing what gets
 * compressed), after encoding (PatchNcz) or by renaming; container damage edits the laid-out image
 * before it is written. The returned Fixture gives each entry's output name and offset in the NSP,
 * plus the NSP's bytes when nothing is damaged.
 */
#include "tests/support/fixture_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/little_endian.h"
#include "base/unique_fd.h"

namespace zorva::fixture {

// Only the fields an NCA needs are set; the name stays empty, so BuildNcaEntry names the entry
// after its hash.
EntryPlan NcaEntry(std::vector<SectionPlan> sections, Packing packing, unsigned block_exponent, Content content) {
  EntryPlan plan;
  plan.kind = EntryPlan::Kind::Nca;
  plan.sections = std::move(sections);
  plan.packing = packing;
  plan.block_exponent = block_exponent;
  plan.content = content;
  return plan;
}

// kind is left at its default; every check here only asks whether it is Kind::Nca, so anything
// else is built as an ordinary file.
EntryPlan FileEntry(std::string name, std::uint64_t size) {
  EntryPlan plan;
  plan.name = std::move(name);
  plan.file_size = size;
  return plan;
}

namespace {

// The largest value of a signed 64-bit offset, held unsigned so the limit corruptions can aim
// exactly one past it.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Where a corruption lands: container fields, an entry of a given packing, an ordinary file, or a
// whole file written from scratch; None maps to Container, so no entry is singled out.
enum class Target { Container, AnyNcz, StreamNcz, BlockNcz, PlainNca, File, WholeFile };

Target TargetOf(Corruption corruption) {
  using C = Corruption;
  switch (corruption) {
    case C::None: return Target::Container;
    case C::FileOfThreeBytes: case C::TenBytesWithMagic: case C::TableOver64MiB:
    case C::OutputHeaderTooLarge: case C::HugeDeclaredNcaSizes:
      return Target::WholeFile;
    case C::WrongMagic: case C::ZeroFiles: case C::TableBeyondFile: case C::DataOffsetTopBit:
    case C::DataOffsetPastLimit: case C::DataSizePastLimit: case C::EntryPastContainerEnd:
    case C::NameOffsetOutsideTable: case C::NameUnterminated: case C::NameEmpty:
      return Target::Container;
    case C::NameTooLong: case C::NameWithSlash: case C::NameWithColon: case C::NameWithBackslash:
    case C::NameDot: case C::NameDotDot: case C::DuplicateNames: case C::OverlappingData:
      return Target::File;
    case C::NczShorterThanNcaHeader: case C::NczCutInsideSectionHeader: case C::NczMissingSectionMagic:
    case C::NczZeroSections: case C::NczSectionCountBeyondEntry: case C::NczTooManySections:
    case C::NczEmptySection: case C::NczSectionSizeTopBit: case C::NczSectionsOverlap: case C::NczSectionsGap:
    case C::NczCryptoType2: case C::NczNoDataAfterHeader: case C::NczBodyMissing:
      return Target::AnyNcz;
    case C::BlockHeaderCut: case C::BlockVersion3: case C::BlockType2: case C::BlockExponent13:
    case C::BlockExponent33: case C::BlockDecompressedSizeWrong: case C::BlockCountWrong: case C::BlockSizeZero:
    case C::BlockSizeAboveBlock: case C::BlockDataExtraByte: case C::BlockFrameMagicBroken:
      return Target::BlockNcz;
    case C::NczBodyOnlyFrameMagic: case C::StreamTruncated: case C::StreamExtraByte: case C::StreamSecondFrame:
    case C::StreamDecompressesLonger: case C::StreamDecompressesShorter: case C::StreamFrameMagicBroken:
    case C::StreamWindowTooLarge: case C::NczHashMismatch:
      return Target::StreamNcz;
    case C::PlainNcaHashMismatch: return Target::PlainNca;
  }
  // Reached only for a value outside the enumeration, since every named case returns.
  throw std::invalid_argument("unknown corruption");
}

// Container and WholeFile match no entry; WriteFixture asks only about the other targets.
bool Carries(const EntryPlan& plan, Target target) {
  const bool nca = plan.kind == EntryPlan::Kind::Nca;
  switch (target) {
    case Target::AnyNcz: return nca && plan.packing != Packing::Plain;
    case Target::StreamNcz: return nca && plan.packing == Packing::Stream;
    case Target::BlockNcz: return nca && plan.packing == Packing::Block;
    case Target::PlainNca: return nca && plan.packing == Packing::Plain;
    case Target::File: return !nca;
    default: return false;
  }
}

// Only ASCII letters change; every other byte is kept.
std::string Upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

// An entry as it goes into both containers.
struct BuiltEntry {
  // nsz is the entry as stored in the NSZ under test, possibly damaged; nsp is the same entry as
  // laid out in the expected NSP.
  Pfs0File nsz;
  Pfs0File nsp;
  bool is_ncz = false;
  std::vector<SectionPlan> sections;
};

// Reads and writes little-endian 64-bit fields at byte positions of the encoded NCZ.
std::uint64_t Le64At(const std::vector<std::uint8_t>& bytes, std::uint64_t position) {
  return LoadLe64(bytes.data() + position);
}

void SetLe64(std::vector<std::uint8_t>& bytes, std::uint64_t position, std::uint64_t value) {
  StoreLe64(bytes.data() + position, value);
}

// Damages an encoded NCZ entry in place.
void PatchNcz(Corruption corruption, NczEncoding& encoding, Pfs0File& file) {
  using C = Corruption;
  std::vector<std::uint8_t>& bytes = encoding.bytes;
  const std::uint64_t header = encoding.after_sections;  // NCZBLOCK header in block mode
  const std::uint64_t record0 = SectionRecordPosition(0);
  const std::uint64_t record1 = SectionRecordPosition(1);
  const std::uint64_t sections = Le64At(bytes, kSectionCountPosition);
  // The overlap and gap cases move the second record, so they need a section count of at least
  // two.
  if ((corruption == C::NczSectionsOverlap || corruption == C::NczSectionsGap) && sections < 2) {
    throw std::invalid_argument("the target NCZ needs two sections");
  }
  switch (corruption) {
    case C::NczShorterThanNcaHeader: bytes.resize(16000); break;
    case C::NczCutInsideSectionHeader: bytes.resize(kNcaHeaderArea + 6); break;
    case C::NczMissingSectionMagic: bytes[kNcaHeaderArea] = 'X'; break;
    case C::NczZeroSections: SetLe64(bytes, kSectionCountPosition, 0); break;
    case C::NczSectionCountBeyondEntry:
      // One more record than the bytes after the first record position hold at 64 bytes each: 1000
      // such bytes give 1000 / 64 + 1 = 16 records declared where 15 fit.
      SetLe64(bytes, kSectionCountPosition, (bytes.size() - SectionRecordPosition(0)) / 64 + 1);
      break;
    case C::NczTooManySections: {
      // 2^20 + 1 records; when their table would run past the encoding, the shortfall in bytes is
      // set as file.zero_tail.
      const std::uint64_t count = 1048577;
      SetLe64(bytes, kSectionCountPosition, count);
      const std::uint64_t needed = SectionRecordPosition(count);
      if (needed > bytes.size()) file.zero_tail = needed - bytes.size();
      break;
    }
    // Each 64-byte record holds the section offset at +0, its size at +8 and its crypto type at
    // +16, as the cases below use them.
    case C::NczEmptySection: SetLe64(bytes, record0 + 8, 0); break;
    case C::NczSectionSizeTopBit: SetLe64(bytes, record0 + 8, Le64At(bytes, record0 + 8) | (1ull << 63)); break;
    // Moving the second section's start back 4 bytes makes it begin inside the first; the gap case
    // moves it 4 bytes later, leaving bytes between that no section covers.
    case C::NczSectionsOverlap: SetLe64(bytes, record1, Le64At(bytes, record1) - 4); break;
    case C::NczSectionsGap: SetLe64(bytes, record1, Le64At(bytes, record1) + 4); break;
    case C::NczCryptoType2: SetLe64(bytes, record0 + 16, 2); break;
    case C::NczNoDataAfterHeader:
      // Rewrites the table to a single type-1 section at 0 that covers exactly the header area, so
      // no section reaches into the body.
      SetLe64(bytes, kSectionCountPosition, 1);
      SetLe64(bytes, record0, 0);
      SetLe64(bytes, record0 + 8, kNcaHeaderArea);
      SetLe64(bytes, record0 + 16, 1);
      break;
    // Keeps only 3 bytes past the section table, too few for any body.
    case C::NczBodyMissing: bytes.resize(encoding.after_sections + 3); break;
    case C::NczBodyOnlyFrameMagic: {
      // The body is replaced by the 4 frame magic bytes alone.
      bytes.resize(encoding.after_sections);
      const std::uint8_t magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
      bytes.insert(bytes.end(), magic, magic + 4);
      break;
    }
    // The block header fields as patched here: version byte at +8, type at +9, block exponent at
    // +11, 32-bit block count at +12, 64-bit decompressed size at +16, and 32-bit first block size
    // at +24; cutting at +16 ends the header before the size.
    case C::BlockHeaderCut: bytes.resize(header + 16); break;
    case C::BlockVersion3: bytes[header + 8] = 3; break;
    case C::BlockType2: bytes[header + 9] = 2; break;
    case C::BlockExponent13: bytes[header + 11] = 13; break;
    case C::BlockExponent33: bytes[header + 11] = 33; break;
    case C::BlockDecompressedSizeWrong: SetLe64(bytes, header + 16, Le64At(bytes, header + 16) + 1); break;
    case C::BlockCountWrong: StoreLe32(bytes.data() + header + 12, LoadLe32(bytes.data() + header + 12) + 1); break;
    case C::BlockSizeZero: StoreLe32(bytes.data() + header + 24, 0); break;
    case C::BlockSizeAboveBlock: {
      // One byte more than the first block's length: exponent 14 gives 16384-byte blocks, so a
      // 10000-byte decompressed size makes the first block 10000 and 10001 is written.
      const std::uint64_t block_size = std::uint64_t{1} << bytes[header + 11];
      const std::uint64_t first_block = std::min(block_size, Le64At(bytes, header + 16));
      StoreLe32(bytes.data() + header + 24, static_cast<std::uint32_t>(first_block + 1));
      break;
    }
    case C::BlockDataExtraByte: bytes.push_back(0); break;
    case C::BlockFrameMagicBroken: {
      // Only a block not stored raw is flipped; a block NCZ whose blocks are all raw cannot take
      // this corruption.
      const auto compressed = std::find_if(encoding.blocks.begin(), encoding.blocks.end(),
                                           [](const BlockInfo& block) { return !block.raw; });
      if (compressed == encoding.blocks.end()) throw std::invalid_argument("the block NCZ has no compressed block");
      bytes[compressed->position] ^= 0xFF;
      break;
    }
    // Keeps the header and three quarters of the compressed body: a 1000-byte body keeps 750.
    case C::StreamTruncated: bytes.resize(encoding.body + (bytes.size() - encoding.body) * 3 / 4); break;
    case C::StreamExtraByte: bytes.push_back(0); break;
    case C::StreamSecondFrame: {
      const std::uint8_t x = 'x';
      // A separate frame holding one byte, appended after the real stream.
      const std::vector<std::uint8_t> frame = ZstdCompress(&x, 1, 3);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
      break;
    }
    case C::StreamFrameMagicBroken: bytes[encoding.body] ^= 0xFF; break;
    default: break;  // the others change what is compressed, not the encoding
  }
}

BuiltEntry BuildNcaEntry(const EntryPlan& plan, Corruption corruption, Random& random) {
  const SyntheticNca nca = MakeNca(plan.sections, plan.content, random);
  // The name comes from the hash of the encrypted NCA, the bytes the NSP holds.
  std::string hash = HashName(nca.encrypted);
  if (plan.upper_case_name) hash = Upper(hash);
  const bool compressed = plan.packing != Packing::Plain;

  BuiltEntry entry;
  entry.is_ncz = compressed;
  entry.sections = plan.sections;
  // Without a given name the NSZ stores <hash>.ncz or <hash>.nca, in capitals when asked; a given
  // name is used as it is.
  std::string stored = plan.name.empty()
                           ? hash + (plan.upper_case_name ? (compressed ? ".NCZ" : ".NCA") : (compressed ? ".ncz" : ".nca"))
                           : plan.name;
  entry.nsz.name = stored;
  // The NSP name swaps the last four characters for .nca: control.ncz becomes control.nca, and
  // <HASH>.NCZ becomes <HASH>.nca.
  entry.nsp.name = compressed ? stored.substr(0, stored.size() - 4) + ".nca" : stored;
  entry.nsp.data = nca.encrypted;

  if (!compressed) {
    entry.nsz.data = nca.encrypted;
    // Flipping the lowest bit of the middle byte keeps size and layout intact; only the content
    // stops matching the hash in its name.
    if (corruption == Corruption::PlainNcaHashMismatch) entry.nsz.data[entry.nsz.data.size() / 2] ^= 0x01;
    return entry;
  }

  // The body to compress is the plain bytes after the header area.
  std::vector<std::uint8_t> body(nca.plain.begin() + kNcaHeaderArea, nca.plain.end());
  NczOptions options{plan.packing, plan.block_exponent};
  // Body changes come before encoding, so the NCZ encoding stays well formed but decompresses to
  // other bytes or another length; 4096 bytes are added or dropped.
  switch (corruption) {
    case Corruption::NczHashMismatch: body[body.size() / 2] ^= 0x01; break;
    case Corruption::StreamDecompressesLonger: {
      const std::vector<std::uint8_t> more = MakeContent(4096, Content::Random, random);
      body.insert(body.end(), more.begin(), more.end());
      break;
    }
    case Corruption::StreamDecompressesShorter: body.resize(body.size() - 4096); break;
    case Corruption::StreamWindowTooLarge: options.window_log = 30; break;
    default: break;
  }
  NczEncoding encoding = EncodeNcz(nca, body, options);
  PatchNcz(corruption, encoding, entry.nsz);
  entry.nsz.data = std::move(encoding.bytes);
  return entry;
}

BuiltEntry BuildFileEntry(const EntryPlan& plan, Random& random) {
  BuiltEntry entry;
  entry.nsz.name = entry.nsp.name = plan.name;
  entry.nsz.data = entry.nsp.data = MakeContent(plan.file_size, Content::Mixed, random);
  return entry;
}

// The name the damaged File gets. Each is a new string, moved in by the caller: GCC 12 reports
// overlapping copies (falsely) when a literal is assigned over the existing name in place.
std::string CorruptedName(Corruption corruption, const std::vector<BuiltEntry>& entries, const std::string& name) {
  using C = Corruption;
  switch (corruption) {
    // Each case returns a new name: 4097 letters, a forward or backward separator, a "c:" prefix,
    // ".", "..", or a name that differs from an NCZ's name only in case.
    case C::NameTooLong: return std::string(4097, 'n');
    case C::NameWithSlash: return "tickets/" + name;
    case C::NameWithColon: return "c:" + name;
    case C::NameWithBackslash: return "tickets\\" + name;
    case C::NameDot: return ".";
    case C::NameDotDot: return "..";
    case C::DuplicateNames: {
      const auto ncz = std::find_if(entries.begin(), entries.end(), [](const BuiltEntry& e) { return e.is_ncz; });
      if (ncz == entries.end()) throw std::invalid_argument("duplicate names need an NCZ entry");
      return Upper(ncz->nsp.name);  // "<HASH>.NCA" against "<hash>.ncz"
    }
    default: return name;
  }
}

void RenameForCorruption(Corruption corruption, std::vector<BuiltEntry>& entries, std::size_t target) {
  // CorruptedName reads every entry, the target included, before its result replaces the target's
  // NSZ name; the NSP name keeps the original.
  entries[target].nsz.name = CorruptedName(corruption, entries, entries[target].nsz.name);
}

// Damages the laid-out container's fields.
void PatchContainer(Corruption corruption, Pfs0Image& image, std::size_t file_target) {
  using C = Corruption;
  // None leaves the image untouched; every other case works on a record, so an empty table is
  // rejected.
  if (corruption == C::None) return;
  if (image.records.empty()) throw std::invalid_argument("a container corruption needs an entry");
  Pfs0Record& first = image.records.front();
  switch (corruption) {
    case C::WrongMagic: image.magic = {'H', 'F', 'S', '0'}; break;
    case C::ZeroFiles: image.file_count_field = 0; break;
    // The declared string-table size becomes the whole file's size, so header plus table run past
    // the end.
    case C::TableBeyondFile: image.string_table_size_field = static_cast<std::uint32_t>(image.FileSize()); break;
    case C::DataOffsetTopBit: first.data_offset = 1ull << 63; break;
    // data_offset counts from the header end: HeaderEnd + data_offset = kMaxOffset + 1, one past
    // the largest signed 64-bit offset.
    case C::DataOffsetPastLimit: first.data_offset = kMaxOffset - image.HeaderEnd() + 1; break;
    // Likewise for the end of the data: HeaderEnd + data_offset + size = kMaxOffset + 1.
    case C::DataSizePastLimit: first.size = kMaxOffset - (image.HeaderEnd() + first.data_offset) + 1; break;
    case C::EntryPastContainerEnd: {
      // The record whose data ends furthest grows by one byte, so it claims a byte beyond any
      // entry's data.
      auto last = std::max_element(image.records.begin(), image.records.end(), [](const auto& a, const auto& b) {
        return a.data_offset + a.size < b.data_offset + b.size;
      });
      last->size += 1;
      break;
    }
    // An offset equal to the table's size points just past its last byte.
    case C::NameOffsetOutsideTable: first.name_offset = static_cast<std::uint32_t>(image.strings.size()); break;
    case C::NameUnterminated: {
      // The name with the highest offset is the last in the table; cutting the table right at that
      // name's end drops its terminator and any slack after it.
      auto last = std::max_element(image.records.begin(), image.records.end(),
                                   [](const auto& a, const auto& b) { return a.name_offset < b.name_offset; });
      const auto* name = reinterpret_cast<const char*>(image.strings.data()) + last->name_offset;
      image.strings.resize(last->name_offset + std::strlen(name));
      break;
    }
    case C::NameEmpty: {
      const auto* name = reinterpret_cast<const char*>(image.strings.data()) + first.name_offset;
      // Advancing the offset by the name's length lands on its terminator, which reads as an empty
      // name.
      first.name_offset += static_cast<std::uint32_t>(std::strlen(name));
      break;
    }
    case C::OverlappingData: {
      // The target File now starts one byte into the data of the File before it in the table.
      std::size_t previous = file_target;
      // Walks back to the nearest earlier record of at least 2 bytes; when there is none, the
      // check below throws.
      while (previous > 0 && image.records[--previous].size < 2) {
      }
      const Pfs0Record& host = image.records[previous];
      Pfs0Record& moved = image.records[file_target];
      if (previous == file_target || host.size < 2) throw std::invalid_argument("overlap needs two files");
      // A host at offset 100 holding 50 bytes and an 80-byte target give offset 101 and size 49,
      // so the target ends exactly where the host does.
      moved.data_offset = host.data_offset + 1;
      moved.size = std::min(moved.size, host.size - 1);
      break;
    }
    default: break;
  }
}

std::vector<std::uint8_t> TinyNczDeclaring(std::uint64_t nca_size, Random& random) {
  // A minimal NCZ: random header-area bytes, the NCZSECTN magic, a count of 1, one 64-byte record
  // declaring offset 0, size nca_size and crypto type 1, then only the 4 frame magic bytes as the
  // body.
  std::vector<std::uint8_t> bytes(kNcaHeaderArea);
  random.Fill(bytes.data(), bytes.size());
  const char magic[] = "NCZSECTN";
  bytes.insert(bytes.end(), magic, magic + 8);
  std::uint8_t record[8 + 64] = {};
  StoreLe64(record, 1);
  StoreLe64(record + 8 + 8, nca_size);
  StoreLe64(record + 8 + 16, 1);
  bytes.insert(bytes.end(), record, record + sizeof record);
  const std::uint8_t frame_magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  bytes.insert(bytes.end(), frame_magic, frame_magic + 4);
  return bytes;
}

// pwrite puts the bytes at 0, then ftruncate extends the file with zeros when file_size is larger;
// a file_size of 0 leaves exactly the given bytes.
void WriteRaw(const std::string& path, const std::vector<std::uint8_t>& bytes, std::uint64_t file_size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + path);
  if (::pwrite(fd.Get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      ::ftruncate(fd.Get(), static_cast<off_t>(std::max<std::uint64_t>(file_size, bytes.size()))) != 0) {
    throw std::system_error(errno, std::generic_category(), "write " + path);
  }
}

// Containers that are damaged as a whole rather than in one place.
void WriteWholeFileCorruption(Corruption corruption, const std::string& path, Random& random) {
  using C = Corruption;
  switch (corruption) {
    case C::FileOfThreeBytes: WriteRaw(path, {'P', 'F', 'S'}, 0); return;
    case C::TenBytesWithMagic: WriteRaw(path, {'P', 'F', 'S', '0', 1, 0, 0, 0, 0, 0}, 0); return;
    case C::TableOver64MiB: {
      // One record and a 64 MiB string table: tables of 64 MiB + 24 bytes inside a file that holds them.
      const std::uint32_t strings = 64u << 20;
      std::vector<std::uint8_t> header(16 + 24, 0);
      std::memcpy(header.data(), "PFS0", 4);
      StoreLe32(header.data() + 4, 1);
      StoreLe32(header.data() + 8, strings);
      // A 16-byte header and one zeroed 24-byte record, in a file of 40 + 64 MiB + 4096 bytes, so
      // the declared table fits inside it.
      WriteRaw(path, header, header.size() + strings + 4096);
      return;
    }
    case C::OutputHeaderTooLarge: {
      // Eight strings of 4,096 equal letters; every suffix of each is a distinct name, so a few
      // KiB of input string table name 32,768 entries whose names alone exceed 64 MiB.
      Pfs0Image image;
      // Name lengths per letter run from 4096 down to 1, summing to 4096 × 4097 / 2 = 8,390,656;
      // eight letters give 67,125,248 bytes, above 64 MiB = 67,108,864.
      for (char letter = 'a'; letter < 'a' + 8; ++letter) {
        const std::uint32_t base = static_cast<std::uint32_t>(image.strings.size());
        image.strings.insert(image.strings.end(), 4096, static_cast<std::uint8_t>(letter));
        image.strings.push_back(0);
        for (std::uint32_t skip = 0; skip < 4096; ++skip) image.records.push_back({0, 0, base + skip, 0});
      }
      image.data_area_size = 16;
      WriteImage(path, image);
      return;
    }
    case C::HugeDeclaredNcaSizes: {
      // Two entries each declare 2^62 bytes; their sum, 2^63, is one past the largest signed
      // 64-bit value.
      const std::vector<Pfs0File> files = {{"a.ncz", TinyNczDeclaring(1ull << 62, random)},
                                           {"b.ncz", TinyNczDeclaring(1ull << 62, random)}};
      WriteImage(path, LayOut(files, LayoutOptions{}));
      return;
    }
    default: throw std::invalid_argument("not a whole-file corruption");
  }
}

}  // namespace

Fixture WriteFixture(const std::string& dir, const std::string& name, const FixtureSpec& spec) {
  // A single Random seeded from the spec feeds every entry in order, so equal specs give equal
  // files.
  Random random(spec.seed);
  Fixture fixture;
  fixture.nsz_path = dir + "/" + name;
  const Target target = TargetOf(spec.corruption);
  // A whole-file corruption ignores the entries and returns a Fixture with only nsz_path set.
  if (target == Target::WholeFile) {
    WriteWholeFileCorruption(spec.corruption, fixture.nsz_path, random);
    return fixture;
  }

  // entries.size() stands for no target entry: under a Container corruption every entry is built
  // undamaged and target_output_name stays unset.
  std::size_t target_index = spec.entries.size();
  if (target != Target::Container) {
    const auto found = std::find_if(spec.entries.begin(), spec.entries.end(),
                                    [&](const EntryPlan& plan) { return Carries(plan, target); });
    if (found == spec.entries.end()) throw std::invalid_argument("the FixtureSpec has no entry this corruption can damage");
    target_index = static_cast<std::size_t>(found - spec.entries.begin());
    // A File is damaged as late in the table as possible, so every entry before it is read first.
    if (target == Target::File) {
      for (std::size_t i = 0; i < spec.entries.size(); ++i) {
        if (Carries(spec.entries[i], target)) target_index = i;
      }
    }
  }

  std::vector<BuiltEntry> entries;
  for (std::size_t i = 0; i < spec.entries.size(); ++i) {
    const EntryPlan& plan = spec.entries[i];
    // Only the target entry is built with the corruption; a Container corruption reaches no entry
    // here and is applied to the image after layout.
    const Corruption applied = i == target_index ? spec.corruption : Corruption::None;
    entries.push_back(plan.kind == EntryPlan::Kind::Nca ? BuildNcaEntry(plan, applied, random)
                                                        : BuildFileEntry(plan, random));
  }
  // Renaming waits until every entry is built, because DuplicateNames needs an NCZ's finished
  // name.
  if (target == Target::File) RenameForCorruption(spec.corruption, entries, target_index);

  std::vector<Pfs0File> nsz_files;
  std::vector<Pfs0File> nsp_files;
  for (BuiltEntry& entry : entries) {
    // nsp_offset starts at 0 and is filled in once the NSP has been laid out.
    fixture.entries.push_back({entry.nsp.name, 0, entry.nsp.Size(), entry.is_ncz, entry.sections});
    nsz_files.push_back(std::move(entry.nsz));
    nsp_files.push_back(std::move(entry.nsp));
  }
  if (target_index < entries.size()) fixture.target_output_name = fixture.entries[target_index].output_name;

  // The NSZ uses the spec's layout and the NSP the default one; patching comes after layout
  // because it edits the laid-out fields.
  Pfs0Image nsz = LayOut(nsz_files, spec.nsz_layout);
  PatchContainer(spec.corruption, nsz, target_index);
  WriteImage(fixture.nsz_path, nsz);
  const Pfs0Image nsp = LayOut(nsp_files, LayoutOptions{});
  for (std::size_t i = 0; i < fixture.entries.size(); ++i) {
    // Record offsets count from the end of the header, so adding HeaderEnd gives each entry's
    // absolute offset in the NSP.
    fixture.entries[i].nsp_offset = nsp.HeaderEnd() + nsp.records[i].data_offset;
  }
  // Only an undamaged spec gets the expected NSP bytes; for a damaged one expected_nsp is left as
  // it was.
  if (spec.corruption == Corruption::None) fixture.expected_nsp = ImageBytes(nsp);
  return fixture;
}

FixtureSpec StandardSpec(std::uint64_t seed) {
  FixtureSpec spec;
  spec.seed = seed;
  // Later sections follow each other, 86385 + 150007 = 236392 and 236392 + 9 = 236401, while the
  // first starts inside the header area at 0x200.
  spec.entries = {
      NcaEntry({{0x200, kNcaHeaderArea - 0x200 + 70001, 3}, {86385, 150007, 4}, {236392, 9, 1}, {236401, 100000, 3}},
               Packing::Stream),
      NcaEntry({{0x800, kNcaHeaderArea - 0x800 + 200003, 4}, {216387, 60000, 1}}, Packing::Block, 14),
      NcaEntry({{0, kNcaHeaderArea + 40000, 3}}, Packing::Plain),
      FileEntry("0100abcd000100000000000000000004.tik", 0x2C0),
      FileEntry("0100abcd000100000000000000000004.cert", 0x700),
  };
  // The NSZ is laid out non-canonically, with string_table_slack 5 and data_gap 16; the NSP always
  // uses LayoutOptions{}.
  spec.nsz_layout = LayoutOptions{.canonical = false, .string_table_slack = 5, .data_gap = 16};
  return spec;
}

namespace {

// Contiguous sections from `start`, one per (size, crypto type).
std::vector<SectionPlan> Sections(std::uint64_t start, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> parts) {
  // Start 1008 with sizes 10 and 20 gives sections at 1008 and 1018, each keeping its own crypto
  // type.
  std::vector<SectionPlan> sections;
  for (const auto& [size, type] : parts) {
    sections.push_back({start, size, type});
    start += size;
  }
  return sections;
}

constexpr std::uint64_t kMiB = 1u << 20;

}  // namespace

std::vector<NamedSpec> WellFormedLayouts() {
  std::vector<NamedSpec> layouts;
  const std::vector<EntryPlan> small_files = {FileEntry("0100abcd000100000000000000000004.tik", 0x2C0),
                                              FileEntry("0100abcd000100000000000000000004.cert", 0x700)};
  auto add = [&](std::string name, std::vector<EntryPlan> entries, LayoutOptions layout) {
    FixtureSpec spec;
    // Seeds run 11, 12, 13 and so on by position, so each layout has its own stable content.
    spec.seed = layouts.size() + 11;
    spec.entries = std::move(entries);
    spec.nsz_layout = layout;
    layouts.push_back({std::move(name), std::move(spec)});
  };
  const LayoutOptions packed{.canonical = false};

  // The first section starts inside the header area; boundaries fall off 16-byte multiples;
  // two type-3 neighbours have their own keys; a 7-byte clear section sits between.
  add("stream_sections_mixed",
      {NcaEntry(Sections(1008, {{kNcaHeaderArea - 1008 + 777773, 3}, {1234567, 4}, {7, 1}, {1572867, 3},
                                {1048573, 3}, {524287, 1}, {1000003, 4}}),
                Packing::Stream),
       small_files[0], small_files[1]},
      packed);
  // Clear bytes between the header area and a first section that starts later.
  add("stream_gap_before_first_section",
      {NcaEntry(Sections(kNcaHeaderArea + 4099, {{2 * kMiB + 5, 4}, {kMiB + 11, 3}}), Packing::Stream)}, packed);
  // 16 KiB blocks: random tiles are stored raw, text tiles compressed, the last block is short.
  add("block_small_blocks",
      {NcaEntry(Sections(0x800, {{kNcaHeaderArea - 0x800 + 2 * kMiB + 12345, 3}, {700001, 4}}), Packing::Block, 14),
       small_files[0]},
      packed);
  // 2 MiB raw blocks, copied in 1 MiB pieces, and a short raw last block.
  add("block_large_raw_blocks",
      {NcaEntry(Sections(kNcaHeaderArea, {{5 * kMiB + 777, 3}}), Packing::Block, 21, Content::Random)}, packed);
  // 1 MiB compressed blocks across several sections.
  add("block_mib_blocks",
      {NcaEntry(Sections(kNcaHeaderArea - 48, {{48 + 3 * kMiB + 100, 4}, {kMiB + 1, 1}, {999, 3}}), Packing::Block, 20,
                Content::Compressible)},
      packed);
  // No NCZ at all: a verified plain NCA, other files, a zero-size entry; the NSZ's data is in
  // reverse order with gaps and its string table has extra padding.
  add("plain_entries_only",
      {NcaEntry(Sections(0, {{kNcaHeaderArea + 3 * kMiB + 3, 3}}), Packing::Plain), small_files[0],
       FileEntry("empty.bin", 0), small_files[1], FileEntry("0123456789abcdef0123456789abcdef.cnmt.xml", 1234)},
      LayoutOptions{.canonical = false, .string_table_slack = 13, .data_gap = 37, .reverse_data_order = true});
  // Everything together: capitals in a hashed name, an NCZ whose name announces no hash, one
  // block mode with 2^32-byte blocks, so one block holds the whole NCA body.
  EntryPlan capitals = NcaEntry(Sections(kNcaHeaderArea, {{kMiB + 333, 3}}), Packing::Stream);
  capitals.upper_case_name = true;
  EntryPlan unhashed = NcaEntry(Sections(512, {{kNcaHeaderArea - 512 + 70000, 4}}), Packing::Stream);
  // A given name replaces the hash in the NSZ, and the NSP name becomes control.nca.
  unhashed.name = "control.ncz";
  add("mixed_container",
      {capitals, NcaEntry(Sections(kNcaHeaderArea, {{kMiB + 4097, 4}, {3, 3}}), Packing::Block, 15), unhashed,
       NcaEntry(Sections(0, {{kNcaHeaderArea + 4096, 1}}), Packing::Plain),
       NcaEntry(Sections(kNcaHeaderArea, {{300001, 3}}), Packing::Block, 32), small_files[0], FileEntry("zero.bin", 0),
       small_files[1]},
      LayoutOptions{.canonical = false, .string_table_slack = 3, .data_gap = 5});
  return layouts;
}

}  // namespace zorva::fixture
