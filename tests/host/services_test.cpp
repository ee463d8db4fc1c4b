// Desktop services on the test's X server.
#include "host/services.h"
#include "host/pixels.h"

#include <gtest/gtest.h>

#include <vector>

#include "gtk_fixture.h"

namespace {

TEST(ServicesTest, ScreensAreTheMonitorsOfTheDisplay) {
  REQUIRE_GTK();
  std::vector<host::Screen> screens = host::screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].frame, (host::Rect{0, 0, 1280, 800}));
  EXPECT_EQ(screens[0].visible_frame, (host::Rect{0, 0, 1280, 800}));
  EXPECT_EQ(screens[0].scale_factor, 1.0);
}

TEST(ServicesTest, CursorFromAnImageAndItsLimits) {
  REQUIRE_GTK();
  std::vector<uint8_t> rgba(16 * 16 * 4, 0x80);
  auto image = host::image_from_rgba(rgba.data(), rgba.size(), 16, 16, 1024);
  ASSERT_TRUE(image);
  auto cursor = host::cursor_from_image(image, 40, -3);  // hot spot kept inside
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->get_cursor_type(), Gdk::CURSOR_IS_PIXMAP);
  EXPECT_FALSE(host::cursor_from_image({}, 0, 0));
  EXPECT_FALSE(host::cursor_from_image(Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 2048, 1), 0, 0));
  EXPECT_TRUE(host::named_cursor("text"));
}

TEST(ServicesTest, LinkWithoutAnyHandlerIsRefusedWithAReason) {
  REQUIRE_GTK();
  std::string why;
  EXPECT_FALSE(host::launch_url("nvtest-no-such-scheme:x", &why));
  EXPECT_FALSE(why.empty());
}

// A saved picture's name as the user typed it over the suggested name's
// selected stem, or without the extension: the extension once.
TEST(ServicesTest, ASavedFileTakesItsExtensionOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"/p/shot1.png.png", "/p/shot1.png"}, {"/p/shot1", "/p/shot1.png"},    {"/p/shot1.PNG", "/p/shot1.PNG"},
      {"/p/a.png.PNG.png", "/p/a.png"},     {"/p/a.jpg", "/p/a.jpg.png"},     {"/p/.png", "/p/.png.png"},
  };
  for (const auto& [chosen, saved] : cases) EXPECT_EQ(host::with_single_extension(chosen, "png"), saved) << chosen;
  EXPECT_EQ(host::with_single_extension("/p/a.png.png", ""), "/p/a.png.png");
}

}  // namespace
