// The main-loop side of a batch: starting it from the primary button, the poll that picks up
// each worker's outcome, the offer of another output folder, and the end of the batch.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

// The primary button's "clicked": cancel while running, open the folder after a save, convert
// the selection, or choose files when there is none.
void OnPrimaryClicked(GtkButton* button, gpointer app);

// One poll step (every 100 ms while the window exists). While the worker runs it refreshes the
// progress display; once the worker has finished it joins it, takes its outcome and starts the
// next item, offers another folder, or ends the batch. Destroys the window instead when a close
// was requested. Exceptions reach the caller.
void PollWorker(App& app);

// The 100 ms poll timer: PollWorker while the window exists (an exception goes to
// ReportUnexpectedFailure); removes itself once the window is destroyed.
gboolean OnPollTimer(gpointer app);

// After an outcome that another output folder could cure: asks, runs the folder chooser and
// converts the same item again into the chosen folder; otherwise records the failure with the
// reason the batch stopped, and ends the batch.
void HandleLocationProblem(App& app, ItemResult result);

// Clears running and batch_active, sets the outcome flags from the counts and reports.
void FinishBatch(App& app);

}  // namespace zorva::desktop
