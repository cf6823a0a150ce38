// The brand card's painting, rendered for real: the fake toolkit's table gets cairo's own entry
// points, so the panel and the logo are drawn into an image whose pixels show what a person
// would see at rest, hovered and pressed, in both reading directions, and where the logo's
// arrow is.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "desktop/brand_card.h"
#include "tests/desktop/fake_toolkit.h"

namespace zorva::desktop {
namespace {

using fake::FakeToolkit;
using fake::Widget;

struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;

// An opaque painted image; pixels as "rrggbb".
class Image {
 public:
  Image(int width, int height) : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)) {}
  cairo_t* NewContext() const { return cairo_create(surface_.get()); }
  std::uint32_t Raw(int x, int y) const {
    cairo_surface_flush(surface_.get());
    const unsigned char* row =
        cairo_image_surface_get_data(surface_.get()) + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface_.get());
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xffffff;
  }
  std::string Pixel(int x, int y) const {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06x", static_cast<unsigned>(Raw(x, y)));
    return hex;
  }
  int width() const { return cairo_image_surface_get_width(surface_.get()); }
  int height() const { return cairo_image_surface_get_height(surface_.get()); }

 private:
  Surface surface_;
};

class BrandCardPaintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolkitApi& api = toolkit.api();
#define ZORVA_USE_REAL_CAIRO(name) api.name = &::name;
    ZORVA_USE_REAL_CAIRO(cairo_arc)
    ZORVA_USE_REAL_CAIRO(cairo_clip)
    ZORVA_USE_REAL_CAIRO(cairo_close_path)
    ZORVA_USE_REAL_CAIRO(cairo_fill)
    ZORVA_USE_REAL_CAIRO(cairo_line_to)
    ZORVA_USE_REAL_CAIRO(cairo_move_to)
    ZORVA_USE_REAL_CAIRO(cairo_new_path)
    ZORVA_USE_REAL_CAIRO(cairo_pattern_add_color_stop_rgba)
    ZORVA_USE_REAL_CAIRO(cairo_pattern_create_linear)
    ZORVA_USE_REAL_CAIRO(cairo_pattern_destroy)
    ZORVA_USE_REAL_CAIRO(cairo_rectangle)
    ZORVA_USE_REAL_CAIRO(cairo_restore)
    ZORVA_USE_REAL_CAIRO(cairo_save)
    ZORVA_USE_REAL_CAIRO(cairo_set_line_cap)
    ZORVA_USE_REAL_CAIRO(cairo_set_line_join)
    ZORVA_USE_REAL_CAIRO(cairo_set_line_width)
    ZORVA_USE_REAL_CAIRO(cairo_set_source)
    ZORVA_USE_REAL_CAIRO(cairo_set_source_rgba)
    ZORVA_USE_REAL_CAIRO(cairo_stroke)
#undef ZORVA_USE_REAL_CAIRO
    card = toolkit.NewWidget("button");
    panel = toolkit.NewWidget("drawing");
    logo = toolkit.NewWidget("drawing");
    panel->allocated_width = 664;
    panel->allocated_height = 252;
    logo->allocated_width = 42;
    logo->allocated_height = 42;
    UseDirection(false);
  }

  // The reading direction comes with the language: Arabic reads right to left.
  void UseDirection(bool right_to_left) {
    app = fake::MakeApp(toolkit, right_to_left ? Language::Arabic : Language::English);
    app->brand_card = FakeToolkit::Handle(card);
    app->card_canvas = FakeToolkit::Handle(panel);
    app->logo_canvas = FakeToolkit::Handle(logo);
  }

  // Paints with `draw` on a black ground, into an image of the canvas's size unless one is given.
  Image Paint(gboolean (*draw)(GtkWidget*, cairo_t*, gpointer), Widget* canvas, int width = 0, int height = 0) {
    Image image(width > 0 ? width : canvas->allocated_width, height > 0 ? height : canvas->allocated_height);
    const std::unique_ptr<cairo_t, ContextRelease> cr(image.NewContext());
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    cairo_paint(cr.get());
    EXPECT_EQ(draw(FakeToolkit::Handle(canvas), cr.get(), app.get()), FALSE);
    EXPECT_EQ(cairo_status(cr.get()), CAIRO_STATUS_SUCCESS);
    return image;
  }

  // The centre of the arrow's ink in the logo: its green channel above the dark ground, which is
  // proportional to how much of each pixel the arrow covers. Only the middle of the logo counts,
  // clear of the outline, which does not move.
  std::pair<double, double> ArrowCentre(const Image& image) {
    double sum_x = 0, sum_y = 0, weight = 0;
    for (int y = 6; y < image.height() - 6; ++y) {
      for (int x = 6; x < image.width() - 6; ++x) {
        const int green = (image.Raw(x, y) >> 8) & 0xff;
        const double ink = std::max(0, green - 40) / 190.0;  // ground 31..39, arrow 230
        sum_x += ink * (x + 0.5);
        sum_y += ink * (y + 0.5);
        weight += ink;
      }
    }
    EXPECT_GT(weight, 20) << "no arrow drawn";
    return {sum_x / weight, sum_y / weight};
  }

  // Whether a faint circle's line passes within a pixel of (x, y): its red lifts the pixel well
  // above the gradient a few pixels to either side.
  static bool CircleAt(const Image& image, int x, int y) {
    auto red = [&](int at) { return static_cast<int>((image.Raw(at, y) >> 16) & 0xff); };
    const int line = std::max({red(x - 1), red(x), red(x + 1)});
    return line >= red(x - 5) + 10 && line >= red(x + 5) + 10;
  }

  FakeToolkit toolkit;
  std::unique_ptr<App> app;
  Widget* card = nullptr;
  Widget* panel = nullptr;
  Widget* logo = nullptr;
};

TEST_F(BrandCardPaintingTest, ThePanelBrightensWhenHoveredDarkensWhenPressedAndMirrorsForRightToLeft) {
  struct Case {
    const char* what;
    bool right_to_left;
    double hover_value;
    GtkStateFlags flags;
    const char* left;   // the gradient at the card's left edge
    const char* right;  // and at its right edge
  };
  const Case cases[] = {
      {"at rest", false, 0.0, GTK_STATE_FLAG_NORMAL, "151821", "401927"},
      {"hovered", false, 1.0, GTK_STATE_FLAG_PRELIGHT, "1d2029", "48212f"},
      {"half way", false, 0.5, GTK_STATE_FLAG_PRELIGHT, "191c25", "441d2b"},
      {"pressed", false, 1.0, static_cast<GtkStateFlags>(GTK_STATE_FLAG_PRELIGHT | GTK_STATE_FLAG_ACTIVE), "181b24",
       "431c2a"},
      {"right to left at rest", true, 0.0, GTK_STATE_FLAG_NORMAL, "401927", "151821"},
      {"right to left hovered", true, 1.0, GTK_STATE_FLAG_PRELIGHT, "48212f", "1d2029"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseDirection(c.right_to_left);
    app->hover_value = c.hover_value;
    card->state_flags = c.flags;
    const Image image = Paint(DrawBrandPanel, panel);
    EXPECT_EQ(image.Pixel(1, 150), c.left);
    EXPECT_EQ(image.Pixel(662, 150), c.right);
    // The band at the foot keeps its red whatever the state; the rounded corners stay clear.
    EXPECT_EQ(image.Pixel(332, 251 - 43), "e3202d");
    EXPECT_EQ(image.Pixel(0, 0), "000000");
    EXPECT_EQ(image.Pixel(663, 251), "000000");
    // The faint circles are centred 32 px from the far edge, 18 px down: the innermost (radius
    // 115) crosses the second row about 114 px from its centre, towards the middle of the card.
    // Only there, and not at the mirrored place, is the row lighter than the gradient around it.
    const int near = c.right_to_left ? 32 + 114 : 663 - 32 - 114;
    EXPECT_TRUE(CircleAt(image, near, 1));
    EXPECT_FALSE(CircleAt(image, 663 - near, 1));
  }
}

TEST_F(BrandCardPaintingTest, TheLogoArrowSlidesOutwardsOnlyWhenAnimationsAreEnabled) {
  for (const bool right_to_left : {false, true}) {
    SCOPED_TRACE(right_to_left ? "right to left" : "left to right");
    UseDirection(right_to_left);
    app->hover_value = 0.0;
    const auto [rest_x, rest_y] = ArrowCentre(Paint(DrawBrandLogo, logo));
    // Its head is up and outwards: to the right, or to the left in right-to-left layout.
    EXPECT_LT(rest_y, 21);
    if (right_to_left) {
      EXPECT_LT(rest_x, 21);
    } else {
      EXPECT_GT(rest_x, 21);
    }
    app->hover_value = 1.0;
    const Image hovered = Paint(DrawBrandLogo, logo);
    const auto [hover_x, hover_y] = ArrowCentre(hovered);
    EXPECT_NEAR(hover_x - rest_x, right_to_left ? -1.5 : 1.5, 0.1);
    EXPECT_NEAR(hover_y - rest_y, -1.5, 0.1);

    toolkit.animations_enabled = false;
    const auto [still_x, still_y] = ArrowCentre(Paint(DrawBrandLogo, logo));
    EXPECT_DOUBLE_EQ(still_x, rest_x);
    EXPECT_DOUBLE_EQ(still_y, rest_y);
    toolkit.animations_enabled = true;
  }
}

TEST_F(BrandCardPaintingTest, ALogoTooNarrowForItsOutlineDrawsNothing) {
  // Drawn anyway, the arrow would land around x = 0.5 of this 42 px image.
  logo->allocated_width = 1;
  const Image image = Paint(DrawBrandLogo, logo, 42, 42);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < 8; ++x) ASSERT_EQ(image.Pixel(x, y), "000000") << x << "," << y;
  }
}

}  // namespace
}  // namespace zorva::desktop
