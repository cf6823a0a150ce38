// Writes the seed corpus of the fuzz targets into the directory given as the only argument:
// small NSZ files made by the fixture builder, one of each layout (stream and block NCZ, plain
// NCAs, other files, padding and gaps) and one for each kind of damage that fits in a small file.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/fixture_builder.h"

namespace {

using namespace zorva::fixture;

constexpr std::uint64_t kArea = kNcaHeaderArea;

// A few KiB of data after each NCA header: small enough for quick mutation.
FixtureSpec SmallMix(std::uint64_t seed) {
  FixtureSpec spec;
  spec.seed = seed;
  spec.entries = {
      NcaEntry({{0x200, kArea - 0x200 + 3001, 3}, {kArea + 3001, 2500, 4}, {kArea + 5501, 7, 1}, {kArea + 5508, 1200, 3}},
               Packing::Stream),
      NcaEntry({{0x800, kArea - 0x800 + 20003, 4}, {kArea + 20003, 9000, 1}}, Packing::Block, 14),
      NcaEntry({{0, kArea + 700, 3}}, Packing::Plain),
      FileEntry("0100abcd000100000000000000000004.tik", 0x2C0),
      FileEntry("0100abcd000100000000000000000004.cert", 0x70),
  };
  spec.nsz_layout = LayoutOptions{.canonical = false, .string_table_slack = 5, .data_gap = 16};
  return spec;
}

FixtureSpec Single(EntryPlan entry, std::uint64_t seed) {
  FixtureSpec spec;
  spec.seed = seed;
  spec.entries = {std::move(entry)};
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  std::filesystem::create_directories(directory);
  int written = 0;
  // Damage that the small mix cannot carry goes into the mixed-block file instead.
  const FixtureSpec block_mixed = Single(NcaEntry({{kArea, 131072 + 77, 3}}, Packing::Block, 14, Content::Mixed), 7);
  const auto write = [&](const std::string& name, const FixtureSpec& spec) {
    try {
      WriteFixture(directory, name, spec);
    } catch (const std::invalid_argument&) {
      FixtureSpec instead = block_mixed;
      instead.corruption = spec.corruption;
      WriteFixture(directory, name, instead);
    }
    ++written;
  };

  write("mix.nsz", SmallMix(1));
  write("stream.nsz", Single(NcaEntry({{kArea, 5000, 3}, {kArea + 5000, 33, 1}}, Packing::Stream, 14, Content::Compressible), 2));
  write("block.nsz", Single(NcaEntry({{kArea - 16, 16 + 40000, 4}}, Packing::Block, 14, Content::Compressible), 3));
  // Raw and compressed blocks side by side need a random and a text-like tile: 128 KiB.
  write("block-mixed.nsz", block_mixed);
  write("plain.nsz", Single(NcaEntry({{0, kArea + 100, 1}}, Packing::Plain), 4));
  write("files.nsz", Single(FileEntry("control.bin", 300), 5));
  FixtureSpec reversed = SmallMix(6);
  reversed.nsz_layout.reverse_data_order = true;
  write("reversed.nsz", reversed);

  // Every kind of damage except those that need a file of many MiB.
  for (int value = static_cast<int>(Corruption::FileOfThreeBytes); value <= static_cast<int>(Corruption::PlainNcaHashMismatch);
       ++value) {
    const auto corruption = static_cast<Corruption>(value);
    if (corruption == Corruption::TableOver64MiB || corruption == Corruption::NczTooManySections ||
        corruption == Corruption::OutputHeaderTooLarge) {
      continue;
    }
    FixtureSpec spec = SmallMix(100 + value);
    spec.corruption = corruption;
    write("damaged-" + std::to_string(value) + ".nsz", spec);
  }
  std::printf("%d seeds in %s\n", written, directory.c_str());
  return 0;
}
