/*
 * Draws the file card's icon through the cairo entries of the ToolkitApi table, on a 256-unit grid
 * scaled to the side asked for. PaintFileIcon saves the context, scales it, fills four shapes in
 * turn (badge, sheet, folded corner, arrow), each over the last, then restores. DrawFileIcon
 * passes it the smaller side of a widget's allocation.
 */
#include "desktop/file_icon.h"

#include <algorithm>
#include <numbers>

namespace zorva::desktop {
namespace {

constexpr double kGrid = kFileIconGrid;
constexpr double kPi = std::numbers::pi;

struct Rgb {
  double red, green, blue;
};
constexpr Rgb kBrandRed{227 / 255.0, 32 / 255.0, 45 / 255.0};  // #e3202d
constexpr Rgb kFoldPink{248 / 255.0, 187 / 255.0, 192 / 255.0};  // #f8bbc0
constexpr Rgb kWhite{1.0, 1.0, 1.0};

// cairo_fill clears the path, so each shape after a Fill starts from an empty path.
void Fill(const ToolkitApi& api, cairo_t* cr, Rgb colour) {
  api.cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, 1.0);
  api.cairo_fill(cr);
}

}  // namespace

void PaintFileIcon(const ToolkitApi& api, cairo_t* cr, double side) {
  api.cairo_save(cr);
  // For a side of 64 the factor is 0.25, so the badge's corner radius of 50 becomes 12.5 px.
  api.cairo_scale(cr, side / kGrid, side / kGrid);

  // Badge: a square with corners of radius 50.
  api.cairo_new_path(cr);
  // Corner arcs go clockwise from the top right; cairo joins them with straight edges.
  api.cairo_arc(cr, 206, 50, 50, -kPi / 2, 0);
  api.cairo_arc(cr, 206, 206, 50, 0, kPi / 2);
  api.cairo_arc(cr, 50, 206, 50, kPi / 2, kPi);
  api.cairo_arc(cr, 50, 50, 50, kPi, 3 * kPi / 2);
  api.cairo_close_path(cr);
  Fill(api, cr, kBrandRed);

  // Sheet with its top-right corner cut off.
  api.cairo_move_to(cr, 78, 39);
  api.cairo_line_to(cr, 145, 39);
  api.cairo_line_to(cr, 192, 86);
  api.cairo_line_to(cr, 192, 203);
  // Rounded corner of radius 14 (203 to 217).
  api.cairo_curve_to(cr, 192, 212.33, 187.33, 217, 178, 217);
  api.cairo_line_to(cr, 78, 217);
  api.cairo_curve_to(cr, 68.67, 217, 64, 212.33, 64, 203);
  api.cairo_line_to(cr, 64, 53);
  api.cairo_curve_to(cr, 64, 43.67, 68.67, 39, 78, 39);
  api.cairo_close_path(cr);
  Fill(api, cr, kWhite);

  // Folded corner.
  api.cairo_move_to(cr, 145, 39);
  api.cairo_line_to(cr, 192, 86);
  api.cairo_line_to(cr, 157, 86);
  api.cairo_curve_to(cr, 149, 86, 145, 82, 145, 74);
  api.cairo_close_path(cr);
  Fill(api, cr, kFoldPink);

  // Arrow.
  api.cairo_move_to(cr, 85, 145);
  api.cairo_line_to(cr, 143, 145);
  api.cairo_line_to(cr, 143, 127);
  api.cairo_line_to(cr, 175, 156);
  api.cairo_line_to(cr, 143, 185);
  api.cairo_line_to(cr, 143, 167);
  api.cairo_line_to(cr, 85, 167);
  api.cairo_close_path(cr);
  Fill(api, cr, kBrandRed);

  // Undoes the scale, so the caller's context comes back unchanged.
  api.cairo_restore(cr);
}

gboolean DrawFileIcon(GtkWidget* widget, cairo_t* cr, gpointer app) {
  const ToolkitApi& api = *static_cast<App*>(app)->api;
  const int width = api.gtk_widget_get_allocated_width(widget);
  const int height = api.gtk_widget_get_allocated_height(widget);
  const int side = std::min(width, height);
  // An empty allocation draws nothing.
  if (side < 1) return FALSE;
  PaintFileIcon(api, cr, side);
  return FALSE;
}

}  // namespace zorva::desktop
