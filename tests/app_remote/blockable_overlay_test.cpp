// The session page's blocking layer with real clicks on an X server: while
// blocked it takes every press (the page gets none) and the press unblocks;
// unblocked, presses reach the page.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "widgets/blockable_overlay.h"
#include "../app_views/gtk_fixture.h"

namespace app::desktop {
namespace {

TEST(BlockableOverlay, BlockedPressesStopAtTheLayerAndUnblock) {
  Gtk::Window window;
  Gtk::Overlay overlay;
  Gtk::EventBox page;
  page.set_size_request(200, 150);
  page.add_events(Gdk::BUTTON_PRESS_MASK);
  int pagePresses = 0;
  page.signal_button_press_event().connect([&](GdkEventButton*) {
    ++pagePresses;
    return true;
  });
  BlockableOverlay blocker;
  overlay.add(page);
  overlay.add_overlay(blocker);
  window.add(overlay);
  auto state = std::make_shared<models::BlockableOverlayState>();
  int blockedPresses = 0;
  state->setOnMiddleBlockedClick([&] {
    ++blockedPresses;
    state->setMiddleBlocked(false);
  });
  blocker.bind(state);
  gtktest::show_at(window, 40, 40, 200, 150);

  EXPECT_FALSE(blocker.blocking());
  gtktest::click(page, 100, 75);
  EXPECT_EQ(pagePresses, 1);

  state->setMiddleBlocked(true);
  gtktest::settle();
  EXPECT_TRUE(blocker.blocking());
  gtktest::click(page, 100, 75);
  EXPECT_EQ(pagePresses, 1);
  EXPECT_EQ(blockedPresses, 1);
  EXPECT_FALSE(blocker.blocking());  // the press unblocked the page

  gtktest::click(page, 100, 75);
  EXPECT_EQ(pagePresses, 2);

  // A new state bound to the layer takes over; the old one no longer drives it.
  auto fresh = std::make_shared<models::BlockableOverlayState>();
  blocker.bind(fresh);
  state->setMiddleBlocked(true);
  EXPECT_FALSE(blocker.blocking());
  fresh->setMiddleBlocked(true);
  EXPECT_TRUE(blocker.blocking());
}

}  // namespace
}  // namespace app::desktop
