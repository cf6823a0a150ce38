#include "tests/support/nsp_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "engine/conversion_error.h"
#include "engine/input_file.h"
#include "engine/output_writer.h"
#include "engine/pfs0_container.h"
#include "engine/planned_entry_writer.h"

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
  for (const PlannedEntry& entry : entries) WritePlannedEntry(input, entry, writer, cancel_flag);
  if (writer.progress.done != writer.progress.total) {
    ThrowConversionError("The completed NSP has the wrong size", Corrupt);
  }
  return total;
}

}  // namespace zorva::test_support
