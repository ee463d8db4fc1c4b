// Canvas geometry, the remote-rectangle filter and the coordinate records
// that session windows exchange.
#include <gtest/gtest.h>

#include <cmath>

#include "models/input_geometry.h"

namespace app::models {
namespace {

TEST(InputGeometry, LocalToRemote) {
  CanvasCoords c{100, 50, 0.5, 0, 0, ScrollStyle::scrollauto, {800, 600}};
  EXPECT_EQ(localToRemote({300, 250}, c, {1920, 0}), (Point{2320, 400}));
  // Inside the visible area but right of the display: not on the remote screen.
  c = {0, 0, 1, 0, 0, ScrollStyle::scrollauto, {800, 600}};
  EXPECT_TRUE(remotePosInRect({700, 10}, c, {0, 0}, rectLTWH(0, 0, 800, 600)));
  EXPECT_FALSE(remotePosInRect({700, 10}, c, {0, 0}, rectLTWH(0, 0, 640, 480)));
  EXPECT_FALSE(isPointInRect({NAN, 1}, rectLTWH(0, 0, 10, 10)));
}

TEST(InputGeometry, RemoteRectFilter) {
  const Rect r = rectLTWH(0, 0, 1920, 1080);
  struct Case {
    std::string platform, type;
    int buttons;
    double x;
    std::optional<double> out;
  } cases[] = {
      {"Linux", "", 0, 1921.5, 1919},    // within 5 px: pulled onto the last column
      {"Windows", "", 0, 1921.5, 1920},  // Windows peers take the right edge itself
      {"Linux", "", 0, 1926, std::nullopt},
      {"Linux", "down", 1, 1926, std::nullopt},
      {"Linux", "up", 1, 1926, 1926},  // a left release passes as it is
      {"Linux", "up", 2, 1926, 1919},  // another button's release is pulled onto the display
      {"Linux", "", 0, -3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.type + " " + std::to_string(c.x));
    auto p = getPointInRemoteRect(c.platform, "mouse", c.type, r, c.buttons, c.x, 500);
    ASSERT_EQ(p.has_value(), c.out.has_value());
    if (p) {
      EXPECT_EQ(p->x, *c.out);
    }
  }
  EXPECT_TRUE(getPointInRemoteRect("Linux", "touch", "", r, 0, 5000, 500));  // touches are never refused
}

TEST(InputGeometry, NearestEdge) {
  const Rect r = rectLTWH(0, 0, 100, 100);
  EXPECT_EQ(setNearestEdge(r, 50, 2), (Point{50, 0}));
  EXPECT_EQ(setNearestEdge(r, 97, 50), (Point{99, 50}));
  EXPECT_EQ(setNearestEdge(r, 2, 2), (Point{2, 2}));  // a tie moves nothing
}

TEST(InputGeometry, CanvasSizeInTheWindow) {
  EXPECT_EQ(canvasSize({1000, 800}, {false, true}), (Size{1000, 772}));
  EXPECT_EQ(canvasSize({1000, 800}, {false, false}), (Size{988, 760}));
  EXPECT_EQ(canvasSize({1000, 800}, {true, false}), (Size{1000, 800}));
  EXPECT_EQ(canvasSize({5, 5}, {false, false}), (Size{0, 0}));
}

TEST(InputGeometry, WindowCoordsRoundTrip) {
  RemoteWindowCoords c;
  c.windowRect = rectLTWH(10, 20, 800, 600);
  c.canvas = {1, 2, 0.5, 0.25, 0.75, ScrollStyle::scrolledge, {640, 480}};
  c.cursor.offset = {3, 4};
  c.remoteRect = rectLTWH(0, 0, 1920, 1080);
  c.relativeOffset = {9, 9};
  const std::string text = c.toJson().dump();
  EXPECT_EQ(text.substr(0, 30), R"({"canvas":{"x":1.0,"y":2.0,"sc)");
  auto back = RemoteWindowCoords::fromJson(nlohmann::json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->windowRect, c.windowRect);
  EXPECT_EQ(back->remoteRect, c.remoteRect);
  EXPECT_EQ(back->canvas.scrollStyle, ScrollStyle::scrolledge);
  EXPECT_EQ(back->canvas.size, c.canvas.size);
  EXPECT_EQ(back->cursor.offset, c.cursor.offset);
  EXPECT_EQ(back->relativeOffset, (Point{0, 0}));

  auto j = c.toJson();
  j["canvas"]["scrollStyle"] = "sideways";
  EXPECT_EQ(RemoteWindowCoords::fromJson(nlohmann::json::parse(j.dump()))->canvas.scrollStyle,
            ScrollStyle::scrollauto);
  j["canvas"].erase("scale");
  EXPECT_FALSE(RemoteWindowCoords::fromJson(nlohmann::json::parse(j.dump())));
  EXPECT_FALSE(RemoteWindowCoords::fromJson(nlohmann::json::parse("[1]")));
}

}  // namespace
}  // namespace app::models
