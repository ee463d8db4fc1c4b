// "window_focus": on a host with two or more displays, tells the subscribed
// peers which display holds the focused window whenever that changes, so
// that a peer can follow the user's work from display to display.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "server/services/service.h"

namespace jqb {
class DisplayInfo;
}

namespace server::window_focus {

inline constexpr const char* NAME = "window_focus";
inline constexpr std::chrono::milliseconds kInterval{33};
inline constexpr std::chrono::milliseconds kSingleDisplayWait{1000};

struct WindowFocusState {
  // The display last reported; -1 when none has been seen since the last
  // subscriber left.
  std::int32_t display_idx = 0;
};

// Position and size of a window in desktop pixels.
struct WindowRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// The focused window's rectangle, or none when it cannot be read.
using ActiveWindowQuery = std::function<std::optional<WindowRect>()>;
// Through this thread's libxdo context; X errors of the query (a window
// closed meanwhile) are absorbed and make the answer none.
std::optional<WindowRect> query_active_window();

// The index of the first display holding the window's centre (left and top
// edges inside, right and bottom edges outside), or none.
std::optional<std::int32_t> display_of(const std::vector<jqb::DisplayInfo>& displays, const WindowRect& window);

// One pass: with two or more displays, finds the focused window's display
// and broadcasts it as `follow_current_display` when it changed. The window
// is only queried with two or more displays.
void run(const std::shared_ptr<ServiceCore>& core, WindowFocusState& state,
         const std::vector<jqb::DisplayInfo>& displays, const ActiveWindowQuery& query);

// "window_focus" with its worker thread, on the display service's list.
std::unique_ptr<Service> new_service();

}  // namespace server::window_focus
