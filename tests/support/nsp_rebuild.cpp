/*
 * Runs the engine's NSP rebuild from an NSZ path into an already open descriptor and returns the
 * rebuilt size.
 */
#include "tests/support/nsp_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "engine/nsp_rebuild.h"

namespace zorva::test {

std::uint64_t RebuildNspForTest(const std::string& nsz_path, int out_fd, const ProgressCallback& progress,
                                const CancelFlag* cancel_flag) {
  CancelFlagScope scope(cancel_flag);
  // A flag already set throws before the input is opened.
  ThrowIfCancelled(cancel_flag);
  InputHandle input(UniqueFd(::open(nsz_path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!input.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + nsz_path);
  struct stat status {};
  if (::fstat(input.Fd(), &status) != 0) throw std::system_error(errno, std::generic_category(), "fstat");

  // The plan comes from the input and its on-disk size; its size bounds the writer's progress and
  // is returned.
  const NspPlan plan = PlanNsp(input, static_cast<std::uint64_t>(status.st_size), cancel_flag);
  OutputWriter writer(out_fd, progress, cancel_flag, plan.size);
  RebuildNsp(input, plan, writer, cancel_flag);
  return plan.size;
}

}  // namespace zorva::test
