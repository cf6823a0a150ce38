// The main-loop side of a batch: starting it from the primary button, the poll that picks up
// each worker's outcome, and the offer of another output folder.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

// The primary button's "clicked": does the controller's primary action (cancel, open the
// folder of the last NSP, convert the selection, or choose files).
void OnPrimaryClicked(GtkButton* button, gpointer app);

// One poll step (every 100 ms while the window exists). While the worker runs it refreshes the
// progress display; once the worker has finished it joins it, hands its outcome to the
// controller and does what follows: the next item, the offer of another folder, the report, or
// destroying the window when a close was waiting. Exceptions reach the caller.
void PollWorker(App& app);

// The 100 ms poll timer: PollWorker while the window exists (an exception goes to
// ReportUnexpectedFailure); removes itself once the window is destroyed.
gboolean OnPollTimer(gpointer app);

// After the controller offered another folder: asks, runs the folder chooser and converts the
// same item again into the chosen folder; otherwise the item fails with the reason and the batch
// ends with its report.
void HandleLocationProblem(App& app);

}  // namespace zorva::desktop
