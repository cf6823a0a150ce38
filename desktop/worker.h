// The conversion of one batch item on its own thread.
#pragma once

#include <functional>
#include <string>

#include "conversion/conversion_driver.h"
#include "desktop/worker_channel.h"
#include "text/localization.h"

namespace zorva::desktop {

// Body of the worker thread. Converts `source` into output_folder (or beside the source when it
// is empty), both path bytes, and hands the outcome, its message in `language`, to the main loop
// through `channel`. Touches nothing but the channel; catches everything.
void RunWorker(WorkerChannel* channel, Language language, std::string source, std::string output_folder,
               bool delete_sources) noexcept;

// The same body around any conversion call; RunWorker passes ConvertNszToNsp. Tests pass their
// own, to end a conversion in ways real files cannot (out of memory at a chosen moment).
void RunWorkerOn(WorkerChannel* channel, Language language, const std::function<ConversionResult()>& convert,
                 bool delete_sources) noexcept;

}  // namespace zorva::desktop
