#include <utility>

#include "desktop/batch_control.h"
#include "desktop/render_state.h"
#include "desktop/results_report.h"
#include "desktop/session_notice.h"
#include "desktop/unexpected_failure.h"

namespace zorva::desktop {

void PollWorker(App& app) {
  // However the batch ended (a report, a refused folder, a failure between items), the session
  // may suspend again from here on.
  const struct AfterPoll {
    App& app;
    ~AfterPoll() { ReleaseSuspendAfterBatch(app); }
  } after_poll{app};
  Controller& controller = app.controller;
  if (!controller.WorkerRunning()) return;
  if (!controller.channel().finished()) {
    RenderState(app);
    return;
  }
  if (app.worker.joinable()) app.worker.join();
  HandedOver handed = controller.channel().Take();
  switch (controller.OnWorkerFinished(std::move(handed.result), handed.status)) {
    case AfterItem::DestroyWindow:
      // The "destroy" handler quits the main loop; a closing window gets no report.
      app.api->gtk_widget_destroy(app.window);
      break;
    case AfterItem::StartNext:
      app.LaunchCurrent();
      break;
    case AfterItem::OfferFolder:
      HandleLocationProblem(app);
      break;
    case AfterItem::ReportBatch:
      NoticeBatchEnd(app);
      ReportBatch(app);
      break;
  }
}

gboolean OnPollTimer(gpointer app) {
  App& self = *static_cast<App*>(app);
  if (!self.WindowGone()) {
    try {
      PollWorker(self);
    } catch (...) {
      ReportUnexpectedFailure(self);
    }
    if (!self.WindowGone()) return G_SOURCE_CONTINUE;
  }
  self.poll_timer_id = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace zorva::desktop
