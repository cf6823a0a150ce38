// render_program_icon OUTPUT.png: writes the program icon, the file card's icon design at its
// native 256 x 256, as a PNG. Run by the build, so the icon shipped beside the program and in the
// icon theme is always the design the window itself paints. A build tool: unlike the program, it
// links cairo directly and hands the drawing code a table holding just the cairo entries.
#include <cairo.h>

#include <cstdio>
#include <memory>
#include <string>

#include "desktop/file_icon.h"

namespace {

struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// The entries PaintFileIcon uses; the rest stay null, so any other call would crash at once.
zorva::desktop::ToolkitApi CairoOnlyTable() {
  zorva::desktop::ToolkitApi api{};
  api.cairo_save = &::cairo_save;
  api.cairo_restore = &::cairo_restore;
  api.cairo_scale = &::cairo_scale;
  api.cairo_new_path = &::cairo_new_path;
  api.cairo_arc = &::cairo_arc;
  api.cairo_move_to = &::cairo_move_to;
  api.cairo_line_to = &::cairo_line_to;
  api.cairo_curve_to = &::cairo_curve_to;
  api.cairo_close_path = &::cairo_close_path;
  api.cairo_set_source_rgba = &::cairo_set_source_rgba;
  api.cairo_fill = &::cairo_fill;
  return api;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_program_icon OUTPUT.png\n");
    return 2;
  }
  constexpr int kSide = zorva::desktop::kFileIconGrid;
  const std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide));
  const std::unique_ptr<cairo_t, ContextRelease> cr(cairo_create(surface.get()));
  const zorva::desktop::ToolkitApi api = CairoOnlyTable();
  zorva::desktop::PaintFileIcon(api, cr.get(), kSide);
  cairo_surface_flush(surface.get());
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "render_program_icon: drawing failed: %s\n", cairo_status_to_string(cairo_status(cr.get())));
    return 1;
  }
  // Written aside and renamed, so an interrupted build never leaves a truncated icon that looks
  // up to date.
  const std::string part = std::string(argv[1]) + ".part";
  const cairo_status_t written = cairo_surface_write_to_png(surface.get(), part.c_str());
  if (written != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "render_program_icon: cannot write %s: %s\n", part.c_str(), cairo_status_to_string(written));
    std::remove(part.c_str());
    return 1;
  }
  if (std::rename(part.c_str(), argv[1]) != 0) {
    std::perror("render_program_icon: rename");
    std::remove(part.c_str());
    return 1;
  }
  return 0;
}
