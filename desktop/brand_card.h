// The clickable card at the top of the window that advertises the maker's website: its
// painting, its hover emphasis and its click.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

inline constexpr const char* kWebsiteUri = "https://zorva.example";
// The website's name as the card and the browser error show it.
inline constexpr const wchar_t* kWebsiteName = L"ZORVA.EXAMPLE";

inline constexpr std::int64_t kHoverDurationUs = 150000;

// Smoothstep easing of the hover animation, for t in 0..1.
double HoverEasing(double t);

// Signal handlers of the card; user data is the App.
void OnBrandCardClicked(GtkButton* button, gpointer app);
void OnBrandCardStateFlagsChanged(GtkWidget* widget, GtkStateFlags previous, gpointer app);
void OnBrandCardMap(GtkWidget* widget, gpointer app);
void OnBrandCardUnmap(GtkWidget* widget, gpointer app);
void OnBrandCardDestroy(GtkWidget* widget, gpointer app);
gboolean DrawBrandPanel(GtkWidget* widget, cairo_t* cr, gpointer app);
gboolean DrawBrandLogo(GtkWidget* widget, cairo_t* cr, gpointer app);
// The card's tick callback while the hover emphasis moves towards its target.
gboolean AdvanceHover(GtkWidget* widget, GdkFrameClock* clock, gpointer app);

// Stops a running hover animation (its tick callback) and forgets its id.
void StopHoverAnimation(App& app) noexcept;

}  // namespace zorva::desktop
