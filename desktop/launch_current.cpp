#include <thread>
#include <utility>

#include "desktop/app.h"
#include "desktop/render_state.h"
#include "desktop/session_notice.h"
#include "desktop/worker.h"

namespace zorva::desktop {

void App::LaunchCurrent() {
  // The poll joins every worker before the next item starts, so this never waits; it only keeps
  // a broken invariant from ending the process when the handle is replaced.
  if (worker.joinable()) worker.join();
  WorkerOrder order = controller.BeginItem();
  HoldOffSuspend(*this);
  try {
    worker = std::thread(RunWorker, &controller.channel(), controller.language(), std::move(order.source),
                         std::move(order.output_folder), order.delete_sources);
  } catch (...) {
    // No thread, so nobody else touches the channel: the next poll reports this like any failed
    // item and the batch goes on.
    ItemResult failed;
    failed.message = texts().err_start;
    controller.channel().Finish(std::move(failed), ItemStatus::Failed);
  }
  // Rendered once the worker exists, so a failed render cannot leave a batch waiting for an
  // outcome that no thread will hand over.
  RenderState(*this);
}

}  // namespace zorva::desktop
