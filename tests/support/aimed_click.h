// Aiming the pointer at a widget whose place may not hold yet: a widget laid
// out again after it first showed (a header's button once its loaded list is
// laid out, a window the window manager moves once it is mapped) is
// elsewhere by the time a click lands at its first place, and the click
// finds nothing. The pointer goes where the widget is, and the aim holds once
// the widget is still there, at the same size, after the program has caught
// up. The in-process GTK tests and the tests of the real program's windows
// aim this one way; each reads the place and waits for the program in its own
// way.
#pragma once

#include <climits>
#include <functional>
#include <optional>

namespace testsupport {

// A box of the screen.
struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenBox&) const = default;
};
// A point of the screen.
struct ScreenPoint {
  int x = 0, y = 0;
};
// As an offset into a box: its middle along that axis.
inline constexpr int kMiddle = INT_MIN;

inline ScreenPoint point_in(const ScreenBox& box, int dx, int dy) {
  return {box.x + (dx == kMiddle ? box.width / 2 : dx), box.y + (dy == kMiddle ? box.height / 2 : dy)};
}

struct Aim {
  // Where the pointer went last; nothing when it never moved (no place to
  // read, or the pointer would not move).
  std::optional<ScreenPoint> at;
  // The place read after the pointer's last move was the one it aimed at.
  bool held = false;
};

// Moves the pointer with `move` to the point (dx, dy) of the box that
// `place` reads, runs `caught_up` (until the program has handled what was
// queued before) and reads the place again; a box that moved meanwhile is
// chased, for `rounds` moves at most. `place` answers nothing once the
// widget is gone; `move` answers false when the pointer could not move.
inline Aim aim_once_placed(const std::function<std::optional<ScreenBox>()>& place,
                           const std::function<bool(ScreenPoint)>& move, const std::function<void()>& caught_up,
                           int dx = kMiddle, int dy = kMiddle, int rounds = 50) {
  Aim aim;
  std::optional<ScreenBox> before = place();
  for (int round = 0; before && round < rounds; ++round) {
    const ScreenPoint at = point_in(*before, dx, dy);
    if (!move(at)) return aim;
    aim.at = at;
    caught_up();
    const std::optional<ScreenBox> now = place();
    if (now == before) {
      aim.held = true;
      return aim;
    }
    before = now;
  }
  return aim;
}

}  // namespace testsupport
