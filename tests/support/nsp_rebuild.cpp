#include "tests/support/nsp_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/conversion_error.h"
#include "engine/entry_hash.h"
#include "engine/input_file.h"
#include "engine/ncz_decompressor.h"
#include "engine/ncz_layout.h"
#include "engine/output_writer.h"
#include "engine/pfs0_container.h"

namespace zorva::test_support {

std::uint64_t RebuildNspForTest(const std::string& nsz_path, int out_fd, const ProgressCallback& progress,
                                const CancelFlag* cancel_flag) {
  CancelFlagScope scope(cancel_flag);
  ThrowIfCancelled(cancel_flag);
  InputHandle input(UniqueFd(::open(nsz_path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!input.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + nsz_path);
  struct stat status {};
  if (::fstat(input.Fd(), &status) != 0) throw std::system_error(errno, std::generic_category(), "fstat");

  const std::vector<PlannedEntry> entries = ReadContainer(input, static_cast<std::uint64_t>(status.st_size), cancel_flag);
  const NspHeader header = BuildNspHeader(entries);
  const std::uint64_t total = PlannedNspSize(header, entries);

  OutputWriter writer(out_fd, progress, cancel_flag, total);
  ReportProgress(writer);
  WriteOutput(writer, header.bytes.data(), header.bytes.size(), nullptr);
  for (const PlannedEntry& entry : entries) {
    ThrowIfCancelled(cancel_flag);
    Sha256Context hash;
    if (entry.has_expected_hash) hash = BeginEntryHash();
    Sha256Context* hashing = hash.IsActive() ? &hash : nullptr;
    if (!entry.is_ncz) {
      CopyRange(input, entry.input_offset, entry.input_size, writer, hashing, cancel_flag);
    } else {
      const NczLayout layout = ParseNcz(input, entry.input_offset, entry.input_size, cancel_flag);
      if (layout.nca_size != entry.output_size) {
        ThrowConversionError("Входной файл изменился во время конвертации.", SourceChanged);
      }
      CopyRange(input, entry.input_offset, kNcaHeaderSize, writer, hashing, cancel_flag);
      if (RebuildNczEntry(input, layout, writer, hashing, cancel_flag) != layout.nca_size) {
        ThrowConversionError("Повреждённый NCZ: не все секции восстановлены.", Corrupt);
      }
    }
    if (entry.has_expected_hash) FinishEntryHash(hash, entry.expected_hash, entry.output_name);
  }
  if (writer.progress.done != writer.progress.total) {
    ThrowConversionError("The completed NSP has the wrong size", Corrupt);
  }
  return total;
}

}  // namespace zorva::test_support
