#include "server/services/window_focus_service.h"

#include "enigo/xdo.h"
#include "message.pb.h"
#include "platform/linux/x11_error.h"
#include "server/services/display_service.h"

namespace server::window_focus {

std::optional<WindowRect> query_active_window() {
  enigo::xdo_handle* ctx = enigo::init_xdo_context();
  if (!ctx) return std::nullopt;
  const auto& lib = enigo::xdo_library();
  enigo::XdoWindow win = 0;
  if (!lib.xdo_get_active_window || lib.xdo_get_active_window(ctx, &win) != 0) return std::nullopt;
  int x = 0, y = 0;
  unsigned w = 0, h = 0;
  int location = -1, size = -1;
  bool x_error = false;
  {
    // The window may close between the two queries: its BadWindow is
    // recorded, not fatal.
    platform::linux::X11ErrorScope errors;
    if (lib.xdo_get_window_location) location = lib.xdo_get_window_location(ctx, win, &x, &y, nullptr);
    if (location == 0 && lib.xdo_get_window_size) size = lib.xdo_get_window_size(ctx, win, &w, &h);
    x_error = errors.bad_window() || errors.other_error();
  }
  if (x_error || location != 0 || size != 0) return std::nullopt;
  return WindowRect{x, y, w, h};
}

std::optional<std::int32_t> display_of(const std::vector<jqb::DisplayInfo>& displays, const WindowRect& window) {
  // In 64 bits: a window far off the desktop must not wrap onto a display.
  const std::int64_t cx = std::int64_t(window.x) + window.width / 2;
  const std::int64_t cy = std::int64_t(window.y) + window.height / 2;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    const std::int64_t x = d.x(), y = d.y();
    if (x <= cx && cx < x + std::int64_t(std::uint32_t(d.width())) && y <= cy &&
        cy < y + std::int64_t(std::uint32_t(d.height()))) {
      return static_cast<std::int32_t>(i);
    }
  }
  return std::nullopt;
}

void run(const std::shared_ptr<ServiceCore>& core, WindowFocusState& state,
         const std::vector<jqb::DisplayInfo>& displays, const ActiveWindowQuery& query) {
  if (displays.size() < 2) return;
  auto window = query();
  if (!window) return;
  auto idx = display_of(displays, *window);
  if (!idx) return;
  if (state.display_idx == -1) {
    state.display_idx = *idx;
    return;
  }
  if (state.display_idx == *idx) return;
  auto msg = std::make_shared<jqb::Message>();
  msg->mutable_misc()->set_follow_current_display(*idx);
  core->broadcast(std::move(msg));
  state.display_idx = *idx;
}

std::unique_ptr<Service> new_service() {
  auto state = std::make_shared<WindowFocusState>();
  return CoreService::start_repeating(
      NAME, false, kInterval,
      [state](std::shared_ptr<ServiceCore> core) {
        run(core, *state, display_service::current_display_infos(), query_active_window);
        return vexo_common::Ok();
      },
      [state] { state->display_idx = -1; },
      // With fewer than two displays a pass has nothing to tell: the worker
      // looks again once a second (or when a subscriber arrives) instead of
      // every interval.
      [] {
        return display_service::current_display_infos().size() < 2 ? kSingleDisplayWait
                                                                   : std::chrono::milliseconds(0);
      });
}

}  // namespace server::window_focus
