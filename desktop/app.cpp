#include "desktop/app.h"

#include "desktop/brand_card.h"

namespace zorva::desktop {

App::~App() {
  cancel_requested.store(true);
  if (worker.joinable()) worker.join();
}

void TearDownApp(App& app) noexcept {
  if (app.api != nullptr) StopHoverAnimation(app);
  app.cancel_requested.store(true);
  // The window is gone, so this waits only for the worker to notice the cancellation.
  if (app.worker.joinable()) app.worker.join();
  if (app.poll_timer_id != 0 && app.api != nullptr) {
    app.api->g_source_remove(app.poll_timer_id);
    app.poll_timer_id = 0;
  }
  app.selected_files.clear();
  app.current_source.clear();
  app.last_output.clear();
  app.output_folder.clear();
  app.status_text.clear();
  app.batch.items.clear();
  app.batch.results.clear();
  app.pending_result = ItemResult{};
  app.status_class.clear();
  app.primary_label.clear();
}

}  // namespace zorva::desktop
