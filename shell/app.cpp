/*
 * Destroying the app asks the worker to stop, then joins it.
 */
#include "shell/app.h"

namespace zorva::desktop {

App::~App() {
  cancel_requested.store(true);
  if (worker.joinable()) worker.join();
}

}  // namespace zorva::desktop
