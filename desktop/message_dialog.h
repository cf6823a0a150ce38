// The modal message dialog used for every question and error of the workflow.
#pragma once

#include <string>

#include "desktop/app.h"

namespace zorva::desktop {

// Shows `title` as the dialog's window title and primary text and `text` as its secondary
// text, with a close button (close_label, or texts close when null) answering
// GTK_RESPONSE_CANCEL and, when accept_label is not null, an accept button answering
// GTK_RESPONSE_ACCEPT. Returns the answer; GTK_RESPONSE_CANCEL without showing anything when the
// window is closing or gone, or when the dialog cannot be created.
gint ShowMessage(App& app, const std::wstring& title, const std::wstring& text, GtkMessageType type,
                 const wchar_t* accept_label, const wchar_t* close_label);

}  // namespace zorva::desktop
