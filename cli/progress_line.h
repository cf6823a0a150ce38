// The one-line progress display of the terminal converter.
#pragma once

#include <cstddef>
#include <string>

#include "engine/progress.h"
#include "text/localization.h"

namespace zorva::cli {

struct ProgressSnapshot {
  std::size_t file_number = 1;  // 1-based
  std::size_t file_count = 1;
  std::string source;           // path bytes of the source; its DisplayNameOf is shown
  Progress progress;
  double elapsed_seconds = 0;   // since this file's conversion began
};

// "File 2 / 5  Game.nsz  42%  1.4 GB / 3.4 GB  85.3 MB/s  0:23" while converting, the
// language's finishing text once publishing follows; the rate and time left appear once
// there is something to measure.
std::wstring FormatProgressLine(const ProgressSnapshot& snapshot, Language language);

}  // namespace zorva::cli
