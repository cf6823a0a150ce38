// The engine's conversion of one NSZ into an NSP, without the storage layer: plan the
// container, write the header, copy plain entries, rebuild NCZ entries and verify announced
// hashes, all through one OutputWriter on a descriptor the test owns.
#pragma once

#include <cstdint>
#include <string>

#include "engine/cancellation.h"
#include "engine/progress.h"

namespace zorva::test_support {

// Returns the planned NSP size. Installs `cancel_flag` in the thread's cancel slot for the
// duration, as the driver does.
std::uint64_t RebuildNspForTest(const std::string& nsz_path, int out_fd, const ProgressCallback& progress = {},
                                const CancelFlag* cancel_flag = nullptr);

}  // namespace zorva::test_support
