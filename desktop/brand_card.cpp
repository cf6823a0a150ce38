/*
 * Paints the card's two canvases and animates their hover emphasis. Map and state-flag changes go
 * through UpdateHover, which sets a new target and, when animations are on and the card is mapped,
 * installs AdvanceHover as a tick callback. Each frame, AdvanceHover eases hover_value towards
 * hover_to and queues redraws until it arrives. DrawBrandPanel and DrawBrandLogo read hover_value
 * to brighten the panel and slide the arrow. Unmap and destroy stop the callback, and destroy also
 * clears the widget pointers so later callbacks find no card.
 */
#include "desktop/brand_card.h"

#include <algorithm>
#include <numbers>

#include "desktop/open_folder.h"
#include "desktop/unexpected_failure.h"

namespace zorva::desktop {
namespace {

constexpr double kPi = std::numbers::pi;
// Height of the red band at the foot of the panel; the gradient area above it takes the rest.
constexpr double kBandHeight = 86;

// Animations count as enabled unless the card's settings say otherwise.
bool AnimationsEnabled(const App& app) {
  if (app.brand_card == nullptr) return true;
  GtkSettings* settings = app.api->gtk_widget_get_settings(app.brand_card);
  if (settings == nullptr) return true;
  gboolean enabled = TRUE;
  // g_object_get writes the property into enabled; the trailing null ends its name and value list.
  app.api->g_object_get(settings, "gtk-enable-animations", &enabled, nullptr);
  return enabled != FALSE;
}

void QueueCardRedraw(const App& app) {
  // Once the window is destroyed no widget may be touched, so no redraw is queued.
  if (app.WindowGone()) return;
  if (app.card_canvas != nullptr) app.api->gtk_widget_queue_draw(app.card_canvas);
  if (app.logo_canvas != nullptr) app.api->gtk_widget_queue_draw(app.logo_canvas);
}

// The emphasis at `now` of the animation that runs from hover_from to hover_to.
void UpdateHoverValue(App& app, std::int64_t now) {
  // t is the elapsed share of kHoverDurationUs: 75000 us after the start gives 0.5, and the clamp
  // keeps frames before the start or past the end inside 0..1.
  const double t = std::clamp(static_cast<double>(now - app.hover_start_us) / kHoverDurationUs, 0.0, 1.0);
  // Going from 0 to 1 at t = 0.5, the value is 0.5; at t = 1 the target is copied exactly, so
  // AdvanceHover's equality test can end the animation.
  app.hover_value = t >= 1.0 ? app.hover_to : app.hover_from + (app.hover_to - app.hover_from) * HoverEasing(t);
}

void UpdateHover(GtkWidget* widget, App& app) {
  if (app.WindowGone() || widget != app.brand_card) return;
  const ToolkitApi& api = *app.api;
  // Prelight is the hover state, so the target is full emphasis while the pointer is over the
  // card.
  const double target = (api.gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_PRELIGHT) != 0 ? 1.0 : 0.0;
  // A change in other flags, such as pressing, leaves a running animation as it is.
  if (target != app.hover_to) {
    const std::int64_t now = api.g_get_monotonic_time();
    // A reversal starts from where the running animation is now, so the emphasis never jumps.
    if (app.hover_tick_id != 0) UpdateHoverValue(app, now);
    app.hover_from = app.hover_value;
    app.hover_to = target;
    app.hover_start_us = now;
  }
  // Without animations, or while the card is unmapped, the value jumps to its target. A non-zero
  // hover_tick_id marks an installed callback, so only one is ever added.
  if (AnimationsEnabled(app) && api.gtk_widget_get_mapped(widget) && app.hover_value != target) {
    if (app.hover_tick_id == 0) app.hover_tick_id = api.gtk_widget_add_tick_callback(widget, AdvanceHover, &app, nullptr);
  } else {
    StopHoverAnimation(app);
    app.hover_value = target;
  }
  // Every state change repaints, so pressing and releasing show too.
  QueueCardRedraw(app);
}

// Traces a closed path clockwise from the top-right corner, with a quarter arc of the given radius
// at each corner; the caller fills, strokes or clips it.
void RoundedRectangle(const ToolkitApi& api, cairo_t* cr, double left, double top, double right, double bottom,
                      double radius) {
  api.cairo_arc(cr, right - radius, top + radius, radius, -kPi / 2, 0);
  api.cairo_arc(cr, right - radius, bottom - radius, radius, 0, kPi / 2);
  api.cairo_arc(cr, left + radius, bottom - radius, radius, kPi / 2, kPi);
  api.cairo_arc(cr, left + radius, top + radius, radius, kPi, 3 * kPi / 2);
  api.cairo_close_path(cr);
}

}  // namespace

// Smoothstep is 0 and 1 at the ends with zero slope there; for example, t = 0.25 gives 0.15625.
double HoverEasing(double t) { return t * t * (3 - 2 * t); }

void StopHoverAnimation(App& app) noexcept {
  if (app.hover_tick_id != 0 && app.brand_card != nullptr) {
    // The callback belongs to the card, so it can be removed only while the card exists; the id is
    // cleared either way.
    app.api->gtk_widget_remove_tick_callback(app.brand_card, app.hover_tick_id);
  }
  app.hover_tick_id = 0;
}

void OnBrandCardClicked(GtkButton*, gpointer app) {
  App& self = *static_cast<App*>(app);
  try {
    // Any exception from opening the site is reported rather than escaping the signal handler into
    // the toolkit.
    LaunchDefaultHandler(self, kWebsiteUri, false);
  } catch (...) {
    ReportUnexpectedFailure(self);
  }
}

void OnBrandCardStateFlagsChanged(GtkWidget* widget, GtkStateFlags, gpointer app) {
  UpdateHover(widget, *static_cast<App*>(app));
}

void OnBrandCardMap(GtkWidget* widget, gpointer app) { UpdateHover(widget, *static_cast<App*>(app)); }

void OnBrandCardUnmap(GtkWidget*, gpointer app) {
  App& self = *static_cast<App*>(app);
  StopHoverAnimation(self);
  // An unmapped card is not hovered, so the emphasis drops to none without animating.
  self.hover_value = 0.0;
  self.hover_from = 0.0;
  self.hover_to = 0.0;
}

void OnBrandCardDestroy(GtkWidget*, gpointer app) {
  App& self = *static_cast<App*>(app);
  StopHoverAnimation(self);
  // Clearing these makes later redraws, hover updates and tick callbacks skip the destroyed
  // widgets.
  self.brand_card = nullptr;
  self.card_canvas = nullptr;
  self.logo_canvas = nullptr;
}

gboolean AdvanceHover(GtkWidget*, GdkFrameClock* clock, gpointer app) {
  App& self = *static_cast<App*>(app);
  // Returning G_SOURCE_REMOVE ends the tick callback; the id is cleared so UpdateHover can install
  // a new one later.
  if (self.WindowGone() || self.brand_card == nullptr) {
    self.hover_tick_id = 0;
    return G_SOURCE_REMOVE;
  }
  if (!AnimationsEnabled(self)) {
    self.hover_value = self.hover_to;
    QueueCardRedraw(self);
    self.hover_tick_id = 0;
    return G_SOURCE_REMOVE;
  }
  // Using the frame clock's time keeps the animation in step with painting.
  UpdateHoverValue(self, self.api->gdk_frame_clock_get_frame_time(clock));
  QueueCardRedraw(self);
  if (self.hover_value == self.hover_to) {
    self.hover_tick_id = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean DrawBrandPanel(GtkWidget* widget, cairo_t* cr, gpointer app) {
  const App& self = *static_cast<App*>(app);
  const ToolkitApi& api = *self.api;
  const double w = api.gtk_widget_get_allocated_width(widget);
  const double h = api.gtk_widget_get_allocated_height(widget);
  if (w < 1 || h < 1) return FALSE;

  const bool pressed =
      self.brand_card != nullptr && (api.gtk_widget_get_state_flags(self.brand_card) & GTK_STATE_FLAG_ACTIVE) != 0;
  // d lifts each colour channel by up to 8 when fully hovered and drops it by 5 while pressed;
  // hovered and pressed together gives 3.
  const double d = 8 * self.hover_value - (pressed ? 5 : 0);

  api.cairo_save(cr);
  api.cairo_new_path(cr);
  // The radius is at most 16 and at most half the shorter side, so the corners never overlap;
  // everything below is clipped to this shape.
  RoundedRectangle(api, cr, 0, 0, w, h, std::min(std::min(w, h) / 2, 16.0));
  api.cairo_clip(cr);

  // Above the band: the dark gradient and the faint circles.
  api.cairo_save(cr);
  // This clip stops the gradient and circles above the band. max keeps the height from going
  // negative on a panel shorter than the band.
  api.cairo_rectangle(cr, 0, 0, w, std::max(h - kBandHeight, 0.0));
  api.cairo_clip(cr);
  // In right-to-left layouts the gradient runs from right to left, mirroring the panel.
  cairo_pattern_t* gradient = self.right_to_left() ? api.cairo_pattern_create_linear(w, 0, 0, 0)
                                                   : api.cairo_pattern_create_linear(0, 0, w, 0);
  api.cairo_pattern_add_color_stop_rgba(gradient, 0, (21 + d) / 255, (24 + d) / 255, (33 + d) / 255, 1);
  api.cairo_pattern_add_color_stop_rgba(gradient, 1, (64 + d) / 255, (25 + d) / 255, (39 + d) / 255, 1);
  api.cairo_set_source(cr, gradient);
  api.cairo_rectangle(cr, 0, 0, w, h);
  api.cairo_fill(cr);
  api.cairo_pattern_destroy(gradient);

  api.cairo_set_source_rgba(cr, 245 / 255.0, 65 / 255.0, 87 / 255.0, 40 / 255.0);
  api.cairo_set_line_width(cr, 1);
  // The circles are centred 32 px in from the end side, just below the top edge.
  const double centre_x = self.right_to_left() ? 32 : w - 32;
  for (const double radius : {115.0, 155.0, 195.0}) {
    api.cairo_new_path(cr);
    api.cairo_arc(cr, centre_x, 18, radius, 0, 2 * kPi);
    api.cairo_stroke(cr);
  }
  // Restoring drops the top-area clip but keeps the rounded one, so the band gets rounded lower
  // corners.
  api.cairo_restore(cr);

  // The red band at the foot.
  api.cairo_set_source_rgba(cr, 227 / 255.0, 32 / 255.0, 45 / 255.0, 1);
  api.cairo_rectangle(cr, 0, h - kBandHeight, w, kBandHeight);
  api.cairo_fill(cr);
  api.cairo_restore(cr);
  return FALSE;
}

gboolean DrawBrandLogo(GtkWidget* widget, cairo_t* cr, gpointer app) {
  const App& self = *static_cast<App*>(app);
  const ToolkitApi& api = *self.api;
  const double w = api.gtk_widget_get_allocated_width(widget);
  const double h = api.gtk_widget_get_allocated_height(widget);
  if (w < 2 || h < 2) return FALSE;

  api.cairo_save(cr);
  api.cairo_new_path(cr);
  // Inset by half a pixel so the one-pixel outline falls on whole pixels.
  const double r = std::min(std::min(w - 1, h - 1) / 2, 12.0);
  RoundedRectangle(api, cr, 0.5, 0.5, (w - 1) + 0.5, (h - 1) + 0.5, r);
  cairo_pattern_t* gradient = api.cairo_pattern_create_linear(0, 0, w, h);
  api.cairo_pattern_add_color_stop_rgba(gradient, 0, 77 / 255.0, 39 / 255.0, 54 / 255.0, 1);
  api.cairo_pattern_add_color_stop_rgba(gradient, 1, 49 / 255.0, 31 / 255.0, 43 / 255.0, 1);
  api.cairo_set_source(cr, gradient);
  api.cairo_fill(cr);
  api.cairo_pattern_destroy(gradient);

  // The path is traced again because cairo_fill consumed the first one.
  RoundedRectangle(api, cr, 0.5, 0.5, (w - 1) + 0.5, (h - 1) + 0.5, r);
  api.cairo_set_source_rgba(cr, 1, 1, 1, 42 / 255.0);
  api.cairo_set_line_width(cr, 1);
  api.cairo_stroke(cr);

  // An arrow pointing up and outwards, which slides further out while hovered.
  const double dir = self.right_to_left() ? -1 : 1;
  // With animations off the arrow stays centred; when hovered it moves at most 1.5 px up and
  // outwards.
  const double shift = AnimationsEnabled(self) ? 1.5 * self.hover_value : 0;
  const double cx = w / 2 + shift * dir;
  const double cy = h / 2 - shift;
  api.cairo_set_source_rgba(cr, 1, 230 / 255.0, 235 / 255.0, 1);
  api.cairo_set_line_width(cr, 2);
  api.cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  api.cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // The shaft runs from the lower back corner to the upper front one, and the second stroke draws
  // the head as an L at its tip; dir mirrors both.
  api.cairo_move_to(cr, cx - 6 * dir, cy + 6);
  api.cairo_line_to(cr, cx + 6 * dir, cy - 6);
  api.cairo_stroke(cr);
  api.cairo_move_to(cr, cx - 4 * dir, cy - 6);
  api.cairo_line_to(cr, cx + 6 * dir, cy - 6);
  api.cairo_line_to(cr, cx + 6 * dir, cy + 4);
  api.cairo_stroke(cr);
  api.cairo_restore(cr);
  return FALSE;
}

}  // namespace zorva::desktop
