// How the tests of the real program's windows click: with xdotool on the
// program's X display, at a widget found on the accessibility bus once its
// place holds, or at a point of the screen.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aimed_click.h"
#include "atspi_tree.h"
#include "ui_program.h"

namespace e2etest {

// Which button, how many times and how far apart (xdotool's own pause when
// none is given).
struct Press {
  int button = 1;
  int times = 1;
  int delay_ms = -1;
};

// A press of a button where the pointer is; false when xdotool failed.
inline bool press_here(const std::string& display, const Press& p = {}) {
  std::vector<std::string> args{"xdotool", "click"};
  if (p.times > 1) args.insert(args.end(), {"--repeat", std::to_string(p.times)});
  if (p.delay_ms >= 0) args.insert(args.end(), {"--delay", std::to_string(p.delay_ms)});
  args.push_back(std::to_string(p.button));
  return run_x_tool(display, args).exit_code == 0;
}

// A click at (x, y). The pointer goes there and then one pixel right, so
// that the program sees it move even where it stood already: a button
// needs the pointer's arrival to take the press, the session view to send
// the peer the pointer's place before the press.
inline bool click_at(const std::string& display, int x, int y, const Press& p = {}) {
  run_x_tool(display, {"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  run_x_tool(display, {"xdotool", "mousemove", std::to_string(x + 1), std::to_string(y)});
  return press_here(display, p);
}

// A click at the middle of `node` once its place holds: it is still where
// the pointer went, at the same size, when the program is asked again
// after the move (a window the window manager places once it is mapped, a
// button laid out again as its page fills). A node that went meanwhile, or
// whose place never held, is clicked where it was last seen, as a user
// would.
inline bool click(const AtspiBus& bus, const std::string& display, const AccessibleNode& node,
                  const Press& p = {}) {
  const testsupport::Aim aimed = testsupport::aim_once_placed(
      [&] { return bus.place(node); },
      [&](testsupport::ScreenPoint at) {
        return run_x_tool(display, {"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y)})
                   .exit_code == 0;
      },
      [] {});
  const testsupport::ScreenPoint at = aimed.at.value_or(testsupport::ScreenPoint{node.centre_x(), node.centre_y()});
  return click_at(display, at.x, at.y, p);
}

// How a fixture clicks, set once: the bus its program's widgets are on and
// the display its windows show on.
struct Clicker {
  const AtspiBus& bus;
  std::function<std::string()> display;

  bool operator()(const AccessibleNode& node, const Press& p = {}) const { return click(bus, display(), node, p); }
  bool operator()(int x, int y, const Press& p = {}) const { return click_at(display(), x, y, p); }
  // A lookup that found nothing is a failure of the test, and no click.
  bool operator()(const std::optional<AccessibleNode>& node, const Press& p = {}) const {
    if (node) return (*this)(*node, p);
    if (!::testing::Test::HasFailure()) ADD_FAILURE() << "nothing to click";
    return false;
  }
};

}  // namespace e2etest
