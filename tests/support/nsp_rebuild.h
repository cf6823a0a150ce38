// The engine's plan and rebuild (engine/nsp_rebuild.h) of a named NSZ into a descriptor the
// test owns, without the storage layer.
#pragma once

#include <cstdint>
#include <string>

#include "base/cancellation.h"
#include "engine/progress.h"

namespace zorva::test {

// Returns the planned NSP size. Installs `cancel_flag` in the thread's cancel slot for the
// duration, as the driver does.
std::uint64_t RebuildNspForTest(const std::string& nsz_path, int out_fd, const ProgressCallback& progress = {},
                                const CancelFlag* cancel_flag = nullptr);

}  // namespace zorva::test
