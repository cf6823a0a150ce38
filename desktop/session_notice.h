// What the desktop session hears from the window. While a batch runs the session is asked not
// to suspend or log out, since either would cut a conversion short; the request is withdrawn as
// soon as the batch ends, however it ends. A batch that ends while the window is not focused
// calls the user back: a notification with the outcome, or, when the window runs without the
// session's application, the window's urgency hint until it is focused again.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

// Connects what the notices need on the window (the urgency hint is cleared on focus).
void ConnectSessionNotices(App& app);

// Asks the session not to suspend or log out; once per batch, so every item may call it.
void HoldOffSuspend(App& app);
// Withdraws the request, if one is held.
void ReleaseSuspend(App& app) noexcept;
// Withdraws it when no batch runs any more (a batch can also end without a report).
void ReleaseSuspendAfterBatch(App& app) noexcept;

// The end of a batch: withdraws the request, and calls the user back when the window is not
// focused. Before the report, whose dialog waits for the user.
void NoticeBatchEnd(App& app);

}  // namespace zorva::desktop
