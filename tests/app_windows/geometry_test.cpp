// Window geometry: the record's exact text, where a window comes back, and
// when a save is written.
#include <gtest/gtest.h>

#include "fixture.h"

namespace app::testing {
namespace {

using utils::LastWindowPosition;

std::string record(double w, double h, std::optional<double> l, std::optional<double> t, bool max = false,
                   bool fs = false) {
  return LastWindowPosition{w, h, l, t, max, fs}.toString();
}

TEST(LastWindowPositionText, RealsInKeyOrderAndIntegersAreUnreadable) {
  EXPECT_EQ(record(1280, 720, 10.5, std::nullopt, true),
            R"({"width":1280.0,"height":720.0,"offsetWidth":10.5,"offsetHeight":null,"isMaximized":true,"isFullscreen":false})");
  auto back = LastWindowPosition::loadFromString(record(1280, 720, 10.5, std::nullopt, true));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (LastWindowPosition{1280.0, 720.0, 10.5, std::nullopt, true, false}));
  for (const char* bad : {"", R"({"width":1280,"height":720.0})", "[1]", "not json", R"({"isMaximized":"true"})"})
    EXPECT_FALSE(LastWindowPosition::loadFromString(bad)) << bad;
}

class Restore : public WindowsTest {};

TEST_F(Restore, MainWindowSizeAndPlace) {
  struct Case {
    std::string stored;
    std::vector<ScreenInfo> screens;
    std::vector<std::string> expected;
  };
  const std::vector<ScreenInfo> one{{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}};
  const Case cases[] = {
      {record(900, 650, 200, 150), one, {"frame 0 200,150 900x650"}},
      // Width 0 and 7000 are out of range: 1280.
      {record(0, 650, 200, 150), one, {"frame 0 200,150 1280x650"}},
      {record(7000, 650, 200, 150), one, {"frame 0 200,150 1280x650"}},
      // Off every screen: centred at the stored size.
      {record(900, 650, 5000, 100), one, {"resize 0 900x650", "center 0"}},
      // No screens known: left + width - 10 < 0.
      {record(800, 600, -1000, 100), {}, {"resize 0 800x600", "center 0"}},
      {record(800, 600, 100, 100, /*max=*/true), one, {"move 0 100,100", "maximize 0"}},
      // Nothing stored, or a record that does not read: centred.
      {"", one, {"center 0"}},
      {R"({"width":900,"height":650})", one, {"center 0"}},
  };
  for (const auto& c : cases) {
    core.localUiOptions["wm_Main"] = c.stored;
    platform.screenList = c.screens;
    platform.log.clear();
    ASSERT_TRUE(run(manager.restoreWindowPosition(WindowType::Main)));
    EXPECT_EQ(platform.log, c.expected) << c.stored;
  }
  // An incoming-only main window keeps its fixed size.
  core.incoming = true;
  core.localUiOptions["wm_incoming_Main"] = record(900, 650, 200, 150);
  platform.log.clear();
  ASSERT_TRUE(run(manager.restoreWindowPosition(WindowType::Main)));
  EXPECT_EQ(platform.log, std::vector<std::string>{"move 0 200,150"});
  core.incoming = false;
  // Switched off by the environment: nothing moves.
  core.envs["DISABLE_NORVALIS_RESTORE_WINDOW_POSITION"] = "1";
  platform.log.clear();
  ASSERT_TRUE(run(manager.restoreWindowPosition(WindowType::Main)));
  EXPECT_TRUE(platform.log.empty());
}

TEST_F(Restore, RemoteWindowsCascadeByWindowIdAndDisplay) {
  platform.screenList = {{{0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 1}};
  core.localUiOptions["wm_RemoteDesktop"] = record(1000, 700, 100, 100);
  ASSERT_TRUE(run(manager.restoreWindowPosition(WindowType::RemoteDesktop, 2, std::string("42"))));
  ASSERT_TRUE(run(manager.restoreWindowPosition(WindowType::RemoteDesktop, 2, std::string("42"), 1)));
  // A peer record: only the display step.
  core.peerUiOptions[{"42", "wm_RemoteDesktop"}] = record(1000, 700, 300, 300);
  ASSERT_TRUE(run(manager.restoreWindowPosition(WindowType::RemoteDesktop, 2, std::string("42"), 1)));
  EXPECT_EQ(platform.log, (std::vector<std::string>{"frame 2 200,200 1000x700", "frame 2 250,250 1000x700",
                                                    "frame 2 350,350 1000x700"}));
  // A sub-window type without a window id does nothing.
  platform.log.clear();
  ASSERT_TRUE(run(manager.restoreWindowPosition(WindowType::FileTransfer)));
  EXPECT_TRUE(platform.log.empty());
}

TEST_F(Restore, FullScreenAndMaximisedStatesComeBack300msLater) {
  core.localUiOptions["wm_FileTransfer"] = record(800, 600, 10, 10, /*max=*/true);
  auto maximised = manager.restoreWindowPosition(WindowType::FileTransfer, 3);
  settle();
  // Maximised at once too, so that the window maps maximised.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"frame 3 10,10 800x600", "maximize 3"}));
  EXPECT_FALSE(maximised.done());
  sched.advance(Millis(300));
  EXPECT_TRUE(maximised.done());
  EXPECT_EQ(platform.log, (std::vector<std::string>{"frame 3 10,10 800x600", "maximize 3", "maximize 3"}));

  // Full screen: the running window switches itself, another one is asked.
  core.localUiOptions["wm_Terminal"] = record(800, 600, 10, 10, false, /*fs=*/true);
  manager.setCurrentWindow(5, WindowType::Terminal);
  auto own = manager.restoreWindowPosition(WindowType::Terminal, 5);
  auto other = manager.restoreWindowPosition(WindowType::Terminal, 6);
  sched.advance(Millis(300));
  settle();
  EXPECT_TRUE(state.fullscreen().get());
  EXPECT_EQ(platform.logOf("invoke"), std::vector<std::string>{R"(invoke 6 set_fullscreen "true")"});
}

// A session window for a screen of its own: a 600 x 400 frame 30 from the
// screen's corner, full screen 300 ms later; not again once it is full
// screen there.
TEST_F(Restore, SessionWindowGoesOntoItsScreenThenFullScreen) {
  manager.setCurrentWindow(4, WindowType::RemoteDesktop);
  platform.windows[4].visible = true;
  auto placed = manager.tryMoveToScreenAndSetFullscreen(utils::ScreenRect{1920, 0, 3840, 1080});
  settle();
  EXPECT_EQ(platform.log, std::vector<std::string>{"frame 4 1950,30 600x400"});
  sched.advance(Millis(299));
  EXPECT_FALSE(state.fullscreen().get());
  sched.advance(Millis(1));
  EXPECT_TRUE(placed.done());
  EXPECT_TRUE(state.fullscreen().get());

  // Full screen on that screen already (the window manager gave it the
  // whole screen): nothing changes.
  platform.windows[4].frame = {1920, 0, 1920, 1080};
  platform.log.clear();
  ASSERT_TRUE(run(manager.tryMoveToScreenAndSetFullscreen(utils::ScreenRect{1920, 0, 3840, 1080})));
  EXPECT_TRUE(platform.log.empty());
  // Another screen: moved there, the full-screen state stays on.
  auto moved = manager.tryMoveToScreenAndSetFullscreen(utils::ScreenRect{0, 0, 1920, 1080});
  sched.advance(Millis(300));
  EXPECT_TRUE(moved.done());
  EXPECT_EQ(platform.log, std::vector<std::string>{"frame 4 30,30 600x400"});
  // No screen given: nothing.
  platform.log.clear();
  ASSERT_TRUE(run(manager.tryMoveToScreenAndSetFullscreen(std::nullopt)));
  EXPECT_TRUE(platform.log.empty());
}

class Save : public WindowsTest {};

TEST_F(Save, MovesWithinASecondAreWrittenOnceWithTheLastGeometry) {
  platform.windows[0].frame = {10, 10, 900, 600};
  ASSERT_TRUE(run(manager.saveWindowPosition(WindowType::Main)));
  sched.advance(Millis(500));
  platform.windows[0].frame = {20, 30, 900, 600};
  ASSERT_TRUE(run(manager.saveWindowPosition(WindowType::Main)));
  sched.advance(Millis(999));
  EXPECT_TRUE(core.writes.empty());
  sched.advance(Millis(1));
  settle();
  EXPECT_EQ(core.writes, std::vector<std::string>{"local wm_Main=" + record(900, 600, 20, 30)});

  // Unchanged, nothing pending: a flush writes nothing.
  ASSERT_TRUE(run(manager.saveWindowPosition(WindowType::Main, std::nullopt, true)));
  EXPECT_EQ(core.writes.size(), 1u);
  // A flush while a save is pending writes the current geometry now.
  platform.windows[0].frame = {40, 40, 900, 600};
  ASSERT_TRUE(run(manager.saveWindowPosition(WindowType::Main)));
  ASSERT_TRUE(run(manager.saveWindowPosition(WindowType::Main, std::nullopt, true)));
  EXPECT_EQ(core.writes.size(), 2u);
  sched.advance(Millis(2000));
  EXPECT_EQ(core.writes.size(), 2u);
  EXPECT_EQ(core.writes.back(), "local wm_Main=" + record(900, 600, 40, 40));
}

TEST_F(Save, MaximisedRemoteWindowKeepsItsEarlierFrameForEveryPeerItShows) {
  core.localUiOptions["wm_RemoteDesktop"] = record(1000, 700, 50, 60);
  core.peerUiOptions[{"b", "wm_RemoteDesktop"}] = record(800, 500, 5, 6);
  platform.windows[2].visible = true;
  platform.windows[2].maximized = true;
  platform.answer = [](std::int64_t, const std::string& method, const Json&) -> std::optional<Json> {
    if (method == "get_remote_list") return Json("a,b");
    return std::nullopt;
  };
  ASSERT_TRUE(run(manager.saveWindowPosition(WindowType::RemoteDesktop, 2, true)));
  EXPECT_EQ(core.writes, (std::vector<std::string>{
                             "local wm_RemoteDesktop=" + record(1000, 700, 50, 60, true),
                             "peer a wm_RemoteDesktop=" + record(1000, 700, 50, 60, true),
                             "peer b wm_RemoteDesktop=" + record(800, 500, 5, 6, true),
                         }));
  // Windowed again: each peer gets the window's frame as it is.
  platform.windows[2].maximized = false;
  platform.windows[2].frame = {1, 2, 640, 480};
  core.writes.clear();
  ASSERT_TRUE(run(manager.saveWindowPosition(WindowType::RemoteDesktop, 2, true)));
  EXPECT_EQ(core.writes.back(), "peer b wm_RemoteDesktop=" + record(640, 480, 1, 2));
}

TEST_F(Save, IncomingOnlyBuildsKeepTheirOwnKeys) {
  core.incoming = true;
  EXPECT_EQ(manager.windowFrameKey(WindowType::Main), "wm_incoming_Main");
  core.incoming = false;
  core.outgoing = true;
  EXPECT_EQ(manager.windowFrameKey(WindowType::Main), "wm_outgoing_Main");
}

}  // namespace
}  // namespace app::testing
