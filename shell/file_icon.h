// The icon at the start of the file card: a red badge with a sheet and an arrow.
#pragma once

#include "shell/app.h"

namespace zorva::desktop {

// "draw" of the file icon's drawing area. Designed on a 256 x 256 grid anchored at the top-left
// corner and scaled to the smaller side of the allocation. Returns FALSE.
gboolean DrawFileIcon(GtkWidget* widget, cairo_t* cr, gpointer app);

}  // namespace zorva::desktop
