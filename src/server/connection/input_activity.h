// What the host's peer input leaves behind for the rest of the host: the
// times of the last click and of the last other input of any peer (the
// connection manager's and the root service's idle queries read them), and
// the rule that tells a key event applied as a press and a release in one.
#pragma once

#include <atomic>
#include <cstdint>

namespace jqb {
class KeyEvent;
}

namespace server::connection {

// Wall-clock milliseconds of the last left-button release and of the last
// other input of any peer (click-time and move-time queries).
std::atomic<std::int64_t>& LAST_CLICK_TIME_MS();
std::atomic<std::int64_t>& LAST_MOUSE_MOVE_TIME_MS();
// Whether a key event is applied as a press and a release in one.
bool key_event_press_flag(const jqb::KeyEvent& ev);

}  // namespace server::connection
