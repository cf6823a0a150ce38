// The icon at the start of the file card: a red badge with a sheet and an arrow.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

// The design's grid: the icon is drawn on a square of this side, anchored at the top-left corner.
inline constexpr int kFileIconGrid = 256;

// Paints the icon into the `side` x `side` square at the origin of `cr`. Only the table's cairo
// entries are used, so the build's icon renderer can fill just those and draw the very same design.
void PaintFileIcon(const ToolkitApi& api, cairo_t* cr, double side);

// "draw" of the file icon's drawing area: the icon scaled to the smaller side of the allocation.
// Returns FALSE.
gboolean DrawFileIcon(GtkWidget* widget, cairo_t* cr, gpointer app);

}  // namespace zorva::desktop
