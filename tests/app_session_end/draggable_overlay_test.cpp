// The floating views under Xvfb: the chat window dragged by its title bar
// with the real pointer stops at the page's edges, comes back inside when
// the page shrinks, and its place is written once, half a second after the
// last move (time on a manual scheduler; the options in a recording stand-in).
#include <gtest/gtest.h>

#include <gtkmm.h>

#include "../app_toolbar/fake_toolbar_calls.h"
#include "../app_views/gtk_fixture.h"
#include "models/common/scheduler.h"
#include "widgets/draggable_overlay.h"

namespace {

using app::models::DragPoint;
using app::models::DraggablePositions;

std::vector<std::string> writes(const toolbartest::FakeToolbarCalls& calls) {
  std::vector<std::string> out;
  for (const auto& l : calls.log)
    if (l.rfind("ui draggablePositionChat", 0) == 0) out.push_back(l);
  return out;
}

TEST(DraggableOverlay, ChatWindowStaysInsideThePageAndIsStoredOnceAfterItsMoves) {
  app::ManualScheduler sched;
  toolbartest::FakeToolbarCalls calls;
  calls.ui["draggablePositionChat"] = "1,2,3";  // not a place: the start position is used
  DraggablePositions positions;
  positions.load(calls, sched);

  Gtk::Window window;
  Gtk::Overlay page;
  Gtk::DrawingArea screen;
  page.add(screen);
  window.add(page);
  Gtk::Label body("messages");
  std::vector<DragPoint> moved;
  app::desktop::DraggableChatWindow chat(page, positions.chat, DragPoint{100, 50}, body, [] {},
                                         [&](DragPoint p) { moved.push_back(p); });
  gtktest::show_at(window, 0, 0, 800, 600);
  gtktest::settle();
  EXPECT_EQ(chat.position(), (DragPoint{100, 50}));

  // Grab the title bar and go far right and up, in five steps.
  const auto grab = gtktest::point_at(chat, 60, 15);
  ASSERT_TRUE(grab);
  gtktest::xdotool({"mousedown", "1"});
  gtktest::settle();
  for (int i = 1; i <= 5; ++i) {
    gtktest::xdotool({"mousemove", std::to_string(grab->x + i * 200), std::to_string(grab->y - i * 40)});
    gtktest::pump_until([&] { return moved.size() >= static_cast<std::size_t>(i); }, std::chrono::milliseconds(2000));
  }
  gtktest::xdotool({"mouseup", "1"});
  gtktest::settle();
  EXPECT_EQ(chat.position(), (DragPoint{800 - 250, 0}));
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back(), chat.position());
  // The start position and the five moves: one write, 500 ms after the last.
  sched.advance(app::Millis(499));
  EXPECT_TRUE(writes(calls).empty());
  sched.advance(app::Millis(1));
  EXPECT_EQ(writes(calls), std::vector<std::string>{"ui draggablePositionChat=550.0,0.0"});

  // A smaller page pulls it back inside, 28 pixels free at the bottom.
  positions.chat.update(DragPoint{500, 400});
  window.resize(600, 360);
  // 360 - 28 - 350 < 0: at the top.
  EXPECT_TRUE(gtktest::pump_until([&] { return chat.position() == DragPoint{350, 0}; }))
      << chat.position().x << "," << chat.position().y;
}

}  // namespace
