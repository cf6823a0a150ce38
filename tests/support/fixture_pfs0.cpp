/*
 * Builds PFS0 images from a list of files. LayOut sets name offsets, string padding and data
 * offsets, with optional NSZ-style variations. HeaderBytes serializes the records and strings, and
 * ImageBytes or WriteImage add the placed data in memory or in a file. Placed data holds only each
 * file's stored bytes, so a zero tail comes from zero fill or from a file hole.
 */
#include "tests/support/fixture_pfs0.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/little_endian.h"
#include "base/unique_fd.h"

namespace zorva::fixture {

Pfs0Image LayOut(const std::vector<Pfs0File>& files, const LayoutOptions& options) {
  Pfs0Image image;
  for (const Pfs0File& file : files) {
    Pfs0Record record;
    // Each name starts where the previous NUL ended: names "a" and "bc" get offsets 0 and 2.
    record.name_offset = static_cast<std::uint32_t>(image.strings.size());
    record.size = file.Size();
    image.strings.insert(image.strings.end(), file.name.begin(), file.name.end());
    image.strings.push_back(0);
    image.records.push_back(record);
  }
  while ((16 + 24 * files.size() + image.strings.size()) % 16 != 0) image.strings.push_back(0);
  // The slack follows the padding, so the data area may start off a 16-byte boundary.
  if (!options.canonical) image.strings.insert(image.strings.end(), options.string_table_slack, 0xAB);

  std::vector<std::size_t> order(files.size());
  // Only data placement is reversed, and even in a canonical layout; the table keeps file order.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = options.reverse_data_order ? order.size() - 1 - i : i;
  std::uint64_t cursor = 0;
  const Pfs0Record* previous = nullptr;
  for (std::size_t index : order) {
    Pfs0Record& record = image.records[index];
    // Such a file gets no bytes and no gap: previous data at 32 with size 10 gives 37. A zero-size
    // file with no non-empty predecessor in placement order falls through to the cursor.
    if (!options.canonical && record.size == 0 && previous != nullptr) {
      record.data_offset = previous->data_offset + previous->size / 2;
      continue;
    }
    if (!options.canonical) {
      // The filler precedes every entry, the first included: a gap of 4 puts the first data at 4.
      image.data.push_back({cursor, std::vector<std::uint8_t>(options.data_gap, 0xCD)});
      cursor += options.data_gap;
    }
    record.data_offset = cursor;
    // The cursor advances by the full size, zero_tail included, leaving the tail unplaced.
    image.data.push_back({cursor, files[index].data});
    cursor += record.size;
    if (record.size != 0) previous = &record;
  }
  image.data_area_size = cursor;
  return image;
}

std::vector<std::uint8_t> HeaderBytes(const Pfs0Image& image) {
  // Starts zeroed, so the reserved word at offset 12 stays zero.
  std::vector<std::uint8_t> header(image.HeaderEnd(), 0);
  std::memcpy(header.data(), image.magic.data(), 4);
  // The optional fields can make the header disagree with the records and strings written.
  StoreLe32(header.data() + 4, image.file_count_field.value_or(static_cast<std::uint32_t>(image.records.size())));
  StoreLe32(header.data() + 8, image.string_table_size_field.value_or(static_cast<std::uint32_t>(image.strings.size())));
  for (std::size_t i = 0; i < image.records.size(); ++i) {
    std::uint8_t* at = header.data() + 16 + 24 * i;
    StoreLe64(at, image.records[i].data_offset);
    StoreLe64(at + 8, image.records[i].size);
    StoreLe32(at + 16, image.records[i].name_offset);
    StoreLe32(at + 20, image.records[i].reserved);
  }
  std::copy(image.strings.begin(), image.strings.end(), header.begin() + static_cast<std::ptrdiff_t>(16 + 24 * image.records.size()));
  return header;
}

std::vector<std::uint8_t> ImageBytes(const Pfs0Image& image) {
  std::vector<std::uint8_t> bytes = HeaderBytes(image);
  // Zero fill supplies every byte no placed data covers, zero tails included.
  bytes.resize(image.FileSize(), 0);
  for (const auto& placed : image.data) {
    std::copy(placed.bytes.begin(), placed.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(image.HeaderEnd() + placed.offset));
  }
  return bytes;
}

namespace {

void WriteAt(int fd, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may write less than asked, so the loop continues from where it stopped.
    const ssize_t written = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw std::system_error(errno, std::generic_category(), "pwrite");
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

void WriteImage(const std::string& path, const Pfs0Image& image) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + path);
  WriteAt(fd.Get(), 0, HeaderBytes(image));
  for (const auto& placed : image.data) WriteAt(fd.Get(), image.HeaderEnd() + placed.offset, placed.bytes);
  // Extending to FileSize leaves unwritten ranges, such as a trailing zero tail, as holes that
  // read back as zeros.
  if (::ftruncate(fd.Get(), static_cast<off_t>(image.FileSize())) != 0) {
    throw std::system_error(errno, std::generic_category(), "ftruncate");
  }
}

}  // namespace zorva::fixture
