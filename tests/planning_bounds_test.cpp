// Planning a hostile container costs bounded memory and time. Each container has tables of
// about 64 MiB (the largest allowed); one child process writes it, another plans it and reports
// its peak resident size, so neither the test process nor the writer counts towards the figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/conversion_error.h"
#include "base/little_endian.h"
#include "engine/nsp_rebuild.h"
#include "tests/support/fixture_pfs0.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using fixture::Pfs0Image;

constexpr std::uint64_t kTableLimit = 64u << 20;
constexpr std::uint64_t kPeakLimitKiB = 256 * 1024;
// Only a pathological (quadratic) regression takes this long; the shapes plan in seconds.
constexpr double kPathologicalSeconds = 60;
// A regression must fail on its own rather than take the machine's memory with it.
constexpr rlim_t kAddressSpaceCap = rlim_t{1} << 30;

constexpr const char* kHeaderTooLarge = "Слишком большой заголовок выходного NSP.";

std::uint64_t Padded(std::uint64_t size) { return (size + 15) / 16 * 16; }

// Byte values a name may use that neither separate paths nor fold to another byte, so any two
// different strings over them are different names.
const std::vector<char>& NameSymbols() {
  static const std::vector<char> symbols = [] {
    std::vector<char> list;
    for (int c = 0x21; c <= 0xFF; ++c) {
      if (c == '/' || c == ':' || c == '\\' || (c >= 'A' && c <= 'Z')) continue;
      list.push_back(static_cast<char>(c));
    }
    return list;
  }();
  return symbols;
}

std::string Tag(std::uint64_t index, std::size_t length) {
  const std::vector<char>& symbols = NameSymbols();
  std::string tag(length, symbols[0]);
  for (std::size_t i = length; i-- > 0; index /= symbols.size()) tag[i] = symbols[index % symbols.size()];
  return tag;
}

void AddName(Pfs0Image& image, const std::string& name) {
  image.records.back().name_offset = static_cast<std::uint32_t>(image.strings.size());
  image.strings.insert(image.strings.end(), name.begin(), name.end());
  image.strings.push_back(0);
}

// The most entries three-byte names allow: 28 bytes of table each. Their one-byte data sits
// in a scrambled order so sorting the intervals has real work to do.
constexpr std::uint64_t kShortNameEntries = (kTableLimit - 16) / 28;

Pfs0Image ShortNames(std::uint64_t count) {
  Pfs0Image image;
  image.records.reserve(count);
  image.strings.reserve(4 * count);
  const std::uint64_t step = 1000003;  // a prime dividing no count used here: every slot once
  for (std::uint64_t i = 0; i < count; ++i) {
    image.records.push_back({i * step % count, 1, 0, 0});
    AddName(image, Tag(i, 3));
  }
  image.data_area_size = count;
  return image;
}

// Few strings, every suffix of them a distinct name: 24 bytes of table name up to 4 KiB of
// output header each.
Pfs0Image SharedSuffixes() {
  const std::uint64_t strings = 700;
  Pfs0Image image;
  for (std::uint64_t s = 0; s < strings; ++s) {
    // The tag ends every suffix of two or more bytes, so no suffix repeats another string's.
    const std::string text = std::string(4094, 'x') + Tag(s, 2);
    const std::uint32_t base = static_cast<std::uint32_t>(image.strings.size());
    image.strings.insert(image.strings.end(), text.begin(), text.end());
    image.strings.push_back(0);
    for (std::uint32_t skip = 0; skip + 2 <= text.size(); ++skip) image.records.push_back({0, 0, base + skip, 0});
  }
  const std::uint64_t count = (kTableLimit - image.strings.size()) / 24;
  image.records.resize(std::min<std::uint64_t>(count, image.records.size()));
  return image;
}

// The most 4,095-byte names an NSP header holds; they differ only in their last two bytes.
constexpr std::uint64_t kLongNameEntries = (kTableLimit - 16) / (24 + 4096);

Pfs0Image LongNames() {
  Pfs0Image image;
  for (std::uint64_t i = 0; i < kLongNameEntries; ++i) {
    image.records.push_back({0, 0, 0, 0});
    AddName(image, std::string(4093, 'n') + Tag(i, 2));
  }
  return image;
}

constexpr std::uint64_t kSections = 1048576;

// Short names, then one NCZ entry whose header lists the most sections allowed, each of one
// byte: after the table, its section list is the largest thing planning holds.
Pfs0Image ShortNamesThenLargestNcz() {
  const std::uint64_t count = kShortNameEntries - 1;
  Pfs0Image image = ShortNames(count);
  std::vector<std::uint8_t> ncz(16384 + 16 + 64 * kSections + 4, 0);
  std::memcpy(ncz.data() + 16384, "NCZSECTN", 8);
  StoreLe64(ncz.data() + 16384 + 8, kSections);
  for (std::uint64_t i = 0; i < kSections; ++i) {
    std::uint8_t* record = ncz.data() + 16384 + 16 + 64 * i;
    StoreLe64(record, i);
    StoreLe64(record + 8, 1);
    StoreLe64(record + 16, 1);
  }
  image.records.push_back({image.data_area_size, ncz.size(), 0, 0});
  AddName(image, "x.ncz");
  image.data.push_back({image.data_area_size, std::move(ncz)});
  image.data_area_size += image.records.back().size;
  return image;
}

// Entries that all share one two-byte string, "a": as many as the NSP header holds, so only the
// duplicate check stops them.
constexpr std::uint64_t kSameNameEntries = (kTableLimit - 16) / 26;

Pfs0Image SameName() {
  Pfs0Image image;
  image.records.assign(kSameNameEntries, {0, 0, 0, 0});
  image.strings = {'a', 0};
  return image;
}

std::string Accepted(std::uint64_t size) { return "accepted " + std::to_string(size); }

struct Shape {
  const char* label;
  std::function<Pfs0Image()> build;
  std::string expected;  // Accepted(size) or an ErrorLine
};

std::vector<Shape> Shapes() {
  const std::uint64_t n = kShortNameEntries;
  return {
      {"2.4 million three-byte names", [n] { return ShortNames(n); }, Accepted(Padded(16 + 28 * n) + n)},
      {"2.4 million three-byte names, the last a duplicate",
       [n] {
         Pfs0Image image = ShortNames(n);
         image.records.back().name_offset = 0;
         return image;
       },
       test::ErrorLine(Corrupt, 0, "В контейнере обнаружены совпадающие имена файлов.")},
      {"2.4 million three-byte names, the last overlapping the first",
       [n] {
         Pfs0Image image = ShortNames(n);
         image.records.back().data_offset = image.records.front().data_offset;
         return image;
       },
       test::ErrorLine(Corrupt, 0, "Повреждённый PFS0: файлы пересекаются.")},
      {"2.6 million entries all named \"a\"", SameName,
       test::ErrorLine(Corrupt, 0, "В контейнере обнаружены совпадающие имена файлов.")},
      {"2.7 million names sharing 700 strings", SharedSuffixes, test::ErrorLine(Unsupported, 0, kHeaderTooLarge)},
      {"16,288 names of 4 KiB alike but for the end", LongNames, Accepted(16 + (24 + 4096) * kLongNameEntries)},
      {"2.4 million names and an NCZ of 1,048,576 sections", ShortNamesThenLargestNcz,
       Accepted(Padded(16 + 28 * (n - 1) + 24 + 6) + (n - 1) + kSections)},
  };
}

std::uint64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

struct Measured {
  std::string outcome;
  std::uint64_t peak_kib = 0;
  double seconds = 0;
};

// Plans `path` in a child limited to 1 GiB of address space; the child reports its outcome and
// its peak resident size.
Measured PlanInChild(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  test::ChildProcess child([&](test::Channel& channel) {
    const rlimit cap{kAddressSpaceCap, kAddressSpaceCap};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) {
      channel.Send("0 cannot cap the address space");
      return 1;
    }
    const InputHandle input(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    struct stat status {};
    if (!input.IsOpen() || ::fstat(input.Fd(), &status) != 0) {
      channel.Send("0 cannot open the container");
      return 1;
    }
    std::uint64_t planned = 0;
    const std::string outcome = test::Outcome(
        [&] { planned = PlanNsp(input, static_cast<std::uint64_t>(status.st_size), nullptr).size; });
    channel.Send(std::to_string(PeakResidentKiB()) + " " + (outcome == "ok" ? Accepted(planned) : outcome));
    return 0;
  });
  const std::optional<std::string> line = child.channel().Receive(static_cast<int>(2 * kPathologicalSeconds * 1000));
  if (!line) child.Signal(SIGKILL);
  const int status = child.Wait();
  Measured measured;
  measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!line) {
    measured.outcome = "no report, status " + std::to_string(status);
    return measured;
  }
  std::istringstream fields(*line);
  if (!(fields >> measured.peak_kib)) {
    measured.outcome = *line;
    return measured;
  }
  std::getline(fields >> std::ws, measured.outcome);
  return measured;
}

TEST(PlanningBounds, HostileTablesPlanInBoundedMemoryAndTime) {
#ifdef ZORVA_SANITIZER_BUILD
  GTEST_SKIP() << "the sanitizer runtime's shadow memory and quarantine make resident sizes meaningless";
#endif
  test::TempDir dir;
  int index = 0;
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.label);
    const std::string path = dir / ("bomb" + std::to_string(index++) + ".nsz");
    const std::string written = test::RunInChild([&] {
      fixture::WriteImage(path, shape.build());
      return std::string("written");
    });
    ASSERT_EQ(written, "written");

    const Measured measured = PlanInChild(path);
    std::printf("[ measured ] %s: peak %llu KiB, %.2f s\n", shape.label,
                static_cast<unsigned long long>(measured.peak_kib), measured.seconds);
    EXPECT_EQ(measured.outcome, shape.expected);
    EXPECT_GT(measured.peak_kib, 0u);
    EXPECT_LE(measured.peak_kib, kPeakLimitKiB);
    EXPECT_LT(measured.seconds, kPathologicalSeconds);
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace zorva
