// Pointer and canvas geometry, and the cursor model with its caches, over
// the recording bridge (a stand-in for the core: a real session needs a peer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.h"

namespace app::testing {
namespace {

using ::testing::ElementsAre;

TEST(CanvasGeometry, ViewStylePlacesAndScalesTheImage) {
  struct Case {
    std::string style;
    double viewW, viewH;
    int displays, current;  // 1920x1080 displays side by side
    double scale, x, y;
    bool overflow;
  };
  const std::vector<Case> cases = {
      {"original", 2000, 1200, 1, 0, 1.0, 40, 60, false},
      {"original", 1280, 720, 1, 0, 1.0, -320, -180, true},
      {"adaptive", 960, 1080, 1, 0, 0.5, 0, 270, false},
      {"adaptive", 1920, 1080, 2, -1, 0.5, 0, 270, false},
      {"", 1280, 720, 1, 0, 1.0, -320, -180, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style + " " + std::to_string(c.viewW));
    Rig r;
    r.core.viewStyle = c.style;
    r.ffi->canvasModel().setViewSize(c.viewW, c.viewH);
    r.start();
    r.event(Rig::peerInfo(c.displays, c.current));
    const auto& cv = r.ffi->canvasModel();
    EXPECT_DOUBLE_EQ(cv.scale(), c.scale);
    EXPECT_DOUBLE_EQ(cv.x(), c.x);
    EXPECT_DOUBLE_EQ(cv.y(), c.y);
    EXPECT_EQ(cv.imageOverflow().get(), c.overflow);
  }
}

// A new scale moves the picture under a resting pointer: the peer's pointer
// follows it, unless the caller moves the pointer itself.
TEST(CanvasGeometry, ANewViewStyleRefreshesThePeersPointer) {
  Rig r;
  r.core.viewStyle = "adaptive";
  r.ffi->canvasModel().setViewSize(960, 540);
  r.start();
  r.event(Rig::peerInfo(1));
  r.input->calls.clear();
  auto& cv = r.ffi->canvasModel();
  cv.setViewSize(1920, 1080);
  cv.updateViewStyle().detachLogged();
  r.sched.run_pending();
  EXPECT_DOUBLE_EQ(cv.scale(), 1.0);
  EXPECT_THAT(r.input->calls, ElementsAre("refreshMousePos"));
  r.input->calls.clear();
  cv.updateViewStyle(false).detachLogged();
  r.sched.run_pending();
  EXPECT_TRUE(r.input->calls.empty());
}

// Edge scrolling in an 800 x 600 view of a 1920 x 1080 display at scale 1
// with the 100-pixel band: armed on enter, active once the pointer was in
// the inner part, pushing the local pointer back while that works and by a
// frame timer after the first refusal, off when the pointer leaves.
TEST(CanvasGeometry, EdgeScrollingPushesThePointerBackThenFallsBackToATimer) {
  Rig r;
  r.core.viewStyle = "original";
  r.core.scrollStyle = "scrolledge";
  r.ffi->canvasModel().setViewSize(800, 600);
  r.start();
  r.event(Rig::peerInfo(1));
  auto& cv = r.ffi->canvasModel();
  cv.updateScrollStyle().detachLogged();
  r.sched.run_pending();
  ASSERT_EQ(cv.scrollStyle(), ScrollStyle::scrolledge);
  ASSERT_DOUBLE_EQ(cv.x(), 0);
  const auto at = [&](double x, double y) {
    cv.edgeScrollMouse(x, y).detachLogged();
    r.sched.run_pending();
  };
  at(760, 300);  // not entered yet
  cv.setEdgeScrollArmed(true);
  at(10, 300);  // entered straight into a band
  EXPECT_TRUE(r.ui.bumps.empty());
  at(400, 300);  // the inner part: active, nothing to scroll
  EXPECT_TRUE(r.ui.bumps.empty());
  r.ui.bumpWorks = true;
  at(760, 300);
  ASSERT_EQ(r.ui.bumps.size(), 1u);
  EXPECT_EQ(r.ui.bumps[0], (std::pair<double, double>{-61, 0}));
  EXPECT_DOUBLE_EQ(cv.x(), -60);
  EXPECT_DOUBLE_EQ(cv.scrollInfo().posX, 60);
  at(400, 10);  // the top band, already at the top: nothing to scroll
  EXPECT_EQ(r.ui.bumps.size(), 1u);

  r.ui.bumpWorks = false;
  at(760, 300);  // refused: the timer takes over for good
  EXPECT_FALSE(cv.bumpMouseWorks());
  EXPECT_DOUBLE_EQ(cv.x(), -60);
  r.sched.advance(Millis(16));  // the first tick only starts the clock
  EXPECT_DOUBLE_EQ(cv.x(), -60);
  r.sched.advance(Millis(16));
  EXPECT_NEAR(cv.x(), -60 - 60 * 16 * 0.1 / (1000.0 / 60.0), 1e-9);
  const double before = cv.x();
  cv.setEdgeScrollArmed(false);
  r.sched.advance(Millis(100));
  EXPECT_DOUBLE_EQ(cv.x(), before);
  EXPECT_EQ(r.ui.bumps.size(), 2u);
}

TEST(CanvasGeometry, ViewPointsMapToRemoteCoordinatesAndBack) {
  Rig r;
  r.core.viewStyle = "adaptive";
  r.ffi->canvasModel().setViewSize(960, 1080);
  r.start();
  r.event(Rig::peerInfo(2, 1));  // display 1 at x 1920, scale 0.5, image at y 270
  const auto& cv = r.ffi->canvasModel();
  struct Case {
    double vx, vy;
    std::optional<std::pair<double, double>> remote;
  };
  const std::vector<Case> cases = {
      {0, 270, std::pair{1920.0, 0.0}},
      {480, 540, std::pair{2880.0, 540.0}},
      {959.5, 809.5, std::pair{3839.0, 1079.0}},
      {100, 269, std::nullopt},  // above the image
      {960, 300, std::nullopt},  // right of it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv.viewToRemote(c.vx, c.vy), c.remote) << c.vx << "," << c.vy;
    if (c.remote) {
      auto back = cv.remoteToView(c.remote->first, c.remote->second);
      EXPECT_DOUBLE_EQ(back.first, c.vx);
      EXPECT_DOUBLE_EQ(back.second, c.vy);
    }
  }
  // A release outside the image is sent clamped to its edge.
  EXPECT_EQ(cv.viewToRemoteClamped(-50, 2000), (std::pair{1920.0, 1079.0}));
}

// Under scroll bars the pointer is mapped by the scroll position, a share of
// the whole scaled image: the picture is drawn where that mapping expects
// it, and never scrolled past the image's far edge.
TEST(CanvasGeometry, ScrolledPictureLiesWhereThePointerIsMapped) {
  Rig r;
  r.core.viewStyle = "original";
  r.core.scrollStyle = "scrollbar";
  r.ffi->canvasModel().setViewSize(1280, 720);
  r.start();
  r.event(Rig::peerInfo(1));  // 1920x1080 at scale 1
  r.frame(0);
  auto& cv = r.ffi->canvasModel();
  ASSERT_EQ(cv.scrollStyle(), ScrollStyle::scrollbar);
  struct Case {
    double askX, askY, shareX, shareY;
  };
  const std::vector<Case> cases = {
      {0.1, 0.2, 0.1, 0.2},
      {0.9, 0.5, 1.0 / 3, 1.0 / 3},  // the far edge: (1920 - 1280) / 1920, (1080 - 720) / 1080
      {-1, NAN, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.askX) + "," + std::to_string(c.askY));
    cv.setScrollPercent(c.askX, c.askY);
    EXPECT_DOUBLE_EQ(cv.scrollX(), c.shareX);
    EXPECT_DOUBLE_EQ(cv.scrollY(), c.shareY);
    for (const auto& [vx, vy] : {std::pair{0.0, 0.0}, std::pair{1279.0, 719.0}}) {
      const auto drawn = cv.viewToRemote(vx, vy);
      ASSERT_TRUE(drawn);
      EXPECT_DOUBLE_EQ(drawn->first, vx + 1920 * cv.scrollX());
      EXPECT_DOUBLE_EQ(drawn->second, vy + 1080 * cv.scrollY());
    }
  }
}

TEST(CanvasGeometry, ViewStylesCompareInHundredthsAndClearKeepsScrollState) {
  EXPECT_EQ((ViewStyle{"original", 1280.001, 720, 1920, 1080}), (ViewStyle{"original", 1280.004, 720, 1920, 1080}));
  EXPECT_FALSE((ViewStyle{"original", 1280.001, 720, 1920, 1080}) == (ViewStyle{"original", 1280.01, 720, 1920, 1080}));
  EXPECT_THROW(scrollStyleFromString("auto"), std::invalid_argument);

  Rig r;
  r.core.scrollStyle = "scrollbar";
  r.core.edgeThickness = 40;
  r.start();
  r.event(Rig::peerInfo(1));
  r.frame(0);
  auto& cv = r.ffi->canvasModel();
  cv.setScrollPercent(0.5, NAN);
  EXPECT_EQ(cv.scrollStyle(), ScrollStyle::scrollbar);
  cv.clear();
  EXPECT_EQ(cv.scrollStyle(), ScrollStyle::scrollbar);
  EXPECT_EQ(cv.edgeScrollEdgeThickness(), 40);
  EXPECT_DOUBLE_EQ(cv.scrollX(), 0.5);
  EXPECT_DOUBLE_EQ(cv.scrollY(), 0.0);
  EXPECT_DOUBLE_EQ(cv.scale(), 1.0);
}

// ---- cursor -----------------------------------------------------------------------

// The pointer drawn as the peer's cursor: its scale by zoom, view style, the
// peer's display scale and the screen's pixel ratio, and the size limits.
TEST(CursorScale, DesktopScaleAndLimits) {
  struct Case {
    const char* name;
    bool zoom;
    const char* platform;
    const char* style;
    double canvas;
    std::int64_t current;
    std::optional<double> first;
    double dpr;
    double want;
  } cases[] = {
      {"zoom follows the picture", true, "Windows", "adaptive", 0.5, 0, 1.0, 1, 0.5},
      {"zoom is off in original", true, "Windows", "original", 0.5, 0, 1.0, 2, 0.5},
      {"one pixel per screen pixel", false, "Windows", "adaptive", 0.5, 0, 1.0, 2, 0.5},
      {"mac without zoom, adaptive", false, "Mac OS", "adaptive", 0.5, 0, 2.0, 2, 1.0},
      {"mac original: the display's scale", false, "Mac OS", "original", 1.0, 0, 2.0, 1, 2.0},
      {"linux display at scale 2, zoomed", true, "Linux", "custom", 1.5, 0, 2.0, 1, 0.75},
      {"linux, all displays", false, "Linux", "adaptive", 0.5, -1, 2.0, 2, 0.5},
      {"no display shown", true, "Linux", "adaptive", 0.8, 3, std::nullopt, 1, 0.8},
  };
  for (const auto& c : cases) {
    DesktopCursorScaleInput in;
    in.zoomCursor = c.zoom;
    in.platform = c.platform;
    in.viewStyle = c.style;
    in.canvasScale = c.canvas;
    in.currentDisplay = c.current;
    in.firstShownScale = c.first;
    in.devicePixelRatio = c.dpr;
    EXPECT_DOUBLE_EQ(desktopCursorScale(in), c.want) << c.name;
  }

  struct Limit {
    std::int32_t w, h;
    double ask, scale;
    std::int32_t rw, rh;
    bool rejected;
  } limits[] = {
      {32, 32, 1, 1, 32, 32, false},
      {64, 64, 0.1, 0.1875, 12, 12, false},  // the longer side kept at 12
      {256, 128, 4, 2, 512, 256, true},      // at most 512 a side
      {32, 32, NAN, 1, 32, 32, true},        // the current scale stays
      {32, 32, -2, 1, 32, 32, true},
  };
  for (const auto& l : limits) {
    const auto got = limitCursorScale(l.w, l.h, l.ask);
    EXPECT_DOUBLE_EQ(got.scale, l.scale) << l.w << "x" << l.h << " at " << l.ask;
    EXPECT_EQ(std::pair(got.width, got.height), std::pair(l.rw, l.rh)) << l.ask;
    EXPECT_EQ(got.rejected, l.rejected) << l.ask;
  }
}

// Halving a cursor whose opaque red pixel sits beside a clear one gives half
// covered pure red, not a darkened red; growing repeats the pixels.
TEST(CursorScale, ResizeWeighsColoursByCoverage) {
  const std::vector<std::uint8_t> premul = {255, 0, 0, 255, 0, 0, 0, 0,  // row 0: red, clear
                                            255, 0, 0, 255, 0, 0, 0, 0};
  const auto half = boxResizePremultiplied(premul.data(), 2, 2, 8, 1, 1);
  ASSERT_EQ(half.size(), 4u);
  EXPECT_EQ(half[3], 128);        // half covered
  EXPECT_EQ(half[0], half[3]);    // premultiplied: the colour is full red
  EXPECT_EQ(half[1] + half[2], 0);
  const auto grown = boxResizePremultiplied(premul.data(), 2, 2, 8, 4, 2);
  ASSERT_EQ(grown.size(), 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(grown.begin(), grown.begin() + 16),
            (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(boxResizePremultiplied(premul.data(), 2, 2, 4, 1, 1).empty());  // rows shorter than the width
}

item_kind::Cursor cursorItem(const std::string& id, int w, int h, std::size_t bytes) {
  item_kind::Cursor c;
  c.id = id;
  c.shape.hotx = 1;
  c.shape.hoty = 2;
  c.shape.width = w;
  c.shape.height = h;
  c.shape.rgba.assign(bytes, 0xff);
  return c;
}

TEST(CursorCaches, ShapesAreCachedRegisteredOnceAndFetchedOnlyWhenUnknown) {
  Rig r;
  RecordingCursors cursors;
  r.ffi->cursorModel().setCursorManager(&cursors);
  r.start();
  auto& cm = r.ffi->cursorModel();
  r.core.push(cursorItem("7", 2, 2, 16));
  r.sched.run_pending();
  ASSERT_NE(cm.image(), nullptr);
  EXPECT_EQ(cm.id(), "7");
  EXPECT_EQ(cm.hotx(), 1);
  // the shape as the core sent it: the view converts it once
  EXPECT_EQ(cm.image()->rgba, std::vector<std::uint8_t>(16, 0xff));
  const std::string key7 = cm.keyOf("7");
  EXPECT_THAT(cursors.calls, ElementsAre("register " + key7 + " 2x2"));

  r.core.push(cursorItem("8", 1, 1, 4));
  r.event({{"name", "cursor_id"}, {"id", "7"}});  // back to a cached one: no fetch, no new key
  EXPECT_EQ(cm.id(), "7");
  EXPECT_EQ(r.core.count("sessionGetCursorShape"), 0u);
  EXPECT_EQ(cursors.calls.size(), 2u);
  EXPECT_EQ(r.ffi->ffiModel().cachedPeerData.lastCursorId.dump(), R"({"id":"7","name":"cursor_id"})");

  // An unknown ID is fetched once; the core has none: marked unavailable.
  r.core.push(item_kind::Event{R"({"name":"cursor_id","id":"9"})"});
  r.core.push(item_kind::Event{R"({"name":"cursor_id","id":"9"})"});
  r.sched.run_pending();
  EXPECT_EQ(r.core.count("sessionGetCursorShape 9"), 1u);
  EXPECT_EQ(cm.unavailableId(), "9");
  cm.setId("9");
  EXPECT_EQ(cm.unavailableId(), "9");
  cm.setId("10");
  EXPECT_FALSE(cm.unavailableId());

  // A known shape from the core becomes current when it arrives.
  r.core.cursorShapes["11"] = CursorShape{0, 0, 1, 1, {1, 2, 3, 255}};
  r.event({{"name", "cursor_id"}, {"id", "11"}});
  EXPECT_EQ(cm.id(), "11");
  EXPECT_EQ(cm.cachedShapes(), 3u);

  const auto generation = cm.generation();
  cm.clear();
  EXPECT_EQ(cm.generation(), generation + 1);
  EXPECT_EQ(cursors.calls.size(), 6u);  // three registered, three deleted
  EXPECT_EQ(cm.cachedShapes(), 0u);
  EXPECT_TRUE(cm.cachedKeys().empty());
}

TEST(CursorCaches, WrongSizedShapesAreDroppedAndStaleFetchesDiscarded) {
  Rig r;
  LogCapture log;
  r.start();
  auto& cm = r.ffi->cursorModel();
  r.core.push(cursorItem("1", 4, 4, 10));       // too few bytes
  r.core.push(cursorItem("2", 0, 0, 0));        // empty
  r.core.push(cursorItem("3", 5000, 1, 20000));  // too large
  r.sched.run_pending();
  EXPECT_EQ(cm.image(), nullptr);
  EXPECT_EQ(cm.cachedShapes(), 0u);
  EXPECT_EQ(log.count("do not make a"), 3u);

  // A fetch answered after clear belongs to the old session.
  r.core.cursorShapes["5"] = CursorShape{0, 0, 1, 1, {0, 0, 0, 255}};
  r.core.push(item_kind::Event{R"({"name":"cursor_id","id":"5"})"});
  ASSERT_THAT(cm.fetchingIds(), ElementsAre("5"));
  cm.clear();
  r.sched.run_pending();
  EXPECT_EQ(cm.image(), nullptr);
  EXPECT_EQ(cm.cachedShapes(), 0u);
  EXPECT_TRUE(cm.fetchingIds().empty());
  // The new session fetches it afresh.
  r.core.push(item_kind::Event{R"({"name":"cursor_id","id":"5"})"});
  r.sched.run_pending();
  EXPECT_EQ(r.core.count("sessionGetCursorShape 5"), 2u);
  EXPECT_NE(cm.image(), nullptr);
}

TEST(CursorCaches, OldShapesLeaveTheCacheBeyondItsLimit) {
  Rig r;
  RecordingCursors cursors;
  r.ffi->cursorModel().setCursorManager(&cursors);
  r.start();
  for (std::size_t i = 0; i < CursorModel::kMaxKnownCursors + 3; ++i) {
    r.core.push(cursorItem(std::to_string(i), 1, 1, 4));
  }
  r.sched.run_pending();
  auto& cm = r.ffi->cursorModel();
  EXPECT_EQ(cm.cachedShapes(), CursorModel::kMaxKnownCursors);
  EXPECT_EQ(cm.cachedKeys().size(), CursorModel::kMaxKnownCursors);
  EXPECT_EQ(cursors.calls[CursorModel::kMaxKnownCursors], "delete " + cm.keyOf("0"));
}

// Large shapes are bounded by their pixels too: a peer sending 1024 x 1024
// cursors keeps only as many as fit, the newest.
TEST(CursorCaches, LargeShapesAreBoundedByTheirBytes) {
  Rig r;
  RecordingCursors cursors;
  r.ffi->cursorModel().setCursorManager(&cursors);
  r.start();
  constexpr std::size_t kSide = 1024, kEach = kSide * kSide * 4;
  constexpr std::size_t kFit = CursorModel::kMaxKnownCursorBytes / kEach;
  for (std::size_t i = 0; i < kFit + 4; ++i) {
    r.core.push(cursorItem("big" + std::to_string(i), kSide, kSide, kEach));
    r.sched.run_pending();
  }
  auto& cm = r.ffi->cursorModel();
  EXPECT_EQ(cm.cachedShapes(), kFit);
  EXPECT_EQ(cm.cachedKeys().size(), kFit);
  EXPECT_EQ(cm.id(), "big" + std::to_string(kFit + 3));
  EXPECT_NE(cm.image(), nullptr);
}

// Decoded images: one while the remote cursor is not drawn, 64 while it is;
// the current cursor's image always stays.
TEST(CursorCaches, DecodedImagesBeyondTheLimitGoButNeverTheCurrentOne) {
  for (const bool drawn : {false, true}) {
    SCOPED_TRACE(drawn ? "remote cursor drawn" : "remote cursor not drawn");
    Rig r;
    r.start();
    shared_state::ShowRemoteCursorState.find(r.states, "peer1").set(drawn);
    auto& cm = r.ffi->cursorModel();
    const int n = drawn ? 66 : 3;
    for (int i = 0; i < n; ++i) r.core.push(cursorItem(std::to_string(i), 1, 1, 4));
    r.sched.run_pending();
    const auto ids = cm.imageIds();
    ASSERT_EQ(ids.size(), drawn ? CursorModel::kMaxImages : 1u);
    EXPECT_EQ(ids.front(), "2");
    EXPECT_EQ(ids.back(), std::to_string(n - 1));
    EXPECT_EQ(cm.cachedShapes(), static_cast<std::size_t>(n));  // shape data stays
  }
}

// A cursor left while a system cursor holds its picture drops its pixels at
// once; without one it keeps them, for the 64 most recently left.
TEST(CursorCaches, LeftCursorsReleaseTheirPixelsAndAreFetchedAgain) {
  {
    Rig r;
    RecordingCursors cursors;
    r.ffi->cursorModel().setCursorManager(&cursors);
    r.start();
    auto& cm = r.ffi->cursorModel();
    r.core.push(cursorItem("a", 2, 2, 16));
    r.core.push(cursorItem("b", 2, 2, 16));
    r.sched.run_pending();
    EXPECT_FALSE(cm.cursorData("a")->hasPixels());
    EXPECT_TRUE(cm.cursorData("b")->hasPixels());
    EXPECT_TRUE(cm.switchedAwayIds().empty());
    // Shown again: its system cursor is still registered, nothing is fetched.
    r.event({{"name", "cursor_id"}, {"id", "a"}});
    EXPECT_EQ(cm.lastShownKey(), cm.keyOf("a"));
    EXPECT_EQ(r.core.count("sessionGetCursorShape"), 0u);
    EXPECT_FALSE(cm.cursorData("b")->hasPixels());

    // An image whose id is not current is left at once: with a system
    // cursor for it, its pixels go; without, it keeps them.
    r.sched.run_pending();
    CursorData late{"peer1", "b", 0, 0, 1, 1, {1, 2, 3, 255}};
    cm.updateCursorData(late).detach();
    EXPECT_FALSE(cm.cursorData("b")->hasPixels());
    late.id = "c";
    cm.updateCursorData(late).detach();
    EXPECT_TRUE(cm.cursorData("c")->hasPixels());
    EXPECT_THAT(cm.switchedAwayIds(), ElementsAre("c"));
    EXPECT_EQ(cm.id(), "a");
  }
  Rig r;  // no system cursors
  r.start();
  shared_state::ShowRemoteCursorState.find(r.states, "peer1").set(true);
  auto& cm = r.ffi->cursorModel();
  for (int i = 0; i <= 65; ++i) r.core.push(cursorItem(std::to_string(i), 1, 1, 4));
  r.sched.run_pending();
  ASSERT_EQ(cm.switchedAwayIds().size(), CursorModel::kMaxSwitchedAway);
  EXPECT_EQ(cm.switchedAwayIds().front(), "1");
  EXPECT_FALSE(cm.cursorData("0")->hasPixels());
  EXPECT_TRUE(cm.cursorData("1")->hasPixels());
  // "0" is current again: its data is known, its image was evicted, so the
  // image is fetched again and the previous one shows meanwhile.
  r.core.cursorShapes["0"] = CursorShape{3, 4, 1, 1, {9, 9, 9, 255}};
  const CursorImagePtr previous = cm.image();
  r.core.push(item_kind::Event{R"({"name":"cursor_id","id":"0"})"});
  EXPECT_EQ(cm.image(), previous);
  EXPECT_THAT(cm.fetchingIds(), ElementsAre("0"));
  r.sched.run_pending();
  EXPECT_EQ(r.core.count("sessionGetCursorShape 0"), 1u);
  ASSERT_NE(cm.image(), nullptr);
  EXPECT_EQ(cm.image()->rgba, (std::vector<std::uint8_t>{9, 9, 9, 255}));
  EXPECT_EQ(cm.hotx(), 3);
  EXPECT_TRUE(cm.cursorData("0")->hasPixels());
  EXPECT_TRUE(cm.fetchingIds().empty());
}

// A new current cursor in neither cache keeps the previous one shown until
// the core answers; when no usable shape comes, the cursor is none.
TEST(CursorCaches, CursorTheCoreCannotGiveBecomesNone) {
  struct Case {
    const char* what;
    std::optional<CursorShape> shape;
    bool fails;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"not kept", std::nullopt, false, "Cursor 2 is not kept by the core"},
      {"fetch fails", std::nullopt, true, "Failed to fetch cursor 2: session is gone"},
      {"bytes do not fit", CursorShape{0, 0, 2, 2, {1, 2, 3}}, false, "do not make a 2x2 image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    LogCapture log;
    r.start();
    auto& cm = r.ffi->cursorModel();
    r.core.push(cursorItem("1", 1, 1, 4));
    r.sched.run_pending();
    const CursorImagePtr first = cm.image();
    ASSERT_NE(first, nullptr);
    if (c.shape) r.core.cursorShapes["2"] = *c.shape;
    r.core.cursorShapeFails = c.fails;
    r.core.push(item_kind::Event{R"({"name":"cursor_id","id":"2"})"});
    EXPECT_EQ(cm.image(), first);
    EXPECT_EQ(cm.currentData()->id, "1");
    r.sched.run_pending();
    EXPECT_EQ(cm.unavailableId(), "2");
    EXPECT_EQ(cm.image(), nullptr);
    EXPECT_EQ(cm.currentData(), nullptr);
    EXPECT_EQ(log.count(c.logged), 1u);
    EXPECT_TRUE(cm.fetchingIds().empty());
    // A later image of that id makes it available again.
    r.core.push(cursorItem("2", 1, 1, 4));
    r.sched.run_pending();
    EXPECT_FALSE(cm.unavailableId());
    EXPECT_NE(cm.image(), nullptr);
  }
}

TEST(CursorPointer, PeerTakesControlOnlyAfterTheFirstTwoSeconds) {
  Rig r;
  r.start();
  auto& cm = r.ffi->cursorModel();
  const Json move = {{"name", "cursor_position"}, {"x", "10"}, {"y", "20.5"}};
  r.event(move);
  r.sched.advance(Millis(1999));
  r.event(move);
  EXPECT_TRUE(cm.gotMouseControl());
  EXPECT_TRUE(shared_state::RemoteCursorMovedState.find(r.states, "peer1").get());
  r.sched.advance(Millis(1));
  r.event(move);
  EXPECT_FALSE(cm.gotMouseControl());
  EXPECT_TRUE(cm.isPeerControlProtected());
  r.sched.advance(Millis(1000));
  EXPECT_FALSE(cm.isPeerControlProtected());
  EXPECT_DOUBLE_EQ(cm.y(), 20.5);
  r.event({{"name", "cursor_position"}, {"x", "bad"}, {"y", "1"}});  // logged by the dispatcher, nothing moves
  EXPECT_DOUBLE_EQ(cm.x(), 10);
}

TEST(CursorPointer, DisplayOriginMovesThePeerPointerWhenAsked) {
  Rig r;
  r.start();
  auto& cm = r.ffi->cursorModel();
  cm.updateDisplayOrigin(100, 50);
  EXPECT_EQ(cm.x(), 101);
  EXPECT_EQ(cm.y(), 51);
  EXPECT_THAT(r.input->calls, ElementsAre("moveMouse 100,50"));
  cm.updateDisplayOrigin(200, 60, false);
  EXPECT_EQ(cm.x(), 101);
  EXPECT_EQ(cm.displayOriginX(), 200);
  EXPECT_EQ(r.input->calls.size(), 1u);
}

}  // namespace
}  // namespace app::testing

namespace app::testing {
namespace {

TEST(Textures, ControlsFollowTheShownDisplaysAndAreDestroyedOnce) {
  Rig r;
  auto& tex = r.textures;
  r.start();  // display 0
  r.event(Rig::peerInfo(2, 0));
  auto& tm = r.ffi->textureModel();
  EXPECT_EQ(tm.control(0)->textureID.get(), 10);
  // An older peer (one UI session per connection) shows display 0: a texture
  // item for display 1 switches both controls.
  tm.updateCurrentDisplay(-1);
  tm.control(1)->gpuTextureId = 99;
  tm.control(0)->gpuTextureId = 98;
  tm.setTextureType(1, true);
  EXPECT_EQ(tm.control(1)->textureID.get(), 99);
  EXPECT_EQ(tm.control(0)->textureID.get(), 98);
  // Back to one display: the other one's texture goes, the core told first.
  tm.updateCurrentDisplay(0);
  EXPECT_FALSE(tm.control(1));
  tm.onRemotePageDispose(true).detach();
  tm.onRemotePageDispose(true).detach();
  EXPECT_THAT(tex.calls, ElementsAre("create 0", "create 1", "destroy 1 11 told", "destroy 0 10 told"));
}

}  // namespace
}  // namespace app::testing
