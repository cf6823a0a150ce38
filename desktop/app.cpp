#include "desktop/app.h"

#include "desktop/brand_card.h"

namespace zorva::desktop {

App::~App() {
  controller.channel().RequestCancel();
  if (worker.joinable()) worker.join();
}

void TearDownApp(App& app) noexcept {
  if (app.api != nullptr) StopHoverAnimation(app);
  app.controller.channel().RequestCancel();
  // The window is gone, so this waits only for the worker to notice the cancellation.
  if (app.worker.joinable()) app.worker.join();
  if (app.poll_timer_id != 0 && app.api != nullptr) {
    app.api->g_source_remove(app.poll_timer_id);
    app.poll_timer_id = 0;
  }
}

}  // namespace zorva::desktop
