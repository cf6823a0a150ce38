#include <atomic>
#include <mutex>
#include <utility>

#include "desktop/batch_control.h"
#include "desktop/render_state.h"
#include "desktop/results_report.h"
#include "desktop/unexpected_failure.h"

namespace zorva::desktop {

void PollWorker(App& app) {
  if (!app.running) return;
  if (!app.worker_finished.load(std::memory_order_acquire)) {
    RenderState(app);
    return;
  }
  if (app.worker.joinable()) app.worker.join();
  ItemResult result;
  ItemStatus status;
  {
    const std::lock_guard<std::mutex> lock(app.result_mutex);
    result = std::exchange(app.pending_result, ItemResult{});
    status = std::exchange(app.pending_status, ItemStatus::Succeeded);
  }
  app.running = false;
  app.status_text = result.message;

  if (app.close_requested) {
    // The "destroy" handler quits the main loop; a closing window gets no report.
    app.api->gtk_widget_destroy(app.window);
    return;
  }

  switch (status) {
    case ItemStatus::Cancelled:
      // The item is not recorded: it counts as not processed.
      app.batch.stopped = true;
      app.status_text = app.texts->cancelled;
      FinishBatch(app);
      break;
    case ItemStatus::LocationProblem:
      HandleLocationProblem(app, std::move(result));
      break;
    case ItemStatus::Succeeded:
    case ItemStatus::Failed:
    default:
      if (result.nsp_created) app.last_output = result.output;
      app.batch.Record(std::move(result));
      if (app.cancel_requested.load()) {
        // Cancel came while the item was already finishing: it counts, the rest does not run.
        app.batch.stopped = true;
        FinishBatch(app);
      } else if (app.batch.stopped || app.batch.index >= app.batch.items.size()) {
        FinishBatch(app);
      } else {
        app.LaunchCurrent();
      }
      break;
  }
}

gboolean OnPollTimer(gpointer app) {
  App& self = *static_cast<App*>(app);
  if (!self.window_destroyed) {
    try {
      PollWorker(self);
    } catch (...) {
      ReportUnexpectedFailure(self);
    }
    if (!self.window_destroyed) return G_SOURCE_CONTINUE;
  }
  self.poll_timer_id = 0;
  return G_SOURCE_REMOVE;
}

void FinishBatch(App& app) {
  app.running = false;
  app.batch_active = false;
  app.status_success = app.batch.saved != 0;
  app.status_error = app.batch.failed != 0;
  app.status_warning = app.batch.kept != 0;
  ReportBatch(app);
}

}  // namespace zorva::desktop
