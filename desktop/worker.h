// The conversion of one batch item on its own thread.
#pragma once

#include <string>

#include "desktop/app.h"

namespace zorva::desktop {

// Body of the worker thread. Converts `source` into output_folder (or beside the source when it
// is empty) and hands the outcome to the main loop: pending_result and pending_status under
// result_mutex, then worker_finished. Touches no widget; of the App it uses only the progress
// atomics, cancel_requested (through the driver), the result slot, and the language and texts,
// which never change after start-up. Catches everything.
void RunWorker(App* app, std::wstring source, std::wstring output_folder, bool delete_sources) noexcept;

}  // namespace zorva::desktop
