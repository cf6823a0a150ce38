#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/app.h"
#include "desktop/render_state.h"
#include "desktop/worker.h"

namespace zorva::desktop {

void App::LaunchCurrent() {
  current_source = batch.items[batch.index];
  status_warning = false;
  status_success = false;
  status_error = false;
  running = true;
  cancel_requested.store(false, std::memory_order_release);
  worker_finished.store(false, std::memory_order_release);
  progress_done.store(0, std::memory_order_release);
  progress_total.store(0, std::memory_order_release);
  progress_stage.store(0, std::memory_order_release);
  status_text = texts->preparing;
  RenderState(*this);

  // The poll joins every worker before the next item starts, so this never waits; it only keeps
  // a broken invariant from ending the process when the handle is replaced.
  if (worker.joinable()) worker.join();
  try {
    worker = std::thread(RunWorker, this, current_source, output_folder, batch.delete_sources);
  } catch (...) {
    // No thread, so nobody else touches the slot: the next poll reports this like any failed
    // item and the batch goes on.
    {
      const std::lock_guard<std::mutex> lock(result_mutex);
      pending_result = ItemResult{};
      pending_result.message = texts->err_start;
      pending_status = ItemStatus::Failed;
    }
    worker_finished.store(true, std::memory_order_release);
  }
}

}  // namespace zorva::desktop
